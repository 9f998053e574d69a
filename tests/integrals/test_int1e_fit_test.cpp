// Three-function overlaps with two functions on one centre and the atomic fit diagnostic:
// three s primitives against the closed form; an s function on either side of the shared centre
// against the two-centre overlap with the exponent added to the other side (the product of two
// Gaussians on one centre is one Gaussian), shells up to f; the two layouts; a fit set that
// holds the products leaves no residual, on one atom and on the pair form.
#include "integrals/one_electron/int1e_fit_test.h"
#include "integrals/one_electron/int1e_kernels.h"
#include "tests/integrals/test_atom.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using test_atom::atom_basis;
using test_atom::shell_def;
using vec = std::vector<double>;

const std::array<double, 3> centre_a{0.3, -0.2, 0.5}, centre_b{-0.4, 0.6, -0.1};

// The shells of a block with coefficients for exponents {1.7, 0.6, 0.25}: one s, two p, d, f.
atom_basis mixed(const std::vector<double>& exponents, const std::array<double, 3>& centre) {
  return atom_basis(exponents,
                    {{0, {0.5, 0.6, 0.0}},
                     {1, {0.0, 0.7, 0.3}},
                     {1, {1.0, 0.0, 0.0}},
                     {2, {0.4, 0.8, 0.0}},
                     {3, {0.0, 1.0, 0.0}}},
                    centre);
}

// `source` with every exponent raised by `shift` and the same bare coefficients: the product of
// each of its primitives with exp(-shift r^2) on the same centre.
atom_basis shifted(const atom_basis& source, double shift) {
  std::vector<double> exponents = source.exponents();
  for (double& e : exponents) e += shift;
  std::array<double, 3> centre{source.position()[0], source.position()[1], source.position()[2]};
  atom_basis out(exponents, source.shells(), centre);
  const basis_atom_block& s = source.block();
  basis_atom_block& o = out.block();
  for (int k = 0; k < s.na * s.nc; ++k) o.coef[0][k] = s.coef[0][k];
  return out;
}

TEST(Int1eFitTest, ThreeSPrimitivesClosedForm) {
  const atom_basis A({0.9}, {{0, {1.0}}}, centre_a);
  const atom_basis B({0.5}, {{0, {1.0}}}, centre_b);
  const atom_basis F({1.3}, {{0, {1.0}}}, centre_b);
  double t = 0;
  int1e_kern_overlap3(A.position(), B.position(), A.block(), B.block(), F.block(), &t, 1, 1e-15);
  double r2 = 0;
  for (int k = 0; k < 3; ++k) r2 += (centre_a[k] - centre_b[k]) * (centre_a[k] - centre_b[k]);
  const double a = 0.9, bf = 0.5 + 1.3, p = a + bf;
  const double expected = A.block().coef[0][0] * B.block().coef[0][0] * F.block().coef[0][0] *
                          std::pow(std::numbers::pi / p, 1.5) * std::exp(-a * bf * r2 / p);
  EXPECT_NEAR(t, expected, 1e-15 * std::fabs(expected) + 1e-16);
}

// An s primitive as the fit function (or as the B function) multiplies the other function on
// the shared centre into one Gaussian of the summed exponent.
TEST(Int1eFitTest, SFunctionOnTheSharedCentreShiftsTheExponent) {
  const atom_basis A = mixed({1.7, 0.6, 0.25}, centre_a);
  const atom_basis B = mixed({2.1, 0.8, 0.3}, centre_b);
  const double f = 0.45;
  const atom_basis S({f}, {{0, {1.0}}}, centre_b);
  const double cs = S.block().coef[0][0];
  const int na = A.functions(), nb = B.functions();
  for (const bool fit_is_s : {true, false}) {
    SCOPED_TRACE(fit_is_s ? "s fit function" : "s function on the shared centre");
    const atom_basis& other = B; // the non-s function on the shared centre
    const atom_basis moved = shifted(other, f);
    vec expected(std::size_t(na) * nb), t(std::size_t(na) * nb);
    int1e_kern_overlap(expected.data(), A.block(), moved.block(), A.position(), moved.position(),
                       1e-15);
    if (fit_is_s) // (f = 0, a, b): a + na b
      int1e_kern_overlap3(A.position(), B.position(), A.block(), B.block(), S.block(), t.data(), 1,
                          1e-15);
    else // (f, a, b = 0): f + nb a with the former B block as F
      int1e_kern_overlap3(A.position(), B.position(), A.block(), S.block(), B.block(), t.data(), 1,
                          1e-15);
    double worst = 0, size = 0;
    for (int b = 0; b < nb; ++b)
      for (int a = 0; a < na; ++a) {
        const double x = fit_is_s ? t[a + std::size_t(na) * b] : t[b + std::size_t(nb) * a];
        worst = std::max(worst, std::fabs(x - cs * expected[a + std::size_t(na) * b]));
        size = std::max(size, std::fabs(x));
      }
    EXPECT_GT(size, 1e-2);
    EXPECT_LT(worst, 1e-13 * size);
  }
}

// Layout -1 is layout 1 with the A and B indices exchanged; the two functions of the shared
// centre may exchange their roles.
TEST(Int1eFitTest, LayoutsAndTheSharedCentre) {
  const atom_basis A = mixed({1.7, 0.6, 0.25}, centre_a);
  const atom_basis B = mixed({2.1, 0.8, 0.3}, centre_b);
  const atom_basis F({3.0, 1.1, 0.4}, {{0, {1, 0, 0}}, {1, {0, 1, 0.5}}, {2, {0, 0, 1}}}, centre_b);
  const int na = A.functions(), nb = B.functions(), nf = F.functions();
  vec one(std::size_t(nf) * na * nb), minus(one.size());
  int1e_kern_overlap3(A.position(), B.position(), A.block(), B.block(), F.block(), one.data(), 1,
                      1e-15);
  int1e_kern_overlap3(A.position(), B.position(), A.block(), B.block(), F.block(), minus.data(), -1,
                      1e-15);
  double worst = 0;
  for (int b = 0; b < nb; ++b)
    for (int a = 0; a < na; ++a)
      for (int f = 0; f < nf; ++f)
        worst = std::max(worst, std::fabs(one[f + nf * (a + std::size_t(na) * b)] -
                                          minus[f + nf * (b + std::size_t(nb) * a)]));
  EXPECT_EQ(worst, 0.0);
  vec swapped(one.size());
  int1e_kern_overlap3(A.position(), B.position(), A.block(), F.block(), B.block(), swapped.data(),
                      1, 1e-15);
  double size = 0;
  worst = 0;
  for (int b = 0; b < nb; ++b)
    for (int a = 0; a < na; ++a)
      for (int f = 0; f < nf; ++f) {
        const double x = one[f + nf * (a + std::size_t(na) * b)];
        worst = std::max(worst, std::fabs(x - swapped[b + nb * (a + std::size_t(na) * f)]));
        size = std::max(size, std::fabs(x));
      }
  EXPECT_GT(size, 1e-2);
  EXPECT_LT(worst, 1e-14 * size);
}

// The numbers after the last "Q:" of a diagnostic's output.
vec last_q(const std::string& out) {
  std::istringstream in(out.substr(out.rfind("Q:") + 2));
  vec values;
  for (double x; in >> x;) values.push_back(x);
  return values;
}

// s orbitals with exponents 1.2 and 0.4 and a fit set of the three product exponents: every
// product is fitted exactly and the residual charge is zero; a p fit shell (no charge, no overlap
// with the s functions of its centre) changes nothing.
TEST(Int1eFitTest, FitSetHoldingTheProductsLeavesNoResidual) {
  const atom_basis orbital({1.2, 0.4}, {{0, {1, 0}}, {0, {0, 1}}}, centre_a);
  for (const bool with_p : {false, true}) {
    SCOPED_TRACE(with_p ? "with a p fit shell" : "s fit functions");
    std::vector<shell_def> shells = {{0, {1, 0, 0}}, {0, {0, 1, 0}}, {0, {0, 0, 1}}};
    if (with_p) shells.push_back({1, {0, 1, 0}});
    const atom_basis fit({2.4, 1.6, 0.8}, shells, centre_a);
    vec c(std::size_t(fit.functions()) * 4);
    const std::string out = testing::capture_stdout([&] {
      int1e_atomic_fit_test(orbital.position(), orbital.block(), fit.block(), c.data(), 1e-12);
    });
    ASSERT_NE(out.find("P:"), std::string::npos) << out;
    const vec q = last_q(out);
    ASSERT_EQ(q.size(), 4u) << out;
    for (double x : q) EXPECT_EQ(x, 0.0) << out;
    // The product of orbital 0 (exponent 1.2, the block's primitive 1) and orbital 1 (0.4,
    // primitive 0), column 0 + 2 x 1, is the 1.6 fit function (shell 1, primitive 1) times the
    // ratio of the bare coefficients.
    const basis_atom_block& o = orbital.block();
    const basis_atom_block& fb = fit.block();
    const double c_product =
        o.coef[0][1 * o.nc + 0] * o.coef[0][0 * o.nc + 1] / fb.coef[0][1 * fb.nc + 1];
    EXPECT_NEAR(c[2 * fit.functions() + 1], c_product, 1e-10);
  }
  // The pair form on one centre: orbital 1 s(1.2), orbital 2 s(0.4), the product 1.6 in the
  // second fit set.
  const atom_basis o1({1.2}, {{0, {1}}}, centre_b), o2({0.4}, {{0, {1}}}, centre_b);
  const atom_basis f1({3.0}, {{0, {1}}}, centre_b), f2({1.6}, {{0, {1}}}, centre_b);
  vec c(2);
  const std::string out = testing::capture_stdout([&] {
    int1e_atomic_fit_test_b(o1.position(), o2.position(), o1.block(), o2.block(), f1.block(),
                            f2.block(), c.data(), 1e-12);
  });
  const vec q = last_q(out);
  ASSERT_EQ(q.size(), 1u) << out;
  EXPECT_EQ(q[0], 0.0) << out;
  EXPECT_NEAR(c[0], 0.0, 1e-10);
  EXPECT_GT(c[1], 0.1);
}

} // namespace
} // namespace molvane
