// The analytic TDDFT excited-state gradient (ESCF + Omega of the followed state) against central
// differences of the total energies on the grid of the first evaluation (fixed_grid_support.h):
// restricted singlets of water and formaldehyde (the n -> pi* state), the unrestricted form of
// the NH2 radical and of the water cation (off its mirror planes); hydrogen iodide with the core
// potential of iodine. PBE/def2-SVP, tight SCF and
// response convergence. On 1 and 3 processes.
#include "tests/engine/fixed_grid_support.h"

#include <gtest/gtest.h>

#include <string>

namespace molvane {
namespace {

using namespace testing;

std::string control(const std::string& extra = "") {
  return "$control task=gradient theory=tddft basis=" + basis_library_file("def2-svp.in") + " " +
         extra + " $end\n$scf convergence=1e-9 $end\n";
}

const std::string formaldehyde_group = R"($molecule
 cartesian
  6   0.000000  0.000000 -0.529500
  8   0.000000  0.000000  0.675500
  1   0.000000  0.935900 -1.116200
  1   0.000000 -0.935900 -1.116200
$end
)";

const std::string nh2_group = R"($molecule
 mult=2
 cartesian
  7   0.000000  0.000000  0.142700
  1   0.000000  0.801800 -0.499400
  1   0.000000 -0.801800 -0.499400
$end
)";

// Hydrogen iodide off the axes: iodine carries a core potential in def2-SVP (states 1 and 2 are
// the degenerate pair, state 3 the sigma -> sigma* excitation).
const std::string hi_group = R"($molecule
 cartesian
  53  0.000000  0.000000  0.000000
  1   0.100000  0.200000  1.609000
$end
)";

// The water cation, slightly off its mirror planes.
const std::string cation_group = R"($molecule
 charge=1 mult=2
 cartesian
  8   0.000000  0.010000  0.117790
  1   0.000000  0.785453 -0.471161
  1   0.020000 -0.755453 -0.461161
$end
)";

class TddftFixedGrid : public store_test {};

TEST_F(TddftFixedGrid, GradientsEqualCentralDifferences) {
  // Open shells take a regularisation scale of 1e-3 (`small`): at the default 1e-7 the
  // floor of the spin density (xc_spin_variables) has third derivatives of order 1/rho0^3 with
  // rho0 = 1e-16, and where a fitted spin density crosses zero between grid points the
  // excitation energy's kernel terms jump (differences off by 1e-3 to 1 Eh/bohr for the water
  // cation and NH2, in the energies, not the gradient: at 1e-3 they agree to 4e-7).
  const std::string open_shell = "$grid small=1e-3,1e-3 $end\n";
  const std::vector<fd_case> cases = {
      {"water S1", control("state=1,4") + psi4_water_group, {2, 4, 5}, 1e-5},
      {"formaldehyde S1", control("state=1,3") + formaldehyde_group, {2, 5, 7, 8}, 1e-5},
      {"NH2 state 1 (UKS)", control("state=1,3") + nh2_group + open_shell, {2, 4, 5}, 1e-5},
      {"hydrogen iodide state 3 (core potential)",
       control("state=3,4") + hi_group,
       {2, 3, 5},
       1e-5},
      {"water cation state 1 (UKS)",
       control("state=1,3") + cation_group + open_shell,
       {1, 2, 4, 7},
       1e-5},
  };
  for (const fd_case& c : cases) check_against_differences(c);
}

} // namespace
} // namespace molvane
