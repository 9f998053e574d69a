// The density-fitted exchange kernels against a dense DF-K from libint2 (Debian libint2-dev
// 2.7.2): the three-centre integrals (P|mu nu) and the metric V of water (def2-SVP with the
// def2-svp-jk fitting set) from libint2, B_o(P, mu) = sum_nu (P|mu nu) C(nu, o) and
// K = sum_o B_o^T V^-1 B_o with V^-1 from a Cholesky solve (Eigen). The program's full kernels
// (closed and restricted open shell) give -K, its occupied kernels -K C, in one batch and in
// batches of one and of two orbitals, to 1e-11; records stored with a threshold of 1e-16, so
// the comparison measures the kernels and integrals, not the screening. On 1 and 3 processes.
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "scf/ri_transform.h"
#include "scf/scf_ri_kernels.h"
#include "tests/integrals/libint_basis.h"
#include "tests/scf/ri_kernels_test_support.h"
#include "tests/test_support.h"

#include <Eigen/Dense>
#include <libint2.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using libint_test::coulomb_metric;
using libint_test::coulomb_three_index;
using libint_test::libint_basis;
using libint_test::libint_session;
using libint_test::to_libint;

class ScfRiKernelsLibint : public ri_records_test {
protected:
  ScfRiKernelsLibint() : ri_records_test(1e-16) {}

  // The DF-K over the first `no` columns of C (N x no): one N x N matrix per entry of `counts`,
  // over the first counts[k] orbitals.
  std::vector<Eigen::MatrixXd> dense_df_k(const Eigen::MatrixXd& C,
                                          const std::vector<int>& counts) const {
    const libint_basis orb = to_libint(*basis_), fit = to_libint(*fit_);
    const std::vector<double> T = coulomb_three_index(orb, fit, N_, M_); // [P slot + slot(mu, nu)]
    const Eigen::LLT<Eigen::MatrixXd> V(coulomb_metric(fit, M_));
    const std::size_t slots = packed_size(N_);
    std::vector<Eigen::MatrixXd> out(counts.size(), Eigen::MatrixXd::Zero(N_, N_));
    const int no = *std::max_element(counts.begin(), counts.end());
    for (int o = 0; o < no; ++o) {
      Eigen::MatrixXd B(M_, N_); // B(P, mu) = sum_nu (P|mu nu) C(nu, o)
      for (int mu = 0; mu < N_; ++mu) {
        B.col(mu).setZero();
        for (int nu = 0; nu < N_; ++nu)
          for (int P = 0; P < M_; ++P)
            B(P, mu) += T[P * slots + packed_slot(std::max(mu, nu), std::min(mu, nu))] * C(nu, o);
      }
      const Eigen::MatrixXd K = B.transpose() * V.solve(B);
      for (std::size_t k = 0; k < counts.size(); ++k)
        if (o < counts[k]) out[k] += K;
    }
    return out;
  }
};

// Largest |ours + K| over the lower triangle of the packed `ours`.
double packed_minus_k(const std::vector<double>& ours, const Eigen::MatrixXd& K) {
  double worst = 0;
  for (int i = 0; i < K.rows(); ++i)
    for (int j = 0; j <= i; ++j)
      worst = std::max(worst, std::fabs(ours[packed_slot(i, j)] + K(i, j)));
  return worst;
}

// Largest |X + K C| (X N x no, column-major).
double occupied_minus_kc(const std::vector<double>& X, const Eigen::MatrixXd& K,
                         const Eigen::MatrixXd& C) {
  const Eigen::MatrixXd KC = K * C;
  const Eigen::Map<const Eigen::MatrixXd> x(X.data(), KC.rows(), KC.cols());
  return (x + KC).cwiseAbs().maxCoeff();
}

TEST_F(ScfRiKernelsLibint, ExchangeEqualsTheDenseDfK) {
  libint_session session;
  const int na = 5, nb = 2;
  const std::vector<double> c = orbitals("C", na, 31);
  const Eigen::MatrixXd C = Eigen::Map<const Eigen::MatrixXd>(c.data(), N_, na);
  // Elements of K up to 3: the kernels agree to about 1e-13.
  const std::vector<Eigen::MatrixXd> K = dense_df_k(C, {na, nb});
  ri_transform_mnn_to_mno("Vmno", "IMNN", "VMNN", "C", 0, na, 1);
  const std::size_t x = std::size_t(N_) * na;
  for (int limit : {0, 1, 2}) {
    scf_ri_exchange_full("K", "Vmno", "VMM", na, limit);
    scf_ri_exchange_occ("X", "C", "Vmno", "VMM", na, limit);
    scf_ri_exchange_full_rohf("Ka", "Kb", "Vmno", "VMM", na, nb, limit);
    scf_ri_exchange_occ_rohf("Xa", "Xb", "C", "Vmno", "VMM", na, nb, limit);
    if (!mp_master()) continue;
    const std::size_t p = std::size_t(packed_size(N_));
    EXPECT_LT(packed_minus_k(read_doubles("K", p), K[0]), 1e-11) << limit;
    EXPECT_LT(packed_minus_k(read_doubles("Ka", p), K[0]), 1e-11) << limit;
    EXPECT_LT(packed_minus_k(read_doubles("Kb", p), K[1]), 1e-11) << limit;
    EXPECT_LT(occupied_minus_kc(read_doubles("X", x), K[0], C), 1e-11) << limit;
    EXPECT_LT(occupied_minus_kc(read_doubles("Xa", x), K[0], C), 1e-11) << limit;
    EXPECT_LT(occupied_minus_kc(read_doubles("Xb", x), K[1], C), 1e-11) << limit;
  }
}

} // namespace
} // namespace molvane
