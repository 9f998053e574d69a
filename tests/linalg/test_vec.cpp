// Tests of the vector kernels: edge cases, the fixed summation order of the
// unrolled dot products, in-place conversions, selections and segment tables.
#include "linalg/vec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace molvane {
namespace {

// NaN compares unequal even to itself, so the tests below check for it with isnan or through the
// bits, while infinity can be compared directly.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Every routine leaves its arrays alone for a count of 0 or below.
TEST(VecKernels, NonPositiveCountsChangeNothing) {
  // Gives routines with different argument lists one call shape. A lambda uses the real or the
  // complex array and ignores the other, and the loop checks both, so a stray write into either
  // one shows.
  struct routine {
    const char* name;
    std::function<void(double*, cdouble*, std::int64_t)> call;
  };
  const double src[4] = {1, 2, 3, 4};
  const cdouble csrc[4] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  // Two segments of two elements, [0,2) and [2,4), which together span the four values of src.
  const int off[3] = {0, 2, 4};
  const int list[2] = {0, 1};
  const routine table[] = {
      {"axpy", [&](double* x, cdouble*, std::int64_t n) { vec_axpy(x, src, 2.0, n); }},
      {"axpy_complex",
       [&](double*, cdouble* z, std::int64_t n) { vec_axpy_complex(z, csrc, 1, 1, n); }},
      {"fill", [](double* x, cdouble*, std::int64_t n) { vec_fill(x, 7.0, n); }},
      {"fill_complex", [](double*, cdouble* z, std::int64_t n) { vec_fill_complex(z, 7, 7, n); }},
      {"copy", [&](double* x, cdouble*, std::int64_t n) { vec_copy(x, src, n); }},
      {"scale", [](double* x, cdouble*, std::int64_t n) { vec_scale(x, 0.0, n); }},
      {"scale_complex", [](double*, cdouble* z, std::int64_t n) { vec_scale_complex(z, 0, 0, n); }},
      {"real_to_complex",
       [&](double*, cdouble* z, std::int64_t n) { vec_real_to_complex(z, src, n); }},
      {"rotate", [](double* x, cdouble*, std::int64_t n) { vec_rotate(x, x + 4, 0.6, 0.8, n); }},
      {"segment_scatter",
       [&](double* x, cdouble*, std::int64_t n) { segment_scatter(x, src, off, list, n); }},
  };
  for (const auto& r : table) {
    for (std::int64_t n : {0, -3}) {
      // Fresh arrays for each call keep a failure in one routine from spreading to the next. The
      // real array has 8 elements because the rotation entry uses its second half, x + 4, as the
      // other vector.
      std::vector<double> x(8, 5.0);
      std::vector<cdouble> z(4, {5.0, 5.0});
      r.call(x.data(), z.data(), n);
      EXPECT_EQ(x, std::vector<double>(8, 5.0)) << r.name << " n=" << n;
      EXPECT_EQ(z, std::vector<cdouble>(4, {5.0, 5.0})) << r.name << " n=" << n;
    }
  }
  // Reductions over nothing return zero. The searches return 0 as well, which is then not a valid
  // element index, so a caller has to check the count first.
  EXPECT_EQ(vec_dot(src, src, 0), 0.0);
  EXPECT_EQ(vec_sum(src, -1), 0.0);
  EXPECT_EQ(vec_dot_complex(csrc, csrc, 0), cdouble(0, 0));
  EXPECT_EQ(vec_max_abs(src, 0), 0.0);
  EXPECT_EQ(vec_argmax_abs(src, 0), 0);
  EXPECT_EQ(vec_find(src, 1.0, 0), 0);
  EXPECT_EQ(vec_count_ge(src, 0.0, -2), 0);
  EXPECT_EQ(segment_size_sum(off, list, 0), 0);
}

TEST(VecKernels, ScaleByZeroClearsNanAndInfinity) {
  double x[5] = {nan, inf, -inf, -0.0, 3.0};
  vec_scale(x, 0.0, 5);
  // The bits are compared because -0.0 == 0.0 would pass. Multiplying by zero would keep NaN, turn
  // infinity into NaN and leave -0.0 negative, so the result must be a stored +0.0.
  for (double v : x) EXPECT_EQ(std::bit_cast<std::uint64_t>(v), 0u);

  cdouble z[2] = {{nan, inf}, {1, 2}};
  vec_scale_complex(z, 1.0, 0.0, 2); // leaves NaN and infinity where they are
  EXPECT_TRUE(std::isnan(z[0].real()));
  // The full complex product would give NaN * 0 + inf * 1 = NaN here, so an imaginary part still
  // equal to inf shows that a factor with zero imaginary part does not go through it.
  EXPECT_EQ(z[0].imag(), inf);
  vec_scale_complex(z + 1, 0.0, 2.0, 1); // (1 + 2i)(2i) = -4 + 2i
  EXPECT_EQ(z[1], cdouble(-4, 2));
  vec_scale_complex(z, 0.0, 0.0, 2);
  EXPECT_EQ(z[0], cdouble(0, 0));
  EXPECT_EQ(z[1], cdouble(0, 0));
}

TEST(VecKernels, FillAndCopyMoveBitPatterns) {
  // A NaN with its quiet bit clear and some low bits set. Arithmetic on it may change the bits, so
  // the fill has to store the value as it is.
  const double payload = std::bit_cast<double>(std::uint64_t{0x7ff4000000000123});
  double x[6];
  vec_fill(x, payload, 6);
  for (double v : x) EXPECT_EQ(std::bit_cast<std::uint64_t>(v), 0x7ff4000000000123u);
  double y[6] = {-0.0, 1, 2, 3, 4, 5};
  vec_copy(x, y, 6);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(x[0]), std::bit_cast<std::uint64_t>(-0.0));
  EXPECT_EQ(x[5], 5.0);
}

// The unrolled dot product adds the n mod 4 leading products first and then
// the sum of each group of four, which fixes the rounding.
TEST(VecKernels, DotProductSummationOrder) {
  // Doubles near 1e16 are 2 apart, so adding 1 lands halfway and rounds back to 1e16. The two
  // orders of summation therefore lose different ones, and exact equality can tell them apart.
  const double x[5] = {1e16, 1, -1e16, 1, 1};
  const double ones[5] = {1, 1, 1, 1, 1};
  // Leading element: 1e16; group ((1 - 1e16) + 1) + 1 = -1e16; total 0.
  EXPECT_EQ(vec_dot(x, ones, 5), 0.0);
  // Index-order summation gives 2 for the same data.
  EXPECT_EQ(vec_sum(x, 5), 2.0);
}

TEST(VecKernels, ComplexDotProductsMatchDirectSums) {
  // Counts below four, multiples of four, and 7 with a remainder of three exercise the leftover
  // elements and the groups of four, alone and together.
  for (int n : {1, 3, 4, 7, 12}) {
    std::vector<cdouble> x(n), y(n);
    std::vector<double> r(n);
    for (int i = 0; i < n; ++i) {
      x[i] = {0.5 + i, 1.0 - 0.25 * i};
      y[i] = {-0.75 * i, 2.0 + 0.5 * i};
      r[i] = 1.0 + 0.125 * i;
    }
    cdouble cc = 0, rc = 0;
    for (int i = 0; i < n; ++i) {
      // The first argument is the conjugated one. Swapping the arguments would flip the sign of
      // the imaginary part.
      cc += std::conj(x[i]) * y[i];
      rc += r[i] * y[i];
    }
    const cdouble got = vec_dot_complex(x.data(), y.data(), n);
    EXPECT_NEAR(got.real(), cc.real(), 1e-13) << n;
    EXPECT_NEAR(got.imag(), cc.imag(), 1e-13) << n;
    // This variant returns just the real part of the same conjugated product.
    EXPECT_NEAR(vec_dot_complex_real(x.data(), y.data(), n), cc.real(), 1e-13) << n;
    const cdouble got_rc = vec_dot_real_complex(r.data(), y.data(), n);
    EXPECT_NEAR(got_rc.real(), rc.real(), 1e-13) << n;
    EXPECT_NEAR(got_rc.imag(), rc.imag(), 1e-13) << n;
  }
}

TEST(VecKernels, ComplexAxpyMulAndRotationsMatchComplexArithmetic) {
  const int n = 5;
  std::vector<cdouble> x(n), y(n), x0, y0;
  std::vector<double> r(n);
  for (int i = 0; i < n; ++i) {
    x[i] = {1.0 + i, -0.5 * i};
    y[i] = {0.25 * i, 2.0 - i};
    r[i] = 0.5 + i;
  }
  // The rotations overwrite both vectors, so the expected values are computed from these copies.
  x0 = x;
  y0 = y;
  // Here |s|^2 + |c|^2 = 0.25 + 0.65 = 0.9, so this rotation does not keep the norm, and the
  // checks compare the formula alone.
  const cdouble s(0.3, -0.4), c(0.8, 0.1);

  vec_axpy_complex(y.data(), x.data(), s.real(), s.imag(), n);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(std::abs(y[i] - (y0[i] + s * x0[i])), 0, 1e-15);
  y = y0;
  vec_axpy_real_complex(y.data(), x.data(), 1.5, n);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(std::abs(y[i] - (y0[i] + 1.5 * x0[i])), 0, 1e-15);
  // y still holds the axpy result at this point. The product overwrites it, so no reset is needed
  // and y0 does not appear in the expected value.
  vec_mul_real_complex(y.data(), x.data(), r.data(), n);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(std::abs(y[i] - r[i] * x0[i]), 0, 1e-15);

  y = y0;
  vec_rotate_complex(x.data(), y.data(), s.real(), s.imag(), c.real(), c.imag(), n);
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(std::abs(x[i] - (c * x0[i] + s * y0[i])), 0, 1e-15);
    // s is conjugated in this row, but c enters both rows unconjugated.
    EXPECT_NEAR(std::abs(y[i] - (c * y0[i] - std::conj(s) * x0[i])), 0, 1e-15);
  }

  // The pair rotation with b c = a d is unitary: it keeps |x|^2 + |y|^2.
  x = x0;
  y = y0;
  // The squares 0.2304 + 0.4096 + 0.1296 + 0.2304 add up to 1, which the norm check below depends
  // on.
  const double a = 0.6 * 0.8, b = 0.8 * 0.8, cc = 0.6 * 0.6, d = 0.8 * 0.6;
  vec_rotate_complex_pair(x.data(), y.data(), a, b, cc, d, n);
  for (int i = 0; i < n; ++i) {
    const cdouble xe = cdouble(b, -d) * x0[i] + cdouble(a, cc) * y0[i];
    const cdouble ye = cdouble(b, d) * y0[i] - cdouble(a, -cc) * x0[i];
    EXPECT_NEAR(std::abs(x[i] - xe), 0, 1e-15);
    EXPECT_NEAR(std::abs(y[i] - ye), 0, 1e-15);
    EXPECT_NEAR(std::norm(x[i]) + std::norm(y[i]), std::norm(x0[i]) + std::norm(y0[i]), 1e-13);
  }
}

TEST(VecKernels, RealRotationUsesOldValues) {
  double x[3] = {1, 0, 2}, y[3] = {0, 1, 2};
  vec_rotate(x, y, 0.6, 0.8, 3);
  // Both outputs need the old pair. For the last element y becomes 0.8 * 2 - 0.6 * 2 = 0.4; using
  // the new x = 2.8 would give -0.08.
  const double xe[3] = {0.8, 0.6, 2.8}, ye[3] = {-0.6, 0.8, 0.4};
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(x[i], xe[i]);
    EXPECT_DOUBLE_EQ(y[i], ye[i]);
  }
}

TEST(VecKernels, InPlaceComplexConversions) {
  // Three reals at the front of room for three complex numbers, so that source and destination
  // overlap.
  std::vector<double> buf = {1.5, -2.0, 3.25, 0, 0, 0};
  // std::complex<double> is laid out as real part then imaginary part, which lets the same storage
  // be viewed both ways.
  auto* z = reinterpret_cast<cdouble*>(buf.data());
  // Element i moves from double i to doubles 2i and 2i + 1. Widening from the front would write
  // the zero imaginary part of z[0] over the -2.0 not yet read, so the values at the end must move
  // first or be saved.
  vec_real_to_complex(z, buf.data(), 3);
  EXPECT_EQ(buf, (std::vector<double>{1.5, 0, -2.0, 0, 3.25, 0}));
  // A nonzero imaginary part gives the conjugation a sign to flip and the real-part extraction
  // something to drop.
  z[1] = {-2.0, 9.0};
  vec_conj_complex(z, 3);
  EXPECT_EQ(z[1], cdouble(-2.0, -9.0));
  vec_complex_real_part(buf.data(), z, 3);
  EXPECT_EQ(buf[0], 1.5);
  EXPECT_EQ(buf[1], -2.0);
  EXPECT_EQ(buf[2], 3.25);
}

TEST(VecKernels, ElementwiseKernels) {
  const double x[5] = {1, 2, 3, 4, 5}, z[5] = {1, 0, -1, 2, 3};
  double y[5];
  // The divisor is z plus the shift, as in 5 / (3 + 1) = 1.25. A zero divisor is not trapped but
  // gives the IEEE infinity.
  vec_div_shifted(y, x, z, 1.0, 5);
  EXPECT_EQ(y[0], 0.5);
  EXPECT_EQ(y[2], inf); // 3 / (1 - 1)
  EXPECT_EQ(y[4], 1.25);
  vec_mul(y, x, z, 5);
  EXPECT_EQ(y[4], 15.0);
  double a[5] = {1, 1, 1, 1, 1};
  vec_axpy(a, x, -1.0, 5);
  EXPECT_EQ(a[4], -4.0);
  double s[6] = {0, 0, 0, 0, 0, 0};
  vec_axpy_strided(s, x, 2.0, 3, 2, 2); // s[0,2,4] += 2 x[0,2,4]
  EXPECT_EQ(s[0], 2.0);
  EXPECT_EQ(s[1], 0.0);
  EXPECT_EQ(s[4], 10.0);
  double p[2] = {1, 2}, q[2] = {3, 4};
  vec_swap(p, q, 2);
  EXPECT_EQ(p[0], 3.0);
  EXPECT_EQ(q[1], 2.0);
  // Entry i of the result is x[idx[i]], so the indices need not be in order.
  const int idx[3] = {4, 0, 2};
  vec_gather(y, x, idx, 3);
  EXPECT_EQ(y[0], 5.0);
  EXPECT_EQ(y[1], 1.0);
  EXPECT_EQ(y[2], 3.0);
}

// Searches: ties go to the lowest index.
TEST(VecKernels, Searches) {
  struct search_case {
    // A std::string rather than a char pointer, because the loop below compares names by content.
    std::string name;
    std::vector<double> x;
    std::function<std::int64_t(const double*, std::int64_t)> f;
    std::int64_t expected;
  };
  const search_case table[] = {
      {"argmax_abs tie", {-3, 3}, vec_argmax_abs, 0},
      {"argmax_abs", {1, -4, 4.5, 2}, vec_argmax_abs, 2},
      {"argmin tie", {1, 1, 0, 0}, vec_argmin, 2},
      {"argmax tie", {2, 5, 5, 1}, vec_argmax, 1},
      {"argmax_abs_strided",
       {1, 9, -7, 9, 3, 9},
       [](const double* x, std::int64_t n) { return vec_argmax_abs_strided(x, n, 2); },
       1},
      {"find absent",
       {1, 2, 3},
       [](const double* x, std::int64_t n) { return vec_find(x, 4.0, n); },
       3},
      {"find first",
       {1, 2, 2},
       [](const double* x, std::int64_t n) { return vec_find(x, 2.0, n); },
       1},
      {"count_ge",
       {1, 2, 2, 0.5},
       [](const double* x, std::int64_t n) { return vec_count_ge(x, 2.0, n); },
       2},
  };
  for (const auto& c : table) {
    // The strided case counts the three visited elements 1, -7 and 3, not the six stored. Its
    // answer 1 is a position among those three; the 9s between them would win if the stride were
    // ignored.
    const std::int64_t n = c.name == "argmax_abs_strided" ? 3 : std::int64_t(c.x.size());
    EXPECT_EQ(c.f(c.x.data(), n), c.expected) << c.name;
  }
  const double m[3] = {-2, 5, -7.5};
  EXPECT_EQ(vec_max_abs(m, 3), 7.5);
  // The middle entry has squared modulus 1 + 23.04 = 24.04, just below the 25 of its neighbours.
  const cdouble z[3] = {{3, 4}, {-1, 4.8}, {0, -5}};
  EXPECT_EQ(vec_max_abs_complex(z, 3), 5.0);
  EXPECT_EQ(vec_argmax_abs_complex(z, 3), 0); // 25 = 25: first wins
}

TEST(VecKernels, Selections) {
  // filled is the smaller of k and the number of elements. Index slots beyond it must become -1,
  // while the values there are left unchecked. The largest_abs cases rank by magnitude but return
  // signed values, with ties in index order.
  struct select_case {
    const char* name;
    bool largest_abs;
    std::vector<double> x;
    int k;
    int filled;
    std::vector<double> best;
    std::vector<int> index;
  };
  const select_case table[] = {
      {"smallest k=2", false, {5, 3, 3, 7}, 2, 2, {3, 3}, {1, 2}},
      {"smallest k=5", false, {5, 3, 3, 7}, 5, 4, {3, 3, 5, 7}, {1, 2, 0, 3, -1}},
      {"smallest empty", false, {}, 3, 0, {}, {-1, -1, -1}},
      {"largest_abs k=3", true, {1, -4, 4, 0.5, -9}, 3, 3, {-9, -4, 4}, {4, 1, 2}},
  };
  for (const auto& c : table) {
    std::vector<double> best(c.k, 0.0);
    // Starting from 99 proves that the -1 entries are written by the routine.
    std::vector<int> index(c.k, 99);
    const int filled =
        c.largest_abs
            ? vec_select_largest_abs(c.x.data(), best.data(), index.data(), c.x.size(), c.k)
            : vec_select_smallest(c.x.data(), best.data(), index.data(), c.x.size(), c.k);
    EXPECT_EQ(filled, c.filled) << c.name;
    EXPECT_EQ(index, c.index) << c.name;
    for (std::size_t i = 0; i < c.best.size(); ++i) EXPECT_EQ(best[i], c.best[i]) << c.name;
  }
}

TEST(VecKernels, SortIndexDescending) {
  const double x[5] = {0.5, 3, -1, 3, 2};
  int index[5];
  vec_sort_index_desc(x, index, 5);
  // Comparing values rather than indices accepts the equal 3s at positions 1 and 3 in either
  // order.
  for (int i = 0; i + 1 < 5; ++i) EXPECT_GE(x[index[i]], x[index[i + 1]]);
  EXPECT_EQ(index[4], 2);
  EXPECT_EQ(index[2], 4);
}

TEST(VecKernels, IntegerUtilities) {
  int v[5];
  ivec_fill(v, 7, 5);
  EXPECT_EQ(v[4], 7);
  const int flags[6] = {0, 3, 0, -1, 0, 1};
  int out[6];
  // Any nonzero value counts, negative ones too. The return value is the number of indices
  // written, and out has room for the case where all six match.
  EXPECT_EQ(ivec_nonzero_index(flags, out, 6), 3);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(out[2], 5);
  EXPECT_EQ(ivec_find_all(flags, out, 0, 6), 3);
  EXPECT_EQ(out[2], 4);
  ivec_copy(v, flags, 3);
  EXPECT_EQ(v[1], 3);
}

TEST(VecKernels, Segments) {
  // Segments 0: [0,2), 1: [2,5), 2: [5,6).
  const int off[4] = {0, 2, 5, 6};
  // A negative entry ends the list, so segment 0 behind it is never added.
  const int stop_list[3] = {2, -1, 0};
  EXPECT_EQ(segment_size_sum(off, stop_list, 3), 1); // only segment 2
  const int list[2] = {2, 0};
  EXPECT_EQ(segment_size_sum(off, list, 2), 3);
  // A null list stands for the first n segments in order, here with sizes 2, 3 and 1.
  EXPECT_EQ(segment_size_max(off, nullptr, 3), 3);
  EXPECT_EQ(segment_size_max(off, list, 2), 2);
  // The list passed here begins at the -1, so it is empty and the maximum is 0.
  EXPECT_EQ(segment_size_max(off, stop_list + 1, 2), 0);

  const double src[3] = {10, 20, 30};
  double dst[6] = {0, 0, 0, 0, 0, 0};
  // The packed source is consumed in list order, not in offset order: segment 2 takes the 10, then
  // segment 0 takes 20 and 30.
  segment_scatter(dst, src, off, list, 2);
  EXPECT_EQ(dst[5], 10.0);
  EXPECT_EQ(dst[0], 20.0);
  EXPECT_EQ(dst[1], 30.0);
  double back[3];
  segment_gather(back, dst, off, list, 2);
  EXPECT_EQ(back[0], 10.0);
  EXPECT_EQ(back[2], 30.0);
  // Adds to what the scatter left behind: 10 + 0.5 * 10 = 15 and 30 + 0.5 * 30 = 45.
  segment_axpy_scatter(dst, src, off, list, 0.5, 2);
  EXPECT_EQ(dst[5], 15.0);
  EXPECT_EQ(dst[1], 45.0);
  double acc[3] = {1, 1, 1};
  // Reads the updated dst, so the steps above must come first: 1 + 2 * 15 = 31 for segment 2, then
  // 1 + 2 * 30 = 61 for the start of segment 0.
  segment_axpy_gather(acc, dst, off, list, 2.0, 2);
  EXPECT_EQ(acc[0], 31.0);
  EXPECT_EQ(acc[1], 61.0);

  cdouble cdst[6] = {};
  const cdouble csrc[3] = {{1, 2}, {3, 4}, {5, 6}};
  // The complex version packs in the same list order, so the last source value ends up at position
  // 1.
  segment_scatter_complex(cdst, csrc, off, list, 2);
  EXPECT_EQ(cdst[5], cdouble(1, 2));
  EXPECT_EQ(cdst[1], cdouble(5, 6));
}

} // namespace
} // namespace molvane
