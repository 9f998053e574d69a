// The analytic TDDFT excited-state gradient (ESCF + Omega of the followed state) against central
// differences of the total energies on the grid of the first evaluation (fixed_grid_support.h):
// restricted singlets of water (also in an applied field) and formaldehyde (the n -> pi* state),
// the unrestricted form of the NH2 radical and of the water cation (off its mirror planes);
// hydrogen iodide with the core potential of iodine. PBE/def2-SVP, tight SCF and response
// convergence. The differences on 1 process; on 3, the gradient and one displaced energy against
// the one-process run.
//
// The scalar-relativistic SCF (four = 1): water's first singlet with the synthetic second
// coefficient set of relativistic_basis_text (whose kinetic-type matrix differs from the plain
// kinetic energy by a term of the size of the set difference, not of 1/c^2) and with the
// kinetically balanced cc-pVDZ of tests/tools/rel_basis.py, the unrestricted water cation and
// water in an applied field (the combined dipoles) with the synthetic set. With the density floor
// at its default scale the excitation energy is as rough here as in the non-relativistic model
// (water S1 with def2-SVP, four = 0 and four = 1 alike: differences of 1e-3 bohr miss by 1e-4); at
// the scale 1e-3 both agree to 2e-7. The cation's first state curves strongly off the mirror plane:
// there the differences miss by 2.7e-6, 6.5e-7 and 1.5e-7 at steps of 2e-3, 1e-3 and 5e-4 bohr (the
// step's square), so it steps 5e-4. The differences on 1 process; on 2 and 3, against the
// one-process run.
//
// Every case is a CTest entry of its own on each process count (tests/engine/CMakeLists.txt), so
// that they run side by side.
#include "tests/engine/fixed_grid_support.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

std::string control(const std::string& extra = "", const std::string& convergence = "1e-9") {
  return "$control task=gradient theory=tddft basis=" + basis_library_file("def2-svp.in") + " " +
         extra + " $end\n$scf convergence=" + convergence + " $end\n";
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

// The cases by key (the parameter names, one CTest entry each: tests/engine/CMakeLists.txt).
constexpr const char* case_keys[] = {
    "water_S1", "water_S1_field", "formaldehyde_S1",       "NH2",        "HI",
    "cation",   "rel_water_S1",   "rel_water_S1_balanced", "rel_cation", "rel_water_S1_field"};
constexpr int case_count = int(std::size(case_keys));

// Every case, in the order of case_keys; `synthetic` is the basis file of
// relativistic_basis_text.
std::vector<fd_case> all_cases(const std::string& synthetic) {
  // The excitation energy of the default model is rough on a scale below 1e-3 bohr wherever a
  // fitted spin density crosses zero: the density floor (xc_spin_variables, scale `small`
  // 1e-7) makes the kernel's density derivatives grow like rho^(-1/3) small^(-4/3) there, and
  // displacements that break the symmetry leave those points uncancelled. Steps of 1e-3 then
  // miss the analytic gradient by 1e-4 (water off its planes, water in a field off the axis)
  // to 1 Eh/bohr (NH2 and the water cation, whose gradients reach 2 Eh/bohr), while steps of
  // 1e-5 agree to 1e-8 to 1e-3 (the cation: SCF noise). Open shells here take the scale 1e-3,
  // which smooths the surface (agreement to 4e-7 at 1e-3 bohr); the field case steps 1e-5.
  const std::string open_shell = "$grid small=1e-3,1e-3 $end\n";
  // The scalar-relativistic SCF (four = 1) with the pure functional and the smoother floor.
  const std::string smooth = "$dft functional=pbe $end\n$grid small=1e-3,1e-3 $end\n";
  const auto head = [&](const std::string& basis) {
    return "$control task=gradient theory=tddft four=1 state=1,3 basis=" + basis +
           " $end\n$scf convergence=1e-9 $end\n" + smooth;
  };
  return {
      {"water S1", control("state=1,4") + psi4_water_group, {2, 4, 5}, 1e-5},
      {"water S1 in a field",
       control("state=1,4 field=0.01,-0.02,0.03", "1e-11") + psi4_water_group,
       {0, 2, 4},
       1e-6,
       1e-5},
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
      {"four=1 water S1", head(synthetic) + psi4_water_group, {2, 4}, 3e-7},
      {"four=1 water S1 (balanced)",
       head(basis_library_file("../../tests/scf/data/cc-pvdz-rel1.in")) + psi4_water_group,
       {4},
       3e-7},
      {"four=1 water cation (UKS)", head(synthetic) + cation_group, {7}, 3e-7, 5e-4},
      {"four=1 water S1 in a field",
       head(synthetic + " field=0.01,-0.02,0.03") + psi4_water_group,
       {2, 3},
       3e-7},
  };
}

class TddftFixedGrid : public store_test, public ::testing::WithParamInterface<int> {};

// Each case on its own, with its own one-process results (cross_run "tddft_<key>").
TEST_P(TddftFixedGrid, GradientEqualsCentralDifferences) {
  temp_file synthetic(relativistic_basis_text());
  const std::vector<fd_case> cases = all_cases(synthetic.path());
  ASSERT_EQ(int(cases.size()), case_count);
  cross_run results(std::string("tddft_") + case_keys[GetParam()]);
  check_against_differences(cases[std::size_t(GetParam())], results);
}

INSTANTIATE_TEST_SUITE_P(Cases, TddftFixedGrid, ::testing::Range(0, case_count),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(case_keys[info.param]);
                         });

} // namespace
} // namespace molvane
