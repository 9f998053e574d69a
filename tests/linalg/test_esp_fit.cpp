// Charges fitted to potential values: one nucleus on a sphere of points, exact values of several
// charges, doubled weights, the printed sum and residuals, and a dependent design.
#include "linalg/esp_fit.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

struct fit_case {
  std::vector<double> nuclei, charges, points, weights;
};

// m random points 2..4 bohr from the origin and the exact potential of the charges there.
fit_case make_case(std::vector<double> nuclei, std::vector<double> charges, int m, unsigned seed) {
  fit_case c{std::move(nuclei), std::move(charges), {}, {}};
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1), r(2, 4), w(0.5, 1.5);
  for (int i = 0; i < m; ++i) {
    double x[3] = {u(gen), u(gen), u(gen)};
    const double len = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]), s = r(gen) / len;
    for (double y : x) c.points.push_back(y * s);
    c.weights.push_back(w(gen));
  }
  return c;
}

std::vector<double> potential(const fit_case& c) {
  const int m = int(c.weights.size()), a = int(c.charges.size());
  std::vector<double> v(m, 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < a; ++j) {
      double r2 = 0;
      for (int k = 0; k < 3; ++k) r2 += std::pow(c.points[3 * i + k] - c.nuclei[3 * j + k], 2);
      v[i] += c.charges[j] / std::sqrt(r2);
    }
  return v;
}

TEST(EspFitCharges, ExactPotentialsGiveTheirCharges) {
  const fit_case cases[] = {
      make_case({0.1, 0.2, -0.1}, {8.0}, 30, 1),
      make_case({0, 0, 0.22, 0, 1.43, -0.89, 0, -1.43, -0.89}, {-0.8, 0.4, 0.4}, 60, 2),
  };
  for (const fit_case& c : cases) {
    const int m = int(c.weights.size()), a = int(c.charges.size());
    for (double scale : {1.0, 2.0}) {
      std::vector<double> w = c.weights, v = potential(c), q(a);
      for (double& x : w) x *= scale;
      const std::string out = testing::capture_stdout([&] {
        esp_fit_charges(v.data(), c.points.data(), w.data(), c.nuclei.data(), q.data(), m, a);
      });
      double sum = 0;
      for (int j = 0; j < a; ++j) {
        EXPECT_NEAR(q[j], c.charges[j], 1e-9);
        sum += q[j];
      }
      for (double r : v) EXPECT_NEAR(r, 0.0, 1e-9);
      char line[64];
      std::snprintf(line, sizeof line, "sum=%10.7lf\n", sum);
      EXPECT_NE(out.find(line), std::string::npos) << out;
      for (const char* label : {"a:\n", "g:\n", "q:\n", "C:\n", "v:\n"})
        EXPECT_NE(out.find(label), std::string::npos) << label;
    }
  }
}

// Two nuclei at one place: the normal matrix is singular. The charges stay finite, add up to the
// charge there and reproduce the potential.
TEST(EspFitCharges, DependentDesignStaysFinite) {
  fit_case c = make_case({0, 0, 0, 0, 0, 0, 1.5, 0, 0}, {0.5, 0.5, -0.3}, 40, 3);
  const std::vector<double> exact = potential(c);
  std::vector<double> v = exact, q(3);
  testing::capture_stdout([&] {
    esp_fit_charges(v.data(), c.points.data(), c.weights.data(), c.nuclei.data(), q.data(), 40, 3);
  });
  for (double x : q) EXPECT_TRUE(std::isfinite(x));
  EXPECT_NEAR(q[0] + q[1], 1.0, 1e-8);
  EXPECT_NEAR(q[2], -0.3, 1e-8);
  for (double r : v) EXPECT_NEAR(r, 0.0, 1e-8);
}

} // namespace
} // namespace molvane
