#include "chem/gauss.h"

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
    for (int n = 2; n < moment_orders; ++n) t[n] = 0.5 * (n - 1) * t[n - 2];
    return t;
  }();
  return table;
}

} // namespace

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
