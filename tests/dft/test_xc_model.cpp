// The fitted model potentials at a point: the local-exchange case of form 0, the special cases
// of the three forms against the potential written out, the coefficient gradient against central
// differences in every coefficient, and the density floor.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dft/xc/xc_model.h"

namespace molvane {
namespace {

constexpr double cx = 0.9305257363491001;

double local_exchange(double rho) {
  return -4.0 / 3.0 * cx * std::cbrt(rho);
}

// A point with a gradient, tau and the two further values of VT2.
constexpr double point[7] = {0.3, 0.2, -0.1, 0.15, 0.4, 0.25, 0.9};

double g2() {
  return point[1] * point[1] + point[2] * point[2] + point[3] * point[3];
}

TEST(XcModel, FormZeroWithOneCoefficientIsLocalExchange) {
  for (const double c01 : {0.0, 0.5, 7.0}) {
    double c[32] = {c01, 2 * c01, 1.0};
    const int n[5] = {1, 1, 1, 0, 0};
    double v = 5.0;
    xc_model_potential(v, point, c, n);
    EXPECT_NEAR(v, local_exchange(point[0]), 1e-15);
    double grad[32] = {};
    const double w = 0.7;
    xc_model_potential_gradient(&w, point, grad, c, n);
    EXPECT_NEAR(grad[2], w * local_exchange(point[0]), 1e-15);
    for (int i = 0; i < 32; ++i)
      if (i != 2) EXPECT_EQ(grad[i], 0.0) << i;
  }
}

// Each form against its potential written out for a few coefficients.
TEST(XcModel, FormsAgainstThePotentialWrittenOut) {
  const double rho = point[0], r = std::cbrt(rho), L = local_exchange(rho);
  const double x2 = g2() / std::pow(rho, 8.0 / 3.0);
  const double u3 = 1 - g2() / (4 * rho * point[4]);
  struct model_case {
    const char* name;
    std::vector<int> n;
    std::vector<double> c;
    double expected;
  };
  const double c0 = 0.5, c1 = 2.0;
  const double u1 = r / (r + c0), u2 = x2 / (c1 + x2);
  const double w1 = u3, w2 = 1 - point[5] * point[5] / (rho * point[6]);
  const std::vector<model_case> cases = {
      // Form 0, na = 2, nb = 2, nc = 2: all eight products.
      {"form0",
       {2, 2, 2, 0, 0},
       {c0, c1, 1, 2, 3, 4, 5, 6, 7, 8},
       L * (1 + 2 * u1 + 3 * u2 + 4 * u1 * u2 + u3 * (5 + 6 * u1 + 7 * u2 + 8 * u1 * u2))},
      // Form 0 with nc = 1: u3 is not formed, only the k = 0 terms.
      {"form0_nc1", {2, 1, 1, 0, 0}, {c0, c1, 1, 2}, L * (1 + 2 * u1)},
      // Form 1 with nc = 1: the extra series is the constant c[2], the polynomial from c[3].
      {"form1_nc1", {1, 2, 1, 0, 1}, {c0, c1, 0.3, 1, 2}, L * (1 + 2 * u2) + 0.3},
      // Form 1 with nc = 2.
      {"form1_nc2", {1, 1, 2, 0, 1}, {c0, c1, 0.3, -0.2, 1, 2}, L * (1 + 2 * u3) + 0.3 - 0.2 * u3},
      // Form 2: coefficients from c[0], w1 and w2.
      {"form2", {2, 2, 9, 0, 2}, {1, 2, 3, 4}, L * (1 + 2 * w1 + 3 * w2 + 4 * w1 * w2)},
  };
  for (const model_case& m : cases) {
    double c[32] = {};
    std::copy(m.c.begin(), m.c.end(), c);
    double v = 0;
    xc_model_potential(v, point, c, m.n.data());
    EXPECT_NEAR(v, m.expected, 1e-14 * std::fabs(m.expected)) << m.name;
  }
  // tau = 0 switches u3 (w1) off, q6 = 0 switches w2 off.
  double flat[7] = {point[0], point[1], point[2], point[3], 0.0, point[5], 0.0};
  double c[32] = {1, 2, 3, 4};
  const int n2[5] = {2, 2, 0, 0, 2};
  double v = 0;
  xc_model_potential(v, flat, c, n2);
  EXPECT_NEAR(v, L, 1e-15);
  // Another form leaves v as it is.
  const int n3[5] = {1, 1, 1, 0, 3};
  v = 4.5;
  xc_model_potential(v, point, c, n3);
  EXPECT_EQ(v, 4.5);
}

// The coefficient gradient against central differences of w v in every coefficient.
TEST(XcModel, CoefficientGradientMatchesDifferences) {
  struct gradient_case {
    const char* name;
    int n[5];
    int count;
  };
  const gradient_case cases[] = {{"form0", {2, 3, 2, 0, 0}, 14},
                                 {"form1", {3, 2, 2, 0, 1}, 16},
                                 {"form2", {3, 3, 0, 0, 2}, 9}};
  const double w = 1.3;
  for (const gradient_case& g : cases) {
    double c[32];
    for (int i = 0; i < 32; ++i) c[i] = 0.3 + 0.1 * std::sin(3.0 * i);
    double grad[32] = {};
    xc_model_potential_gradient(&w, point, grad, c, g.n);
    for (int i = 0; i < 32; ++i) {
      const double h = 1e-5;
      double up[32], down[32];
      std::copy(c, c + 32, up);
      std::copy(c, c + 32, down);
      up[i] += h;
      down[i] -= h;
      double vu = 0, vd = 0;
      xc_model_potential(vu, point, up, g.n);
      xc_model_potential(vd, point, down, g.n);
      const double diff = w * (vu - vd) / (2 * h);
      EXPECT_NEAR(grad[i], diff, 1e-8 * (1 + std::fabs(diff))) << g.name << " " << i;
      if (i >= g.count) EXPECT_EQ(grad[i], 0.0) << g.name << " " << i;
    }
  }
}

TEST(XcModel, DensityBelowTheFloorGivesNothing) {
  double c[32] = {0.5, 2, 1, 2, 3};
  const int n[5] = {1, 1, 3, 0, 1};
  for (const double rho : {9.9e-11, 0.0, -1.0}) {
    const double p[7] = {rho, 1e-3, 0, 0, 0.1, 0, 0};
    double v = 3.0, grad[32] = {};
    const double w = 1.0;
    xc_model_potential(v, p, c, n);
    xc_model_potential_gradient(&w, p, grad, c, n);
    EXPECT_EQ(v, 0.0) << rho;
    for (double x : grad) EXPECT_EQ(x, 0.0);
  }
}

} // namespace
} // namespace molvane
