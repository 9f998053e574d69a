// The four-component test SCF (four = 4, scf/rel_test_scf.h).
//
// SpinorMatrix: for random complex spin-free coefficients z, z^H H z equals the spin-free
// energies plus the contraction of W2, W3, W4 with the densities P2, P3, P4 of z (the operator
// whose derivative the densities are; the sign of the W4 coupling included).
// Water (PBE, def2-SVP with kinetically balanced small sets and the def2-svp-jk fit), after one
// evaluation with four = 4:
//   SameOperator: spinors diagonalised from the stored potential give an error vector (the
//     commutator with that same operator) of rounding size, come in Kramers pairs, and their
//     energies add up to the contraction of the densities with the potential.
//   SpinFree: with V2 = V3 = V4 = 0 every electronic energy appears twice and equals one of the
//     electronic solutions of the spin-free problem, and every spinor is of pure spin.
//   Density: tr(P0 S0) + tr(P1 S1) counts the electrons; no electrons give zero densities and
//     a zero error vector.
//   SecondEvaluation (H2): a second evaluation finds the five records, keeps their sizes, frees
//     the DIIS records again and does not raise the store's high-water mark.
// On 1, 2 and 3 processes.
#include "chem/basis.h"
#include "chem/records.h"
#include "engine/engine.h"
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/rel_dirac_dft.h"
#include "scf/rel_test_scf.h"
#include "tests/scf/scf_setup_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;

class RelTestScf : public store_test {};

std::string four4_input(const std::string& basis, const std::string& molecule = psi4_water_group) {
  return "$control task=energy basis=" + basis +
         " four=4 $end\n$dft functional=pbe $end\n$scf iterations=40 $end\n" + molecule;
}

const std::string hydrogen_group =
    "$molecule\n cartesian\n  1 0.0 0.0 0.0\n  1 0.0 0.0 0.74\n$end\n";

std::string svp_four_component() {
  return four_column_basis_text(file_text(basis_library_file("def2-svp-jk.in")));
}

double anti_at(const std::vector<double>& W, int p, int q) {
  if (p == q) return 0.0;
  return p < q ? W[packed_slot(q, p)] : -W[packed_slot(p, q)];
}

// Element (r, c) of a packed Hermitian matrix.
cdouble herm_at(const std::vector<cdouble>& H, int r, int c) {
  return r <= c ? H[packed_slot(c, r)] : std::conj(H[packed_slot(r, c)]);
}

TEST_F(RelTestScf, SpinorMatrix) {
  const int n2 = 5, n4 = 2 * n2;
  const i64 p2 = packed_size(n2);
  const std::vector<double> eps = random_values(n2, 1, 3.0);
  const std::vector<double> W2 = random_values(p2, 2), W3 = random_values(p2, 3),
                            W4 = random_values(p2, 4);
  std::vector<cdouble> H(packed_size(n4));
  rel_test_spinor_matrix(H.data(), eps.data(), W2.data(), W3.data(), W4.data(), n2);
  for (int r = 0; r < n4; ++r) EXPECT_EQ(H[packed_slot(r, r)].imag(), 0.0);
  for (unsigned seed = 10; seed < 13; ++seed) {
    const std::vector<double> x = random_values(2 * n4, seed);
    // z = (alpha part: R1 + i I1, beta part: R3 + i I3) over the spin-free solutions.
    std::vector<double> R1(n2), I1(n2), R3(n2), I3(n2);
    std::vector<cdouble> z(n4);
    for (int p = 0; p < n4; ++p) z[p] = cdouble(x[2 * p], x[2 * p + 1]);
    for (int p = 0; p < n2; ++p)
      R1[p] = z[p].real(), I1[p] = z[p].imag(), R3[p] = z[n2 + p].real(), I3[p] = z[n2 + p].imag();
    cdouble zhz = 0;
    for (int r = 0; r < n4; ++r)
      for (int c = 0; c < n4; ++c) zhz += std::conj(z[r]) * herm_at(H, r, c) * z[c];
    double expected = 0;
    for (int p = 0; p < n2; ++p) expected += eps[p] * (std::norm(z[p]) + std::norm(z[n2 + p]));
    for (int p = 0; p < n2; ++p)
      for (int q = 0; q < n2; ++q) {
        const double P2 = R1[p] * I1[q] - I1[p] * R1[q] - R3[p] * I3[q] + I3[p] * R3[q];
        const double P3 = R1[p] * I3[q] - I1[p] * R3[q] - I3[p] * R1[q] + R3[p] * I1[q];
        const double P4 = R1[p] * R3[q] - R3[p] * R1[q] + I1[p] * I3[q] - I3[p] * I1[q];
        expected += P2 * anti_at(W2, p, q) + P3 * anti_at(W3, p, q) + P4 * anti_at(W4, p, q);
      }
    EXPECT_NEAR(zhz.real(), expected, 1e-12 * (1 + std::fabs(expected))) << seed;
    EXPECT_NEAR(zhz.imag(), 0.0, 1e-12) << seed;
  }
}

// One four=4 evaluation of water, then `then` inside the same run.
void after_four4(const std::function<void(int n, int nel)>& then) {
  temp_file basis(svp_four_component());
  scf_input_setup(four4_input(basis.path()), [&] {
    engine_evaluate(0);
    int v[2] = {0, 0};
    if (mp_master()) v[0] = dic_get(rec::nbasis), v[1] = dic_get_first(rec::na) * 2;
    mp_bcast(v, 2);
    then(v[0], v[1]);
  });
}

void same_operator_checks(int n, int nel) {
  const std::vector<double> e = rel_test_diagonalize(n);
  const double norm = rel_test_error_vector(n, nel, 0);
  rel_test_density(nel, n);
  if (!mp_master()) return;
  ASSERT_EQ(static_cast<int>(e.size()), 2 * n);
  EXPECT_LT(norm, 1e-9);
  for (int j = 0; j < n; ++j) EXPECT_NEAR(e[2 * j], e[2 * j + 1], 1e-8) << j;

  // The occupied energies add up to sum_k P_k . V_k (V1 - 2c^2 S1 in place of V1) plus the
  // large-small coupling 2 Re sum_j (psi_0^H T psi_1 + psi_2^H T psi_3): the densities,
  // P2 to P4 with their signs, are the derivatives of the operator diagonalised.
  const i64 nn = packed_size(n), n4 = 4 * i64{n};
  const std::vector<double> P = read_doubles(rel_test_rec::density, 5 * nn);
  std::vector<double> V = read_doubles(rel_test_rec::potential, 5 * nn);
  const std::vector<double> S = read_doubles(rel_test_rec::metrics, 2 * nn);
  const std::vector<double> T = read_doubles(rel_test_rec::coupling, i64{n} * n);
  const double c = rel_light_speed();
  for (i64 k = 0; k < nn; ++k) V[nn + k] -= 2 * c * c * S[nn + k];
  double sum = 0;
  for (int k = 0; k < 5; ++k)
    for (int r = 0; r < n; ++r)
      for (int q = 0; q <= r; ++q)
        sum += (r == q ? 1.0 : 2.0) * P[k * nn + packed_slot(r, q)] * V[k * nn + packed_slot(r, q)];
  std::vector<cdouble> C(n4 * nel);
  dic_read(rel_test_rec::spinors, 0, C.data(), 16 * n4 * nel);
  for (int j = 0; j < nel; ++j)
    for (int large : {0, 2})
      for (int r = 0; r < n; ++r)
        for (int q = 0; q < n; ++q)
          sum += 2 * (std::conj(C[j * n4 + large * n + r]) * T[i64{q} * n + r] *
                      C[j * n4 + (large + 1) * n + q])
                         .real();
  double occupied = 0;
  for (int j = 0; j < nel; ++j) occupied += e[j];
  EXPECT_NEAR(sum, occupied, 1e-9 * (1 + std::fabs(occupied)));
}

void spin_free_checks(int n) {
  const i64 nn = packed_size(n), nsq = i64{n} * n;
  std::vector<double> V(5 * nn), S(2 * nn), T(nsq);
  if (mp_master()) {
    V = read_doubles(rel_test_rec::potential, 5 * nn);
    S = read_doubles(rel_test_rec::metrics, 2 * nn);
    T = read_doubles(rel_test_rec::coupling, nsq);
    std::vector<double> zero(V.begin(), V.end());
    std::fill(zero.begin() + 2 * nn, zero.end(), 0.0);
    write_doubles(rel_test_rec::potential, zero);
  }
  const std::vector<double> e = rel_test_diagonalize(n);

  // The spin-free problem by symmetric orthonormalisation: M^(-1/2) H M^(-1/2).
  std::vector<double> X(2 * nn);
  if (mp_master()) X = S;
  rel_inverse_sqrt(X.data(), n, "S0");
  rel_inverse_sqrt(X.data() + nn, n, "S1");
  if (!mp_master()) return;
  const int n2 = 2 * n;
  const double c = rel_light_speed();
  // Dense H = [[V0, T], [T', V1 - 2c^2 S1]] and M^(-1/2) = diag(S0^(-1/2), S1^(-1/2)).
  std::vector<double> Hd(i64{n2} * n2, 0.0), Xd(i64{n2} * n2, 0.0);
  for (int r = 0; r < n; ++r)
    for (int q = 0; q < n; ++q) {
      const int lo = std::min(r, q), hi = std::max(r, q);
      const i64 slot = packed_slot(hi, lo);
      Hd[i64{q} * n2 + r] = V[slot];
      Hd[i64{q + n} * n2 + r + n] = V[nn + slot] - 2 * c * c * S[nn + slot];
      Hd[i64{q + n} * n2 + r] = Hd[i64{r} * n2 + q + n] = T[i64{q} * n + r];
      Xd[i64{q} * n2 + r] = X[slot];
      Xd[i64{q + n} * n2 + r + n] = X[nn + slot];
    }
  std::vector<double> XH(i64{n2} * n2), F(packed_size(n2)), U(i64{n2} * n2), eps(n2);
  for (int r = 0; r < n2; ++r)
    for (int q = 0; q < n2; ++q) {
      double v = 0;
      for (int k = 0; k < n2; ++k) v += Xd[i64{k} * n2 + r] * Hd[i64{q} * n2 + k];
      XH[i64{q} * n2 + r] = v;
    }
  for (int r = 0; r < n2; ++r)
    for (int q = 0; q <= r; ++q) {
      double v = 0;
      for (int k = 0; k < n2; ++k) v += XH[i64{k} * n2 + r] * Xd[i64{q} * n2 + k];
      F[packed_slot(r, q)] = v;
    }
  eigen_serial(F.data(), U.data(), eps.data(), n2);
  ASSERT_EQ(static_cast<int>(e.size()), n2);
  for (int j = 0; j < n; ++j) {
    EXPECT_EQ(e[2 * j], e[2 * j + 1]) << j;
    EXPECT_NEAR(e[2 * j], eps[n + j], 1e-8 * (1 + std::fabs(eps[n + j]))) << j;
  }
  // Pure spin: one of the two spin halves of every spinor is zero.
  const i64 n4 = 4 * i64{n};
  std::vector<cdouble> C(n4 * n4);
  dic_read(rel_test_rec::spinors, 0, C.data(), 16 * n4 * n4);
  for (i64 j = 0; j < n4; ++j) {
    double alpha = 0, beta = 0;
    for (i64 r = 0; r < 2 * n; ++r)
      alpha += std::norm(C[j * n4 + r]), beta += std::norm(C[j * n4 + 2 * n + r]);
    EXPECT_EQ(std::min(alpha, beta), 0.0) << j;
    EXPECT_GT(std::max(alpha, beta), 0.0) << j;
  }
}

void density_checks(int n, int nel) {
  const i64 nn = packed_size(n);
  rel_test_density(nel, n);
  if (mp_master()) {
    const std::vector<double> P = read_doubles(rel_test_rec::density, 5 * nn);
    const std::vector<double> S = read_doubles(rel_test_rec::metrics, 2 * nn);
    double count = 0;
    for (int b = 0; b < 2; ++b)
      for (int r = 0; r < n; ++r)
        for (int q = 0; q < n; ++q) {
          const i64 slot = packed_slot(std::max(r, q), std::min(r, q));
          count += P[b * nn + slot] * S[b * nn + slot];
        }
    EXPECT_NEAR(count, nel, 1e-9);
    EXPECT_GT(max_abs(std::vector<double>(P.begin() + 2 * nn, P.end())), 1e-8);
  }
  rel_test_density(0, n);
  const double norm = rel_test_error_vector(n, 0, 0);
  if (mp_master()) {
    EXPECT_EQ(max_abs(read_doubles(rel_test_rec::density, 5 * nn)), 0.0);
    EXPECT_EQ(norm, 0.0);
  }
}

// The steps on the records of one evaluation, in an order that leaves each its input: the
// densities (then none), the error of the spinors of the stored potential, the spin-free limit.
TEST_F(RelTestScf, Steps) {
  after_four4([](int n, int nel) {
    density_checks(n, nel);
    same_operator_checks(n, nel);
    spin_free_checks(n);
  });
}

TEST_F(RelTestScf, SecondEvaluation) {
  temp_file basis(svp_four_component());
  scf_input_setup(four4_input(basis.path(), hydrogen_group), [&] {
    const std::string_view names[] = {rel_test_rec::potential, rel_test_rec::metrics,
                                      rel_test_rec::coupling, rel_test_rec::spinors,
                                      rel_test_rec::density};
    engine_evaluate(0);
    std::vector<i64> sizes;
    dic_usage_counts first{};
    if (mp_master()) {
      for (std::string_view name : names) sizes.push_back(dic_size(name));
      first = dic_usage();
    }
    engine_evaluate(0);
    if (!mp_master()) return;
    for (int k = 0; k < 5; ++k) EXPECT_EQ(dic_size(names[k]), sizes[k]) << names[k];
    EXPECT_EQ(dic_exists(rel_test_rec::diis_potentials), 0);
    EXPECT_EQ(dic_exists(rel_test_rec::diis_errors), 0);
    EXPECT_EQ(dic_usage().high_water_kb, first.high_water_kb);
  });
}

} // namespace
} // namespace molvane
