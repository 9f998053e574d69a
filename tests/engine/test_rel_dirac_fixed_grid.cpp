// The analytic gradient of the two-block relativistic Kohn-Sham model (four = 2) against central
// differences of its energies on the grid of the first evaluation held fixed (see
// fixed_grid_support.h; an adaptive grid picks its shells anew at each structure and the
// differences then miss the gradient by a few 1e-6 Eh/bohr).
//
// Cases: PBE of water (closed shell) and of the water cation (open shell), def2-SVP with the
// kinetically balanced second sets of four_column_basis_text and the def2-svp-jk fitting set.
// On 1 and 3 processes.
#include "tests/engine/fixed_grid_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

class RelDiracFixedGrid : public store_test {};

TEST_F(RelDiracFixedGrid, GradientsEqualCentralDifferences) {
  temp_file basis(four_column_basis_text(file_text(basis_library_file("def2-svp-jk.in"))));
  const std::string head = "$control task=gradient basis=" + basis.path() +
                           " four=2 $end\n$dft functional=pbe $end\n"
                           "$scf convergence=1e-9 iterations=60 $end\n";
  const std::vector<fd_case> cases = {
      {"four=2 water PBE", head + psi4_water_group, {2, 4, 5}, 1e-6},
      {"four=2 water cation PBE", head + psi4_water_cation_group, {2, 4}, 1e-6},
  };
  for (const fd_case& c : cases) check_against_differences(c);
}

} // namespace
} // namespace molvane
