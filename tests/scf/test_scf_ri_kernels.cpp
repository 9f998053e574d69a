// The density-fitted Coulomb and exchange kernels on the stored three-index records of water
// (def2-SVP, the def2-svp-jk fitting set, set up as a run is): the fit vectors of densities
// against int3c_coulomb_fit_rhs, the matrices of fit vectors against int3c_coulomb_matrix, the
// full and occupied exchange against a dense contraction of (mu o|P) made by
// int3c_coulomb_fit_rhs and V^-1, the restricted open-shell kernels with nb = na and nb = 0, and
// batches of one orbital, the Coulomb term J C the occupied kernels add for given fit
// coefficients; on 1 and 3 processes.
#include "integrals/one_electron/int3c_coulomb.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/ri_transform.h"
#include "scf/scf_ri_kernels.h"
#include "tests/scf/ri_kernels_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;

class ScfRiKernels : public ri_records_test {
protected:
  // B(P, mu, o) = (mu o|P) for the columns of c, by the direct three-centre driver.
  std::vector<double> half_transformed(const std::vector<double>& c, int no) const {
    const i64 P = packed_size(N_), count = i64{N_} * no;
    std::vector<double> d(std::size_t(count * P), 0.0), out(std::size_t(count) * M_, 0.0);
    for (int o = 0; o < no; ++o)
      for (int mu = 0; mu < N_; ++mu) {
        double* D = d.data() + (i64{o} * N_ + mu) * P;
        // Symmetric (e_mu c_o^T + c_o e_mu^T) / 2 contracts to (mu o|P).
        for (int nu = 0; nu < N_; ++nu) {
          const double v = 0.5 * c[std::size_t(o) * N_ + nu];
          D[packed_slot(std::max(mu, nu), std::min(mu, nu))] += mu == nu ? 2 * v : v;
        }
      }
    capture_stdout(
        [&] { int3c_coulomb_fit_rhs(*basis_, *fit_, d.data(), out.data(), int(count), 1e-15); });
    mp_bcast(out.data(), i64(out.size()));
    return out; // (o N + mu) M + P
  }
  // Dense K (N x N) over the first `no` orbitals.
  std::vector<double> dense_exchange(const std::vector<double>& B, int no) const {
    const std::vector<double> V = inverse_metric();
    std::vector<double> K(std::size_t(N_) * N_, 0.0), w(M_);
    for (int o = 0; o < no; ++o)
      for (int mu = 0; mu < N_; ++mu) {
        const double* b = B.data() + (std::size_t(o) * N_ + mu) * M_;
        for (int p = 0; p < M_; ++p) {
          double s = 0;
          for (int q = 0; q < M_; ++q) s += V[packed_slot(std::max(p, q), std::min(p, q))] * b[q];
          w[p] = s;
        }
        for (int nu = 0; nu < N_; ++nu) {
          const double* bn = B.data() + (std::size_t(o) * N_ + nu) * M_;
          double s = 0;
          for (int p = 0; p < M_; ++p) s += w[p] * bn[p];
          K[std::size_t(nu) * N_ + mu] += s;
        }
      }
    return K;
  }
};

double packed_vs_dense(const std::vector<double>& packed, const std::vector<double>& K, int n,
                       double sign) {
  double worst = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      worst =
          std::max(worst, std::fabs(packed[packed_slot(i, j)] - sign * K[std::size_t(j) * n + i]));
  return worst;
}

TEST_F(ScfRiKernels, FitVectorsAndMatricesEqualTheDirectThreeCentreDriver) {
  const i64 P = packed_size(N_);
  std::vector<double> D = random_packed(N_, 7), D2 = random_packed(N_, 8);
  D.insert(D.end(), D2.begin(), D2.end());
  if (mp_master()) write_doubles("DJ", D);
  scf_ri_density_to_fit("IMNN", "VMNN", "DJ", "gamma", 2);
  std::vector<double> ref(2 * std::size_t(M_));
  capture_stdout([&] { int3c_coulomb_fit_rhs(*basis_, *fit_, D.data(), ref.data(), 2, 1e-15); });
  if (mp_master()) {
    EXPECT_LT(max_difference(read_doubles("gamma", 2 * M_), ref), 1e-10);
  }
  // Matrices of fit vectors.
  std::vector<double> c(2 * std::size_t(M_));
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-1, 1);
  for (double& x : c) x = u(gen);
  if (mp_master()) write_doubles("cvec", c);
  scf_ri_fit_to_matrix("IMNN", "VMNN", "Jout", "cvec", 2);
  std::vector<double> J(2 * std::size_t(P), 0.0);
  capture_stdout([&] { int3c_coulomb_matrix(*basis_, *fit_, J.data(), c.data(), 2, 1e-15); });
  if (mp_master()) {
    EXPECT_LT(max_difference(read_doubles("Jout", 2 * P), J), 1e-10);
  }
}

TEST_F(ScfRiKernels, ExchangeKernelsEqualTheDenseContraction) {
  const int no = 5;
  const std::vector<double> c = orbitals("C", no, 11);
  const std::vector<double> B = half_transformed(c, no);
  const std::vector<double> K = dense_exchange(B, no);
  ri_transform_mnn_to_mno("Vmno", "IMNN", "VMNN", "C", 0, no, 1);
  for (int limit : {0, 1}) {
    scf_ri_exchange_full("K", "Vmno", "VMM", no, limit);
    scf_ri_exchange_occ("X", "C", "Vmno", "VMM", no, limit);
    if (!mp_master()) continue;
    EXPECT_LT(packed_vs_dense(read_doubles("K", packed_size(N_)), K, N_, -1.0), 1e-9) << limit;
    // X = -K C.
    const std::vector<double> X = read_doubles("X", std::size_t(N_) * no);
    double worst = 0;
    for (int o = 0; o < no; ++o)
      for (int mu = 0; mu < N_; ++mu) {
        double s = 0;
        for (int nu = 0; nu < N_; ++nu)
          s += K[std::size_t(nu) * N_ + mu] * c[std::size_t(o) * N_ + nu];
        worst = std::max(worst, std::fabs(X[std::size_t(o) * N_ + mu] + s));
      }
    EXPECT_LT(worst, 1e-9) << limit;
  }
}

TEST_F(ScfRiKernels, RestrictedOpenShellKernelsSplitTheOrbitals) {
  const int na = 5;
  const std::vector<double> c = orbitals("C", na, 12);
  const std::vector<double> B = half_transformed(c, na);
  ri_transform_mnn_to_mno("Vmno", "IMNN", "VMNN", "C", 0, na, 1);
  const std::size_t x = std::size_t(N_) * na;
  // nb = na: both spins alike; nb = 0: no beta exchange.
  scf_ri_exchange_occ_rohf("Xa", "Xb", "C", "Vmno", "VMM", na, na);
  if (mp_master()) {
    EXPECT_LT(max_difference(read_doubles("Xa", x), read_doubles("Xb", x)), 1e-14);
  }
  scf_ri_exchange_occ_rohf("Xa", "Xb", "C", "Vmno", "VMM", na, 0);
  scf_ri_exchange_occ("X", "C", "Vmno", "VMM", na);
  if (mp_master()) {
    const std::vector<double> xb = read_doubles("Xb", x);
    EXPECT_EQ(*std::max_element(xb.begin(), xb.end()), 0.0);
    EXPECT_EQ(*std::min_element(xb.begin(), xb.end()), 0.0);
    EXPECT_LT(max_difference(read_doubles("Xa", x), read_doubles("X", x)), 1e-13);
  }
  // Full kernels: Ka over all five orbitals, Kb over the first two.
  scf_ri_exchange_full_rohf("Ka", "Kb", "Vmno", "VMM", na, 2, 1);
  const std::vector<double> Ka = dense_exchange(B, na), Kb = dense_exchange(B, 2);
  if (mp_master()) {
    EXPECT_LT(packed_vs_dense(read_doubles("Ka", packed_size(N_)), Ka, N_, -1), 1e-9);
    EXPECT_LT(packed_vs_dense(read_doubles("Kb", packed_size(N_)), Kb, N_, -1), 1e-9);
  }
}

TEST_F(ScfRiKernels, OccupiedKernelsAddTheCoulombMatrixOfTheCoefficients) {
  const int na = 5, nb = 2;
  const std::size_t x = std::size_t(N_) * na;
  const std::vector<double> C = orbitals("C", na, 13);
  ri_transform_mnn_to_mno("Vmno", "IMNN", "VMNN", "C", 0, na, 1);
  std::vector<double> c(std::size_t(M_) + 1);
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-1, 1);
  for (double& v : c) v = u(gen);
  if (mp_master()) write_doubles("cvec", c);
  scf_ri_fit_to_matrix("IMNN", "VMNN", "J", "cvec", 1);
  // J C from the packed J of the stored records.
  std::vector<double> JC(x, 0.0);
  if (mp_master()) {
    const std::vector<double> J = read_doubles("J", packed_size(N_));
    for (int o = 0; o < na; ++o)
      for (int mu = 0; mu < N_; ++mu)
        for (int nu = 0; nu < N_; ++nu)
          JC[std::size_t(o) * N_ + mu] +=
              J[packed_slot(std::max(mu, nu), std::min(mu, nu))] * C[std::size_t(o) * N_ + nu];
  }
  const std::span<const double> coulomb(c.data(), std::size_t(M_));
  // Closed form (whole batch, batches of one) and the two restricted open-shell matrices: each
  // written X gains J C.
  struct run {
    int limit;
    bool rohf;
  };
  for (const run r : {run{0, false}, run{1, false}, run{0, true}}) {
    std::vector<std::string> names{"X"};
    if (r.rohf) {
      names = {"Xa", "Xb"};
      scf_ri_exchange_occ_rohf("Xa", "Xb", "C", "Vmno", "VMM", na, nb, r.limit);
      scf_ri_exchange_occ_rohf("Ya", "Yb", "C", "Vmno", "VMM", na, nb, r.limit, coulomb);
    } else {
      scf_ri_exchange_occ("X", "C", "Vmno", "VMM", na, r.limit);
      scf_ri_exchange_occ("Ya", "C", "Vmno", "VMM", na, r.limit, coulomb);
    }
    if (!mp_master()) continue;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::vector<double> X = read_doubles(names[k], x);
      const std::vector<double> Y = read_doubles(k == 0 ? "Ya" : "Yb", x);
      double worst = 0;
      for (std::size_t i = 0; i < x; ++i) worst = std::max(worst, std::fabs(Y[i] - X[i] - JC[i]));
      EXPECT_LT(worst, 1e-11) << names[k] << " limit " << r.limit;
    }
  }
}

} // namespace
} // namespace molvane
