// Dirac-Coulomb MP2 on the stored spinor integrals (scf/dhf_mp2.h, scf/dhf_mp2_response.h), on
// water with small components (36 spinor functions), fixed non-orthogonal complex vectors and
// distinct energies (the energy formulas do not need orthonormal vectors), 2 core, 4 active
// occupied spinors, 1 to 3 processes:
//   - a row of the first transformation equals the contraction of the unpacked integrals;
//   - E2 equals 1/4 sum |<ij||ab>|^2 / (e_i + e_j - e_a - e_b) of the integrals transformed on
//     the unpacked array, and batches of one spinor give the E2 of one batch;
//   - the non-separable two-particle density alone contracts with the integrals to 2 E2;
//   - zero amplitudes give D' = 0 and W' = -e_i on the occupied diagonal; a zero right-hand
//     side ends the response at once with x = 0; degenerate energies give a zero element.
#include "integrals/two_electron/eri_record.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/dhf_fock.h"
#include "scf/dhf_mp2.h"
#include "scf/dhf_mp2_response.h"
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
constexpr int nc = 2, no = 4, nocc = nc + no;

class DhfMp2 : public testing::store_test {};

system water() {
  return make_system(water_z, water_xyz, water_spd_basis, [](basis_record& b) {
    basis_set_copy(b, 1, 0);
    basis_set_copy(b, 2, 0);
    basis_set_copy(b, 3, 0);
  });
}

// Fixed complex vectors of unit length, vector k at k n.
cvec vectors(int n) {
  cvec c(std::size_t(n) * n);
  for (int k = 0; k < n; ++k) {
    double norm = 0;
    for (int r = 0; r < n; ++r) {
      const cdouble x(std::sin(0.7 * r + 1.3 * k) + (r == k ? 1.5 : 0.0),
                      0.4 * std::cos(0.9 * r - 0.5 * k));
      c[r + std::size_t(n) * k] = x;
      norm += std::norm(x);
    }
    for (int r = 0; r < n; ++r) c[r + std::size_t(n) * k] /= std::sqrt(norm);
  }
  return c;
}

std::vector<double> energies(int n) {
  std::vector<double> e(std::size_t(n), 0.0);
  for (int p = 0; p < n; ++p) e[p] = p < nocc ? -2.0 + 0.1 * p : 0.5 + 0.05 * (p - nocc);
  return e;
}

// 1/4 sum_ijab |<ij||ab>|^2 / D from the unpacked array A[i][j][k][l] = (ji|lk).
double dense_e2(const cvec& A, const cvec& C, const std::vector<double>& e, int n) {
  const int nv = n - nocc;
  auto c = [&](int k, int r) { return C[r + std::size_t(n) * k]; };
  auto x = [&](int p, int q, int r, int s) { // (pq|rs)
    return A[((std::size_t(q) * n + p) * n + s) * n + r];
  };
  // V[k][a][l][b] = (ka|lb) by four quarter steps.
  cvec t1(std::size_t(no) * n * n * n, 0.0);
  for (int k = 0; k < no; ++k)
    for (int p = 0; p < n; ++p) {
      const cdouble f = std::conj(c(nc + k, p));
      for (int q = 0; q < n; ++q)
        for (int r = 0; r < n; ++r)
          for (int s = 0; s < n; ++s)
            t1[((std::size_t(k) * n + q) * n + r) * n + s] += f * x(p, q, r, s);
    }
  cvec t2(std::size_t(no) * nv * n * n, 0.0);
  for (int k = 0; k < no; ++k)
    for (int a = 0; a < nv; ++a)
      for (int q = 0; q < n; ++q) {
        const cdouble f = c(nocc + a, q);
        for (int rs = 0; rs < n * n; ++rs)
          t2[(std::size_t(k) * nv + a) * n * n + rs] +=
              f * t1[(std::size_t(k) * n + q) * n * n + rs];
      }
  cvec v(std::size_t(no) * nv * no * nv, 0.0);
  for (int k = 0; k < no; ++k)
    for (int a = 0; a < nv; ++a)
      for (int l = 0; l < no; ++l)
        for (int b = 0; b < nv; ++b) {
          cdouble sum = 0;
          for (int r = 0; r < n; ++r)
            for (int s = 0; s < n; ++s)
              sum += std::conj(c(nc + l, r)) * c(nocc + b, s) *
                     t2[((std::size_t(k) * nv + a) * n + r) * n + s];
          v[((std::size_t(k) * nv + a) * no + l) * nv + b] = sum;
        }
  auto V = [&](int k, int a, int l, int b) {
    return v[((std::size_t(k) * nv + a) * no + l) * nv + b];
  };
  double e2 = 0;
  for (int k = 0; k < no; ++k)
    for (int l = 0; l < no; ++l)
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b)
          e2 += 0.25 * std::norm(V(k, a, l, b) - V(k, b, l, a)) /
                (e[nc + k] + e[nc + l] - e[nocc + a] - e[nocc + b]);
  return e2;
}

TEST_F(DhfMp2, EnergyAgainstDenseIntegrals) {
  system s = water();
  const int n = 2 * s.n();
  const i64 n3 = i64{n} * n * n;
  write_4c_record(*s.basis, "Vnnnn", tau);
  const cvec C = vectors(n);
  const std::vector<double> e = energies(n);
  cvec A(mp_master() ? std::size_t(n3) * n : 0);
  dhf_unpack_integrals("Vnnnn", A.data(), n);

  dhf_mp2_half_transform("Rnnno", "Vnnnn", C.data(), n, nc, no, 0);
  cvec row(static_cast<std::size_t>(n3));
  if (mp_master()) {
    // Row of active spinor 0 (node 0): M_x(y, z) = sum_l (x l|y z) c_k(l) at (x n + z) n + y.
    dic_read("Rnnno", 0, row.data(), 16 * n3);
    const int points[][3] = {{0, 0, 0}, {3, 17, 5}, {35, 2, 20}, {11, 11, 30}};
    for (const auto& p : points) {
      const int x = p[0], y = p[1], z = p[2];
      cdouble ref = 0;
      for (int l = 0; l < n; ++l)
        ref += A[((std::size_t(l) * n + x) * n + z) * n + y] * C[l + std::size_t(n) * nc];
      EXPECT_LT(std::abs(row[(std::size_t(x) * n + z) * n + y] - ref), 1e-12) << x << y << z;
    }
  }
  dhf_mp2_half_transform("Rbatch", "Vnnnn", C.data(), n, nc, no, 1);
  cvec Y(std::size_t(n) * n), Y1(Y.size());
  std::vector<double> po(static_cast<std::size_t>(n)), po1(po.size());
  const double e2 = dhf_mp2_energy("Rnnno", C.data(), e.data(), Y.data(), po.data(), n, nc, no);
  const double e2_batch =
      dhf_mp2_energy("Rbatch", C.data(), e.data(), Y1.data(), po1.data(), n, nc, no);
  if (!mp_master()) return;
  const double ref = dense_e2(A, C, e, n);
  EXPECT_LT(ref, -1e-3);
  EXPECT_NEAR(e2, ref, 1e-12 * std::abs(ref));
  EXPECT_NEAR(e2_batch, e2, 1e-12 * std::abs(ref));
  // po: the occupied and the virtual share of the unrelaxed density change balance.
  double occupied = 0, virtuals = 0;
  for (int p = 0; p < n; ++p) (p < nocc ? occupied : virtuals) += po[p];
  EXPECT_LT(occupied, 0.0);
  EXPECT_NEAR(occupied + virtuals, 0.0, 1e-13 * std::abs(occupied));
  for (int p = 0; p < nc; ++p) EXPECT_EQ(po[p], 0.0);
}

// The non-separable two-particle density alone: sum over all nodes of Re(G1 X1 + G2 X2) with
// the stored integrals X is 2 E2.
TEST_F(DhfMp2, PairDensityContractsToTwiceE2) {
  system s = water();
  const int n = 2 * s.n();
  write_4c_record(*s.basis, "Vnnnn", tau);
  write_4c_record(*s.basis, "Vcopy", tau);
  const cvec C = vectors(n);
  const std::vector<double> e = energies(n);
  dhf_mp2_half_transform("Rnnno", "Vnnnn", C.data(), n, nc, no, 0);
  cvec Y(std::size_t(n) * n);
  std::vector<double> po(static_cast<std::size_t>(n));
  double e2 = dhf_mp2_energy("Rnnno", C.data(), e.data(), Y.data(), po.data(), n, nc, no);
  mp(&e2, 1, mp_double, 0, 'b');
  const cvec zero(std::size_t(packed_size(n)), 0.0);
  dhf_pair_density_into_integrals("Vnnnn", zero.data(), zero.data(), n);
  dhf_mp2_pair_density_into_integrals("Rnnno", "Vnnnn", C.data(), n, nc, no, 2);
  std::vector<double> gamma;
  eri_record_scan("Vnnnn", eri_record_kind::four_component, [&](const eri_record_block& b) {
    gamma.insert(gamma.end(), b.values, b.values + 2 * b.n);
  });
  double sum = 0;
  std::size_t k = 0;
  eri_record_scan("Vcopy", eri_record_kind::four_component, [&](const eri_record_block& b) {
    for (i64 t = 0; t < 2 * b.n; t += 2, k += 2)
      sum += gamma[k] * b.values[t] - gamma[k + 1] * b.values[t + 1];
  });
  EXPECT_EQ(k, gamma.size());
  mp(&sum, 1, mp_double, 0, '+');
  if (mp_master()) {
    EXPECT_NEAR(sum, 2 * e2, 1e-11 * std::abs(e2));
  }
}

TEST(DhfMp2Blocks, ZeroAmplitudesGiveTheHartreeFockW) {
  const int n = 9, nocc3 = 4;
  std::vector<double> e(n);
  for (int p = 0; p < n; ++p) e[p] = -1.0 + 0.3 * p;
  cvec C(std::size_t(n) * n, 0.0), Y(C.size(), 0.0), D(packed_size(n), 1.0), W(D.size(), 1.0),
      r(std::size_t(n - nocc3) * nocc3, 1.0), G(D.size(), 0.0);
  for (int p = 0; p < n; ++p) C[p + std::size_t(n) * p] = 1.0;
  const std::vector<double> po(n, 0.0);
  dhf_mp2_lagrangian_blocks(D.data(), W.data(), r.data(), Y.data(), C.data(), po.data(), e.data(),
                            n, nocc3);
  for (const cdouble x : D) EXPECT_EQ(x, 0.0);
  for (const cdouble x : r) EXPECT_EQ(x, 0.0);
  dhf_mp2_weighted_density(W.data(), D.data(), e.data(), G.data(), C.data(), n, nocc3);
  for (int q = 0; q < n; ++q)
    for (int p = 0; p <= q; ++p)
      EXPECT_EQ(W[packed_slot(q, p)], p == q && q < nocc3 ? cdouble(-e[q]) : cdouble(0.0))
          << p << " " << q;
}

TEST(DhfMp2Blocks, DegenerateEnergiesGiveZero) {
  const int n = 4;
  const std::vector<double> e = {-1.0, 0.5, 0.5, 2.0}, po = {-0.1, -0.2, 0.1, 0.2};
  cvec L(std::size_t(n) * n), out(packed_size(n));
  for (int k = 0; k < n * n; ++k) L[k] = cdouble(0.1 * k + 0.05, 0.3 - 0.07 * k);
  dhf_pairwise_density(out.data(), L.data(), po.data(), e.data(), 1e-10, n);
  EXPECT_EQ(out[packed_slot(2, 1)], 0.0);
  const cdouble expected = -(L[0 + 3 * n] - std::conj(L[3 + 0 * n])) / (2 * (e[0] - e[3]));
  EXPECT_NEAR(std::abs(out[packed_slot(3, 0)] - expected), 0.0, 1e-15);
  for (int p = 0; p < n; ++p) EXPECT_EQ(out[packed_slot(p, p)], po[p]);
}

// Zero amplitudes on the real integrals: the response ends after one step with g = 0, x = 0,
// D = 0 and W the Hartree-Fock form -sum_i e_i c_i c_i^H.
TEST_F(DhfMp2, ZeroRightHandSideEndsAtOnce) {
  system s = water();
  const int n = 2 * s.n();
  write_4c_record(*s.basis, "Vnnnn", tau);
  const std::vector<double> e = energies(n);
  cvec C(std::size_t(n) * n, 0.0), Y(C.size(), 0.0), D(packed_size(n), 1.0), W(D.size()),
      scf(D.size());
  for (int p = 0; p < n; ++p) C[p + std::size_t(n) * p] = 1.0;
  const std::vector<double> po(static_cast<std::size_t>(n), 0.0);
  const dhf_response_settings rs{n, nocc, 1e-8, 10};
  const std::string out = testing::capture_stdout([&] {
    dhf_mp2_relaxed_densities(rs, "Vnnnn", Y.data(), po.data(), C.data(), e.data(), D.data(),
                              W.data(), scf.data());
  });
  if (!mp_master()) return;
  EXPECT_EQ(out, " it= 0: g=0.0000000000\n");
  for (int q = 0; q < n; ++q)
    for (int p = 0; p <= q; ++p) {
      const bool occupied_diagonal = p == q && q < nocc;
      EXPECT_EQ(D[packed_slot(q, p)], 0.0);
      EXPECT_NEAR(std::abs(W[packed_slot(q, p)] - (occupied_diagonal ? -e[q] : 0.0)), 0.0, 1e-14);
      EXPECT_EQ(scf[packed_slot(q, p)], occupied_diagonal ? cdouble(1.0) : cdouble(0.0));
    }
}

// A response stopped by the iteration limit says so with its last g.
TEST_F(DhfMp2, ResponseAtTheLimitSaysSo) {
  system s = water();
  const int n = 2 * s.n();
  write_4c_record(*s.basis, "Vnnnn", tau);
  const std::vector<double> e = energies(n);
  cvec C(std::size_t(n) * n, 0.0), Y(C.size()), D(packed_size(n)), W(D.size()), scf(D.size());
  for (int p = 0; p < n; ++p) C[p + std::size_t(n) * p] = 1.0;
  for (std::size_t k = 0; k < Y.size(); ++k) Y[k] = cdouble(0.01 * std::sin(0.3 * k), 0.0);
  const std::vector<double> po(static_cast<std::size_t>(n), 0.0);
  const dhf_response_settings rs{n, nocc, 1e-12, 2};
  const std::string out = testing::capture_stdout([&] {
    dhf_mp2_relaxed_densities(rs, "Vnnnn", Y.data(), po.data(), C.data(), e.data(), D.data(),
                              W.data(), scf.data());
  });
  if (!mp_master()) return;
  const auto last = out.rfind(" it= 1: g=");
  ASSERT_NE(last, std::string::npos) << out;
  EXPECT_EQ(out.find(" it= 2"), std::string::npos) << out;
  EXPECT_EQ(out.substr(last + 10, 12) + "\n", out.substr(out.rfind("g=") + 2)) << out;
  EXPECT_NE(out.find("\n response not converged: g="), std::string::npos) << out;
}

} // namespace
} // namespace molvane
