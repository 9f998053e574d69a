// The packed-matrix kernels against dense loops over the full square, the literal factors of
// the divided difference and the gap order of two slots.
#include "linalg/packed_kernels.h"
#include "linalg/storage.h"
#include "runtime/mem.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace molvane {
namespace {

using vec = std::vector<double>;

// A packed matrix as its dense square (both triangles).
vec unpack(const vec& p, int n) {
  // The cast comes first so that the size is multiplied in size_t rather than in int.
  vec d(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) d[i * n + j] = testing::packed_element(p, i, j);
  return d;
}

// The reference starts from the same P0 and changes only the index window, with 0.75 * (e[i] +
// e[j]) * q for each element. Comparing all n * n elements then also shows a write outside the
// window.
TEST(PackedKernels, EnergyWeightedSumsAgainstDenseLoops) {
  const int n = 7;
  const vec Q = testing::random_packed(n, 1), P0 = testing::random_packed(n, 2);
  const vec e = testing::random_values(n, 3, -1.0, 1.0);
  struct range_case {
    int start, count;
  };
  // {4, 0} is an empty window and must leave P as it was. {6, 1} is the last diagonal element
  // alone, where the sum becomes 2 * e[6].
  for (const range_case& c : std::vector<range_case>{{0, 7}, {2, 3}, {0, 2}, {4, 0}, {6, 1}}) {
    vec P = P0;
    packed_add_energy_sum(P.data(), Q.data(), e.data(), 0.75, c.start, c.count);
    vec want = unpack(P0, n);
    const vec q = unpack(Q, n);
    for (int i = c.start; i < c.start + c.count; ++i)
      for (int j = c.start; j < c.start + c.count; ++j)
        want[i * n + j] += 0.75 * (e[i] + e[j]) * q[i * n + j];
    const vec got = unpack(P, n);
    for (int k = 0; k < n * n; ++k)
      EXPECT_NEAR(got[k], want[k], 1e-15) << "start " << c.start << " n " << c.count;
  }
  // The occupied-core block: columns [start, start + a), rows [first, first + b).
  struct block_case {
    int start, a, first, b;
  };
  // In each case first >= start + a, so the rows lie below the columns and the block never meets
  // the diagonal. {1, 3, 4, 3} takes columns 1 to 3 and rows 4 to 6, up to the last row; the last
  // two cases are empty.
  for (const block_case& c :
       std::vector<block_case>{{0, 2, 2, 4}, {1, 3, 4, 3}, {0, 0, 2, 3}, {0, 2, 2, 0}}) {
    vec P = P0;
    packed_add_energy_col(P.data(), Q.data(), e.data(), -1.0, c.start, c.a, c.first, c.b);
    vec want = unpack(P0, n);
    const vec q = unpack(Q, n);
    for (int i = c.first; i < c.first + c.b; ++i)
      for (int j = c.start; j < c.start + c.a; ++j) {
        // Here only the energy of the column enters, not the sum of two energies.
        want[i * n + j] -= e[j] * q[i * n + j];
        // Both dense elements stand for one packed slot, so the mirror is assigned, not subtracted
        // a second time.
        want[j * n + i] = want[i * n + j];
      }
    const vec got = unpack(P, n);
    for (int k = 0; k < n * n; ++k)
      EXPECT_NEAR(got[k], want[k], 1e-15) << "first " << c.first << " b " << c.b;
  }
}

TEST(PackedKernels, PairRootFactors) {
  vec P = {1.0, 1.0, 1.0};
  const vec e = {1.0, 4.0};
  packed_scale_pair_root(P.data(), e.data(), 2);
  // Off the diagonal the factor equals -1 / (sqrt(a) * sqrt(b) * (sqrt(a) + sqrt(b))), which is -1
  // / (1 * 2 * 3) for 1 and 4. On the diagonal it is -1 / (2 * x^(3/2)), which is -1 / 16 for 4.
  EXPECT_DOUBLE_EQ(P[0], -1.0 / 2);
  EXPECT_DOUBLE_EQ(P[1], -1.0 / 6);
  EXPECT_DOUBLE_EQ(P[2], -1.0 / 16);
  // The divided difference of x^(-1/2) and, on the diagonal, its derivative.
  const vec f = {0.3, 1.7, 2.9};
  // Starting from ones leaves the bare factors in A.
  vec A(6, 1.0);
  packed_scale_pair_root(A.data(), f.data(), 3);
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k <= j; ++k) {
      // The plain quotient serves as reference because these values are well apart, so its
      // subtractions lose little precision.
      const double want = j == k ? -0.5 * std::pow(f[j], -1.5)
                                 : (1 / std::sqrt(f[j]) - 1 / std::sqrt(f[k])) / (f[j] - f[k]);
      EXPECT_NEAR(A[packed_slot(j, k)], want, 1e-14 * std::fabs(want));
    }
}

TEST(PackedKernels, PairRootStopsOnEigenvaluesThatAreNotPositive) {
  const double nan_value = std::numeric_limits<double>::quiet_NaN();
  // NaN compares false with everything, so a check of the form e <= 0 would not catch it.
  for (const double bad : {0.0, -0.5, nan_value}) {
    vec P(6, 1.0);
    // The bad value comes last: a kernel that checked while scaling would have changed the earlier
    // slots by then. The message counts eigenvalues from one.
    const vec e = {1.0, 2.0, bad};
    EXPECT_FATAL(packed_scale_pair_root(P.data(), e.data(), 3), "eigenvalue 3 is");
    EXPECT_EQ(P, vec(6, 1.0)) << "nothing scaled before the stop";
  }
}

TEST(PackedKernels, PairsByIncreasingGap) {
  // Only the first two of values2 are passed as candidates, so 99.0 must not appear in a pair.
  const vec values = {-2.0, -1.0}, values2 = {1.0, 3.0, 99.0};
  std::vector<int> pairs(8, -1);
  assign_by_smallest_gap(pairs.data(), values.data(), values2.data(), 2, 2);
  // Each pair is the index in values2, then the index in values: (0, 1) comes first because 1 -
  // (-1) = 2.
  EXPECT_EQ(pairs, (std::vector<int>{0, 1, 0, 0, 1, 1, 1, 0})); // gaps 2, 3, 4, 5
  // Equal gaps: the lower slot first; one candidate each.
  const vec even = {-1.0, -1.0, -2.0};
  std::vector<int> three(6, -1);
  assign_by_smallest_gap(three.data(), even.data(), values2.data(), 3, 1);
  // The gaps are 2, 2 and 3, so the tie between slots 0 and 1 keeps their order.
  EXPECT_EQ(three, (std::vector<int>{0, 0, 0, 1, 0, 2}));
  // Nothing to assign: nothing written.
  std::vector<int> none(4, -1);
  assign_by_smallest_gap(none.data(), values.data(), values2.data(), 0, 2);
  assign_by_smallest_gap(none.data(), values.data(), values2.data(), 2, 0);
  EXPECT_EQ(none, std::vector<int>(4, -1));
}

} // namespace
} // namespace molvane
