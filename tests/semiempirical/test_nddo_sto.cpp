// The Slater-function integrals of the NDDO model against libint2 over the same Gaussian
// expansions (primitive coefficients carried over exactly, no renormalisation), with the
// derivatives; and the closed forms: the expansion's norm, the Gaussian charge at 10 bohr,
// screened quadruples, the value blocks of the derivative routines.
#include "semiempirical/nddo/nddo_sto.h"

#include "integrals/one_electron/sto_tables.h"
#include "tests/integrals/libint_basis.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace molvane {
namespace {

using namespace libint_test;
using testing::max_difference;
using nddo_sto_test = testing::store_test;

struct slater {
  int n, l;
  double zeta;
};
// Every l up to 3 and n up to 5.
constexpr slater shells[] = {{1, 0, 1.3}, {2, 1, 1.1}, {3, 2, 0.9}, {4, 3, 1.2},
                             {5, 0, 0.8}, {5, 3, 1.0}, {2, 0, 1.6}, {4, 2, 1.4}};
constexpr double centres[4][3] = {
    {0.1, -0.3, 0.2}, {1.1, 0.9, -0.8}, {-0.7, 0.4, 1.3}, {0.6, -1.2, -0.5}};

// The libint2 shell of the same function: libint2 scales each coefficient by the norm of its
// primitive, ours multiply the bare primitive, whose squared norm (angular part over 4 pi) is
// 2 pi Gamma(l + 3/2) / (2a)^(l + 3/2); libint2 does not renormalise the contraction.
libint2::Shell libint_shell(const slater& s, const double* at, int ng) {
  double e[4], c[4];
  basis_sto_expand(e, c, s.zeta, s.n, s.l, ng);
  libint2::svector<double> ex(e, e + ng), co;
  for (int i = 0; i < ng; ++i)
    co.push_back(c[i] * std::sqrt(2 * std::numbers::pi * std::tgamma(s.l + 1.5) /
                                  std::pow(2 * e[i], s.l + 1.5)));
  libint2::Shell::do_enforce_unit_normalization(false);
  libint2::Shell sh(ex, {{s.l, true, co}}, {at[0], at[1], at[2]});
  libint2::Shell::do_enforce_unit_normalization(true);
  return sh;
}

nddo_shell ours(const slater& s, const double* at) {
  return {at, s.zeta, s.n, s.l};
}

// The largest difference of our blocks (components one after another, first function fastest)
// from libint2's (row-major over its m order) for `comps` components: ours[c] against
// theirs[map[c]], times sign[c].
double worst_two(const std::vector<double>& o, const std::vector<const double*>& theirs, int la,
                 int lb, double sign = 1.0) {
  const int wa = 2 * la + 1, wb = 2 * lb + 1;
  double worst = 0;
  for (std::size_t c = 0; c < theirs.size(); ++c)
    for (int i = 0; i < wa; ++i)
      for (int j = 0; j < wb; ++j)
        worst = std::max(
            worst, std::abs(o[c * wa * wb + j * wa + i] -
                            sign * theirs[c][libint_index(i, la) * wb + libint_index(j, lb)]));
  return worst;
}

double worst_four(const std::vector<double>& o, const std::vector<const double*>& theirs,
                  const int l[4], double sign = 1.0) {
  const int w[4] = {2 * l[0] + 1, 2 * l[1] + 1, 2 * l[2] + 1, 2 * l[3] + 1};
  const int block = w[0] * w[1] * w[2] * w[3];
  double worst = 0;
  for (std::size_t c = 0; c < theirs.size(); ++c)
    for (int a = 0; a < w[0]; ++a)
      for (int b = 0; b < w[1]; ++b)
        for (int k = 0; k < w[2]; ++k)
          for (int m = 0; m < w[3]; ++m) {
            const int g = ((libint_index(a, l[0]) * w[1] + libint_index(b, l[1])) * w[2] +
                           libint_index(k, l[2])) *
                              w[3] +
                          libint_index(m, l[3]);
            worst = std::max(worst, std::abs(o[c * block + ((m * w[2] + k) * w[1] + b) * w[0] + a] -
                                             sign * theirs[c][g]));
          }
  return worst;
}

// Sum of two libint2 derivative components (two centres that are one atom of ours).
std::vector<double> summed(const double* x, const double* y, int size) {
  std::vector<double> s(size);
  for (int i = 0; i < size; ++i) s[i] = x[i] + y[i];
  return s;
}

// libint2's block of a one-body engine for two shells (values only: Debian's libint2 has no
// one-body derivatives), row-major over its m order.
std::vector<double> libint_block(libint2::Engine& engine, const libint2::Shell& a,
                                 const libint2::Shell& b) {
  engine.compute(a, b);
  const int size = int(a.size() * b.size());
  return std::vector<double>(engine.results()[0], engine.results()[0] + size);
}

// The derivative of `value` (a libint2 block as a function of a shift of one centre along
// `axis`) by the sixth-order central difference with step 2e-3: exact to about 1e-13 for these
// smooth integrals.
std::vector<double> libint_derivative(const std::function<std::vector<double>(double)>& value) {
  const double h = 2e-3, w[3] = {45.0 / 60, -9.0 / 60, 1.0 / 60};
  std::vector<double> d;
  for (int k = 1; k <= 3; ++k) {
    const auto p = value(k * h), m = value(-k * h);
    d.resize(p.size(), 0.0);
    for (std::size_t i = 0; i < p.size(); ++i) d[i] += w[k - 1] * (p[i] - m[i]) / h;
  }
  return d;
}

libint2::Shell moved(libint2::Shell s, const double* at, int axis, double step) {
  std::array<double, 3> o{at[0], at[1], at[2]};
  o[axis] += step;
  s.move(o);
  return s;
}

// Overlap, kinetic, moments and attraction to a point for every ordered pair of the shells and
// nG = 2, 3, 4; their derivatives against sixth-order differences of libint2's values.
TEST_F(nddo_sto_test, OneElectronAgainstLibint) {
  libint_session session;
  const double* A = centres[0];
  const double* B = centres[1];
  const double* K = centres[2];
  for (int ng = 2; ng <= 4; ++ng) {
    libint2::Engine s0(libint2::Operator::overlap, 4, 3, 0),
        t0(libint2::Operator::kinetic, 4, 3, 0), v0(libint2::Operator::nuclear, 4, 3, 0),
        m0(libint2::Operator::emultipole2, 4, 3, 0);
    for (auto* e : {&s0, &t0, &v0, &m0}) e->set_precision(0.0);
    m0.set_params(std::array<double, 3>{A[0], A[1], A[2]});
    v0.set_params(std::vector<std::pair<double, std::array<double, 3>>>{{1.0, {K[0], K[1], K[2]}}});
    double worst = 0, worst_grad = 0;
    for (const slater& sa : shells)
      for (const slater& sb : shells) {
        const int la = sa.l, lb = sb.l, size = (2 * la + 1) * (2 * lb + 1);
        const libint2::Shell LA = libint_shell(sa, A, ng), LB = libint_shell(sb, B, ng);
        const nddo_shell a = ours(sa, A), b = ours(sb, B);
        std::vector<double> S(size), dS(3 * size), T(size), dT(3 * size), M(10 * size), V(size),
            dV(7 * size);
        nddo_sto_overlap(S.data(), a, b, 0, ng);
        nddo_sto_overlap(dS.data(), a, b, 1, ng);
        nddo_sto_overlap(M.data(), a, b, -1, ng);
        nddo_sto_kinetic(T.data(), a, b, 0, ng);
        nddo_sto_kinetic(dT.data(), a, b, 1, ng);
        nddo_sto_attraction(V.data(), a, b, K, ng);
        nddo_sto_attraction_grad(dV.data(), a, b, K, ng);
        worst = std::max(worst, worst_two(S, {libint_block(s0, LA, LB).data()}, la, lb));
        worst = std::max(worst, worst_two(T, {libint_block(t0, LA, LB).data()}, la, lb));
        // The nuclear operator is -1/r for a unit charge: our values carry the opposite sign.
        worst = std::max(worst, worst_two(V, {libint_block(v0, LA, LB).data()}, la, lb, -1.0));
        // Its multipoles: S, x, y, z, xx, xy, xz, yy, yz, zz; ours S, x, y, z, xx, yy, zz, xy,
        // xz, yz, all of r - A.
        m0.compute(LA, LB);
        const int from[10] = {0, 1, 2, 3, 4, 7, 9, 5, 6, 8};
        std::vector<const double*> lm;
        for (int c : from) lm.push_back(m0.results()[c]);
        worst = std::max(worst, worst_two(M, lm, la, lb));
        // Block 0 of the gradient routine is the value, summed along another path.
        worst = std::max(worst, worst_two(V, {libint_block(v0, LA, LB).data()}, la, lb, -1.0));
        worst =
            std::max(worst, max_difference(std::vector<double>(dV.begin(), dV.begin() + size), V));
        for (int x = 0; x < 3; ++x) {
          auto by_a = [&](libint2::Engine& e) {
            return libint_derivative(
                [&](double h) { return libint_block(e, moved(LA, A, x, h), LB); });
          };
          auto by_b = [&](libint2::Engine& e) {
            return libint_derivative(
                [&](double h) { return libint_block(e, LA, moved(LB, B, x, h)); });
          };
          auto part = [&](const std::vector<double>& o, int c) {
            return std::vector<double>(o.begin() + c * size, o.begin() + (c + 1) * size);
          };
          worst_grad = std::max(worst_grad, worst_two(part(dS, x), {by_a(s0).data()}, la, lb));
          worst_grad = std::max(worst_grad, worst_two(part(dT, x), {by_a(t0).data()}, la, lb));
          worst_grad =
              std::max(worst_grad, worst_two(part(dV, 1 + x), {by_a(v0).data()}, la, lb, -1.0));
          worst_grad =
              std::max(worst_grad, worst_two(part(dV, 4 + x), {by_b(v0).data()}, la, lb, -1.0));
        }
      }
    EXPECT_LT(worst, 1e-12) << "nG = " << ng;
    EXPECT_LT(worst_grad, 1e-11) << "nG = " << ng;
  }
}

// Four-index integrals: (ab|km) on four centres, (ab|kk') with k, m on one centre, the
// one-centre pairs (AA|BB) and the Gaussian charge, each with its derivatives, for quadruples
// that together take every shell in every position, nG = 2, 3, 4.
TEST_F(nddo_sto_test, TwoElectronAgainstLibint) {
  libint_session session;
  const double* A = centres[0];
  const double* B = centres[1];
  const double* K = centres[2];
  const double* M = centres[3];
  // The Gaussian charge of exponent 1e8 normalised to one, as a libint2 s shell.
  const double g = 1e8;
  libint2::Shell::do_enforce_unit_normalization(false);
  const libint2::Shell charge(
      {g},
      {{0, true, {std::pow(g / std::numbers::pi, 1.5) / std::pow(2 * g / std::numbers::pi, 0.75)}}},
      {B[0], B[1], B[2]});
  libint2::Shell::do_enforce_unit_normalization(true);
  for (int ng = 2; ng <= 4; ++ng) {
    libint2::Engine e0(libint2::Operator::coulomb, 4, 3, 0),
        e1(libint2::Operator::coulomb, 4, 3, 1);
    e0.set_precision(0.0);
    e1.set_precision(0.0);
    double worst = 0, worst_grad = 0, largest = 0;
    for (int q = 0; q < 8; ++q) {
      const slater& sa = shells[q];
      const slater& sb = shells[(q + 3) % 8];
      const slater& sk = shells[(q + 5) % 8];
      const slater& sm = shells[(q + 6) % 8];
      const int l[4] = {sa.l, sb.l, sk.l, sm.l};
      const int size = (2 * l[0] + 1) * (2 * l[1] + 1) * (2 * l[2] + 1) * (2 * l[3] + 1);
      auto deriv_blocks = [&](const std::vector<double>& o, int first, int count) {
        return std::vector<double>(o.begin() + first * size, o.begin() + (first + count) * size);
      };
      // Four centres.
      {
        const libint2::Shell a = libint_shell(sa, A, ng), b = libint_shell(sb, B, ng),
                             k = libint_shell(sk, K, ng), m = libint_shell(sm, M, ng);
        std::vector<double> v(size), d(13 * size);
        nddo_sto_eri4(v.data(), ours(sa, A), ours(sb, B), ours(sk, K), ours(sm, M), ng);
        nddo_sto_eri4_grad(d.data(), ours(sa, A), ours(sb, B), ours(sk, K), ours(sm, M), ng);
        e0.compute(a, b, k, m);
        e1.compute(a, b, k, m);
        worst = std::max(worst, worst_four(v, {e0.results()[0]}, l));
        std::vector<const double*> r(e1.results().begin(), e1.results().begin() + 12);
        worst_grad = std::max(worst_grad, worst_four(deriv_blocks(d, 1, 12), r, l));
        worst = std::max(worst, max_difference(deriv_blocks(d, 0, 1), v));
        for (double x : v) largest = std::max(largest, std::abs(x));
      }
      // Ket on one centre: derivatives by A and B.
      {
        const libint2::Shell a = libint_shell(sa, A, ng), b = libint_shell(sb, B, ng),
                             k = libint_shell(sk, K, ng), m = libint_shell(sm, K, ng);
        std::vector<double> v(size), d(7 * size);
        nddo_sto_eri4(v.data(), ours(sa, A), ours(sb, B), ours(sk, K), ours(sm, K), ng);
        nddo_sto_eri3_grad(d.data(), ours(sa, A), ours(sb, B), ours(sk, K), ours(sm, K), ng);
        e0.compute(a, b, k, m);
        e1.compute(a, b, k, m);
        worst = std::max(worst, worst_four(v, {e0.results()[0]}, l));
        std::vector<const double*> r(e1.results().begin(), e1.results().begin() + 6);
        worst_grad = std::max(worst_grad, worst_four(deriv_blocks(d, 1, 6), r, l));
        worst = std::max(worst, worst_four(deriv_blocks(d, 0, 1), {e0.results()[0]}, l));
      }
      // One-centre pairs: a, b on A, k, m on B; the derivative by A is libint2's A plus B.
      {
        const libint2::Shell a = libint_shell(sa, A, ng), b = libint_shell(sb, A, ng),
                             k = libint_shell(sk, B, ng), m = libint_shell(sm, B, ng);
        std::vector<double> v(size), d(3 * size);
        nddo_sto_eri2(v.data(), ours(sa, A), ours(sb, A), ours(sk, B), ours(sm, B), 0, ng);
        nddo_sto_eri2(d.data(), ours(sa, A), ours(sb, A), ours(sk, B), ours(sm, B), 1, ng);
        e0.compute(a, b, k, m);
        e1.compute(a, b, k, m);
        worst = std::max(worst, worst_four(v, {e0.results()[0]}, l));
        std::vector<std::vector<double>> sums;
        for (int x = 0; x < 3; ++x)
          sums.push_back(summed(e1.results()[x], e1.results()[3 + x], size));
        worst_grad = std::max(worst_grad,
                              worst_four(d, {sums[0].data(), sums[1].data(), sums[2].data()}, l));
      }
      // The Gaussian charge on B against a product on A: libint2's (ab|g 1).
      {
        const int two = (2 * sa.l + 1) * (2 * sb.l + 1);
        const int l2[4] = {sa.l, sb.l, 0, 0};
        const libint2::Shell a = libint_shell(sa, A, ng), b = libint_shell(sb, A, ng);
        std::vector<double> v(two), d(3 * two);
        nddo_sto_point_attraction(v.data(), ours(sa, A), ours(sb, A), B, 0, ng);
        nddo_sto_point_attraction(d.data(), ours(sa, A), ours(sb, A), B, 1, ng);
        e0.compute(a, b, charge, libint2::Shell::unit());
        worst = std::max(worst, worst_four(v, {e0.results()[0]}, l2));
        // libint2's derivatives lose digits on the charge of exponent 1e8: the reference is the
        // sixth-order difference of its values with both functions moved.
        for (int x = 0; x < 3; ++x) {
          const auto ref = libint_derivative([&](double h) {
            e0.compute(moved(a, A, x, h), moved(b, A, x, h), charge, libint2::Shell::unit());
            return std::vector<double>(e0.results()[0], e0.results()[0] + two);
          });
          worst_grad = std::max(
              worst_grad,
              worst_four(std::vector<double>(d.begin() + x * two, d.begin() + (x + 1) * two),
                         {ref.data()}, l2));
        }
      }
    }
    EXPECT_LT(worst, 1e-12) << "nG = " << ng;
    EXPECT_LT(worst_grad, 1e-12) << "nG = " << ng;
    EXPECT_GT(largest, 1e-3);
  }
}

// Closed forms: one-centre overlaps (unit for equal n and zeta, the expansion's norm from its own
// coefficients; zero for unequal l), the Gaussian charge at 10 bohr, a screened quadruple.
TEST_F(nddo_sto_test, ClosedForms) {
  const double A[3] = {0.3, -0.2, 0.5};
  for (int ng = 2; ng <= 4; ++ng)
    for (const slater& s : shells) {
      double e[4], c[4];
      basis_sto_expand(e, c, s.zeta, s.n, s.l, ng);
      double norm = 0;
      for (int i = 0; i < ng; ++i)
        for (int j = 0; j < ng; ++j)
          norm += c[i] * c[j] * 2 * std::numbers::pi * std::tgamma(s.l + 1.5) /
                  std::pow(e[i] + e[j], s.l + 1.5);
      const int w = 2 * s.l + 1;
      std::vector<double> S(w * w);
      nddo_sto_overlap(S.data(), ours(s, A), ours(s, A), 0, ng);
      for (int i = 0; i < w; ++i)
        for (int j = 0; j < w; ++j) EXPECT_NEAR(S[j * w + i], i == j ? norm : 0.0, 1e-14);
      EXPECT_NEAR(norm, 1.0, 1e-9);
      const slater other{s.n + 1, s.l == 3 ? 2 : s.l + 1, s.zeta};
      std::vector<double> X(w * (2 * other.l + 1));
      nddo_sto_overlap(X.data(), ours(s, A), ours(other, A), 0, ng);
      for (double x : X) EXPECT_NEAR(x, 0.0, 1e-15);
    }
  // (s s|g_B) with B 10 bohr away: 1/10 to the expansion's accuracy (1s, zeta 1.2).
  const double B[3] = {0.3, -0.2 + 6.0, 0.5 + 8.0};
  for (int ng = 2; ng <= 4; ++ng) {
    double v;
    nddo_sto_point_attraction(&v, {A, 1.2, 1, 0}, {A, 1.2, 1, 0}, B, 0, ng);
    EXPECT_NEAR(v, 0.1, 1e-9) << ng;
  }
  // Two products 60 bohr apart: every primitive pair is screened, the block is zero.
  const double far[3] = {60.3, -0.2, 0.5};
  std::vector<double> v(9 * 9, -1.0), d(13 * 81, -1.0);
  nddo_sto_eri4(v.data(), {A, 1.5, 2, 1}, {far, 1.5, 2, 1}, {A, 1.5, 2, 1}, {far, 1.5, 2, 1}, 3);
  nddo_sto_eri4_grad(d.data(), {A, 1.5, 2, 1}, {far, 1.5, 2, 1}, {A, 1.5, 2, 1}, {far, 1.5, 2, 1},
                     3);
  for (double x : v) EXPECT_EQ(x, 0.0);
  for (double x : d) EXPECT_EQ(x, 0.0);
}

} // namespace
} // namespace molvane
