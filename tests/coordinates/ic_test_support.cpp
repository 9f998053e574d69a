/*
 * Builds the fixed test structures from atomic numbers and Angstrom coordinates, all passed
 * through one converter so that they leave in bohr. The order of atoms matters, because the
 * expected coordinate lists in the tests name atoms by index.
 */
#include "tests/coordinates/ic_test_support.h"

namespace molvane::ic_test {
namespace {

molecule from_angstrom(std::vector<int> z, std::vector<double> x) {
  for (double& v : x) v *= bohr;
  return {std::move(z), std::move(x)};
}

} // namespace

molecule water() {
  const double a = 104.5 * deg;
  return from_angstrom({8, 1, 1}, {0, 0, 0, 0.96, 0, 0, 0.96 * std::cos(a), 0.96 * std::sin(a), 0});
}

molecule carbon_dioxide() {
  return from_angstrom({8, 6, 8}, {-1.16, 0, 0, 0, 0, 0, 1.16, 0, 0});
}

molecule acetylene() {
  return from_angstrom({1, 6, 6, 1}, {-1.66, 0, 0, -0.60, 0, 0, 0.60, 0, 0, 1.66, 0, 0});
}

molecule formaldehyde() {
  return from_angstrom({6, 8, 1, 1}, {0, 0, 0, 1.21, 0, 0, -0.55, 0.94, 0, -0.55, -0.94, 0});
}

molecule methane() {
  // The hydrogens sit on alternate corners of a cube. With s = 0.629 each C-H length is sqrt(3) *
  // s = 1.09 Angstrom.
  const double s = 1.09 / std::sqrt(3.0);
  return from_angstrom({6, 1, 1, 1, 1}, {0, 0, 0, s, s, s, -s, -s, s, -s, s, -s, s, -s, -s});
}

molecule water_dimer() {
  const double a = 104.5 * deg, h = 0.5 * a;
  // The donor hydrogen lies on the x axis at 0.96, so the acceptor oxygen at 2.90 makes the
  // O-H...O angle straight.
  const double o2 = 0.96 + 1.94;
  return from_angstrom({8, 1, 1, 8, 1, 1},
                       {0, 0, 0, 0.96, 0, 0, 0.96 * std::cos(a), 0.96 * std::sin(a), 0, // donor
                        o2, 0, 0, o2 + 0.96 * std::cos(h), 0, 0.96 * std::sin(h),       // acceptor
                        o2 + 0.96 * std::cos(h), 0, -0.96 * std::sin(h)});
}

molecule propyne() {
  return from_angstrom({6, 6, 6, 1, 1, 1, 1},
                       {-1.46, 0,     0,    0, 0,     0,     1.20, 0,     0,     2.26, 0,
                        0,     -1.82, 1.03, 0, -1.82, -0.51, 0.89, -1.82, -0.51, -0.89});
}

molecule hydrogen_helium() {
  return from_angstrom({1, 1, 2}, {0, 0, 0, 0.74, 0, 0, 5.0, 0, 0});
}

} // namespace molvane::ic_test
