/*
 * Evaluates one-centre radial and Coulomb integrals of Gaussians in closed form. Coefficients that
 * do not depend on the exponents are built by recursion on first use and kept in function-local
 * statics, so later calls only read them and concurrent first calls wait for one initialisation.
 * The functions that use a table then add the exponent dependence, as a power of x or as a
 * polynomial in q/p with its prefactors.
 */
#include "chem/gauss.h"

#include "runtime/fatal.h"

#include <array>
#include <cmath>
#include <numbers>

namespace molvane {
namespace {

// Moments 4 pi * integral r^n exp(-r^2) dr; the basis input needs n <= 20
// (l <= 9), the atomic integrals a few orders more.
constexpr int moment_orders = 64;

const std::array<double, moment_orders>& moment_table() {
  static const std::array<double, moment_orders> table = [] {
    std::array<double, moment_orders> t{};
    t[0] = 2.0 * std::pow(std::numbers::pi, 1.5);
    t[1] = 2.0 * std::numbers::pi;
    // Gamma(y + 1) = y Gamma(y) with y = (n - 1)/2 links orders two apart, hence separate seeds
    // for even and odd n; t[2] = 0.5 t[0] = pi^1.5.
    for (int n = 2; n < moment_orders; ++n) t[n] = 0.5 * (n - 1) * t[n - 2];
    return t;
  }();
  return table;
}

// K[a][b][m], a, b = 0..10, m = 0..a+b, at 21 (a + 11 b) + m.
constexpr int coulomb_rows = gauss_coulomb_max + 1;
constexpr int coulomb_terms = 2 * gauss_coulomb_max + 1;
using coulomb_table_type = std::array<double, coulomb_rows * coulomb_rows * coulomb_terms>;

const coulomb_table_type& coulomb_table() {
  static const coulomb_table_type table = [] {
    coulomb_table_type t{};
    auto k = [&t](int a, int b, int m) -> double& {
      return t[coulomb_terms * (a + coulomb_rows * b) + m];
    };
    k(0, 0, 0) = 34.98683665524972; // 2 pi^(5/2)
    // Derivatives with respect to p: the rows a at b = 0.
    for (int a = 0; a < gauss_coulomb_max; ++a) {
      k(a + 1, 0, 0) = (a + 1) * k(a, 0, 0);
      // Empty for a = 0, where the two end terms alone give K[1][0] = K[0][0][0] * {1, 1.5}, the
      // polynomial x + 1.5.
      for (int m = 1; m <= a; ++m)
        k(a + 1, 0, m) = (2 * a + 2.5 - m) * k(a, 0, m - 1) + (a - m + 1) * k(a, 0, m);
      k(a + 1, 0, a + 1) = (a + 1.5) * k(a, 0, a);
    }
    // Derivatives with respect to q.
    for (int a = 0; a <= gauss_coulomb_max; ++a)
      for (int b = 0; b < gauss_coulomb_max; ++b) {
        // The first and last terms stand apart because the general formula would read m = -1 and m
        // = a + b + 1, outside the terms of row b.
        k(a, b + 1, 0) = (b + 1.5) * k(a, b, 0);
        for (int m = 1; m <= a + b; ++m)
          k(a, b + 1, m) = (m - a) * k(a, b, m - 1) + (b + m + 1.5) * k(a, b, m);
        k(a, b + 1, a + b + 1) = (b + 1) * k(a, b, a + b);
      }
    return t;
  }();
  return table;
}

} // namespace

double gauss_coulomb_radial(int a, int b, double p, double q) {
  // Tested before the upper limit, so orders (-1, 11) give 0 and do not stop the run.
  if (a < 0 || b < 0) return 0.0;
  if (a > gauss_coulomb_max || b > gauss_coulomb_max)
    mp_fatal("\n gauss_coulomb_radial(%d, %d): orders above %d are not tabulated\n", a, b,
             gauss_coulomb_max);
  const double* k = coulomb_table().data() + coulomb_terms * (a + coulomb_rows * b);
  const double x = q / p, s = p + q;
  double value = k[0];
  // Horner's rule: k[0] ends up with the highest power x^(a+b), k[a+b] with none.
  for (int m = 1; m <= a + b; ++m) value = value * x + k[m];
  value /= p * q * std::sqrt(s);
  const double fb = p / (q * s);
  for (int i = 0; i < b; ++i) value *= fb;
  for (int i = 0; i < a; ++i) value /= s;
  return value;
}

double gauss_radial_integral(int n, double x) {
  if (n < 0) return 0.0;
  const double power = 0.5 * (n + 1);
  if (n >= moment_orders) return 2.0 * std::numbers::pi * std::tgamma(power) / std::pow(x, power);
  return moment_table()[n] / std::pow(x, power);
}

double gauss_coulomb_onecentre(int l, double a, double b) {
  constexpr double two_pi_5_2 = 34.98683665524972;
  const double s = a + b;
  double value = two_pi_5_2 / (a * b * std::sqrt(s));
  for (int i = 1; i <= l; ++i) value *= (i - 0.5) / s;
  return value;
}

} // namespace molvane
