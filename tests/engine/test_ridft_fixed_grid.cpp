// The analytic gradient of theory RIDFT against central differences of its energies with the grid
// held fixed. A run adapts its grid to the fitted density of its first SCF pass and turns each
// atom's Lebedev spheres into a frame from its neighbours, so structures a step apart get grids
// apart: a central structure started from the guess and displaced ones started from converged
// orbitals differ in the orders of about a quarter of the radial shells; between displaced
// structures the frames turn by O(step) (water, 1e-3 bohr: up to 9e-4) and near a threefold axis
// by up to 0.3 (the methyl radical, whose shell orders change too). The analytic gradient moves
// the points rigidly with their atoms, so such differences miss it by 1e-5 to 1e-3 Eh/bohr.
// Here, as in the numerical Hessian, the first evaluation adapts the grid and every displaced one
// takes it with `grid_adapt` 0: the same shells, orders and frames, the points moving with their
// atoms, the partition weights and neighbour lists recomputed at the displaced structure. Measured
// (step 1e-3 bohr, one process): B3LYP water 1.3e-6, methyl radical 1.0e-6; PBE 1.1e-7;
// four = 1 1.4e-7 (with B3LYP about 1e-6 remains at steps of 5e-4 to 2e-3 where PBE falls to
// 2e-8).
//
// Cases: water (closed shell) and a bent methyl radical (unrestricted), B3LYP, def2-SVP with the
// def2-svp-jk fitting set; PBE of water; the scalar-relativistic Hamiltonian (four = 1) with a
// synthetic second coefficient set: density-fitted Hartree-Fock and PBE0 of water, PBE0 of the
// methyl radical. The differences on 1 process; on 3, the gradient and one displaced energy
// against the one-process run.
#include "chem/molecule.h"
#include "chem/records.h"
#include "engine/engine.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/engine/fixed_grid_support.h"
#include "tests/scf/scf_setup_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

std::string control(const std::string& basis, const std::string& extra = "") {
  return "$control task=gradient theory=ridft basis=" + basis + " " + extra + " $end\n";
}

const std::string ch3_group = R"($molecule
 mult=2
 cartesian
  6   0.000000  0.000000  0.080000
  1   1.079000  0.000000 -0.030000
  1  -0.539500  0.934441 -0.030000
  1  -0.539500 -0.934441 -0.010000
$end
)";

const std::string converged = "$scf convergence=1e-10 $end\n";

// The displaced energies: SCF energies, stationary in the orbitals (an orbital gradient of 1e-8
// leaves about 1e-16 Eh, the differences resolve about 1e-10).
constexpr double displaced_convergence = 1e-8;

class RidftFixedGrid : public store_test {};

TEST_F(RidftFixedGrid, GradientsEqualCentralDifferences) {
  cross_run results("ridft_gradients");
  const std::string svp = basis_library_file("def2-svp-jk.in");
  const std::vector<fd_case> cases = {
      {"water B3LYP",
       control(svp) + psi4_water_group + "$dft functional=b3lyp $end\n" + converged,
       {2, 4, 5},
       3e-6},
      {"water PBE",
       control(svp) + psi4_water_group + "$dft functional=pbe $end\n" + converged,
       {2, 4},
       5e-7},
      {"methyl radical B3LYP (UKS)",
       control(svp) + ch3_group + "$dft functional=b3lyp $end\n" + converged,
       {0, 2, 4, 7, 11},
       3e-6},
  };
  for (const fd_case& c : cases) check_against_differences(c, results, displaced_convergence);
}

TEST_F(RidftFixedGrid, ScalarRelativisticGradientsEqualCentralDifferences) {
  cross_run results("ridft_four_gradients");
  temp_file basis(relativistic_basis_text());
  const std::string head = control(basis.path(), "four=1");
  const std::vector<fd_case> cases = {
      {"four=1 water HF",
       head + psi4_water_group + "$dft functional=hf $end\n" + converged,
       {2, 4, 5},
       5e-7},
      {"four=1 water PBE0",
       head + psi4_water_group + "$dft functional=pbe1 $end\n" + converged,
       {2, 4, 5},
       5e-7},
      {"four=1 water HF in a field",
       control(basis.path(), "four=1 field=0.01,-0.02,0.03") + psi4_water_group +
           "$dft functional=hf $end\n" + converged,
       {1, 2, 4, 5},
       5e-7},
      {"four=1 methyl radical PBE0",
       head + ch3_group + "$dft functional=pbe1 $end\n" + converged,
       {2, 7},
       5e-7},
  };
  for (const fd_case& c : cases) check_against_differences(c, results, displaced_convergence);
}

} // namespace
} // namespace molvane
