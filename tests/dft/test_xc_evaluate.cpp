// The functional library on its own: the printed reference values, second
// and third derivatives against differences of the lower orders, the floor on
// the spin densities and its chain rule, and the relations between the codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dft/xc/xc_correlation.h"
#include "dft/xc/xc_evaluate.h"
#include "dft/xc/xc_exchange.h"
#include "tests/dft/test_xc_support.h"

namespace molvane {
namespace {

using namespace xc_test;

// All codes with the parameters their keywords set.
struct code_pair {
  const char* name;
  int exchange, correlation;
  double scale;
  // As the relations below show, p[0] scales the gradient term of exchange code 3 and p[2] is the
  // LYP weight a of the mixed correlation codes. Left at zero, code 3 behaves as if p[0] and p[1]
  // were both 0.0042.
  std::array<double, 3> p;
};

// The list covers exchange codes 1 to 7 and correlation codes 1 to 9. A code added here is picked
// up by the difference, spin symmetry and vanishing density tests without further changes. The
// static vector is built once, so the returned reference stays valid.
const std::vector<code_pair>& all_codes() {
  static const std::vector<code_pair> codes = {
      {"S", 1, 0, 1.0, {}},
      {"LSD", 1, 1, 1.0, {}},
      {"VWN", 1, 2, 1.0, {}},
      {"VWN5", 1, 8, 1.0, {}},
      {"SLYP0", 1, 9, 1.0, {}},
      {"PBE", 2, 3, 1.0, {}},
      {"BLYP", 3, 4, 1.0, {}},
      {"MPBE", 4, 3, 1.0, {}},
      {"BPBE", 5, 3, 1.0, {}},
      {"OLYP", 6, 4, 1.0, {}},
      {"A", 7, 0, 1.0, {}},
      {"B3PBE", 3, 5, 0.8, {0.00378, 0.0042, 0.81}},
      {"B3LYP", 3, 6, 0.8, {0.00378, 0.0042, 0.81}},
      {"B3LYP_PW", 3, 7, 0.8, {0.00378, 0.0042, 0.81}},
  };
  return codes;
}

functional_record record(const code_pair& c) {
  return make_functional(c.exchange, c.correlation, c.scale, c.p);
}

// Each spin holds its density followed by three gradient components. The densities differ and the
// gradients are not parallel, so a mix-up of spins or components changes the result instead of
// cancelling.
point open_point() {
  return {{0.31, 0.02, -0.05, 0.11}, {0.12, -0.03, 0.04, 0.02}};
}

// ---------------------------------------------------------------------------
// Values the documentation of the library quotes.

TEST(XcValues, SlaterAtUnitDensities) {
  const result r = evaluate(make_functional(1, 0), {{1, 0, 0, 0}, {1, 0, 0, 0}}, 1, 1e-7);
  EXPECT_NEAR(r.ex, -2.0 * 0.9305257363491001, 1e-15);
  EXPECT_EQ(r.ec, 0.0);
  // The energy of one spin goes as rho^(4/3), so at unit density the derivative is 4/3 of the
  // energy per spin: 4/3 * 0.93052574 = 1.24070098.
  EXPECT_NEAR(r.fa[0], -1.2407009817988, 1e-12);
  EXPECT_NEAR(r.fb[0], -1.2407009817988, 1e-12);
}

TEST(XcValues, LocalCorrelationAtRsOne) {
  double cells[9];
  // The tolerance 5e-9 is half a unit in the last of the eight quoted decimals. The PW92 function
  // takes the cells after rs and zeta, the two VWN functions take them first. Order 0 is enough
  // because only the returned value is compared.
  EXPECT_NEAR(xc_pw92_eps(1.0, 0.0, cells, 0), -0.05977368, 5e-9);
  EXPECT_NEAR(xc_pw92_eps(1.0, 1.0, cells, 0), -0.03159271, 5e-9);
  EXPECT_NEAR(xc_vwn5_eps(cells, 1.0, 0.0, 0), -0.06001867, 5e-9);
  EXPECT_NEAR(xc_vwn_rpa_eps(cells, 1.0, 0.0, 0), -0.07931157, 5e-9);
}

TEST(XcValues, LargeGradientLimitsOfPbeAndMpbe) {
  // Reduced gradient x = 1e6 (s about 1.3e5) at rho_s = 1.
  const point p{{1, 1e6, 0, 0}, {1, 0, 1e6, 0}};
  // Division by the Slater energy of two unit densities leaves the enhancement factor alone. It
  // tends to 1.804 for code 2 and to 1 + 1.39818 - 0.60854 = 1.78964 for code 4.
  EXPECT_NEAR(evaluate(make_functional(2, 0), p, 0).ex / (-2.0 * xc_cx), 1.804, 1e-9);
  EXPECT_NEAR(evaluate(make_functional(4, 0), p, 0).ex / (-2.0 * xc_cx),
              1.0 + 1.3981845399013828 - 0.6085439571585054, 1e-9);
}

TEST(XcValues, ZeroGradientGivesTheLocalForms) {
  const point p{{0.7, 0, 0, 0}, {0.2, 0, 0, 0}};
  const double slater = -xc_cx * (std::pow(0.7, 4.0 / 3.0) + std::pow(0.2, 4.0 / 3.0));
  for (int code : {1, 2, 3, 4, 5, 7})
    EXPECT_NEAR(evaluate(make_functional(code, 0), p, 0).ex, slater, 1e-14 * std::abs(slater))
        << code;
  // Code 6 is kept out of the loop because its local part carries the factor 1.05151, so it does
  // not reduce to plain Slater exchange at zero gradient.
  EXPECT_NEAR(evaluate(make_functional(6, 0), p, 0).ex, 1.05151 * slater, 1e-14);
  // PBE correlation with zero gradient is PW92: t = 0 gives H = 0.
  const result pbe = evaluate(make_functional(0, 3), p, 1);
  const result pw92 = evaluate(make_functional(0, 1), p, 1);
  EXPECT_NEAR(pbe.ec, pw92.ec, 1e-15);
  EXPECT_NEAR(pbe.fa[0], pw92.fa[0], 1e-15);
  EXPECT_NEAR(pbe.fb[0], pw92.fb[0], 1e-15);
}

// ---------------------------------------------------------------------------
// Second and third derivatives against sixth-order central differences of the
// library's own first and second derivatives, at ordinary points and at points
// in both regularised branches of the floor (c = 0.05: rho/c from 4e-4 to 16).

struct fd_point {
  point p;
  // The floor is part of the point because the ratio rho/c selects the branch of
  // xc_spin_variables. With c = 0.05 the identity starts at 36c = 1.8, so both spins of the last
  // two points are regularised: 0.04/0.05 = 0.8 lies above the series switch at 0.5, and 2e-5/0.05
  // = 4e-4 lies far below it. With c = 1e-7 the identity starts at 3.6e-6 and the other points are
  // untouched by the floor.
  double c;
  const char* what;
};

std::vector<fd_point> fd_points() {
  return {
      {open_point(), 1e-7, "open shell"},
      {{{0.4, 0.1, -0.2, 0.3}, {0.4, 0.1, -0.2, 0.3}}, 1e-7, "closed shell"},
      {{{3e-3, 2e-3, 0, -1e-3}, {8e-4, 0, 1e-3, 0}}, 1e-7, "small densities"},
      {{{40.0, 900.0, 300.0, 0}, {7.0, 0, 0, 50.0}}, 1e-7, "large densities"},
      {{{0.8, 0.02, -0.03, 0.01}, {0.04, 0.01, 0.005, -0.01}}, 0.05, "logarithmic branch"},
      {{{0.3, 0.02, -0.03, 0.01}, {2e-5, 1e-7, 2e-7, -1e-7}}, 0.05, "quadratic branch"},
  };
}

// The chain runs upwards: second derivatives are compared with differences of the first, third
// derivatives with differences of the second. An error in a lower order therefore also shows up as
// a mismatch one order higher, so look at the lowest failing order first.
TEST(XcDerivatives, SecondAndThirdOrderMatchDifferences) {
  for (const code_pair& code : all_codes()) {
    const functional_record f = record(code);
    for (const fd_point& fp : fd_points()) {
      SCOPED_TRACE(std::string(code.name) + " at " + fp.what);
      const result r = evaluate(f, fp.p, 3, fp.c);
      const mat8 d2 = dense2(r);
      const ten8 d3 = dense3(r);
      const vec8 size = variable_sizes(fp.p);
      // The local energy of codes 1 and 1 serves as a lower bound for the error scale. Without it
      // the tolerance would shrink with the energy of the tested functional wherever exchange and
      // correlation happen to be small.
      const double local = std::abs(evaluate(make_functional(1, 1), fp.p, 0, fp.c).ex +
                                    evaluate(make_functional(1, 1), fp.p, 0, fp.c).ec);
      const double scale = std::max(local, std::abs(r.ex + r.ec));
      const auto first = [&](const vec8& x) {
        return dense1(evaluate(f, point::from(x), 1, fp.c));
      };
      const auto second = [&](const vec8& x) {
        return flat(dense2(evaluate(f, point::from(x), 2, fp.c)));
      };
      for (int k = 0; k < 8; ++k) {
        // The step follows the size of the variable, since the points range from densities of 2e-5
        // to gradients of 900. One fixed step would be too coarse for the former and lost in
        // rounding for the latter.
        const double h = 2e-3 * size[k];
        const vec8 fd2 = central_difference(first, fp.p.x(), k, h);
        const auto fd3 = central_difference(second, fp.p.x(), k, h);
        for (int i = 0; i < 8; ++i) {
          // A second derivative has the units of energy over two variables, so scale / (size[i] *
          // size[k]) is its natural magnitude. The tolerance uses this or the value itself,
          // whichever is larger, so that elements which vanish or nearly cancel are not held to a
          // relative error of their own.
          const double n2 = scale / (size[i] * size[k]);
          EXPECT_NEAR(d2[i][k], fd2[i], 1e-9 * std::max(n2, std::abs(fd2[i]))) << "d" << i << k;
          for (int j = 0; j < 8; ++j) {
            const double n3 = scale / (size[i] * size[j] * size[k]);
            // flat lays the matrix out by rows, so element i = 2, j = 5 is found at 8 * 2 + 5 =
            // 21. As i, j and k each run over all eight variables, every permutation of an index
            // triple is compared separately, which also tests how the packed blocks are unpacked.
            EXPECT_NEAR(d3[i][j][k], fd3[8 * i + j], 1e-9 * std::max(n3, std::abs(fd3[8 * i + j])))
                << "d" << i << j << k;
          }
        }
      }
    }
  }
}

// Exchanging the spins of a closed-shell point leaves every block unchanged.
TEST(XcDerivatives, ClosedShellBlocksAreSpinSymmetric) {
  const point p{{0.25, 0.1, -0.3, 0.05}, {0.25, 0.1, -0.3, 0.05}};
  // Dense indices 0 to 3 belong to spin a and 4 to 7 to spin b, so adding 4 modulo 8 gives the
  // same variable of the other spin: 1 goes to 5 and 6 goes to 2.
  const auto swap = [](int i) { return (i + 4) % 8; };
  for (const code_pair& code : all_codes()) {
    SCOPED_TRACE(code.name);
    const result r = evaluate(record(code), p, 3, 1e-7);
    const vec8 d1 = dense1(r);
    const mat8 d2 = dense2(r);
    const ten8 d3 = dense3(r);
    for (int i = 0; i < 8; ++i) {
      // First derivatives must agree exactly, while the higher orders are allowed rounding
      // differences, because their terms may be summed in another order for the other spin.
      EXPECT_EQ(d1[i], d1[swap(i)]);
      for (int j = 0; j < 8; ++j) {
        EXPECT_NEAR(d2[i][j], d2[swap(i)][swap(j)], 1e-14 * std::abs(d2[i][j]));
        for (int k = 0; k < 8; ++k)
          EXPECT_NEAR(d3[i][j][k], d3[swap(i)][swap(j)][swap(k)], 1e-14 * std::abs(d3[i][j][k]));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The floor.

TEST(XcFloor, SpinVariablesValues) {
  const double c = 1e-7;
  double df[4];
  // Identity from 36c on.
  EXPECT_EQ(xc_spin_variables(36 * c, df, c), 36 * c);
  EXPECT_EQ(df[0], 1.0);
  EXPECT_EQ(df[1], 0.0);
  // Small x: F = c (x^2/2 + x^3/6 - x^4/12 ...), F' = x + x^2/2 - x^3/3 ..., F'' = (1 + x ...)/c.
  const double x = 1e-3;
  // The series follows from F = c ln(1 + w) with w = x^2/2 + x^3/6 + x^4/24: the square of w
  // contributes -x^4/8, and 1/24 - 1/8 = -1/12. For x = 1e-3 and c = 1e-7 it gives about
  // 5.0017e-14.
  const double f_series = c * (x * x / 2 + x * x * x / 6 - x * x * x * x / 12);
  EXPECT_NEAR(xc_spin_variables(x * c, df, c), f_series, 1e-8 * f_series);
  EXPECT_NEAR(df[0], x + x * x / 2 - x * x * x / 3, 1e-9 * x);
  EXPECT_NEAR(df[1] * c, 1 + x, 1e-5);
  // Far below c F tends to zero smoothly, with vanishing derivative.
  EXPECT_LT(xc_spin_variables(1e-12, df, c), 1e-17);
  EXPECT_LT(df[0], 1e-4);
}

// c ln(e^x - x) in extended precision, e^x - 1 - x by its series below 1.
long double floor_reference(long double x, long double c) {
  // w stands for e^x - 1 - x, so that e^x - x = 1 + w can go through log1pl. For small x the
  // direct difference would cancel: at x = 1e-9, w is only 5e-19. The loop adds x^2/2, x^3/6 and
  // so on up to x^38/38!, each term made from the one before it.
  long double w = 0.0L;
  if (x < 1.0L) {
    long double term = x * x / 2.0L;
    for (int n = 3; n < 40; ++n) {
      w += term;
      term *= x / n;
    }
  } else {
    w = std::expm1l(x) - x;
  }
  return c * std::log1pl(w);
}

TEST(XcFloor, SpinVariablesMatchExtendedPrecisionLogarithm) {
  double df[4];
  for (double c : {1e-7, 1e-9, 0.02, 1.0})
    for (double x = 1e-9; x < 36.0; x *= 1.07) {
      const long double ref = floor_reference(x, c);
      const double f = xc_spin_variables(x * c, df, c);
      EXPECT_NEAR(f, static_cast<double>(ref), 1e-14 * static_cast<double>(ref))
          << "c " << c << " x " << x;
    }
}

// The value alone has the bits of the value with derivatives, on every branch: the tail, its
// start, the main form on both sides of the series switch, 36c and above, zero and below.
TEST(XcFloor, SpinValueHasTheBitsOfSpinVariables) {
  double df[4];
  for (double c : {1e-7, 1e-9, 0.02, 1.0}) {
    std::vector<double> rho = {-1.0,     0.0,
                               1e-9 * c, std::nextafter(1e-9 * c, 0.0),
                               0.5 * c,  std::nextafter(0.5 * c, 1.0),
                               36 * c,   std::nextafter(36 * c, 0.0),
                               1e3};
    for (double r = 1e-22; r < 1e2; r *= 1.11) rho.push_back(r);
    for (const double r : rho) {
      const double f = xc_spin_variables(r, df, c);
      const double v = xc_spin_value(r, c);
      // Comparing the bit patterns is stricter than comparing the doubles, which would accept 0.0
      // for -0.0. Any change to the arithmetic of xc_spin_variables has to be repeated in
      // xc_spin_value, or this fails.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(f))
          << "c " << c << " rho " << r;
    }
  }
}

// Left and right values of F and its four derivatives agree at the former switch x = 1e-3,
// at the switch of the series x = 0.5 and at x = 36; the k-th derivative in units of c^(1-k).
// At the lowest floor x = 1e-9, where the tail begins, F and F' agree.
TEST(XcFloor, SpinVariablesContinuous) {
  struct boundary {
    double c, rho;
    // Counts the value as well as the derivatives: 5 compares F and four derivatives, 2 stops
    // after F'.
    int orders;
  };
  const std::vector<boundary> cases = {
      {1e-7, 1e-3 * 1e-7, 5}, {1e-7, 0.5 * 1e-7, 5},  {1e-7, 36 * 1e-7, 5},
      {1e-9, 1e-3 * 1e-9, 5}, {0.02, 36 * 0.02, 5},   {1e-7, 1e-9 * 1e-7, 2},
      {1e-9, 1e-9 * 1e-9, 2}, {0.02, 1e-9 * 0.02, 2},
  };
  for (const boundary& b : cases) {
    double left[5], right[5];
    // The neighbouring double just below the boundary takes the lower branch, the boundary itself
    // the upper one. Passing left + 1 as the derivative buffer makes left[k] the k-th derivative,
    // with F itself in left[0].
    left[0] = xc_spin_variables(std::nextafter(b.rho, 0.0), left + 1, b.c);
    right[0] = xc_spin_variables(b.rho, right + 1, b.c);
    EXPECT_NEAR(left[0], right[0], 1e-13 * right[0]) << b.c << " " << b.rho;
    for (int k = 1; k < b.orders; ++k) {
      // Derivatives grow by a factor 1/c per order: for c = 1e-7 the unit is 1 for F' but 1e7 for
      // F''. Dividing by it lets one absolute tolerance serve all orders and floors.
      const double unit = std::pow(b.c, 1 - k);
      EXPECT_NEAR(left[k] / unit, right[k] / unit, 1e-13)
          << b.c << " " << b.rho << " derivative " << k;
    }
  }
}

// F > 0 and F' >= 0 everywhere, F non-decreasing along a scan through the floor, zero and
// negative densities.
TEST(XcFloor, SpinVariablesPositiveAndMonotone) {
  for (double c : {1e-7, 1e-9, 0.02}) {
    std::vector<double> rho = {-1e300, -3.0, -1e-8, 0.0, 1e-300, 36 * c, 1.0};
    for (double r = 1e-20; r < 1e3; r *= 1.03) {
      rho.push_back(r);
      rho.push_back(-r);
    }
    // The evenly spaced points resolve the region next to zero in more detail than the geometric
    // scan. For c = 1e-7 they cross the start of the tail, which lies at 1e-9 * c = 1e-16.
    for (double r = 0.0; r < 2e-15; r += 3e-18) rho.push_back(r);
    // The test for a non-decreasing F compares each value with the one before, so the densities
    // must be in ascending order. Starting last at zero adds no condition beyond F > 0.
    std::sort(rho.begin(), rho.end());
    double last = 0.0, df[4];
    for (double r : rho) {
      const double f = xc_spin_variables(r, df, c);
      ASSERT_GT(f, 0.0) << c << " " << r;
      ASSERT_GE(f, last) << c << " " << r;
      ASSERT_GE(df[0], 0.0) << c << " " << r;
      last = f;
    }
  }
}

TEST(XcFloor, SpinVariablesDerivativesMatchDifferences) {
  const double c = 0.02;
  for (double x : {1e-5, 0.002, 0.05, 0.7, 3.0, 12.0, 30.0}) {
    // The step is tied to the smaller of rho and c. This keeps rho - h positive and the step short
    // against the width c on which F bends: x = 0.002 gives rho = 4e-5 and h = 4e-10.
    const double rho = x * c, h = 1e-5 * std::min(rho, c);
    double df[4], up[4], down[4];
    xc_spin_variables(rho, df, c);
    const double fu = xc_spin_variables(rho + h, up, c);
    const double fd = xc_spin_variables(rho - h, down, c);
    EXPECT_NEAR(df[0], (fu - fd) / (2 * h), 1e-7 * std::abs(df[0])) << x;
    // Each derivative is compared with the difference of the next lower one, so df[n] is tested
    // against df[n - 1]. The term with df[n - 1] / rho keeps the tolerance usable where df[n]
    // itself is very small.
    for (int n = 1; n < 4; ++n)
      EXPECT_NEAR(df[n], (up[n - 1] - down[n - 1]) / (2 * h),
                  1e-6 * (std::abs(df[n]) + std::abs(df[n - 1]) / rho))
          << x << " F derivative " << n + 1;
  }
}

// Vanishing, tiny and negative densities give finite energies and derivatives for
// every code; a spin at or below zero has no derivatives at all (F' = 0 there).
TEST(XcFloor, VanishingDensitiesStayFinite) {
  // The points combine empty, tiny and negative densities with gradients that do not vanish along
  // with them, the case in which reduced gradients would divide by zero. Several pair such a spin
  // with an ordinary one, so trouble in one spin can be seen in the blocks of the other.
  const std::vector<point> points = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}},
      {{0, 1e-3, 0, 0}, {0, 0, -1e-3, 0}},
      {{0.3, 0.1, 0.2, 0}, {0, 0, 0, 0}},
      {{0.3, 0.1, 0.2, 0}, {0, 0.01, 0, 0.02}},
      {{1e-12, 1e-13, 0, 0}, {1e-20, 0, 1e-22, 0}},
      {{2e-9, 1e-6, 0, 0}, {3e-8, 0, 5e-5, 1e-5}},
      {{1e-300, 0, 0, 0}, {1e-17, 0, 0, 0}},
      {{-1e-6, 1e-4, 0, 2e-5}, {0.2, 0.01, 0.03, 0}},
      {{-2e-12, 0, 1e-3, 0}, {-1e-5, 0, 0, 1e-4}},
  };
  // A copy, since two entries without a functional are appended that the difference tests do not
  // need.
  std::vector<code_pair> codes = all_codes();
  codes.push_back({"HF", 0, 0, 1.0, {}});
  codes.push_back({"VT2", 16, 0, 1.0, {}});
  for (const code_pair& code : codes)
    for (double c : {1e-7, 1e-9})
      for (std::size_t n = 0; n < points.size(); ++n) {
        SCOPED_TRACE(std::string(code.name) + " point " + std::to_string(n));
        const point& p = points[n];
        const result r = evaluate(record(code), p, 3, c);
        const vec8 d1 = dense1(r);
        const mat8 d2 = dense2(r);
        const ten8 d3 = dense3(r);
        EXPECT_TRUE(std::isfinite(r.ex) && std::isfinite(r.ec));
        // Maps a dense index to the density of its spin. The chain rule multiplies derivatives by
        // F', which is zero for rho <= 0, so one such index is enough to make a whole element
        // zero, including gradient components. A density of 1e-300 is positive and only has to
        // give finite results.
        const auto at_floor = [&p](int i) { return (i < 4 ? p.a[0] : p.b[0]) <= 0.0; };
        for (int i = 0; i < 8; ++i) {
          EXPECT_TRUE(std::isfinite(d1[i]));
          if (at_floor(i)) {
            EXPECT_EQ(d1[i], 0.0) << i;
          }
          for (int j = 0; j < 8; ++j) {
            EXPECT_TRUE(std::isfinite(d2[i][j]));
            if (at_floor(i) || at_floor(j)) {
              EXPECT_EQ(d2[i][j], 0.0) << i << j;
            }
            for (int k = 0; k < 8; ++k) {
              EXPECT_TRUE(std::isfinite(d3[i][j][k]));
              if (at_floor(i) || at_floor(j) || at_floor(k)) {
                EXPECT_EQ(d3[i][j][k], 0.0);
              }
            }
          }
        }
      }
}

TEST(XcFloor, FullyPolarisedLypAddsNothing) {
  const point p{{0.4, 0.1, 0.05, -0.2}, {0, 0, 0, 0}};
  for (int code : {4, 9}) {
    const result r = evaluate(make_functional(0, code), p, 3, 1e-7);
    // LYP correlation needs both spins, so with spin b empty the result must be exactly zero,
    // although the floor keeps the regularised density of b above zero.
    EXPECT_EQ(r.ec, 0.0);
    for (double v : r.fa) EXPECT_EQ(v, 0.0);
    for (double v : r.taaa) EXPECT_EQ(v, 0.0);
  }
  // The LYP mixtures keep only their local part, weighted by 1 - a.
  const std::array<double, 3> p3{0, 0, 0.81};
  const result mix6 = evaluate(make_functional(0, 6, 1.0, p3), p, 2, 1e-7);
  const result vwn = evaluate(make_functional(0, 2), p, 2, 1e-7);
  const result mix7 = evaluate(make_functional(0, 7, 1.0, p3), p, 2, 1e-7);
  const result pw92 = evaluate(make_functional(0, 1), p, 2, 1e-7);
  // With a = 0.81 the remaining local weight is 1 - 0.81 = 0.19. Code 6 is compared with the local
  // part of code 2, code 7 with that of code 1.
  EXPECT_NEAR(mix6.ec, 0.19 * vwn.ec, 1e-15);
  EXPECT_NEAR(mix6.saa[0], 0.19 * vwn.saa[0], 1e-13);
  EXPECT_NEAR(mix7.ec, 0.19 * pw92.ec, 1e-15);
  EXPECT_NEAR(mix7.fa[0], 0.19 * pw92.fa[0], 1e-15);
}

// ---------------------------------------------------------------------------
// Block handling.

TEST(XcBlocks, OrderZeroTouchesNoBlock) {
  result r;
  // The 7s make a write visible: at order 0 only the two energies may change, so a caller can ask
  // for energies without preparing any derivative block.
  for (double* b : {r.fa, r.fb}) std::fill_n(b, 4, 7.0);
  std::fill_n(r.saa, 10, 7.0);
  std::fill_n(r.taab, 40, 7.0);
  xc_evaluate(make_functional(2, 3), open_point().a, open_point().b, r.ex, r.ec, r.fa, r.fb, r.saa,
              r.sab, r.sbb, r.taaa, r.taab, r.tabb, r.tbbb, 0, 1e-7);
  for (double v : r.fa) EXPECT_EQ(v, 7.0);
  for (double v : r.saa) EXPECT_EQ(v, 7.0);
  for (double v : r.taab) EXPECT_EQ(v, 7.0);
  // Blocks above the order may be null.
  double ex, ec, fa[4], fb[4];
  xc_evaluate(make_functional(3, 6, 0.8, {0.00378, 0.0042, 0.81}), open_point().a, open_point().b,
              ex, ec, fa, fb, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
              1e-7);
  EXPECT_TRUE(std::isfinite(fa[0]) && std::isfinite(fb[3]));
}

TEST(XcBlocks, CodesWithoutAFunctionalGiveZero) {
  for (auto [x, c] : {std::pair{0, 0}, {16, 0}, {99, 42}, {-1, -3}}) {
    result r;
    for (double* b : {r.fa, r.fb}) std::fill_n(b, 4, 7.0);
    std::fill_n(r.tabb, 40, 7.0);
    // The blocks hold 7s before the call and must be zero afterwards. Unknown codes therefore
    // overwrite the requested blocks instead of returning early, and callers need not clear them
    // first.
    const result z = [&] {
      result out = r;
      xc_evaluate(make_functional(x, c), open_point().a, open_point().b, out.ex, out.ec, out.fa,
                  out.fb, out.saa, out.sab, out.sbb, out.taaa, out.taab, out.tabb, out.tbbb, 3,
                  1e-7);
      return out;
    }();
    EXPECT_EQ(z.ex, 0.0);
    EXPECT_EQ(z.ec, 0.0);
    for (double v : z.fa) EXPECT_EQ(v, 0.0);
    for (double v : z.tabb) EXPECT_EQ(v, 0.0);
  }
}

// ---------------------------------------------------------------------------
// Relations between the codes.

TEST(XcRelations, B88DefaultParametersAndNumeratorScaling) {
  const point p = open_point();
  const result zero = evaluate(make_functional(3, 0), p, 3);
  const result b88 = evaluate(make_functional(3, 0, 1.0, {0.0042, 0.0042, 0}), p, 3);
  EXPECT_EQ(zero.ex, b88.ex);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(zero.taaa[i], b88.taaa[i]);
  // p[0] = 0.00378 scales only the gradient term, by 0.9.
  const result b3 = evaluate(make_functional(3, 0, 1.0, {0.00378, 0.0042, 0}), p, 1);
  const result slater = evaluate(make_functional(1, 0), p, 1);
  // Subtracting the Slater energy isolates the gradient term, and 0.00378 / 0.0042 = 0.9. Since
  // p[1] stays at 0.0042 in both runs, the denominator is the same and the ratio holds exactly up
  // to rounding.
  EXPECT_NEAR(b3.ex - slater.ex, 0.9 * (b88.ex - slater.ex), 1e-15);
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(b3.fa[i] - slater.fa[i], 0.9 * (b88.fa[i] - slater.fa[i]), 1e-15);
  // Code 7 (3 beta in the denominator) differs from code 3 at nonzero gradient.
  EXPECT_GT(std::abs(evaluate(make_functional(7, 0), p, 0).ex - b88.ex), 1e-6);
}

TEST(XcRelations, CodeFiveDiffersFromPbeByTheB88Term) {
  const point p = open_point();
  const double beta = 0.000741, d = 0.00449276922095889;
  double expected = 0.0;
  for (const double* v : {p.a, p.b}) {
    const double r43 = std::pow(v[0], 4.0 / 3.0);
    const double x = std::sqrt(v[1] * v[1] + v[2] * v[2] + v[3] * v[3]) / r43;
    // Each spin contributes the difference between a B88 term and a rational term with the same
    // numerator beta x^2. Both fractions tend to 1 for small x, so the two codes agree at zero
    // gradient, and open_point with its finite gradients is needed to tell them apart.
    expected -= r43 * beta * x * x *
                (1.0 / (1.0 + 6.0 * beta * x * std::asinh(x)) - 1.0 / (1.0 + d * x * x));
  }
  const double e5 = evaluate(make_functional(5, 0), p, 0).ex;
  const double e2 = evaluate(make_functional(2, 0), p, 0).ex;
  EXPECT_NEAR(e5 - e2, expected, 1e-15);
}

TEST(XcRelations, ExchangeScaleAppliesToExchangeOnly) {
  const point p = open_point();
  const std::array<double, 3> par{0.00378, 0.0042, 0.81};
  const result all = evaluate(make_functional(3, 6, 0.8, par), p, 3);
  const result x = evaluate(make_functional(3, 0, 1.0, par), p, 3);
  const result c = evaluate(make_functional(0, 6, 1.0, par), p, 3);
  EXPECT_NEAR(all.ex, 0.8 * x.ex, 1e-15);
  EXPECT_EQ(all.ec, c.ec);
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(all.saa[i], 0.8 * x.saa[i] + c.saa[i], 1e-12);
  // Exchange couples no two different spins, so the mixed blocks sab and taab come from
  // correlation alone and must match it exactly. The blocks of a single spin are sums of both
  // parts and are allowed rounding.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(all.sab[i], c.sab[i]);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(all.taab[i], c.taab[i]);
  for (int i = 0; i < 20; ++i)
    EXPECT_NEAR(all.tbbb[i], 0.8 * x.tbbb[i] + c.tbbb[i], 1e-12 * std::abs(all.tbbb[i]) + 1e-12);
}

// Mixed codes are the stated linear combinations of the plain ones, at every order.
TEST(XcRelations, MixedCorrelationCodesCombineTheirParts) {
  const point p = open_point();
  const double a = 0.81;
  const std::array<double, 3> par{0, 0, a};
  // Compares the energy and the full second and third derivative tensors of a mixed code with wa
  // times one plain code plus wb times another. Only the mixed code receives par, as the plain
  // parts are weighted here. The added 1.0 in the tolerances covers elements near zero.
  const auto combine = [&](int mixed, int first, double wa, int second, double wb) {
    SCOPED_TRACE(mixed);
    const mat8 m = dense2(evaluate(make_functional(0, mixed, 1.0, par), p, 3));
    const ten8 m3 = dense3(evaluate(make_functional(0, mixed, 1.0, par), p, 3));
    const result r1 = evaluate(make_functional(0, first), p, 3);
    const result r2 = evaluate(make_functional(0, second), p, 3);
    const result rm = evaluate(make_functional(0, mixed, 1.0, par), p, 3);
    EXPECT_NEAR(rm.ec, wa * r1.ec + wb * r2.ec, 1e-15);
    const mat8 d1 = dense2(r1), d2 = dense2(r2);
    const ten8 t1 = dense3(r1), t2 = dense3(r2);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) {
        const double e2 = wa * d1[i][j] + wb * d2[i][j];
        EXPECT_NEAR(m[i][j], e2, 1e-13 * (std::abs(e2) + 1.0));
        for (int k = 0; k < 8; ++k) {
          const double e3 = wa * t1[i][j][k] + wb * t2[i][j][k];
          EXPECT_NEAR(m3[i][j][k], e3, 1e-13 * (std::abs(e3) + 1.0));
        }
      }
  };
  combine(6, 4, a, 2, 1.0 - a); // a LYP + (1 - a) VWN (RPA)
  combine(7, 4, a, 1, 1.0 - a); // a LYP + (1 - a) PW92
  combine(5, 3, a, 1, 1.0 - a); // rho (eps + a H) = a PBE + (1 - a) PW92
}

// ---------------------------------------------------------------------------
// The local fits and their derivative cells.

TEST(XcLocalFits, CellsMatchDifferences) {
  using eps_fn = double (*)(double, double, double*, int);
  // The wrappers give the three fits one signature, because the position of the cells argument
  // differs between them. They capture nothing, which lets them convert to a plain function
  // pointer.
  const eps_fn pw92 = [](double rs, double z, double* c, int o) {
    return xc_pw92_eps(rs, z, c, o);
  };
  const eps_fn rpa = [](double rs, double z, double* c, int o) {
    return xc_vwn_rpa_eps(c, rs, z, o);
  };
  const eps_fn v5 = [](double rs, double z, double* c, int o) { return xc_vwn5_eps(c, rs, z, o); };
  // Cells of order n as differences of the cells (or value) of order n - 1.
  // Index of d/drs and d/dzeta of each lower cell: value -> (0, 1); e_r -> (2, 3);
  // e_z -> (3, 4); e_rr -> (5, 6); e_rz -> (6, 7); e_zz -> (7, 8).
  static constexpr int lower[6] = {-1, 0, 1, 2, 3, 4};
  static constexpr int by_r[6] = {0, 2, 3, 5, 6, 7};
  static constexpr int by_z[6] = {1, 3, 4, 6, 7, 8};
  for (eps_fn eps : {pw92, rpa, v5})
    for (auto [rs, z] : {std::pair{0.5, 0.3}, {3.0, -0.6}, {20.0, 0.9}, {1.0, 0.0}}) {
      double c[9], up[9], down[9];
      eps(rs, z, c, 3);
      const double hr = 1e-4 * rs, hz = 1e-4;
      for (int m = 0; m < 6; ++m) {
        const auto lower_value = [&](double r, double zz, double* buf) {
          const double e = eps(r, zz, buf, 3);
          return lower[m] < 0 ? e : buf[lower[m]];
        };
        const double dr = (lower_value(rs + hr, z, up) - lower_value(rs - hr, z, down)) / (2 * hr);
        const double dz = (lower_value(rs, z + hz, up) - lower_value(rs, z - hz, down)) / (2 * hz);
        // The absolute part 1e-3 is needed at zeta = 0, where odd zeta derivatives vanish by
        // symmetry and a purely relative tolerance would be zero.
        EXPECT_NEAR(c[by_r[m]], dr, 1e-6 * (std::abs(dr) + 1e-3)) << rs << " " << z << " " << m;
        EXPECT_NEAR(c[by_z[m]], dz, 1e-6 * (std::abs(dz) + 1e-3)) << rs << " " << z << " " << m;
      }
    }
}

TEST(XcLocalFits, Pw92FitDerivativesAndOrders) {
  const double rs = 2.5, h = 1e-4;
  double g1, g2, g3, u1, u2, u3, d1, d2, d3;
  const double g =
      xc_pw92_fit(rs, 0.031090690869654894, 0.2137, 7.5957, 3.5876, 1.6382, 0.49294, g1, g2, g3, 3);
  // The neighbours are evaluated only to order 2, since g2 and g3 are compared with differences of
  // the first and second derivatives.
  xc_pw92_fit(rs + h, 0.031090690869654894, 0.2137, 7.5957, 3.5876, 1.6382, 0.49294, u1, u2, u3, 2);
  xc_pw92_fit(rs - h, 0.031090690869654894, 0.2137, 7.5957, 3.5876, 1.6382, 0.49294, d1, d2, d3, 2);
  EXPECT_NEAR(g2, (u1 - d1) / (2 * h), 1e-8);
  EXPECT_NEAR(g3, (u2 - d2) / (2 * h), 1e-8);
  // Order 0 writes no derivative.
  double w1 = 5, w2 = 5, w3 = 5;
  EXPECT_EQ(
      xc_pw92_fit(rs, 0.031090690869654894, 0.2137, 7.5957, 3.5876, 1.6382, 0.49294, w1, w2, w3, 0),
      g);
  EXPECT_EQ(w1, 5.0);
}

TEST(XcLocalFits, VwnFitCheckPrintsSmallDifferences) {
  // The check reports by printing, so its output is captured and parsed. Its line format is
  // thereby fixed: a change to the labels or separators makes sscanf convert fewer than six
  // numbers, and the ASSERT then stops before unset values are read.
  testing::internal::CaptureStdout();
  xc_vwn_fit_check(1.5, 0.031090690869654894, 3.72744, 12.9352, -0.10498);
  const std::string out = testing::internal::GetCapturedStdout();
  double v[3], diff[3];
  ASSERT_EQ(std::sscanf(out.c_str(), "e1=%lf, %lf\ne2=%lf, %lf\ne3=%lf, %lf\n", &v[0], &diff[0],
                        &v[1], &diff[1], &v[2], &diff[2]),
            6)
      << out;
  double fit[4];
  xc_vwn_fit(fit, 1.5, 0.031090690869654894, 3.72744, 12.9352, -0.10498, 3);
  for (int k = 0; k < 3; ++k) {
    // The printed e1 to e3 are the first to third derivatives, while fit[0] holds the value, hence
    // the shift by one.
    EXPECT_NEAR(v[k], fit[k + 1], 1e-10);
    EXPECT_LT(std::abs(diff[k]), 1e-8);
  }
}

} // namespace
} // namespace molvane
