// The STO-nG tables: the published rows, normalisation, and that every entry
// is a best fit (no change of an exponent raises the overlap with the
// Slater function).
#include "chem/gauss.h"
#include "integrals/one_electron/sto_tables.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace molvane {
namespace {

// Checks the Gaussian expansions of basis_sto_expand from three sides: against literal rows,
// against the Slater function they stand for, and under a change of zeta. The tests read a table
// entry at zeta = 1 as (exponent, coefficient) pairs, and the fit test passes these to an analytic
// norm and a numerical overlap. The coefficients multiply bare Gaussians r^l exp(-a r^2), so no
// further primitive norm may be applied to them.
struct term {
  double a, c;
};

std::vector<term> entry(int ng, int n, int l) {
  std::vector<double> a(ng), c(ng);
  basis_sto_expand(a.data(), c.data(), 1.0, n, l, ng);
  std::vector<term> t(ng);
  for (int i = 0; i < ng; ++i) t[i] = {a[i], c[i]};
  return t;
}

// Self-overlap as a double sum over pairs: two factors r^l and the volume element r^2 give the
// power 2l + 2, and the exponents add.
double norm2(const std::vector<term>& t, int l) {
  double q = 0;
  for (const term& x : t)
    for (const term& y : t) q += x.c * y.c * gauss_radial_integral(2 * l + 2, x.a + y.a);
  return q;
}

// Overlap of the normalised expansion with the normalised Slater function
// r^(n-1) exp(-r), by Simpson's rule on [0, 100].
double overlap(const std::vector<term>& t, int n, int l) {
  // Simpson's rule needs an even number of steps; the step is 0.0025.
  const int steps = 40000;
  const double h = 100.0 / steps;
  double sum = 0;
  for (int k = 0; k <= steps; ++k) {
    const double r = k * h;
    double g = 0;
    for (const term& x : t) g += x.c * std::exp(-x.a * r * r);
    // The power collects r^(n-1) of the Slater function, r^l of the Gaussians and r^2 of the
    // volume element.
    const double f = std::pow(r, n + l + 1) * std::exp(-r) * g;
    sum += (k == 0 || k == steps ? 1 : k % 2 ? 4 : 2) * f;
  }
  // The squared norm is 4 pi (2n)! / 2^(2n+1); for n = 1 that is pi, so the factor is 1/sqrt(pi).
  const double slater_norm =
      1.0 / std::sqrt(4 * M_PI * std::tgamma(2 * n + 1) / std::pow(2.0, 2 * n + 1));
  // Dividing by the expansion's own norm matters once an exponent is moved: the coefficients then
  // no longer give norm 1, and the bare integral could rise without a better fit.
  return 4 * M_PI * slater_norm * sum * h / 3 / std::sqrt(norm2(t, l));
}

TEST(StoTables, PublishedRowsAreReproduced) {
  const struct {
    int ng, n, l;
    // Rows with fewer than four Gaussians leave the tail zero, and the loop below stops at ng.
    double values[4][2];
  } rows[] = {
      {2,
       1,
       0,
       {{0.8518186635030761, 0.2718120297041123}, {0.15162329268057764, 0.1175706715989733}}},
      {3,
       1,
       0,
       {{2.2276605842799406, 0.20055999392061052},
        {0.4057711561990637, 0.19397289450619823},
        {0.10981751038705118, 0.0604528786797137}}},
      {3,
       2,
       0,
       {{2.581578397707616, -0.08701121427698655},
        {0.15676221043035693, 0.10583162589449782},
        {0.06018332271585387, 0.03967820727251646}}},
      {3,
       2,
       1,
       {{0.9192379002045223, 0.120291967911662},
        {0.23591945029558017, 0.07660933248549492},
        {0.08009805745636814, 0.014809329651499658}}},
      {4,
       1,
       0,
       {{5.216844533827552, 0.13962089076912654},
        {0.9546182760119236, 0.1790572040496491},
        {0.26520341021660837, 0.1403447669090513},
        {0.08801862774395279, 0.033586631173230144}}}};
  for (const auto& row : rows) {
    const auto t = entry(row.ng, row.n, row.l);
    for (int i = 0; i < row.ng; ++i) {
      EXPECT_DOUBLE_EQ(t[i].a, row.values[i][0]) << row.ng << "G n=" << row.n << " l=" << row.l;
      EXPECT_DOUBLE_EQ(t[i].c, row.values[i][1]) << row.ng << "G n=" << row.n << " l=" << row.l;
    }
  }
}

TEST(StoTables, EveryEntryIsANormalisedBestFit) {
  for (int ng = 2; ng <= 4; ++ng)
    for (int n = 1; n <= 7; ++n)
      for (int l = 0; l < n; ++l) {
        const auto t = entry(ng, n, l);
        EXPECT_NEAR(norm2(t, l), 1.0, 1e-14) << ng << "G n=" << n << " l=" << l;
        for (int i = 0; i + 1 < ng; ++i) EXPECT_GT(t[i].a, t[i + 1].a);
        const double best = overlap(t, n, l);
        EXPECT_GT(best, 0.99);
        // More Gaussians fit better.
        if (ng > 2) {
          EXPECT_GT(best, overlap(entry(ng - 1, n, l), n, l));
        }
        // Both directions are tried because at a mere slope one of them would raise the overlap;
        // only a maximum lowers it both ways.
        for (int i = 0; i < ng; ++i)
          for (double f : {0.995, 1.005}) {
            auto moved = t;
            moved[i].a *= f;
            EXPECT_LT(overlap(moved, n, l), best) << ng << "G n=" << n << " l=" << l << " i=" << i;
          }
      }
}

// Replacing r by zeta r multiplies exponents by zeta^2 and coefficients by zeta^(l + 3/2), here
// 1.7^3.5 for l = 2. In the norm, 1.7^7 from two coefficients cancels 1.7^-7 from the integral.
TEST(StoTables, ZetaScalesExponentsAndKeepsTheNorm) {
  double a[3], c[3];
  basis_sto_expand(a, c, 1.7, 3, 2, 3);
  const auto t = entry(3, 3, 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(a[i], 1.7 * 1.7 * t[i].a);
    EXPECT_DOUBLE_EQ(c[i], std::pow(1.7, 3.5) * t[i].c);
  }
  double q = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) q += c[i] * c[j] * gauss_radial_integral(6, a[i] + a[j]);
  EXPECT_NEAR(q, 1.0, 1e-14);
  // Each call breaks one limit: n above 7, l not below n, more than four Gaussians.
  EXPECT_FATAL(basis_sto_expand(a, c, 1.0, 8, 0, 3), "no expansion");
  EXPECT_FATAL(basis_sto_expand(a, c, 1.0, 2, 2, 3), "no expansion");
  EXPECT_FATAL(basis_sto_expand(a, c, 1.0, 2, 0, 5), "no expansion");
}

} // namespace
} // namespace molvane
