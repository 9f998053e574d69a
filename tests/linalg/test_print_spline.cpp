// Matrix printers (exact texts) and cubic splines.
#include "linalg/print.h"
#include "linalg/spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace molvane {
namespace {

// Googletest allows one stdout capture at a time, so f must not call captured itself.
template <class F> std::string captured(F f) {
  ::testing::internal::CaptureStdout();
  f();
  // Text still in the stdio buffer has to reach the redirected stream before the capture is read.
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TEST(Printers, DecimalsFollowTheMagnitude) {
  const double row[5] = {0, 1e-11, 5e-10, 123.4, 1e9};
  const std::string out = captured([&] { print_matrix(row, 1, -5); });
  // Every field is 14 characters wide, and larger numbers give up decimals: ten for the small
  // ones, eight for 123.4, one for 1e9. At ten decimals 1e-11 rounds to zero while 5e-10 still
  // shows.
  EXPECT_EQ(out, "  0.0000000000  0.0000000000  0.0000000005  123.40000000  1000000000.0\n");
}

TEST(Printers, LayoutsAndMaps) {
  const double p[6] = {1, 2, 3, 4, 5, 6};
  // A last argument of 0 means packed storage, so the rows take one, two and three consecutive
  // elements.
  const std::string tri = captured([&] { print_matrix(p, 3, 0); });
  EXPECT_EQ(tri, "  1.0000000000\n  2.0000000000  3.0000000000\n  4.0000000000  5.0000000000  "
                 "6.0000000000\n");
  // A positive column count reads column by column: element (r, c) is p[c * 2 + r], so the first
  // row is 1, 3, 5.
  const std::string cols = captured([&] { print_matrix(p, 2, 3); }); // 2 rows, 3 columns
  EXPECT_EQ(cols, "  1.0000000000  3.0000000000  5.0000000000\n  2.0000000000  4.0000000000  "
                  "6.0000000000\n");

  const double m[3] = {1, 0, 1};
  // The map reads m as packed too. Row two is m[1] = 0, below the threshold 0.5 and left blank,
  // then m[2] = 1, marked with a star.
  EXPECT_EQ(captured([&] { print_matrix_map(m, 0.5, 2, 0); }), "|*|\n n=1,0\n| *|\n n=2,1\n");
  EXPECT_EQ(captured([&] { print_matrix_map(m, 0.5, 0, 0); }), "");

  const int flags[6] = {1, 0, 0, 2, 3, 0}; // 2 rows, 3 columns
  // Any nonzero flag gives a star, whatever its value: the first row reads flags 0, 2 and 4, that
  // is 1, 0 and 3.
  EXPECT_EQ(captured([&] { print_flag_map(flags, 2, 3); }), "*.*\n.*.\n");
  const int ints[3] = {1, -2, 30};
  // The same three integers are read first as a packed triangle of order 2, then as a single
  // column of three.
  EXPECT_EQ(captured([&] { print_matrix_int(ints, 2, 0); }), "   1\n  -2  30\n");
  EXPECT_EQ(captured([&] { print_matrix_int(ints, 3, 1); }), "   1\n  -2\n  30\n");
}

TEST(Printers, ComplexPackedShowsTheLowerElement) {
  // The diagonal elements have imaginary parts, unlike those of a Hermitian matrix, so that the
  // sign change shows there as well.
  const std::complex<double> z[3] = {{1, 0.5}, {2, 3}, {4, -1}};
  EXPECT_EQ(
      captured([&] { print_matrix_complex(z, 2, 0); }),
      "(  1.00000000, -0.50000000)\n(  2.00000000, -3.00000000)(  4.00000000,  1.00000000)\n");
  // With a positive column count the elements print as stored, without conjugation.
  EXPECT_EQ(captured([&] { print_matrix_complex(z, 1, 2); }),
            "(  1.00000000,  0.50000000)(  2.00000000,  3.00000000)\n");
}

// ---- Splines -----------------------------------------------------------------

// Left-side slope at knot i (interval i-1), from the same formula.
double slope_from_left(const std::vector<double>& x, const std::vector<double>& y,
                       const std::vector<double>& z, int i) {
  // At the right end of the interval a = h and b = 0, so the product term drops out and the slope
  // is (y[i] - y[i-1]) / h + h * (2 * z[i] + z[i-1]). It needs i >= 1.
  const double h = x[i] - x[i - 1], a = h, b = 0.0;
  return ((y[i] - y[i - 1]) + (a - b) * ((h + a) * z[i] + (h + b) * z[i - 1]) -
          a * b * (z[i] - z[i - 1])) /
         h;
}

TEST(Splines, ThreeKnotsByHand) {
  const double x[3] = {0, 1, 2}, y[3] = {0, 1, 0};
  double z[3];
  // The count passed is the number of intervals, one less than the number of knots; z has one
  // entry per knot.
  spline_setup(x, y, z, 2);
  EXPECT_EQ(z[0], 0.0);
  EXPECT_EQ(z[2], 0.0);
  // z holds the second derivative divided by six. With zero ends and unit spacing the middle knot
  // gives 4 * M = 6 * (-1 - 1), so M = -3 and z = -0.5.
  EXPECT_DOUBLE_EQ(z[1], -0.5); // second derivative -3
  // The chord gives 0.5 at the midpoint and the cubic term adds 0.25 * 1.5 * 0.5 = 0.1875.
  EXPECT_DOUBLE_EQ(spline_value(x, y, z, 2, 0.5), 0.6875);
  EXPECT_DOUBLE_EQ(spline_derivative(x, y, z, 2, 1.0), 0.0);
}

// A natural spline interpolates, has a continuous slope, and its second
// derivative vanishes at the ends: these fix it uniquely.
TEST(Splines, InterpolatesWithContinuousSlope) {
  const int n = 9;
  std::vector<double> x(n + 1), y(n + 1), z(n + 1);
  for (int i = 0; i <= n; ++i) {
    // The derivative 1 + 0.3 * cos(i) stays at or above 0.7, so the knots strictly increase.
    x[i] = i + 0.3 * std::sin(double(i)); // uneven spacing
    y[i] = std::exp(-0.3 * x[i]) * std::cos(x[i]);
  }
  spline_setup(x.data(), y.data(), z.data(), n);
  EXPECT_EQ(z[0], 0.0);
  EXPECT_EQ(z[n], 0.0);
  // The loop includes knot n, where no interval begins.
  for (int i = 0; i <= n; ++i)
    EXPECT_NEAR(spline_value(x.data(), y.data(), z.data(), n, x[i]), y[i], 1e-15);
  for (int i = 1; i < n; ++i)
    EXPECT_NEAR(spline_derivative(x.data(), y.data(), z.data(), n, x[i]),
                slope_from_left(x, y, z, i), 1e-13);
  // The derivative is the slope of the value (central differences).
  for (double t : {0.4, 2.2, 5.9, 8.7}) {
    // The truncation error goes as h squared and rounding as about 1e-16 / h, both well under the
    // 1e-8 allowed. Each t is farther than h from a knot, so both samples lie on one cubic.
    const double h = 1e-6;
    const double fd = (spline_value(x.data(), y.data(), z.data(), n, t + h) -
                       spline_value(x.data(), y.data(), z.data(), n, t - h)) /
                      (2 * h);
    EXPECT_NEAR(spline_derivative(x.data(), y.data(), z.data(), n, t), fd, 1e-8);
  }
}

TEST(Splines, StraightLinesAndExtrapolation) {
  const double x[4] = {-1, 0, 2, 5}, y[4] = {-1, 1, 5, 11}; // y = 2t + 1
  double z[4];
  spline_setup(x, y, z, 3);
  // -3 and 9 lie outside the knots, so this covers extrapolation on both sides as well.
  for (double t : {-3.0, -1.0, 0.7, 4.0, 9.0}) {
    EXPECT_NEAR(spline_value(x, y, z, 3, t), 2 * t + 1, 1e-14) << t;
    EXPECT_NEAR(spline_derivative(x, y, z, 3, t), 2.0, 1e-14) << t;
  }
  // Outside the table the value continues with the end slope of a curved spline.
  const double cx[3] = {0, 1, 2}, cy[3] = {0, 1, 0};
  double cz[3];
  spline_setup(cx, cy, cz, 2);
  // This slope is -1 + z[1] = -1.5, and since y is 0 at the last knot, the value one unit further
  // is -1.5 too.
  const double end_slope = spline_derivative(cx, cy, cz, 2, 2.0);
  EXPECT_DOUBLE_EQ(spline_derivative(cx, cy, cz, 2, 7.0), end_slope);
  EXPECT_NEAR(spline_value(cx, cy, cz, 2, 3.0), end_slope * 1.0, 1e-15);
  EXPECT_NEAR(spline_value(cx, cy, cz, 2, -1.0), -spline_derivative(cx, cy, cz, 2, 0.0), 1e-15);
  // One interval: used for every t.
  const double ox[2] = {1, 3}, oy[2] = {2, 6};
  double oz[2];
  spline_setup(ox, oy, oz, 1);
  // With zero second derivatives at both ends a single interval is the straight line y = 2t, which
  // gives 20 at t = 10.
  EXPECT_DOUBLE_EQ(spline_value(ox, oy, oz, 1, 10.0), 20.0);
}

} // namespace
} // namespace molvane
