// The point services of the density plot: the principal box of a set of points, and the
// density with its gradient, second derivatives and tau from a density matrix, against central
// differences of the density of model functions (s-type Gaussians on three centres, values and
// derivatives written out here) and a random symmetric matrix.
// The plot itself (radial line, plane, refusal, columns): tests/e2e/test_analysis.py.
#include "dft/xc_integration/density_plot.h"
#include "linalg/storage.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace molvane {
namespace {

constexpr int nf = 4;
constexpr double centre[nf][3] = {{0, 0, 0}, {1.1, 0.2, -0.3}, {-0.4, 0.9, 0.5}, {0.3, -0.7, 1.2}};
constexpr double alpha[nf] = {0.8, 1.3, 0.55, 2.0};

// Ten numbers per function (value, x, y, z, xx, yy, zz, xy, xz, yz) of exp(-a r^2).
std::vector<double> values_at(const double* p) {
  std::vector<double> v(10 * nf);
  for (int f = 0; f < nf; ++f) {
    const double d[3] = {p[0] - centre[f][0], p[1] - centre[f][1], p[2] - centre[f][2]};
    const double a = alpha[f], e = std::exp(-a * (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
    double* o = v.data() + 10 * f;
    o[0] = e;
    for (int c = 0; c < 3; ++c) o[1 + c] = -2 * a * d[c] * e;
    for (int c = 0; c < 3; ++c) o[4 + c] = (4 * a * a * d[c] * d[c] - 2 * a) * e;
    o[7] = 4 * a * a * d[0] * d[1] * e;
    o[8] = 4 * a * a * d[0] * d[2] * e;
    o[9] = 4 * a * a * d[1] * d[2] * e;
  }
  return v;
}

TEST(DensityPlot, DensityAtPointAgainstDifferences) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> D(packed_size(nf));
  for (double& x : D) x = u(gen);
  const int functions[nf] = {0, 1, 2, 3};
  const auto density = [&](const double* p, double* g, double* h, double* tau) {
    const std::vector<double> v = values_at(p);
    double rho;
    prop_density_at_point(rho, g, h, tau, D.data(), v.data(), functions, nf);
    return rho;
  };
  const double p[3] = {0.2, 0.1, 0.4}, step = 1e-4;
  double g[3], h[6], tau;
  const double rho = density(p, g, h, &tau);
  // rho = phi^T D phi directly.
  const std::vector<double> v = values_at(p);
  double direct = 0.0, t = 0.0;
  for (int i = 0; i < nf; ++i)
    for (int j = 0; j < nf; ++j) {
      const double d = D[packed_slot(std::max(i, j), std::min(i, j))];
      direct += v[10 * i] * d * v[10 * j];
      for (int c = 1; c <= 3; ++c) t += v[10 * i + c] * d * v[10 * j + c];
    }
  EXPECT_NEAR(rho, direct, 1e-14);
  EXPECT_NEAR(tau, t, 1e-14);
  // Packed Hessian slot of (c, d).
  const int slot[3][3] = {{0, 1, 3}, {1, 2, 4}, {3, 4, 5}};
  for (int c = 0; c < 3; ++c) {
    double q[3] = {p[0], p[1], p[2]}, gp[3], gm[3], hh[6];
    q[c] = p[c] + step;
    const double up = density(q, gp, hh, nullptr);
    q[c] = p[c] - step;
    const double down = density(q, gm, hh, nullptr);
    EXPECT_NEAR(g[c], (up - down) / (2 * step), 1e-7) << c;
    for (int d = 0; d < 3; ++d)
      EXPECT_NEAR(h[slot[c][d]], (gp[d] - gm[d]) / (2 * step), 1e-6) << c << d;
  }
}

TEST(DensityPlot, PrincipalBox) {
  // A rectangle 4 x 2 in a plane, shifted: half-extents 2, 1 and 0 about its middle.
  const double pts[4][3] = {{1, 1, 3}, {5, 1, 3}, {1, 3, 3}, {5, 3, 3}};
  double c[3], axes[9], half[3];
  prop_principal_axes(&pts[0][0], c, axes, half, 4);
  EXPECT_NEAR(c[0], 3.0, 1e-12);
  EXPECT_NEAR(c[1], 2.0, 1e-12);
  EXPECT_NEAR(c[2], 3.0, 1e-12);
  std::vector<double> h(half, half + 3);
  std::sort(h.begin(), h.end());
  EXPECT_NEAR(h[0], 0.0, 1e-12);
  EXPECT_NEAR(h[1], 1.0, 1e-12);
  EXPECT_NEAR(h[2], 2.0, 1e-12);
  for (int k = 0; k < 3; ++k) {
    // unit axes; the zero extent belongs to the plane's normal z
    EXPECT_NEAR(axes[3 * k] * axes[3 * k] + axes[3 * k + 1] * axes[3 * k + 1] +
                    axes[3 * k + 2] * axes[3 * k + 2],
                1.0, 1e-12);
    if (half[k] < 1e-9) EXPECT_NEAR(std::fabs(axes[3 * k + 2]), 1.0, 1e-12);
  }
}

} // namespace
} // namespace molvane
