// Contractions of the derivative blocks with variable vectors, against the
// dense tensors of a real evaluation.
#include <gtest/gtest.h>

#include "dft/xc/xc_contract.h"
#include "tests/dft/test_xc_support.h"

namespace molvane {
namespace {

using namespace xc_test;

// Each test evaluates once through third order, so r can feed both dense2 and dense3. v() joins va
// and vb as a's four elements, then b's four, the order of the dense indices 0 to 7.
struct fixture_data {
  result r;
  double va[4] = {0.3, -1.2, 0.5, 2.0};
  double vb[4] = {-0.7, 0.4, 1.1, -0.2};
  vec8 v() const { return {va[0], va[1], va[2], va[3], vb[0], vb[1], vb[2], vb[3]}; }
  fixture_data() {
    // B3LYP at an open-shell point: every block element is non-zero.
    r = evaluate(make_functional(3, 6, 0.8, {0.00378, 0.0042, 0.81}),
                 {{0.31, 0.02, -0.05, 0.11}, {0.12, -0.03, 0.04, 0.02}}, 3, 1e-7);
  }
};

TEST(XcContract, PairDot) {
  const double ua[4] = {1, 2, 3, 4}, ub[4] = {-1, 0.5, 2, 1};
  const double va[4] = {2, 1, -1, 0.5}, vb[4] = {3, 4, 1, -2};
  // With the last argument 1 all four products of each spin count: 3 from a and -1 from b give 2.
  // With 0 only element 0 counts: 2 - 3 = -1.
  EXPECT_EQ(xc_pair_dot(ua, ub, va, vb, 1), (2 + 2 - 3 + 2) + (-3 + 2 + 2 - 2));
  EXPECT_EQ(xc_pair_dot(ua, ub, va, vb, 0), 2 - 3);
}

TEST(XcContract, KernelTimesIsTheSecondDerivativeMatrixTimesTheVector) {
  const fixture_data d;
  const mat8 f = dense2(d.r);
  const vec8 v = d.v();
  double ta[4], tb[4];
  xc_kernel_times(ta, tb, d.r.saa, d.r.sab, d.r.sbb, d.va, d.vb, 1);
  for (int i = 0; i < 8; ++i) {
    double expected = 0.0;
    for (int j = 0; j < 8; ++j) expected += f[i][j] * v[j];
    EXPECT_NEAR(i < 4 ? ta[i] : tb[i - 4], expected, 1e-12 * std::abs(expected)) << i;
  }
  // Local case: element 0 only, from element 0 of the blocks.
  double la[4] = {9, 9, 9, 9}, lb[4] = {9, 9, 9, 9};
  // The 9s mark what the call must not write: with the flag at 0, elements 1 to 3 keep their
  // values and each pair still sums to 18.
  xc_kernel_times(la, lb, d.r.saa, d.r.sab, d.r.sbb, d.va, d.vb, 0);
  EXPECT_DOUBLE_EQ(la[0], f[0][0] * v[0] + f[0][4] * v[4]);
  EXPECT_DOUBLE_EQ(lb[0], f[4][0] * v[0] + f[4][4] * v[4]);
  for (int k = 1; k < 4; ++k) EXPECT_EQ(la[k] + lb[k], 18.0);
}

TEST(XcContract, Kernel3TimesContractsTheLastIndex) {
  const fixture_data d;
  const ten8 f = dense3(d.r);
  const vec8 v = d.v();
  result g;
  // The contracted tensor has the block layout of the second derivatives, so storing it in a
  // result lets dense2 unpack it for the comparison.
  xc_kernel3_times(g.saa, g.sab, g.sbb, d.r.taaa, d.r.taab, d.r.tabb, d.r.tbbb, d.va, d.vb, 1);
  const mat8 out = dense2(g);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      double expected = 0.0;
      for (int k = 0; k < 8; ++k) expected += f[i][j][k] * v[k];
      EXPECT_NEAR(out[i][j], expected, 1e-12 * std::abs(expected)) << i << j;
    }
  double gaa[10], gab[16], gbb[10];
  std::fill_n(gaa, 10, 9.0);
  std::fill_n(gab, 16, 9.0);
  std::fill_n(gbb, 10, 9.0);
  // Only the first element of each block is written here. gab[0] belongs to dense indices 0 and 4,
  // the two densities.
  xc_kernel3_times(gaa, gab, gbb, d.r.taaa, d.r.taab, d.r.tabb, d.r.tbbb, d.va, d.vb, 0);
  EXPECT_DOUBLE_EQ(gaa[0], f[0][0][0] * v[0] + f[0][0][4] * v[4]);
  EXPECT_DOUBLE_EQ(gab[0], f[0][4][0] * v[0] + f[0][4][4] * v[4]);
  EXPECT_DOUBLE_EQ(gbb[0], f[4][4][0] * v[0] + f[4][4][4] * v[4]);
  EXPECT_EQ(gaa[1], 9.0);
  EXPECT_EQ(gab[15], 9.0);
  EXPECT_EQ(gbb[9], 9.0);
}

} // namespace
} // namespace molvane
