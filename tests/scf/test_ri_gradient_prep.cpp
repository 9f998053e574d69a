// The steps that prepare the gradient densities of the density-fitted SCF, on the stored
// three-index records of water (def2-SVP, def2-svp-jk): the (m|no) -> (m|po) transformation and
// its back-transformation are adjoint (<T x, y> = <x, T^t y>, also with batches of one orbital);
// (m|nn) -> (m|no) -> (m|nn) with a full orthonormal C gives the record back; ri_exchange_fit_oo
// with scale 0 changes nothing; ri_add_fit_vector_to_mii places x h on the diagonal blocks; the
// Coulomb fits against the fit vector of the density (weights 2 and 1, the open form) and
// scf_ri_coulomb against it; on 1 and 3 processes.
#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/two_electron/fit_inverse.h"
#include "integrals/two_electron/ri3c_step.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/ri_fit.h"
#include "scf/ri_transform.h"
#include "scf/scf_ri_kernels.h"
#include "tests/scf/ri_kernels_test_support.h"
#include "tests/scf/scf_setup_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;

// The records of water from the kernels' test support (threshold 1e-12).
class RiGradientPrep : public ri_records_test {
protected:
  // N x N orbitals (orbital k at k N), the same on every node, written to `name`; orthonormal
  // rows (Gram-Schmidt) when asked.
  std::vector<double> orbitals(const char* name, unsigned seed, bool orthonormal) const {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::vector<double> c(std::size_t(N_) * N_);
    for (double& x : c) x = u(gen);
    if (orthonormal)
      for (int k = 0; k < N_; ++k) {
        double* v = c.data() + std::size_t(k) * N_;
        for (int j = 0; j < k; ++j) {
          const double* w = c.data() + std::size_t(j) * N_;
          double s = 0;
          for (int i = 0; i < N_; ++i) s += v[i] * w[i];
          for (int i = 0; i < N_; ++i) v[i] -= s * w[i];
        }
        double n = 0;
        for (int i = 0; i < N_; ++i) n += v[i] * v[i];
        for (int i = 0; i < N_; ++i) v[i] /= std::sqrt(n);
      }
    if (mp_master()) write_doubles(name, c);
    return c;
  }
  // <x, y> of two (m|no) records of b orbitals (every node's blocks).
  double dot_mno(const char* x, const char* y, int b) const {
    const ri_mno_layout l = ri_mno_read(x);
    const i64 size = i64{b} * l.nown() * M_ + 1;
    std::vector<double> X(size), Y(size), work(i64{b} * M_ + 1);
    std::vector<int> entry(l.h.F + 1);
    ri_mno_fill_batch(x, l, b, 0, b, X.data(), work.data(), entry.data());
    ri_mno_fill_batch(y, l, b, 0, b, Y.data(), work.data(), entry.data());
    double s = 0;
    for (i64 i = 0; i + 1 < size; ++i) s += X[i] * Y[i];
    mp(&s, 1, mp_double, 0, '+');
    mp_bcast(&s, 1);
    return s;
  }
  // <x, y> of two (m|po) records of b rows of c x M.
  double dot_mpo(const char* x, const char* y, int b, int c) const {
    const i64 n = i64{c} * M_ * ri_mpo_local_rows(b);
    std::vector<double> X(n + 1), Y(n + 1);
    if (n > 0) {
      dic_read(x, 0, X.data(), 8 * n);
      dic_read(y, 0, Y.data(), 8 * n);
    }
    double s = 0;
    for (i64 i = 0; i < n; ++i) s += X[i] * Y[i];
    mp(&s, 1, mp_double, 0, '+');
    mp_bcast(&s, 1);
    return s;
  }
  // A (m|po) record of random rows (row o from seed o).
  void random_mpo(const char* name, int b, int c) const {
    const i64 row = i64{c} * M_;
    dic_alloc(name, 8 * std::max<i64>(1, row * ri_mpo_local_rows(b)));
    for (int o = mp_node(); o < b; o += mp_nodes()) {
      const std::vector<double> v = random_values(std::size_t(row), 100 + o);
      dic_write(name, 8 * row * (o / mp_nodes()), v.data(), 8 * row);
    }
  }
};

TEST_F(RiGradientPrep, TheOccupiedTransformAndItsBackTransformAreAdjoint) {
  const int b = 5, c = 5;
  orbitals("C", 3, false);
  ri_transform_mnn_to_mno("X", "IMNN", "VMNN", "C", 0, b, 1);
  for (const int limit : {0, 1}) {
    ri_transform_mno_to_mpo("TX", "X", "C", -b, b, c, limit);
    random_mpo("Y", b, c);
    ri_transform_mpo_to_mno("Y", "TY", "X", "C", -b, b, c, 0, limit);
    const double left = dot_mpo("TX", "Y", b, c), right = dot_mno("X", "TY", b);
    EXPECT_GT(std::fabs(left), 1e-3);
    EXPECT_LT(std::fabs(left - right), 1e-12 * std::max(1.0, std::fabs(left))) << limit;
    // Accumulating adds the same once more.
    ri_transform_mpo_to_mno("Y", "TY", "TY", "C", -b, b, c, 1, limit);
    EXPECT_LT(std::fabs(dot_mno("X", "TY", b) - 2 * right), 1e-12 * std::fabs(2 * right));
    dic_free("TY");
    dic_free("Y");
    dic_free("TX");
  }
}

TEST_F(RiGradientPrep, ThreeIndexRecordComesBackThroughAFullOrthonormalSet) {
  orbitals("C", 5, true);
  const std::vector<double> before = read_doubles("VMNN");
  ri_transform_mnn_to_mno("X", "IMNN", "VMNN", "C", 0, N_, 1);
  ri_transform_mno_to_mnn("X", "IMNN", "VMNN", "C", 0, N_, 0);
  const std::vector<double> after = read_doubles("VMNN");
  ASSERT_EQ(before.size(), after.size());
  double worst = 0, largest = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    worst = std::max(worst, std::fabs(before[i] - after[i]));
    largest = std::max(largest, std::fabs(before[i]));
  }
  EXPECT_LT(worst, 1e-12 * std::max(1.0, largest));
  // Accumulating doubles it.
  ri_transform_mno_to_mnn("X", "IMNN", "VMNN", "C", 0, N_, 1);
  const std::vector<double> twice = read_doubles("VMNN");
  for (std::size_t i = 0; i < before.size(); ++i)
    ASSERT_NEAR(twice[i], 2 * before[i], 1e-11 * std::max(1.0, largest)) << i;
}

TEST_F(RiGradientPrep, FitStepsPlaceTheirTermsAndScaleZeroChangesNothing) {
  const int no = 4;
  orbitals("C", 9, false);
  ri_transform_mnn_to_mno("X", "IMNN", "VMNN", "C", 0, no, 1);
  ri_transform_mno_to_mpo("R", "X", "C", -no, no, no);
  const std::vector<double> f = random_values(std::size_t(M_), 21),
                            g = random_values(std::size_t(M_), 22),
                            h = random_values(std::size_t(M_), 23);
  if (mp_master()) {
    write_doubles("f", f);
    write_doubles("g", g);
    write_doubles("h", h);
    write_doubles("PMM", std::vector<double>(std::size_t(packed_size(M_)), 0.0));
  }
  ri_add_fit_vector_to_mii("P", "PMM", "f", "g", "h", 2.0, no, no, M_, 0, 0);
  const i64 row = i64{no} * M_;
  for (int i = mp_node(); i < no; i += mp_nodes()) {
    std::vector<double> r(row);
    dic_read("P", 8 * row * (i / mp_nodes()), r.data(), 8 * row);
    for (int j = 0; j < no; ++j)
      for (int m = 0; m < M_; ++m)
        ASSERT_EQ(r[std::size_t(j) * M_ + m], j == i ? 2.0 * h[m] : 0.0) << i << " " << j;
  }
  if (mp_master()) {
    const std::vector<double> P = read_doubles("PMM");
    for (int p = 0; p < M_; p += 7)
      for (int q = 0; q <= p; q += 5) {
        const double w = -0.5 * f[p] * f[q] - ((h[p] - f[p]) * g[q] + g[p] * (h[q] - f[q]));
        ASSERT_NEAR(P[packed_slot(p, q)], w, 1e-14) << p << " " << q;
      }
  }
  std::vector<double> rows_before(std::size_t(row * ri_mpo_local_rows(no)) + 1);
  if (rows_before.size() > 1) dic_read("P", 0, rows_before.data(), 8 * (rows_before.size() - 1));
  const std::vector<double> packed_before =
      mp_master() ? read_doubles("PMM") : std::vector<double>();
  double ex = 1.5;
  ri_exchange_fit_oo("R", "VMM", "P", "PMM", &ex, 0.0, 1, no, no, M_);
  std::vector<double> rows_after(rows_before.size());
  if (rows_after.size() > 1) dic_read("P", 0, rows_after.data(), 8 * (rows_after.size() - 1));
  EXPECT_EQ(rows_before, rows_after);
  if (mp_master()) {
    EXPECT_EQ(ex, 1.5);
    EXPECT_EQ(read_doubles("PMM"), packed_before);
  }
  // With scale 1 the energy is -1/2 sum R V^-1 R < 0.
  ri_exchange_fit_oo("R", "VMM", "P", "PMM", &ex, 1.0, 1, no, no, M_);
  if (mp_master()) {
    EXPECT_LT(ex, 1.5);
  }
}

TEST_F(RiGradientPrep, CoulombFitsAgreeWithTheFitVectorOfTheDensity) {
  const int no = 4, nd = 3;
  const std::vector<double> C = orbitals("C", 11, false);
  ri_transform_mnn_to_mno("X", "IMNN", "VMNN", "C", 0, no, 1);
  ri_transform_mno_to_mpo("R", "X", "C", -no, no, no);
  // Densities: A = sum_(i < no) c_i c_i^T, B = the sum over the first nd orbitals.
  const i64 P = packed_size(N_);
  std::vector<double> A(std::size_t(P), 0.0), B(std::size_t(P), 0.0);
  for (int i = 0; i < no; ++i)
    for (int mu = 0; mu < N_; ++mu)
      for (int nu = 0; nu <= mu; ++nu) {
        const double x = C[std::size_t(i) * N_ + mu] * C[std::size_t(i) * N_ + nu];
        A[packed_slot(mu, nu)] += x;
        if (i < nd) B[packed_slot(mu, nu)] += x;
      }
  std::vector<double> AB(A);
  AB.insert(AB.end(), B.begin(), B.end());
  if (mp_master()) {
    write_doubles("A", A);
    write_doubles("B", B);
    write_doubles("AB", AB);
    write_doubles("PMM", std::vector<double>(std::size_t(packed_size(M_)), 0.0));
  }
  // The fit vectors of A and B, d = V^-1 (gamma_A + gamma_B), E_J = (1/2) gamma.d (node 0).
  scf_ri_density_to_fit("IMNN", "VMNN", "AB", "gamma", 2);
  std::vector<double> d(static_cast<std::size_t>(M_)), gamma(d);
  double reference = 0;
  if (mp_master()) {
    const std::vector<double> g = read_doubles("gamma");
    for (int m = 0; m < M_; ++m) gamma[m] = g[m] + g[M_ + m];
    const ri_inverse_metric V("VMM", M_);
    V.apply(gamma.data(), d.data());
    for (int m = 0; m < M_; ++m) reference += 0.5 * gamma[m] * d[m];
  }
  mp_bcast(d.data(), M_);

  // Closed form with weight 2 on the first nd orbitals: the same density A + B.
  double coulomb = 0;
  ri_coulomb_fit_closed("R", "VMM", "P", "PMM", &coulomb, no, nd, M_);
  const i64 row = i64{no} * M_;
  const auto check_rows = [&](const char* name, auto weight) {
    for (int i = mp_node(); i < no; i += mp_nodes()) {
      std::vector<double> r(row);
      dic_read(name, 8 * row * (i / mp_nodes()), r.data(), 8 * row);
      for (int j = 0; j < no; ++j)
        for (int m = 0; m < M_; ++m)
          ASSERT_NEAR(r[std::size_t(j) * M_ + m], j == i ? weight(i) * d[m] : 0.0,
                      1e-10 * (1 + std::fabs(d[m])))
              << name << " " << i << " " << j;
    }
  };
  check_rows("P", [nd](int i) { return i < nd ? 2.0 : 1.0; });
  if (mp_master()) {
    EXPECT_GT(reference, 1e-3);
    EXPECT_NEAR(coulomb, reference, 1e-11 * reference);
    const std::vector<double> Q = read_doubles("PMM");
    for (int p = 0; p < M_; p += 3)
      for (int q = 0; q <= p; q += 4)
        ASSERT_NEAR(Q[packed_slot(p, q)], -0.5 * d[p] * d[q], 1e-10 * (1 + std::fabs(d[p] * d[q])));
  }
  // The open form with the first nd orbitals as the beta set gives the same density.
  ri_transform_mnn_to_mno("Xb", "IMNN", "VMNN", "C", 0, nd, 1);
  ri_transform_mno_to_mpo("Rb", "Xb", "C", -nd, nd, nd);
  double open = 0;
  ri_coulomb_fit_open("R", "Rb", "VMM", "Pa", "Pb", "PMM", &open, no, nd, M_);
  check_rows("Pa", [](int) { return 1.0; });
  if (mp_master()) EXPECT_NEAR(open, reference, 1e-11 * reference);

  // scf_ri_coulomb: J of A + B with tr(J (A + B)) = 2 E_J; the coefficients only when named.
  scf_ri_coulomb("J", "A", "B", "IMNN", "VMNN", "VMM", {});
  EXPECT_FALSE(mp_master() && dic_exists("c"));
  scf_ri_coulomb("J2", "A", "B", "IMNN", "VMNN", "VMM", "c");
  if (mp_master()) {
    const std::vector<double> J = read_doubles("J"), J2 = read_doubles("J2"), c = read_doubles("c");
    EXPECT_EQ(J, J2);
    for (int m = 0; m < M_; ++m) ASSERT_NEAR(c[m], d[m], 1e-10 * (1 + std::fabs(d[m]))) << m;
    double trace = 0;
    for (int mu = 0; mu < N_; ++mu)
      for (int nu = 0; nu <= mu; ++nu) {
        const i64 k = packed_slot(mu, nu);
        trace += (mu == nu ? 1.0 : 2.0) * J[k] * (A[k] + B[k]);
      }
    EXPECT_NEAR(trace, 2 * reference, 1e-10 * reference);
  }
}

} // namespace
} // namespace molvane
