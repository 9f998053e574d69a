// Values of stretches, bends and torsions, with the program's torsion sign.
#include "coordinates/ic_values.h"

#include <gtest/gtest.h>

#include <cmath>

namespace molvane {
namespace {

constexpr double pi = 3.141592653589793;

TEST(IcValues, StretchAndBend) {
  const double a[3] = {1, 2, 3}, b[3] = {4, 6, 3};
  EXPECT_DOUBLE_EQ(ic_stretch_value(a, b), 5.0);
  const double o[3] = {0, 0, 0}, x[3] = {2, 0, 0}, y[3] = {0, 3, 0}, mx[3] = {-1, 0, 0};
  EXPECT_NEAR(ic_bend_value(x, o, y), pi / 2, 1e-15);
  EXPECT_NEAR(ic_bend_value(x, o, mx), pi, 1e-15);
  EXPECT_NEAR(ic_bend_value(x, o, x), 0.0, 1e-15);
  // Small angles keep their relative accuracy (computed from the sine).
  const double nearly[3] = {1, 1e-9, 0};
  EXPECT_NEAR(ic_bend_value(x, o, nearly), 1e-9, 1e-22);
}

TEST(IcValues, TorsionSignOfThisProgram) {
  const double i[3] = {1, 0, 0}, j[3] = {0, 0, 0}, k[3] = {0, 0, 1};
  const double l_plus[3] = {0.5, std::sqrt(0.75), 1}, l_minus[3] = {0.5, -std::sqrt(0.75), 1};
  EXPECT_NEAR(ic_torsion_value(i, j, k, l_plus), -pi / 3, 1e-14);
  EXPECT_NEAR(ic_torsion_value(i, j, k, l_minus), pi / 3, 1e-14);
  const double cis[3] = {1, 0, 1}, trans[3] = {-1, 0, 1};
  EXPECT_NEAR(ic_torsion_value(i, j, k, cis), 0.0, 1e-15);
  EXPECT_NEAR(ic_torsion_value(i, j, k, trans), pi, 1e-15);
}

} // namespace
} // namespace molvane
