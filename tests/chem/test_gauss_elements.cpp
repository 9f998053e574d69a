// One-centre Gaussian integrals and the finite-nucleus model against their
// closed forms.
#include "chem/elements.h"
#include "chem/gauss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace molvane {
namespace {

constexpr double pi = std::numbers::pi;

TEST(GaussRadialIntegral, MatchesGammaFunctionForm) {
  for (int n = 0; n <= 30; ++n)
    for (double x : {0.05, 1.0, 3.7, 250.0}) {
      const double expected = 2 * pi * std::tgamma(0.5 * (n + 1)) / std::pow(x, 0.5 * (n + 1));
      EXPECT_NEAR(gauss_radial_integral(n, x) / expected, 1.0, 1e-13) << "n=" << n << " x=" << x;
    }
  EXPECT_DOUBLE_EQ(gauss_radial_integral(2, 1.3), std::pow(pi / 1.3, 1.5));
  EXPECT_EQ(gauss_radial_integral(-1, 1.0), 0.0);
}

// Coulomb energy of two normalised-charge s Gaussians on one centre is
// 2 sqrt(p q / (pi (p + q))) for unit charges; the unnormalised form
// carries the charges (pi/p)^(3/2) (pi/q)^(3/2).
TEST(GaussCoulombOnecentre, SphericalGaussiansAgreeWithClosedForm) {
  for (double p : {0.3, 1.0, 7.5})
    for (double q : {0.2, 2.0}) {
      const double charges = std::pow(pi / p, 1.5) * std::pow(pi / q, 1.5);
      const double expected = charges * 2 * std::sqrt(p * q / (pi * (p + q)));
      EXPECT_NEAR(gauss_coulomb_onecentre(0, p, q) / expected, 1.0, 1e-14);
    }
  // Each unit of l adds the factor (l - 1/2) / (a + b).
  EXPECT_NEAR(gauss_coulomb_onecentre(2, 1.0, 3.0),
              gauss_coulomb_onecentre(0, 1.0, 3.0) * 0.5 / 4.0 * 1.5 / 4.0, 1e-15);
}

TEST(AtomFiniteNucleus, RadiusFromMassNumber) {
  double a = 0, c = 0;
  atom_finite_nucleus(a, c, 1);
  const double r = (8360.0 * 1.0 + 5700.0) / 529177249.0;
  EXPECT_DOUBLE_EQ(a, 3.0 / (2 * r * r));
  EXPECT_DOUBLE_EQ(c, std::pow(a / pi, 1.5));
  atom_finite_nucleus(a, c, 92); // uranium, mass number 238
  const double ru = (8360.0 * std::cbrt(238.0) + 5700.0) / 529177249.0;
  EXPECT_DOUBLE_EQ(a, 3.0 / (2 * ru * ru));
  EXPECT_DOUBLE_EQ(c, 92 * std::pow(a / pi, 1.5));
  EXPECT_EQ(atom_mass_number(43), 98);
  EXPECT_EQ(atom_mass_number(118), 293);
}

} // namespace
} // namespace molvane
