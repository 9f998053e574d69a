// The one-electron kernels and matrix drivers against an independent Gauss-Hermite quadrature of
// the contracted functions (multipoles, second moments, kinetic energy and the two magnetic
// component sets, which are the first-order London-orbital terms), unit overlaps of single
// primitives up to L = 8, the primitive-pair cut-off at its boundary, charges and moments of
// single functions, the two-basis overlap and the guess-orbital projections.
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int1e_kernels.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace int1e_test;
using one_electron_kernels = testing::store_test;

const double pi_3_2 = std::numbers::pi * std::sqrt(std::numbers::pi);

int atom_of_function(const basis_record& b, int mu) {
  int a = 0;
  while (b.atom_first[a + 1] <= mu) ++a;
  return a;
}

TEST_F(one_electron_kernels, MatricesMatchQuadrature) {
  system s = make_system(mixed_z, mixed_xyz, mixed_basis);
  const basis_record& b = *s.basis;
  const int n = s.n();
  const std::int64_t p = packed_size(n);
  std::vector<double> S(p), T(p), M(3 * p), Q(6 * p), Co(3 * p), Ck(3 * p);
  int1e_overlap(b, S.data(), 0.0);
  int1e_kinetic(b, T.data(), 0.0);
  int1e_multipoles(b, M.data(), 0.0);
  int1e_second_moments(b, Q.data(), 0.0);
  int1e_overlap_components(b, Co.data(), 0.0);
  int1e_kinetic_components(b, Ck.data(), 0.0);
  if (!mp_master()) return;

  // 0 S; 1-3 r; 4-9 xx, yy, zz, xy, xz, yz; 10 T; 11-13 phi_nu (r x grad phi_mu);
  // 14-16 phi_nu grad phi_mu; 17-19 r grad phi_mu . grad phi_nu / 2.
  const int nq = 20;
  const std::vector<double> q = quadrature(
      b, nq,
      [](const point_values& u, const point_values& v, const std::array<double, 3>& r, double* o) {
        const double uv = u.v * v.v,
                     gg = 0.5 * (u.g[0] * v.g[0] + u.g[1] * v.g[1] + u.g[2] * v.g[2]);
        o[0] = uv;
        for (int c = 0; c < 3; ++c) o[1 + c] = r[c] * uv;
        o[4] = r[0] * r[0] * uv;
        o[5] = r[1] * r[1] * uv;
        o[6] = r[2] * r[2] * uv;
        o[7] = r[0] * r[1] * uv;
        o[8] = r[0] * r[2] * uv;
        o[9] = r[1] * r[2] * uv;
        o[10] = gg;
        o[11] = v.v * (r[1] * u.g[2] - r[2] * u.g[1]);
        o[12] = v.v * (r[2] * u.g[0] - r[0] * u.g[2]);
        o[13] = v.v * (r[0] * u.g[1] - r[1] * u.g[0]);
        for (int c = 0; c < 3; ++c) o[14 + c] = v.v * u.g[c];
        for (int c = 0; c < 3; ++c) o[17 + c] = r[c] * gg;
      });
  const auto Qd = [&](int c, int mu, int nu) { return q[(std::size_t(c) * n + nu) * n + mu]; };
  double err[6] = {};
  for (int mu = 0; mu < n; ++mu)
    for (int nu = 0; nu < n; ++nu) {
      err[0] = std::max(err[0], std::abs(packed_at(S.data(), mu, nu) - Qd(0, mu, nu)));
      err[1] = std::max(err[1], std::abs(packed_at(T.data(), mu, nu) - Qd(10, mu, nu)));
      for (int c = 0; c < 3; ++c)
        err[2] =
            std::max(err[2], std::abs(packed_at(M.data() + c * p, mu, nu) - Qd(1 + c, mu, nu)));
      for (int c = 0; c < 6; ++c)
        err[3] =
            std::max(err[3], std::abs(packed_at(Q.data() + c * p, mu, nu) - Qd(4 + c, mu, nu)));
      // London-orbital terms: D = R_nu - R_mu.
      const double* A = b.positions + 3 * atom_of_function(b, mu);
      const double* B = b.positions + 3 * atom_of_function(b, nu);
      const double D[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
      const double AB[3] = {A[0] + B[0], A[1] + B[1], A[2] + B[2]};
      double mom[3], L[3], Qk[3];
      for (int c = 0; c < 3; ++c) {
        mom[c] = Qd(1 + c, mu, nu);
        Qk[c] = Qd(17 + c, mu, nu);
      }
      // L = -phi_nu ((r - A) + (r - B)) x grad phi_mu.
      for (int c = 0; c < 3; ++c) {
        const int c1 = (c + 1) % 3, c2 = (c + 2) % 3;
        L[c] = -(2 * Qd(11 + c, mu, nu) -
                 (AB[c1] * Qd(14 + c2, mu, nu) - AB[c2] * Qd(14 + c1, mu, nu)));
      }
      for (int c = 0; c < 3; ++c) {
        const int c1 = (c + 1) % 3, c2 = (c + 2) % 3;
        const double overlap_comp = 0.5 * (D[c1] * mom[c2] - D[c2] * mom[c1]);
        const double kinetic_comp = 0.25 * L[c] + 0.5 * (D[c1] * Qk[c2] - D[c2] * Qk[c1]);
        err[4] =
            std::max(err[4], std::abs(packed_at(Co.data() + c * p, mu, nu, -1) - overlap_comp));
        err[5] =
            std::max(err[5], std::abs(packed_at(Ck.data() + c * p, mu, nu, -1) - kinetic_comp));
      }
    }
  const char* names[6] = {
      "overlap",           "kinetic", "multipoles", "second moments", "overlap components",
      "kinetic components"};
  for (int k = 0; k < 6; ++k) EXPECT_LT(err[k], 1e-11) << names[k];
  // On-site blocks of the overlap components vanish.
  for (int c = 0; c < 3; ++c)
    for (int a = 0; a < s.atoms(); ++a)
      for (int mu = b.atom_first[a]; mu < b.atom_first[a + 1]; ++mu)
        for (int nu = b.atom_first[a]; nu < b.atom_first[a + 1]; ++nu)
          EXPECT_EQ(packed_at(Co.data() + c * p, mu, nu, -1), 0.0);
}

TEST_F(one_electron_kernels, SinglePrimitivesHaveUnitOverlapUpToL8) {
  std::string text = "$basis\n 8 9\n";
  for (int l = 0; l <= 8; ++l)
    text += "  " + std::to_string(l) + " 1\n   " + std::to_string(0.4 + 0.35 * l) + " 1.0\n";
  text += "$end\n";
  system s = make_system({8}, {0.2, -0.1, 0.3}, text);
  const int n = s.n();
  ASSERT_EQ(n, 81);
  std::vector<double> S(packed_size(n));
  int1e_overlap(*s.basis, S.data(), 1e-12);
  if (!mp_master()) return;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c)
      ASSERT_NEAR(S[packed_slot(r, c)], r == c ? 1.0 : 0.0, 1e-13) << r << ", " << c;
}

// Two hydrogen s primitives of exponent 1 on the x axis: g = |AB|^2 / 2.
TEST_F(one_electron_kernels, PrimitivePairCutOffIsInclusive) {
  system s = make_system({1, 1}, {0, 0, 0, 8, 0, 0}, "$basis\n 1 1\n  0 1\n   1.0 1.0\n$end\n");
  const basis_atom_block& h = *s.basis->atom_block[0];
  const double A[3] = {0, 0, 0};
  double out;
  // Threshold whose cut-off is exactly 32 = g at |AB| = 8.
  double thr = std::exp(-32.0);
  while (-std::log(thr) > 32.0) thr = std::nextafter(thr, 1.0);
  while (-std::log(thr) < 32.0) thr = std::nextafter(thr, 0.0);
  ASSERT_EQ(-std::log(thr), 32.0);
  const double B8[3] = {8, 0, 0};
  int1e_kern_overlap(&out, h, h, A, B8, thr);
  const double c = h.coef[0][0];
  EXPECT_NEAR(out, c * c * std::pow(std::numbers::pi / 2, 1.5) * std::exp(-32.0), 1e-28);
  EXPECT_GT(out, 0.0);
  int1e_kern_overlap(&out, h, h, A, B8, thr * 1.000001);
  EXPECT_EQ(out, 0.0);
  // Threshold 0 or below: cut-off 50.
  const double B7[3] = {std::sqrt(98.0), 0, 0}, B10[3] = {std::sqrt(102.0), 0, 0};
  for (double t : {0.0, -1.0}) {
    int1e_kern_overlap(&out, h, h, A, B7, t);
    EXPECT_GT(out, 0.0);
    int1e_kern_overlap(&out, h, h, A, B10, t);
    EXPECT_EQ(out, 0.0);
  }
}

// Hydrogen at an off-origin centre with an s shell of one primitive (exponent 1) and a p shell
// (exponent a).
TEST_F(one_electron_kernels, ChargesAndMomentsOfSingleFunctions) {
  const double a = 0.7;
  system s = make_system({1}, {0.3, -0.4, 0.5},
                         "$basis\n 1 2\n  0 1\n   1.0 1.0\n  1 1\n   " + std::to_string(a) +
                             " 1.0\n$end\n");
  const basis_record& b = *s.basis;
  const basis_atom_block& h = *b.atom_block[0];
  ASSERT_EQ(h.nf, 4);
  const double cs = h.coef[0][h.exponent[0] == 1.0 ? 0 : 1 * h.nc + 0];
  const int pp = h.exponent[0] == a ? 0 : 1;
  const double cp = h.coef[0][pp * h.nc + 1];
  std::vector<double> q(4), m(16), fq(4, 9.0), fd(16, 9.0);
  int1e_kern_charge(h, q.data());
  int1e_kern_moment(m.data(), h);
  int1e_fit_charges(b, fq.data());
  int1e_fit_dipoles(b, fd.data());
  // The s function: c pi^(3/2); p functions (z, x, y) integrate to zero.
  EXPECT_NEAR(q[0], cs * pi_3_2, 1e-14);
  EXPECT_NEAR(q[0], cs * 5.568327996831708, 1e-14);
  for (int k = 1; k < 4; ++k) EXPECT_EQ(q[k], 0.0);
  // Moments about the atom: none for s; the p function along its own axis only.
  const double pm = cp * std::sqrt(3.0) * pi_3_2 / (2 * std::pow(a, 2.5));
  const int axis_of[3] = {2, 0, 1}; // p functions z, x, y
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(m[k], q[k], 1e-15);
  for (int e = 0; e < 3; ++e) {
    EXPECT_EQ(m[4 * (e + 1)], 0.0);
    for (int f = 0; f < 3; ++f)
      EXPECT_NEAR(m[4 * (e + 1) + 1 + f], axis_of[f] == e ? pm : 0.0, 1e-14);
  }
  if (!mp_master()) {
    for (double v : fq) EXPECT_EQ(v, 9.0);
    for (double v : fd) EXPECT_EQ(v, 9.0);
    return;
  }
  for (int k = 0; k < 4; ++k) EXPECT_EQ(fq[k], q[k]);
  // About the origin: the s function has charge times centre, the p ones their own moments.
  for (int e = 0; e < 3; ++e) {
    EXPECT_NEAR(fd[4 * (e + 1)], q[0] * b.positions[e], 1e-14);
    for (int f = 0; f < 3; ++f)
      EXPECT_NEAR(fd[4 * (e + 1) + 1 + f], axis_of[f] == e ? pm : 0.0, 1e-14);
  }
}

TEST_F(one_electron_kernels, OverlapBetweenTwoBases) {
  system s1 = make_system(mixed_z, mixed_xyz, mixed_basis, "Basis.first");
  system s2 = make_system(mixed_z, mixed_xyz, "def2-svp.in", "Basis.second");
  const int n1 = s1.n(), n2 = s2.n();
  std::vector<double> d12(std::size_t(n1) * n2), d21(d12.size()), d11(std::size_t(n1) * n1);
  std::vector<double> S(packed_size(n1));
  int1e_overlap_dual(*s1.basis, *s2.basis, d12.data(), 0.0);
  int1e_overlap_dual(*s2.basis, *s1.basis, d21.data(), 0.0);
  int1e_overlap_dual(*s1.basis, *s1.basis, d11.data(), 0.0);
  int1e_overlap(*s1.basis, S.data(), 0.0);
  if (!mp_master()) return;
  for (int r = 0; r < n1; ++r) {
    for (int c = 0; c < n1; ++c)
      ASSERT_NEAR(d11[std::size_t(c) * n1 + r], packed_at(S.data(), r, c), 1e-15);
    for (int c = 0; c < n2; ++c)
      ASSERT_NEAR(d12[std::size_t(c) * n1 + r], d21[std::size_t(r) * n2 + c], 1e-14);
  }
}

TEST_F(one_electron_kernels, GuessOrbitalProjections) {
  system s = make_system(mixed_z, mixed_xyz, mixed_basis);
  basis_record& b = *s.basis;
  const int n = s.n(), A = s.atoms();
  // Guess orbitals: k_a random columns per atom (two for hydrogen, five for oxygen).
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  int k = 0;
  for (int a = 0; a < A; ++a) {
    basis_atom_block& blk = *b.atom_block[a];
    blk.min_count = a == 0 ? 5 : 2;
    for (int e = 0; e < blk.nf * blk.nf; ++e) blk.vectors[e] = u(rng);
    b.min_offset[a] = k;
    k += blk.min_count;
  }
  b.min_offset[A] = k;
  b.min_total = k;
  const std::int64_t pk = packed_size(k), p = packed_size(n);
  std::vector<double> G(pk), GM(3 * pk), S(p), M(3 * p);
  int1e_overlap_guess(b, G.data(), 0.0);
  int1e_multipoles_guess(b, GM.data(), 0.0);
  int1e_overlap(b, S.data(), 0.0);
  int1e_multipoles(b, M.data(), 0.0);
  if (!mp_master()) return;
  // C: N x K, block diagonal over the atoms.
  std::vector<double> C(std::size_t(n) * k, 0.0);
  for (int a = 0; a < A; ++a) {
    const basis_atom_block& blk = *b.atom_block[a];
    for (int c = 0; c < blk.min_count; ++c)
      for (int r = 0; r < blk.nf; ++r)
        C[std::size_t(b.min_offset[a] + c) * n + b.atom_first[a] + r] = blk.vectors[c * blk.nf + r];
  }
  const auto project = [&](const double* m, int i, int j) {
    double v = 0;
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c)
        v += C[std::size_t(i) * n + r] * packed_at(m, r, c) * C[std::size_t(j) * n + c];
    return v;
  };
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j) {
      EXPECT_NEAR(G[packed_slot(i, j)], project(S.data(), i, j), 1e-12);
      for (int e = 0; e < 3; ++e)
        EXPECT_NEAR(GM[e * pk + packed_slot(i, j)], project(M.data() + e * p, i, j), 1e-12);
    }
}

} // namespace
} // namespace molvane
