// The COMPARE task's pieces: the density groups (which matrices a group sets, a missing group)
// and the comparison (identical densities give zero, the two densities may be swapped, alpha
// and beta are measured apart), on water def2-SVP; on 1 and 3 processes. Against libint2's
// four-centre integrals: test_prop_compare_libint.cpp.
#include "chem/records.h"
#include "properties/prop_compare.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

class PropCompare : public store_test {};

TEST_F(PropCompare, DensityGroups) {
  struct row {
    const char* what;
    std::string input;
    int kind;
    std::vector<double> a, b;
  };
  const std::vector<row> rows = {
      {"both", "$matrix da= 1 2 3 db(2)=4 $end\n", 2, {1, 2, 3}, {0, 4, 0}},
      // The MATRIX word prints the keys as "Da" and "Db", in two groups.
      {"printed form",
       "$matrix\n Da=\n 1\n 2 3\n$end\n$matrix\n Db=\n 0\n 0 5\n$end\n",
       2,
       {1, 2, 3},
       {0, 0, 5}},
      {"alpha only", "$matrix da= 1 0 -3 $end\n", 1, {1, 0, -3}, {1, 0, -3}},
      {"beta only", "$matrix db= 1 2 3 $end\n", 0, {0, 0, 0}, {0, 0, 0}},
      {"missing", "$matrix1 da= 1 2 3 $end\n", 0, {0, 0, 0}, {0, 0, 0}},
  };
  for (const row& r : rows) {
    reset_store();
    if (!mp_master()) continue;
    dic_put(rec::nbasis, 2);
    temp_file input(r.input);
    const int kind = prop_read_density_group("A", "B", "matrix", "da", "db", input.stream());
    EXPECT_EQ(kind, r.kind) << r.what;
    EXPECT_EQ(read_doubles("A", 3), r.a) << r.what;
    EXPECT_EQ(read_doubles("B", 3), r.b) << r.what;
  }
}

// ra and rb of two pairs of densities on water def2-SVP: identical pairs give zero, swapping the
// pairs changes nothing, each spin is measured by its own difference.
TEST_F(PropCompare, Comparison) {
  using namespace eri_store_test;
  system s = make_system(water_z, water_xyz, library_basis("def2-svp.in", false));
  const int n = s.n();
  const std::size_t p = std::size_t(n) * (n + 1) / 2;
  const auto da = random_packed(n, 1, 0.5), db = random_packed(n, 2, 0.5),
             ea = random_packed(n, 3, 0.5);
  master_write("a0", da);
  master_write("b0", db);
  master_write("a1", ea);
  master_write("b1", db);
  std::vector<double> r(2, -1.0), swapped(2, -1.0), same(2, -1.0);
  const std::string out = node0_output(
      [&] { prop_compare_densities("Molecule", "Basis", "a0", "b0", "a1", "b1", r.data()); });
  node0_output(
      [&] { prop_compare_densities("Molecule", "Basis", "a1", "b1", "a0", "b0", swapped.data()); });
  node0_output(
      [&] { prop_compare_densities("Molecule", "Basis", "a0", "b0", "a0", "b0", same.data()); });
  if (!mp_master()) return;
  EXPECT_GT(r[0], 1e-3) << "the Coulomb energy of a difference density is positive";
  EXPECT_EQ(r[1], 0.0) << "equal beta densities";
  EXPECT_NEAR(swapped[0], r[0], 1e-12 * r[0]);
  EXPECT_EQ(swapped[1], 0.0);
  EXPECT_EQ(same, std::vector<double>({0.0, 0.0}));
  char expected[64];
  std::snprintf(expected, sizeof expected, " ra=%12.10f\n rb=0.0000000000\n", r[0]);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(p, read_doubles("a0").size());
}

} // namespace
} // namespace molvane
