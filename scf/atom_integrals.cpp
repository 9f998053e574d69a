#include "scf/atom_integrals.h"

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

constexpr std::array<short, 119> mass_numbers = {
    0,   1,   4,   7,   9,   11,  12,  14,  16,  19,  20,  23,  24,  27,  28,  31,  32,
    35,  40,  39,  40,  45,  48,  51,  52,  55,  56,  59,  58,  63,  64,  69,  74,  75,
    80,  79,  84,  85,  88,  89,  90,  93,  98,  98,  102, 103, 106, 107, 114, 115, 120,
    121, 130, 127, 132, 133, 138, 139, 140, 141, 144, 145, 152, 153, 158, 159, 162, 162,
    168, 169, 174, 175, 180, 181, 184, 187, 192, 193, 195, 197, 202, 205, 208, 209, 209,
    210, 222, 223, 226, 227, 232, 231, 238, 237, 244, 243, 247, 247, 251, 252, 257, 258,
    259, 262, 263, 262, 266, 264, 277, 268, 281, 272, 285, 287, 289, 289, 289, 291, 293};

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

int atom_mass_number(int z) {
  return z >= 0 && z < static_cast<int>(mass_numbers.size()) ? mass_numbers[z] : 0;
}

void atom_finite_nucleus(double& exponent, double& charge_factor, int z) {
  if (z < 0 || z >= static_cast<int>(mass_numbers.size())) {
    exponent = charge_factor = 0.0;
    return;
  }
  const double radius =
      (8360.0 * std::cbrt(static_cast<double>(mass_numbers[z])) + 5700.0) / 529177249.0;
  exponent = 3.0 / (2.0 * radius * radius);
  charge_factor = z * std::pow(exponent / std::numbers::pi, 1.5);
}

} // namespace molvane
