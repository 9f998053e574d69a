// The basic pair-list builder.
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/pair_list.h"
#include "runtime/mem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace molvane {
namespace {

constexpr double two_pi_5_2 = 34.98683665524972;

// Owns the arrays that view() only points into, so a block_data must outlive every view taken from
// it. max_l has one entry per primitive, not per shell.
struct block_data {
  std::vector<double> exponents, coefficients;
  std::vector<std::int32_t> max_l;
  int shells;
  pair_basis_block view() const {
    return {static_cast<int>(exponents.size()), shells, exponents.data(), coefficients.data(),
            max_l.data()};
  }
};

// The max_l values differ between primitives, so the six pairs with block_b have sums 2, 3, 0, 1,
// 1, 2 and an offset computed with one fixed L would show up.
const block_data block_a{{0.5, 2.0}, {0.3, 0.0, -0.8, 0.4}, {0, 1}, 2};
const block_data block_b{{0.25, 1.0, 3.0}, {0.6, 0.0, 0.0}, {2, 0, 1}, 1};

struct built {
  prim_pair_record* list = nullptr;
  // Starts at -1 so that a builder that never sets the count cannot pass for an empty list.
  int count = -1;
};

// The caller owns the returned list and releases it with mem_free when it is not null.
built build(const double (&a)[3], const double (&b)[3], const block_data& A, const block_data& B,
            int extra_l, int vectors, int second_set, double threshold) {
  built r;
  pair_list_build(&r.list, &r.count, a, b, A.view(), B.view(), extra_l, vectors, second_set,
                  threshold);
  return r;
}

TEST(PairList, OneCentreKeepsEveryPair) {
  const double c[3] = {0.1, -0.2, 0.3};
  const std::int64_t before = mem_available();
  // The largest K here is about 53.9 (p = 0.5 + 0.25) and no coefficient exceeds 0.8 in size, so a
  // threshold of 1e3 would drop all six pairs if it were applied on one centre.
  built r = build(c, c, block_a, block_b, 0, 1, 0, 1e3);
  ASSERT_EQ(r.count, 6); // even the primitive of B with a zero coefficient row
  const int order[6][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}};
  for (int i = 0; i < 6; ++i) {
    const prim_pair_record& rec = r.list[i];
    EXPECT_EQ(rec.prim_a, order[i][0]);
    EXPECT_EQ(rec.prim_b, order[i][1]);
    const double p = block_a.exponents[rec.prim_a] + block_b.exponents[rec.prim_b];
    EXPECT_EQ(rec.p, p);
    // With no distance between the centres the Gaussian product factor is 1, which leaves the bare
    // prefactor.
    EXPECT_DOUBLE_EQ(rec.K, two_pi_5_2 / std::pow(p, 1.5));
    for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(rec.P[k], c[k]);
    EXPECT_EQ(rec.L, block_a.max_l[rec.prim_a] + block_b.max_l[rec.prim_b]);
    EXPECT_EQ(rec.herm2, rec.herm);
  }
  mem_free(r.list);
  // One mem_free must give back the records and their herm workspace together.
  EXPECT_EQ(mem_available(), before);
}

TEST(PairList, RecordsAndWorkspaceLayout) {
  const double a[3] = {0, 0, 0}, b[3] = {0.4, 0.2, -0.1};
  for (int second : {0, 1}) {
    built r = build(a, b, block_a, block_b, 2, 3, second, 0.0);
    ASSERT_EQ(r.count, 6);
    for (int i = 0; i < r.count; ++i) {
      const prim_pair_record& rec = r.list[i];
      const std::int64_t set = 3 * packed_count(rec.L);
      EXPECT_EQ(rec.L, block_a.max_l[rec.prim_a] + block_b.max_l[rec.prim_b] + 2);
      EXPECT_EQ(rec.herm2, second ? rec.herm + set : rec.herm);
      // The last pass reads list[6], so the list needs one more record than count, whose herm
      // marks the end of the workspace.
      EXPECT_EQ(r.list[i + 1].herm, rec.herm + set * (second ? 2 : 1)) << i;
      for (std::int64_t k = 0; k < set * (second ? 2 : 1); ++k) ASSERT_EQ(rec.herm[k], 0.0);
      const double pa = block_a.exponents[rec.prim_a], pb = block_b.exponents[rec.prim_b];
      for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(rec.P[k], (pa * a[k] + pb * b[k]) / (pa + pb));
    }
    mem_free(r.list);
  }
}

// (ab/p)|AB|^2 = 40 stays, anything above goes even at threshold 0.
TEST(PairList, ExponentCutoff) {
  const block_data one{{1.0}, {1.0}, {0}, 1};
  // With both exponents 1, ab/p is 1/2 and |AB|^2 is 64 + 16 = 80, exactly 40; the extra 1e-6 adds
  // only 5e-13.
  const double a[3] = {0, 0, 0}, exact[3] = {8, 4, 0}, beyond[3] = {8, 4, 1e-6};
  built r = build(a, exact, one, one, 0, 1, 0, 0.0);
  EXPECT_EQ(r.count, 1);
  if (r.list) mem_free(r.list);
  const std::int64_t before = mem_available();
  r = build(a, beyond, one, one, 0, 1, 0, 0.0);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.list, nullptr);
  EXPECT_EQ(mem_available(), before);
}

// A threshold equal to |K cA cB| keeps the pair, one ulp more drops it.
TEST(PairList, ThresholdBoundary) {
  const block_data one_a{{0.7}, {-0.45}, {1}, 1}, one_b{{1.3}, {0.8}, {0}, 1};
  const double a[3] = {0, 0, 0}, b[3] = {0.9, -0.3, 0.2};
  built r = build(a, b, one_a, one_b, 0, 1, 0, 0.0);
  ASSERT_EQ(r.count, 1);
  // K is taken from the built record rather than recomputed, since the boundary is tested to the
  // last bit. The coefficient -0.45 enters by its size.
  const double weight = std::fabs(r.list[0].K * 0.45 * 0.8);
  mem_free(r.list);
  r = build(a, b, one_a, one_b, 0, 1, 0, weight);
  EXPECT_EQ(r.count, 1);
  if (r.list) mem_free(r.list);
  r = build(a, b, one_a, one_b, 0, 1, 0, std::nextafter(weight, HUGE_VAL));
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.list, nullptr);
  // On one centre the same threshold keeps it.
  r = build(a, a, one_a, one_b, 0, 1, 0, 1e6);
  // The weight is only about 4.5 here (p = 2, K about 12.4).
  EXPECT_EQ(r.count, 1);
  if (r.list) mem_free(r.list);
}

} // namespace
} // namespace molvane
