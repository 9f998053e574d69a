// The two-electron matrix, the two-particle density and the dense unpacking of the stored
// four-component integrals (scf/dhf_fock.h), on water without symmetry, 1 to 3 processes:
//   - with zero small components the spinor functions are fixed unitary combinations of the
//     real functions times alpha and beta, so G(D) must equal M^H G_so(M D M^H) M, G_so the
//     spin-orbital J - K of the ordinary real integrals (an independent reference);
//   - with small components G(D) equals the dense formula on the unpacked array, the pair
//     density sums to 1/2 Re tr(D G(D)), G(0) = 0, and the rewrite keeps size and header;
//   - the unpacked (ii|ii) of a one-shell block is the integral itself (1/w restored);
//   - the shell-pair blocked form of the G build places every element and puts B + B^H.
#include "integrals/kernels/spinor.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/sint_layout.h"
#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/dhf_fock.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;
using cvec = std::vector<cdouble>;
using i64 = std::int64_t;

constexpr double tau = 1e-12;

class DhfFock : public testing::store_test {};

// A fixed Hermitian matrix of order n, packed.
cvec hermitian(int n, double seed) {
  cvec a(std::size_t(packed_size(n)));
  for (int c = 0; c < n; ++c)
    for (int r = 0; r <= c; ++r)
      a[packed_slot(c, r)] =
          r == c ? cdouble(std::sin(seed + 0.3 * r), 0.0)
                 : cdouble(0.2 * std::sin(seed * r + 0.7 * c), 0.2 * std::cos(1.3 * r - seed * c));
  return a;
}

cvec dense(const cvec& packed, int n) {
  cvec d(std::size_t(n) * n);
  dhf_packed_to_dense(packed.data(), d.data(), n);
  return d;
}

// Water with small components (sets 2 and 4) or without them (then set 3 = set 1).
system water(bool small) {
  return make_system(water_z, water_xyz, water_spd_basis, [small](basis_record& b) {
    if (small) {
      basis_set_copy(b, 1, 0);
      basis_set_copy(b, 2, 0);
      basis_set_copy(b, 3, 0);
    } else {
      basis_set_zero(b, 1);
      basis_set_zero(b, 3);
      basis_set_copy(b, 2, 0);
    }
  });
}

// M (2n x 2n, column-major): spinor function c = sum_P M(P, c) |P>, P = r (alpha) or n + r
// (beta) over the real functions r.
cvec spinor_map(const basis_record& basis) {
  const int n = basis.nbasis, n2 = 2 * n;
  cvec m(std::size_t(n2) * n2, 0.0);
  for (int s = 0; s < basis.shells; ++s) {
    const int l = basis.shell[s].l, f = basis.shell_first_block[s], nr = 2 * l + 1;
    const cdouble *ua, *ub;
    spinor_tables_get(&ua, &ub, l);
    for (int c = 0; c < 2 * nr; ++c)
      for (int r = 0; r < nr; ++r) {
        m[(f + r) + std::size_t(n2) * (2 * f + c)] = ua[r + nr * c];
        m[(n + f + r) + std::size_t(n2) * (2 * f + c)] = ub[r + nr * c];
      }
  }
  return m;
}

TEST_F(DhfFock, MatrixAgainstSpinOrbitalReference) {
  system s = water(false);
  const int n = s.n(), n2 = 2 * n;
  testing::capture_stdout(
      [&] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, tau); });
  const tensor T = [&] {
    expanded e = expand_record("VNNNN", n, false);
    mp(e.value.v.data(), std::int64_t(e.value.v.size()), mp_double, 0, 'b');
    return e.value;
  }();
  write_4c_record(*s.basis, "Vnnnn", tau);
  const cvec D = hermitian(n2, 0.37);
  cvec G(D.size());
  dhf_two_electron_matrix("Vnnnn", D.data(), G.data(), n2);
  if (!mp_master()) return;

  const cvec M = spinor_map(*s.basis), Dd = dense(D, n2);
  auto mm = [&](const cvec& a, bool ha, const cvec& b, bool hb) {
    cvec c(std::size_t(n2) * n2, 0.0);
    for (int i = 0; i < n2; ++i)
      for (int j = 0; j < n2; ++j) {
        cdouble sum = 0;
        for (int k = 0; k < n2; ++k)
          sum += (ha ? std::conj(a[k + std::size_t(n2) * i]) : a[i + std::size_t(n2) * k]) *
                 (hb ? std::conj(b[j + std::size_t(n2) * k]) : b[k + std::size_t(n2) * j]);
        c[i + std::size_t(n2) * j] = sum;
      }
    return c;
  };
  const cvec Dso = mm(mm(M, false, Dd, false), false, M, true);
  cvec Gso(std::size_t(n2) * n2, 0.0);
  auto d = [&](int sp, int sq, int p, int q) {
    return Dso[(sp * n + p) + std::size_t(n2) * (sq * n + q)];
  };
  for (int sp = 0; sp < 2; ++sp)
    for (int sq = 0; sq < 2; ++sq)
      for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q) {
          cdouble g = 0;
          for (int r = 0; r < n; ++r)
            for (int t = 0; t < n; ++t) {
              if (sp == sq) g += T.at(p, q, r, t) * (d(0, 0, t, r) + d(1, 1, t, r));
              g -= T.at(p, t, r, q) * d(sp, sq, t, r);
            }
          Gso[(sp * n + p) + std::size_t(n2) * (sq * n + q)] = g;
        }
  const cvec ref = mm(mm(M, true, Gso, false), false, M, false);
  double worst = 0, big = 0;
  for (int c = 0; c < n2; ++c)
    for (int r = 0; r <= c; ++r) {
      worst = std::max(worst, std::abs(G[packed_slot(c, r)] - ref[r + std::size_t(n2) * c]));
      big = std::max(big, std::abs(ref[r + std::size_t(n2) * c]));
    }
  EXPECT_GT(big, 0.1);
  EXPECT_LT(worst, 1e-10);
}

// The unpacked array against the spinor integrals formed from the real ones, (ji|lk) at
// [i][j][k][l], including a diagonal quartet of a one-shell block (weight 1/8 removed).
TEST_F(DhfFock, UnpackedAgainstSpinOrbitalReference) {
  system s = water(false);
  const int n = s.n(), n2 = 2 * n;
  testing::capture_stdout(
      [&] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, tau); });
  const expanded e = expand_record("VNNNN", n, false);
  write_4c_record(*s.basis, "Vnnnn", tau);
  cvec A(mp_master() ? std::size_t(n2) * n2 * n2 * n2 : 0);
  dhf_unpack_integrals("Vnnnn", A.data(), n2);
  if (!mp_master()) return;
  const tensor& T = e.value;
  const cvec M = spinor_map(*s.basis);
  auto m = [&](int P, int c) { return M[P + std::size_t(n2) * c]; };
  // (ab|cd) = sum conj(M(P, a)) M(Q, b) conj(M(R, c)) M(S, d) (PQ|RS), same spin in each pair.
  auto ref = [&](int a, int b, int c, int d) {
    cdouble sum = 0;
    for (int sa = 0; sa < 2; ++sa)
      for (int sc = 0; sc < 2; ++sc)
        for (int p = 0; p < n; ++p)
          for (int q = 0; q < n; ++q) {
            const cdouble x = std::conj(m(sa * n + p, a)) * m(sa * n + q, b);
            if (x == 0.0) continue;
            for (int r = 0; r < n; ++r)
              for (int t = 0; t < n; ++t)
                sum += x * std::conj(m(sc * n + r, c)) * m(sc * n + t, d) * T.at(p, q, r, t);
          }
    return sum;
  };
  const int quartets[][4] = {{3, 3, 3, 3},   {0, 0, 0, 0},    {2, 8, 9, 30}, {10, 4, 20, 30},
                             {8, 10, 12, 9}, {33, 21, 5, 17}, {6, 7, 6, 7}};
  for (const auto& q : quartets) {
    const int i = q[0], j = q[1], k = q[2], l = q[3];
    const cdouble a = A[((std::size_t(i) * n2 + j) * n2 + k) * n2 + l], r = ref(j, i, l, k);
    EXPECT_LT(std::abs(a - r), 1e-11) << i << " " << j << " " << k << " " << l;
  }
  EXPECT_GT(std::abs(A[((std::size_t(2) * n2 + 8) * n2 + 9) * n2 + 30].imag()), 1e-3);
}

// With small components: G against the dense formula on the unpacked array, the pair density
// against the two-electron energy, G(0) = 0, and the rewrite keeping the record's size and
// header.
TEST_F(DhfFock, SmallComponentsAgainstUnpacked) {
  system s = water(true);
  const int n2 = 2 * s.n();
  write_4c_record(*s.basis, "Vnnnn", tau);
  const cvec D = hermitian(n2, 0.71);
  cvec G(D.size()), zero(D.size(), 0.0), G0(D.size(), 1.0);
  dhf_two_electron_matrix("Vnnnn", D.data(), G.data(), n2);
  dhf_two_electron_matrix("Vnnnn", zero.data(), G0.data(), n2);
  cvec A(mp_master() ? std::size_t(n2) * n2 * n2 * n2 : 0);
  dhf_unpack_integrals("Vnnnn", A.data(), n2);
  const eri_record_header before = eri_record_read_header("Vnnnn");
  const std::int64_t size = dic_size("Vnnnn");
  dhf_pair_density_into_integrals("Vnnnn", D.data(), D.data(), n2);
  const eri_record_header after = eri_record_read_header("Vnnnn");
  EXPECT_EQ(dic_size("Vnnnn"), size);
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.values, before.values);
  EXPECT_EQ(after.largest, before.largest);
  // Sum of Re(G1 X1 + G2 X2): the density values against the integrals of a second record.
  write_4c_record(*s.basis, "Vint", tau);
  std::vector<cdouble> density;
  eri_record_scan("Vnnnn", eri_record_kind::four_component, [&](const eri_record_block& b) {
    const auto* v = reinterpret_cast<const cdouble*>(b.values);
    density.insert(density.end(), v, v + b.n);
  });
  double pair = 0;
  std::size_t at = 0;
  eri_record_scan("Vint", eri_record_kind::four_component, [&](const eri_record_block& b) {
    const auto* v = reinterpret_cast<const cdouble*>(b.values);
    for (std::int64_t k = 0; k < b.n; ++k) pair += (density[at++] * v[k]).real();
  });
  mp(&pair, 1, mp_double, 0, '+');
  if (!mp_master()) return;
  for (const cdouble g : G0) EXPECT_EQ(g, 0.0);
  const cvec Dd = dense(D, n2);
  auto I = [&](int a, int b, int c, int d) {
    return A[((std::size_t(b) * n2 + a) * n2 + d) * n2 + c];
  };
  double worst = 0;
  for (int mu = 0; mu < n2; ++mu)
    for (int nu = mu; nu < n2; ++nu) {
      cdouble g = 0;
      for (int k = 0; k < n2; ++k)
        for (int l = 0; l < n2; ++l)
          g += (I(mu, nu, k, l) - I(mu, l, k, nu)) * Dd[l + std::size_t(n2) * k];
      worst = std::max(worst, std::abs(G[packed_slot(nu, mu)] - g));
    }
  EXPECT_LT(worst, 1e-12);
  const double energy = 0.5 * mat_trace_product_complex(D.data(), G.data(), n2);
  EXPECT_GT(std::abs(energy), 0.1);
  EXPECT_NEAR(pair, energy, 1e-11 * std::abs(energy));
}

// One s function on one atom: a single block (i i|i i) of weight 1/8, on node 0 only when run
// on several processes (the others add zeros). With zero small components the unpacked values
// are the integral 2 sqrt(a / pi) of two alpha (or beta) spinors, and G of a density d on the
// alpha spinor is d (J - K) on it.
TEST_F(DhfFock, OneShellBlock) {
  const double a = 1.7;
  system s = make_system({2}, {0.0, 0.0, 0.0}, "$basis\n 2 1\n  0 1\n   1.7 1.0\n$end\n",
                         [](basis_record& b) {
                           basis_set_zero(b, 1);
                           basis_set_zero(b, 3);
                           basis_set_copy(b, 2, 0);
                         });
  write_4c_record(*s.basis, "Vnnnn", tau);
  cvec A(mp_master() ? 16 : 0);
  dhf_unpack_integrals("Vnnnn", A.data(), 2);
  cvec D = {0.6, 0.0, 0.0}, G(3);
  dhf_two_electron_matrix("Vnnnn", D.data(), G.data(), 2);
  if (!mp_master()) return;
  const double eri = 2 * std::sqrt(a / M_PI);
  EXPECT_NEAR(A[0].real(), eri, 1e-12);                             // (00|00)
  EXPECT_NEAR(A[((1 * 2 + 1) * 2 + 0) * 2 + 0].real(), eri, 1e-12); // (11|00)
  EXPECT_NEAR(std::abs(A[((0 * 2 + 1) * 2 + 0) * 2 + 1]), 0.0, 1e-14);
  EXPECT_NEAR(G[0].real(), 0.0, 1e-12);       // J - K of one spinor on itself
  EXPECT_NEAR(G[2].real(), 0.6 * eri, 1e-12); // J on the other spinor
}

// The shell-pair blocked form: element (r, c) of block (x, y) at off[x + y S] + (r - first[x]) +
// (c - first[y]) n_x in its slot of a two-matrix array, the other slot untouched; the put of
// B + B^H gives back twice the matrix, and of a non-Hermitian B its Hermitian part doubled.
TEST(DhfBlockedLayout, PlacesEveryElementAndPutsBPlusBH) {
  const std::vector<std::int32_t> first = {0, 2, 3, 6};
  const int S = 3, n = 6;
  std::vector<i64> off(S * S + 1);
  std::vector<std::int32_t> size(S);
  sint_shell_pair_offsets(off.data(), size.data(), first.data(), S);
  cvec a = hermitian(n, 0.4), blocked(2 * n * n, cdouble(-7.0, 3.0));
  dhf_blocked_layout(a.data(), blocked.data(), first.data(), off.data(), S, 1, 2, true);
  const cvec full = dense(a, n);
  for (int y = 0; y < S; ++y)
    for (int x = 0; x < S; ++x)
      for (int c = first[y]; c < first[y + 1]; ++c)
        for (int r = first[x]; r < first[x + 1]; ++r) {
          const i64 e = off[x + y * S] + (r - first[x]) + i64{c - first[y]} * size[x];
          EXPECT_EQ(blocked[2 * e + 1], full[r + c * n]) << r << " " << c;
          EXPECT_EQ(blocked[2 * e], cdouble(-7.0, 3.0));
        }
  cvec back(a.size());
  dhf_blocked_layout(back.data(), blocked.data(), first.data(), off.data(), S, 1, 2, false);
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(back[k], 2.0 * a[k]) << k;
  // A non-Hermitian B in slot 0: packed(r, c) = B(r, c) + conj(B(c, r)).
  cvec b(n * n);
  for (int k = 0; k < n * n; ++k) b[k] = cdouble(std::sin(0.7 * k), std::cos(1.1 * k));
  cvec blocked0(n * n);
  for (int c = 0; c < n; ++c)
    for (int r = 0; r < n; ++r) {
      int x = 0, y = 0;
      while (r >= first[x + 1]) ++x;
      while (c >= first[y + 1]) ++y;
      blocked0[off[x + y * S] + (r - first[x]) + i64{c - first[y]} * size[x]] = b[r + c * n];
    }
  dhf_blocked_layout(back.data(), blocked0.data(), first.data(), off.data(), S, 0, 1, false);
  for (int c = 0; c < n; ++c)
    for (int r = 0; r <= c; ++r)
      EXPECT_LT(std::abs(back[packed_slot(c, r)] - (b[r + c * n] + std::conj(b[c + r * n]))), 1e-15)
          << r << " " << c;
}

} // namespace
} // namespace molvane
