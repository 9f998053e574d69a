// The spin-orbital singles and doubles kernels against second quantisation: the CISD matrix of
// the normal-ordered Hamiltonian assembled from the kernels on unit vectors equals the matrix of
// H - E_ref between the same determinants, formed here by applying creation and annihilation
// operators to occupation bit strings, for random integrals with the symmetries of real
// orbitals. Then the screening edge, the denominator stop, and the quadratic coupled-cluster
// doubles terms against their spin-orbital formulas and the two-electron identity.
#include "correlation/ci/cin_kernels.h"
#include "tests/correlation/cin_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

namespace molvane {
namespace {

using namespace cin_test;

// One CISD product from the kernels: sigma = (H - E_ref) c on the vector (c0, c1, c2).
std::vector<double> cisd_product(const blocks& b, const std::vector<double>& c, int No, int Nv) {
  const i64 nov = i64{No} * Nv;
  std::vector<double> s(c.size(), 0.0);
  const double* c1 = c.data() + 1;
  const double* c2 = c1 + nov;
  double* s1 = s.data() + 1;
  double* s2 = s1 + nov;
  cin_singles_dot(&s[0], b.Fov.data(), c1, No, Nv);
  cin_doubles_dot(&s[0], b.oovv.data(), c2, No, Nv);
  cin_singles_axpy(s1, b.Fov.data(), &c[0], No, Nv);
  cin_singles_oo_term(s1, b.Foo.data(), c1, No, Nv);
  cin_singles_vv_term(s1, b.Fvv.data(), c1, No, Nv);
  cin_singles_ring_term(s1, b.K.data(), c1, No, Nv);
  cin_singles_from_doubles_fov(s1, b.Fov.data(), c2, No, Nv);
  cin_singles_from_doubles_ooov(s1, b.ooov.data(), c2, No, Nv);
  cin_singles_from_doubles_ovvv(s1, b.ovvv.data(), c2, No, Nv);
  cin_doubles_axpy(s2, b.oovv.data(), &c[0], No, Nv);
  cin_doubles_from_singles_fov(s2, b.Fov.data(), c1, No, Nv);
  cin_doubles_from_singles_ooov(s2, b.ooov.data(), c1, No, Nv);
  cin_doubles_from_singles_ovvv(s2, b.ovvv.data(), c1, No, Nv);
  cin_doubles_oo_term(s2, b.Foo.data(), c2, No, Nv);
  cin_doubles_vv_term(s2, b.Fvv.data(), c2, No, Nv);
  cin_doubles_oooo_term(s2, b.oooo.data(), c2, No, Nv);
  cin_doubles_vvvv_term(s2, b.vvvv.data(), c2, No, Nv);
  cin_doubles_ring_term(s2, b.K.data(), c2, No, Nv);
  return s;
}

TEST(CinKernels, CisdHamiltonianAgainstSecondQuantisation) {
  struct shape {
    int No, Nv;
  };
  for (const shape sh : {shape{4, 5}, shape{3, 3}, shape{2, 4}, shape{1, 3}}) {
    const int No = sh.No, Nv = sh.Nv;
    const model m(No + Nv, 11 + No);
    const blocks b(m, No, Nv);
    const auto space = cisd_space(No, Nv);
    const std::size_t dim = space.size();
    const auto H = second_quantised(m, No, space);
    double worst = 0.0, asymmetry = 0.0;
    std::vector<double> column(dim * dim);
    for (std::size_t J = 0; J < dim; ++J) {
      std::vector<double> unit(dim, 0.0);
      unit[J] = 1.0;
      const auto s = cisd_product(b, unit, No, Nv);
      for (std::size_t I = 0; I < dim; ++I) {
        column[I * dim + J] = s[I];
        worst = std::max(worst, std::abs(s[I] - H[I * dim + J]));
      }
    }
    for (std::size_t I = 0; I < dim; ++I)
      for (std::size_t J = 0; J < I; ++J)
        asymmetry = std::max(asymmetry, std::abs(column[I * dim + J] - column[J * dim + I]));
    EXPECT_LT(worst, 1e-12) << "No = " << No << ", Nv = " << Nv;
    EXPECT_LT(asymmetry, 1e-12) << "No = " << No << ", Nv = " << Nv;
  }
}

// vvvv and ring skip an integral of magnitude exactly 1e-8; oooo uses it.
TEST(CinKernels, ScreeningEdge) {
  const int No = 3, Nv = 3;
  const i64 Po = npairs(No), Pv = npairs(Nv), nov = i64{No} * Nv;
  const auto c2 = random_values(Po * Pv, 5);
  auto run = [&](void (*kernel)(double*, const double*, const double*, int, int), i64 size,
                 i64 slot, double x) {
    std::vector<double> block(size, 0.0), s(Po * Pv, 0.0);
    block[slot] = x;
    kernel(s.data(), block.data(), c2.data(), No, Nv);
    double norm = 0.0;
    for (const double v : s) norm += std::abs(v);
    return norm;
  };
  const i64 vv = Pv * (Pv + 1) / 2, kk = nov * (nov + 1) / 2, oo = Po * (Po + 1) / 2;
  EXPECT_EQ(run(cin_doubles_vvvv_term, vv, packed(2, 1), 1e-8), 0.0);
  EXPECT_EQ(run(cin_doubles_vvvv_term, vv, packed(2, 1), -1e-8), 0.0);
  EXPECT_GT(run(cin_doubles_vvvv_term, vv, packed(2, 1), 1.0000001e-8), 0.0);
  EXPECT_EQ(run(cin_doubles_ring_term, kk, packed(7, 1), 1e-8), 0.0);
  EXPECT_GT(run(cin_doubles_ring_term, kk, packed(7, 1), 1.0000001e-8), 0.0);
  EXPECT_GT(run(cin_doubles_oooo_term, oo, packed(2, 1), 1e-8), 0.0);
}

TEST(CinKernels, DenominatorsStopOnAVanishingDifference) {
  const int No = 2, Nv = 2;
  std::vector<double> eo{-1.0, -0.5}, ev{0.5, 1.0}, x1(4, 0.0), y1(4, 1.0), x2(1, 0.0), y2(1, 2.0);
  cin_singles_denominators(x1.data(), y1.data(), eo.data(), ev.data(), No, Nv);
  EXPECT_DOUBLE_EQ(x1[1 * Nv + 0], 1.0 / (-0.5 - 0.5));
  cin_doubles_denominators(x2.data(), y2.data(), eo.data(), ev.data(), No, Nv);
  EXPECT_DOUBLE_EQ(x2[0], 2.0 / (-1.5 - 1.5));
  ev[0] = -0.5;
  EXPECT_FATAL(cin_singles_denominators(x1.data(), y1.data(), eo.data(), ev.data(), No, Nv),
               "level 1");
  ev = {1.0, -2.5};
  EXPECT_FATAL(cin_doubles_denominators(x2.data(), y2.data(), eo.data(), ev.data(), No, Nv),
               "holes 1 2, particles 1 2");
  ev = {NAN, 1.0};
  EXPECT_FATAL(cin_singles_denominators(x1.data(), y1.data(), eo.data(), ev.data(), No, Nv),
               "level 1");
}

// Dense antisymmetric four-index arrays of a packed doubles vector: t[((i No + j) Nv + a) Nv + b].
std::vector<double> unpack(const std::vector<double>& t, int No, int Nv) {
  const i64 Pv = npairs(Nv);
  std::vector<double> d(std::size_t(No) * No * Nv * Nv, 0.0);
  for (int i = 1; i < No; ++i)
    for (int j = 0; j < i; ++j)
      for (int a = 1; a < Nv; ++a)
        for (int b = 0; b < a; ++b) {
          const double x = t[(i * (i - 1) / 2 + j) * Pv + a * (a - 1) / 2 + b];
          d[((i * No + j) * Nv + a) * Nv + b] = x;
          d[((j * No + i) * Nv + a) * Nv + b] = -x;
          d[((i * No + j) * Nv + b) * Nv + a] = -x;
          d[((j * No + i) * Nv + b) * Nv + a] = x;
        }
  return d;
}

// The quadratic terms of spin-orbital CCD, from dense arrays:
//   1/4 sum <kl||cd> t_ij^cd t_kl^ab - 1/2 P(ij) sum <mn||ef> t_im^ab t_jn^ef
//   - 1/2 P(ab) sum <mn||ef> t_ij^ae t_mn^bf + 1/2 P(ij) P(ab) sum <mn||ef> t_im^ae t_jn^bf,
// plus s t with s = sum_{i>j, a>b} <ij||ab> t_ij^ab.
TEST(CinKernels, QuadraticTermsAgainstSpinOrbitalFormulas) {
  for (const auto [No, Nv] : {std::pair{4, 4}, std::pair{3, 5}, std::pair{2, 4}}) {
    const i64 Po = npairs(No), Pv = npairs(Nv);
    const auto T = random_values(Po * Pv, 21, 0.5), V = random_values(Po * Pv, 22);
    const auto t = unpack(T, No, Nv), v = unpack(V, No, Nv);
    auto at = [&](const std::vector<double>& x, int i, int j, int a, int b) {
      return x[((i * No + j) * Nv + a) * Nv + b];
    };
    double s_expected = 0.0;
    for (i64 p = 0; p < Po * Pv; ++p) s_expected += T[p] * V[p];
    std::vector<double> Z(Po * Pv, 0.0), W(Po * Po), X(std::size_t(No) * No * Nv * Nv),
        Yoo(No * No), Yvv(Nv * Nv);
    double s = 123.0;
    cin_ccd_quadratic_oooo(Z.data(), V.data(), T.data(), W.data(), No, Nv);
    cin_ccd_quadratic_terms(Z.data(), V.data(), T.data(), X.data(), Yoo.data(), Yvv.data(), &s, No,
                            Nv);
    EXPECT_NEAR(s, s_expected, 1e-12);
    double worst = 0.0, largest = 0.0;
    for (int i = 1; i < No; ++i)
      for (int j = 0; j < i; ++j)
        for (int a = 1; a < Nv; ++a)
          for (int b = 0; b < a; ++b) {
            double z = s_expected * at(t, i, j, a, b);
            for (int k = 0; k < No; ++k)
              for (int l = 0; l < No; ++l)
                for (int c = 0; c < Nv; ++c)
                  for (int d = 0; d < Nv; ++d) {
                    const double vv = at(v, k, l, c, d);
                    z += 0.25 * vv * at(t, i, j, c, d) * at(t, k, l, a, b);
                    // P(ij): the term for (i, j) minus the term for (j, i).
                    z -= 0.5 * vv *
                         (at(t, i, k, a, b) * at(t, j, l, c, d) -
                          at(t, j, k, a, b) * at(t, i, l, c, d));
                    z -= 0.5 * vv *
                         (at(t, i, j, a, c) * at(t, k, l, b, d) -
                          at(t, i, j, b, c) * at(t, k, l, a, d));
                    z += 0.5 * vv *
                         (at(t, i, k, a, c) * at(t, j, l, b, d) -
                          at(t, j, k, a, c) * at(t, i, l, b, d) -
                          at(t, i, k, b, c) * at(t, j, l, a, d) +
                          at(t, j, k, b, c) * at(t, i, l, a, d));
                  }
            const double got = Z[(i * (i - 1) / 2 + j) * Pv + a * (a - 1) / 2 + b];
            worst = std::max(worst, std::abs(got - z));
            largest = std::max(largest, std::abs(z));
          }
    EXPECT_LT(worst, 1e-12 * std::max(1.0, largest)) << "No = " << No << ", Nv = " << Nv;
    // Two electrons: e^T |0> = (1 + T) |0>, so the quadratic terms are exactly -s T and the
    // kernels' sum (with + s T) vanishes.
    if (No == 2) {
      double rest = 0.0;
      for (const double z : Z) rest = std::max(rest, std::abs(z));
      EXPECT_LT(rest, 1e-12);
    }
  }
  // T = 0 leaves Z and stores s = 0.
  const int No = 3, Nv = 3;
  const i64 Po = npairs(No), Pv = npairs(Nv);
  const auto V = random_values(Po * Pv, 3);
  const std::vector<double> T(Po * Pv, 0.0);
  std::vector<double> Z = random_values(Po * Pv, 4), Z0 = Z, W(Po * Po), X(81), Yoo(9), Yvv(9);
  double s = 7.0;
  cin_ccd_quadratic_oooo(Z.data(), V.data(), T.data(), W.data(), No, Nv);
  cin_ccd_quadratic_terms(Z.data(), V.data(), T.data(), X.data(), Yoo.data(), Yvv.data(), &s, No,
                          Nv);
  EXPECT_EQ(s, 0.0);
  EXPECT_EQ(Z, Z0);
}

} // namespace
} // namespace molvane
