// The pair-block exchange kernels against their formulas, and their algebra: the exchange
// applied twice restores the record, the antisymmetriser is idempotent and clears the diagonal
// blocks, one-value blocks (v = 1) average; on 1, 2 and 3 processes (o = 2 leaves a process
// without rows).
#include "correlation/kernels/cc_pair_exchange.h"
#include "runtime/mp.h"
#include "tests/correlation/kernel_harness.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using vals = kernel_values;
using ops = std::vector<vals>;

// Each row pairs a kernel call with a reference lambda that computes the same result element by
// element from gathered values. The loops only collect rows; nothing is computed until the table
// is run at the end.
TEST_F(store_test, PairExchangeKernelsAgainstTheirFormulas) {
  std::vector<kernel_case> t;
  // With o = 1 the only block is a diagonal one, so the exchange pairs it with its own transpose.
  for (const auto& [o, v] : {std::pair{3, 4}, {2, 3}, {1, 2}}) {
    const test_record Z = doubles_record("ci.Gvvoo", o, v);
    const std::string shape = " o=" + std::to_string(o) + " v=" + std::to_string(v);
    // The reference tests the flag only against zero, so 1 and -3 must give the same result.
    for (const int flag : {0, 1, -3})
      t.push_back({"Xbaji flag=" + std::to_string(flag) + shape,
                   {Z},
                   Z,
                   result_entry::read,
                   [=] { cc_term_Xbaji("ci.Gvvoo", o, v, flag); },
                   [=](ops& x, vals& z) {
                     // Reading Old and writing New matters: (i, j, q, p) and (j, i, p, q) feed
                     // each other, so an update in one buffer would reuse values already replaced.
                     auto Old = view_of(x[0], Z), New = view_of(z, Z);
                     // Flag 0 averages the two partners, so 2 and 6 both become 4; another flag
                     // swaps them, giving 6 and 2.
                     const double a = flag == 0 ? 0.5 : 0, b = flag == 0 ? 0.5 : 1;
                     for (int i = 0; i < o; ++i)
                       for (int j = 0; j < o; ++j)
                         for (int q = 0; q < v; ++q)
                           for (int p = 0; p < v; ++p)
                             New(i, j, q, p) = a * Old(i, j, q, p) + b * Old(j, i, p, q);
                   },
                   true});
    t.push_back({"Xbaji_u" + shape,
                 {Z},
                 Z,
                 result_entry::read,
                 [=] { cc_term_Xbaji_u("ci.Gvvoo", o, v); },
                 [=](ops& x, vals& z) {
                   auto Old = view_of(x[0], Z), New = view_of(z, Z);
                   for (int i = 0; i < o; ++i)
                     for (int j = 0; j < o; ++j)
                       for (int q = 0; q < v; ++q)
                         for (int p = 0; p < v; ++p) {
                           // d is antisymmetric in i and j, and subtracting dt makes the result
                           // antisymmetric in p and q too. The factor 0.25 keeps an already
                           // antisymmetric record unchanged: there d = 2z and dt = -2z, so 0.25 *
                           // 4z = z.
                           const double d = Old(i, j, q, p) - Old(j, i, q, p);
                           const double dt = Old(i, j, p, q) - Old(j, i, p, q);
                           New(i, j, q, p) = 0.25 * (d - dt);
                         }
                 },
                 true});
  }
  // Unequal extents expose a mix-up of the swapped dimensions, which square blocks would hide.
  for (const auto& [nI, nJ, nR, nS] : {std::tuple{2, 3, 4, 2}, {3, 2, 1, 3}, {1, 4, 3, 3}})
    for (const auto& [beta, alpha] : {std::pair{0.0, 1.0}, {1.0, 1.0}, {-0.5, 2.0}}) {
      // Z has both index pairs of X reversed, so its extents are swapped as well.
      const test_record Z{"ci.Tvvooba", nS, nR, nJ, nI, 1}, X{"ci.Tvvooab", nR, nS, nI, nJ, 1};
      // With beta = 0 the old contents of Z must not matter, hence the unread entry; other betas
      // need them.
      t.push_back(
          {"Xbaji_ab_u nI=" + std::to_string(nI) + " nJ=" + std::to_string(nJ) +
               " nR=" + std::to_string(nR) + " nS=" + std::to_string(nS) +
               " beta=" + std::to_string(beta) + " alpha=" + std::to_string(alpha),
           {X},
           Z,
           beta == 0 ? result_entry::unread : result_entry::read,
           [=] { cc_term_Xbaji_ab_u("ci.Tvvooba", "ci.Tvvooab", beta, alpha, nI, nJ, nR, nS); },
           [=](ops& x, vals& z) {
             // ZV on the right is still the entry value, as each element is written once. With
             // alpha = 2 and beta = -0.5, X = 3 and Z = 4 give 6 - 2 = 4.
             auto XV = view_of(x[0], X), ZV = view_of(z, Z);
             for (int i = 0; i < nI; ++i)
               for (int j = 0; j < nJ; ++j)
                 for (int y = 0; y < nR; ++y)
                   for (int xx = 0; xx < nS; ++xx)
                     ZV(i, j, y, xx) = alpha * XV(j, i, xx, y) + beta * ZV(i, j, y, xx);
           }});
    }
  run_kernel_table("cc_pair_exchange", t);
}

TEST_F(store_test, PairExchangeAlgebra) {
  for (const auto& [o, v] : {std::pair{3, 4}, {2, 1}}) {
    // The next shape reuses the record name with different extents.
    reset_store();
    const test_record Z = doubles_record("ci.Yvvoo", o, v);
    const vals z0 = random_values(static_cast<std::size_t>(Z.global_size()), 7);
    put_record(Z, z0);
    // The exchange twice restores the record exactly.
    cc_term_Xbaji("ci.Yvvoo", o, v, 1);
    cc_term_Xbaji("ci.Yvvoo", o, v, 1);
    // Exact equality holds because a nonzero flag only moves values, without rounding.
    EXPECT_EQ(gather_record(Z), z0);
    // The antisymmetriser clears the diagonal blocks and is idempotent.
    cc_term_Xbaji_u("ci.Yvvoo", o, v);
    vals once = gather_record(Z);
    auto A = view_of(once, Z);
    // For i = j both differences subtract a value from itself, so the zeros are exact.
    for (int i = 0; i < o; ++i)
      for (int q = 0; q < v; ++q)
        for (int p = 0; p < v; ++p) EXPECT_EQ(A(i, i, q, p), 0.0);
    cc_term_Xbaji_u("ci.Yvvoo", o, v);
    const vals twice = gather_record(Z);
    // The second pass sums and scales again, so a rounding tolerance is allowed here.
    for (std::size_t k = 0; k < once.size(); ++k) EXPECT_NEAR(twice[k], once[k], 1e-15);
  }
  // One-value blocks: p, q of the pair become (p + q) / 2, the diagonal blocks stay; the
  // antisymmetriser gives zeros everywhere.
  reset_store();
  const test_record Z = doubles_record("ci.Gvvoo", 2, 1);
  // In (i, j) order these are blocks (0,0), (0,1), (1,0) and (1,1), so the off-diagonal 2 and 6
  // average to 4.
  put_record(Z, {1.0, 2.0, 6.0, 4.0});
  cc_term_Xbaji("ci.Gvvoo", 2, 1, 0);
  EXPECT_EQ(gather_record(Z), (vals{1.0, 4.0, 4.0, 4.0}));
  // With v = 1, p and q coincide, so d equals dt for whatever the record holds.
  cc_term_Xbaji_u("ci.Gvvoo", 2, 1);
  EXPECT_EQ(gather_record(Z), (vals{0.0, 0.0, 0.0, 0.0}));
}

} // namespace
} // namespace molvane
