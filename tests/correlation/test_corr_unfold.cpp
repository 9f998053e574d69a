// The unfolded integrals of the stored record against libint2 (Debian libint2-dev, test-only):
// water in STO-3G and in an spd basis, every eightfold-packed element to 1e-12 of the largest;
// and a record whose quartets all have distinct shells comes out with its values unchanged.
// On 1, 2 and 3 processes (every node holds part of the record).
#include "correlation/transform/corr_stored.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_step.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/integrals/libint_basis.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace molvane {
namespace {

using vec = std::vector<double>;
using i64 = std::int64_t;

class CorrUnfold : public testing::store_test {};

i64 pair_of(i64 a, i64 b) {
  return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a;
}

TEST_F(CorrUnfold, AgainstLibint) {
  for (const std::string& basis :
       {eri_store_test::library_basis("sto-3g.in", false), eri_store_test::water_spd_basis}) {
    testing::reset_store();
    const eri_store_test::system s =
        eri_store_test::make_system(eri_store_test::water_z, eri_store_test::water_xyz, basis);
    const int n = s.n();
    testing::capture_stdout(
        [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, 1e-14); });
    corr_unfold_stored_integrals("U", "VNNNN", n);
    if (!mp_master()) continue;
    vec t;
    {
      libint_test::libint_session session;
      t = libint_test::libint_eri_tensor(*s.basis);
    }
    const vec u = testing::read_doubles("U");
    ASSERT_EQ(i64(u.size()), corr_unfolded_size(n));
    double largest = 0, worst = 0;
    for (int a = 0; a < n; ++a)
      for (int b = 0; b <= a; ++b)
        for (int c = 0; c < n; ++c)
          for (int d = 0; d <= c; ++d) {
            if (pair_of(c, d) > pair_of(a, b)) continue;
            const double ref = t[((std::size_t(a) * n + b) * n + c) * n + d];
            largest = std::max(largest, std::fabs(ref));
            worst = std::max(worst, std::fabs(u[pair_of(pair_of(a, b), pair_of(c, d))] - ref));
          }
    EXPECT_LT(worst, 1e-12 * largest) << n << " functions";
  }
}

// A hand-made record of two blocks with distinct shells (i > j, k > l, (i, j) > (k, l)) on node
// 0: the unfolded array holds their values at their own places and zero elsewhere.
TEST_F(CorrUnfold, DistinctShellsCopiedUnchanged) {
  // Shells of one function each: 4 shells, n = 4.
  const int n = 4;
  const std::int32_t first[5] = {0, 1, 2, 3, 4};
  const double values[2] = {0.625, -1.75};
  const std::uint64_t words[2] = {eri_index_word(3, 1, 2, 0), eri_index_word(3, 2, 1, 0)};
  const i64 blocks = mp_master() ? 2 : 0;
  const i64 bytes = eri_record_data_offset(4) + 8 * (2 * blocks) + 64;
  dic_alloc("V", bytes);
  std::vector<char> rec(static_cast<std::size_t>(bytes), 0);
  const i64 v = blocks;
  const std::int32_t largest = 1, shells = 4;
  std::memcpy(&rec[0], &blocks, 8);
  std::memcpy(&rec[8], &v, 8);
  std::memcpy(&rec[16], &largest, 4);
  std::memcpy(&rec[20], &shells, 4);
  std::memcpy(&rec[24], first, sizeof first);
  for (i64 b = 0; b < blocks; ++b) {
    std::memcpy(&rec[std::size_t(eri_record_data_offset(4) + 16 * b)], &words[b], 8);
    std::memcpy(&rec[std::size_t(eri_record_data_offset(4) + 16 * b + 8)], &values[b], 8);
  }
  dic_write("V", 0, rec.data(), bytes);
  corr_unfold_stored_integrals("U", "V", n);
  if (!mp_master()) return;
  vec want(static_cast<std::size_t>(corr_unfolded_size(n)), 0.0);
  want[pair_of(pair_of(3, 1), pair_of(2, 0))] = values[0];
  want[pair_of(pair_of(3, 2), pair_of(1, 0))] = values[1];
  EXPECT_EQ(testing::read_doubles("U"), want);
}

} // namespace
} // namespace molvane
