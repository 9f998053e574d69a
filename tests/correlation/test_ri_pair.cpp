// The pair-atomic fit (fit2c_pair_fit) and the pair-screened kernels (correlation/local/
// ri_pair.h) on water and neon (def2-SVP, the def2-svp-jk fitting set, set up as a run is):
// the stored blocks against the constrained fit solved densely from the stored three-index
// integrals, metric and charges; every kernel against dense contractions of the pair data; on
// one atom the kernels on the full three-index integrals against the stored-record kernels of
// the full fit; on 1, 2 and 3 processes.
#include "correlation/local/le_exchange.h"
#include "correlation/local/ri_pair.h"
#include "integrals/two_electron/fit2c_pair_fit.h"
#include "integrals/two_electron/int1e_step.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "scf/ri_transform.h"
#include "scf/scf_ri_kernels.h"
#include "tests/correlation/pair_fit_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;

const std::string neon_group = "$molecule\n cartesian\n 10 0.0 0.0 0.0\n$end\n";

class RiPair : public pair_records_test {
protected:
  explicit RiPair(std::string molecule = {}) : pair_records_test(1e-14, std::move(molecule)) {}
  // Water by default; SetUpNeon() in place of it for one atom.
  void SetUp() override {
    ri_records_test::SetUp();
    pair_fit();
  }

  std::vector<double> random(std::size_t n, unsigned seed) const {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::vector<double> v(n);
    for (double& x : v) x = u(gen);
    return v;
  }
  std::vector<double> random_packed(int k, unsigned seed) const {
    return random(std::size_t(k) * packed_size(N_), seed);
  }
  double packed(const std::vector<double>& D, int j, int r, int c) const {
    return D[std::size_t(j) * packed_size(N_) + packed_slot(std::max(r, c), std::min(r, c))];
  }
  std::vector<double> read_all(std::string_view name, std::size_t count) const {
    std::vector<double> v(count);
    if (mp_master()) dic_read(name, 0, v.data(), 8 * i64(count));
    mp_bcast(v.data(), i64(count));
    return v;
  }
  void write(std::string_view name, const std::vector<double>& v) const {
    if (mp_master()) write_doubles(name, v);
  }
  // le_exchange_matrix of random orbitals against the dense formula from the pair data and the
  // stored integrals, through the host area and through messages, in one batch and in several.
  void check_le_exchange_matrix() {
    const std::vector<double> Cd = dense_pair_data(), ints = dense_mnn("VMNN");
    const std::vector<double> V = read_all("VMM", std::size_t(3 * packed_size(M_)));
    const double* Vm = V.data() + 2 * packed_size(M_);
    const int no = 3;
    const std::vector<double> C = orbitals("C", no, 71);
    ri_transform_mnn_to_mno("Rmna", "IMNN", "VMNN", "C", 0, no, 1);
    ri_pair_transform_mno("Qmna", "IC", "Cmnn", "C", 0, no);
    // The whole Q per orbital reaches every node through the host area, or by messages when the
    // area is refused: both give the same K.
    if (mp_master()) dic_alloc("K", 8 * packed_size(N_));
    mp_host_area_off_for_tests(true);
    le_exchange_matrix("K", "Rmna", "Qmna", "VMM", no);
    mp_host_area_off_for_tests(false);
    const std::vector<double> Kmessages = read_all("K", std::size_t(packed_size(N_)));
    le_exchange_matrix("K", "Rmna", "Qmna", "VMM", no);
    const std::vector<double> K = read_all("K", std::size_t(packed_size(N_)));
    EXPECT_EQ(K, Kmessages);
    // Batches of two orbitals and one: the same sums in the same order.
    le_exchange_matrix("K", "Rmna", "Qmna", "VMM", no, 2);
    EXPECT_EQ(read_all("K", std::size_t(packed_size(N_))), K);
    // R(o, nu, m) = (m|nu o), Q(o, nu, m) = sum_mu Cd(nu, mu, m) C(mu, o).
    std::vector<double> R(std::size_t(no) * N_ * M_, 0.0), Q(R.size(), 0.0), VQ(R.size(), 0.0);
    for (int o = 0; o < no; ++o)
      for (int nu = 0; nu < N_; ++nu)
        for (int mu = 0; mu < N_; ++mu) {
          const double c = C[std::size_t(o) * N_ + mu];
          for (int m = 0; m < M_; ++m) {
            R[(std::size_t(o) * N_ + nu) * M_ + m] +=
                ints[(std::size_t(nu) * N_ + mu) * M_ + m] * c;
            Q[(std::size_t(o) * N_ + nu) * M_ + m] += Cd[(std::size_t(nu) * N_ + mu) * M_ + m] * c;
          }
        }
    for (std::size_t on = 0; on < std::size_t(no) * N_; ++on)
      for (int m = 0; m < M_; ++m)
        for (int n = 0; n < M_; ++n)
          VQ[on * M_ + m] += Vm[packed_slot(std::max(m, n), std::min(m, n))] * Q[on * M_ + n];
    const auto X = [&](int mu, int nu) {
      double x = 0;
      for (int o = 0; o < no; ++o)
        for (int m = 0; m < M_; ++m) {
          const double q = Q[(std::size_t(o) * N_ + mu) * M_ + m];
          x += q * (R[(std::size_t(o) * N_ + nu) * M_ + m] -
                    0.5 * VQ[(std::size_t(o) * N_ + nu) * M_ + m]);
        }
      return x;
    };
    double worst = 0, largest = 0;
    for (int r = 0; r < N_; ++r)
      for (int c = 0; c <= r; ++c) {
        const double ref = -(X(r, c) + X(c, r));
        largest = std::max(largest, std::fabs(ref));
        worst = std::max(worst, std::fabs(K[packed_slot(r, c)] - ref));
      }
    EXPECT_LT(worst, 1e-11 * std::max(1.0, largest));
    EXPECT_GT(largest, 1e-3);
    // The occupied columns alone: K C, in one batch and in batches of two; by messages as
    // through the host area, to the bit.
    if (mp_master()) dic_alloc("KC", 8 * i64{N_} * no);
    for (const int batch : {0, 2}) {
      mp_host_area_off_for_tests(true);
      le_exchange_occ("KC", "Rmna", "Qmna", "C", "VMM", no, batch);
      mp_host_area_off_for_tests(false);
      const std::vector<double> KCmessages = read_all("KC", std::size_t(N_) * no);
      le_exchange_occ("KC", "Rmna", "Qmna", "C", "VMM", no, batch);
      const std::vector<double> KC = read_all("KC", std::size_t(N_) * no);
      EXPECT_EQ(KC, KCmessages) << "batch " << batch;
      double worst_occ = 0, largest_occ = 0;
      for (int o = 0; o < no; ++o)
        for (int nu = 0; nu < N_; ++nu) {
          double ref = 0;
          for (int mu = 0; mu < N_; ++mu)
            ref -= (X(nu, mu) + X(mu, nu)) * C[std::size_t(o) * N_ + mu];
          largest_occ = std::max(largest_occ, std::fabs(ref));
          worst_occ = std::max(worst_occ, std::fabs(KC[std::size_t(o) * N_ + nu] - ref));
        }
      EXPECT_LT(worst_occ, 1e-11 * std::max(1.0, largest_occ)) << "batch " << batch;
      EXPECT_GT(largest_occ, 1e-3);
    }
    if (mp_master()) dic_free("KC");
  }
  int atom_of(int mu) const {
    int a = 0;
    while (basis_->atom_first[a + 1] <= mu) ++a;
    return a;
  }
};

class RiPairNeon : public RiPair {
protected:
  RiPairNeon() : RiPair(neon_group) {}
};

class RiPairApart : public RiPair {
protected:
  RiPairApart()
      : RiPair("$molecule\n cartesian\n 8 0.0 0.0 0.1173\n 2 0.0 0.0 25.0\n"
               " 1 0.0 0.7572 -0.4692\n 1 0.0 -0.7572 -0.4692\n$end\n") {}
};

// Solves the (u+1) x (u+1) system [V q; q^T 0] [z; l] = [d; s] by elimination with pivoting.
std::vector<double> constrained_solve(std::vector<double> A, std::vector<double> b, int n) {
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(A[std::size_t(r) * n + c]) > std::fabs(A[std::size_t(p) * n + c])) p = r;
    for (int k = 0; k < n; ++k) std::swap(A[std::size_t(c) * n + k], A[std::size_t(p) * n + k]);
    std::swap(b[c], b[p]);
    for (int r = c + 1; r < n; ++r) {
      const double f = A[std::size_t(r) * n + c] / A[std::size_t(c) * n + c];
      for (int k = c; k < n; ++k) A[std::size_t(r) * n + k] -= f * A[std::size_t(c) * n + k];
      b[r] -= f * b[c];
    }
  }
  for (int r = n - 1; r >= 0; --r) {
    for (int k = r + 1; k < n; ++k) b[r] -= A[std::size_t(r) * n + k] * b[k];
    b[r] /= A[std::size_t(r) * n + r];
  }
  return b;
}

TEST_F(RiPair, BlocksAreTheChargeConstrainedFitOfThePair) {
  const std::vector<double> ints = dense_mnn("VMNN"); // (j N + mu) M + m
  const std::vector<double> V = read_all("VMM", std::size_t(3 * packed_size(M_)));
  const std::vector<double> q = read_all("s", std::size_t(M_));
  const std::vector<double> Cd = dense_pair_data();
  // The product charges from the one-electron step's overlap matrix.
  double nuclear = 0, moments[9] = {};
  const double field[3] = {0, 0, 0};
  int1e_step_records one;
  capture_stdout([&] { one_electron_integrals(one, &nuclear, field, moments, 0, 1e-15); });
  const std::vector<double> Sfull = read_all("S", std::size_t(packed_size(N_)));
  const ri_pair_header h = ri_pair_read_header("IC");
  const double* Vm = V.data() + 2 * packed_size(M_);
  double largest = 0, worst = 0, charge = 0;
  int pairs = 0;
  for (int i = 0; i < h.q; ++i)
    for (int t = 0; t < h.row_count(i); ++t) {
      const int j = h.row(i)[t];
      std::vector<int> set;
      for (int m = h.foff[j]; m < h.foff[j + 1]; ++m) set.push_back(m);
      if (j != i)
        for (int m = h.foff[i]; m < h.foff[i + 1]; ++m) set.push_back(m);
      const int u = int(set.size()), n = u + 1;
      std::vector<double> A(std::size_t(n) * n, 0.0);
      for (int r = 0; r < u; ++r) {
        for (int c = 0; c < u; ++c)
          A[std::size_t(r) * n + c] =
              Vm[packed_slot(std::max(set[r], set[c]), std::min(set[r], set[c]))];
        A[std::size_t(r) * n + u] = A[std::size_t(u) * n + r] = q[set[r]];
      }
      for (int b = 0; b < h.nbf(i); ++b)
        for (int a = 0; a < h.nbf(j); ++a) {
          const int mu = h.boff[j] + a, nu = h.boff[i] + b;
          std::vector<double> rhs(n);
          for (int r = 0; r < u; ++r) rhs[r] = ints[(std::size_t(mu) * N_ + nu) * M_ + set[r]];
          rhs[u] = Sfull[packed_slot(std::max(mu, nu), std::min(mu, nu))];
          const std::vector<double> z = constrained_solve(A, rhs, n);
          double fitted_charge = 0;
          for (int r = 0; r < u; ++r) {
            const double stored = Cd[(std::size_t(nu) * N_ + mu) * M_ + set[r]];
            largest = std::max(largest, std::fabs(z[r]));
            worst = std::max(worst, std::fabs(stored - z[r]));
            fitted_charge += q[set[r]] * stored;
          }
          charge = std::max(charge, std::fabs(fitted_charge - rhs[u]));
        }
      ++pairs;
    }
  EXPECT_EQ(pairs, 9); // every ordered pair of the three atoms
  // The pseudo-inverse comes from a Jacobi decomposition of metrics whose smallest eigenvalues
  // lie near 1e-6 of the largest: it agrees with the elimination to about 4e-9 relative.
  EXPECT_LT(worst, 1e-8 * std::max(1.0, largest)) << "largest coefficient " << largest;
  EXPECT_LT(charge, 1e-9);
}

TEST_F(RiPair, DensityToFitAndFitToMatrixAreTheDenseContractions) {
  const std::vector<double> Cd = dense_pair_data();
  const int k = 2;
  const std::vector<double> D = random_packed(k, 11), v = random(std::size_t(k) * M_, 12);
  write("DJ", D);
  write("dJ", v);
  if (mp_master()) dic_alloc("dK", 8 * i64{M_} * k);
  ri_pair_density_to_fit("IC", "Cmnn", "DJ", "dK", k);
  ri_pair_fit_to_matrix("IC", "Cmnn", "FJ", "dJ", k);
  const std::vector<double> d = read_all("dK", std::size_t(k) * M_);
  const std::vector<double> F = read_all("FJ", std::size_t(k * packed_size(N_)));
  for (int j = 0; j < k; ++j) {
    for (int m = 0; m < M_; ++m) {
      double ref = 0;
      for (int nu = 0; nu < N_; ++nu)
        for (int mu = 0; mu < N_; ++mu)
          ref += Cd[(std::size_t(nu) * N_ + mu) * M_ + m] * packed(D, j, mu, nu);
      EXPECT_NEAR(d[std::size_t(j) * M_ + m], ref, 1e-12) << j << " " << m;
    }
    for (int r = 0; r < N_; ++r)
      for (int c = 0; c <= r; ++c) {
        // The copy whose partner atom is not above its block atom: nu on the higher atom, and
        // within one atom the element below the block's diagonal (row mu = r, column nu = c).
        const bool same = atom_of(c) == atom_of(r);
        const int nu = same ? c : r, mu = same ? r : c;
        double ref = 0;
        for (int m = 0; m < M_; ++m)
          ref += Cd[(std::size_t(nu) * N_ + mu) * M_ + m] * v[std::size_t(j) * M_ + m];
        EXPECT_NEAR(F[std::size_t(j) * packed_size(N_) + packed_slot(r, c)], ref, 1e-12)
            << j << " " << r << " " << c;
      }
  }
}

// The nodes hold the blocks of the atoms in a split that follows their count, and a fit function
// takes terms from the blocks of several atoms: the fit vector and the matrices have the same
// bits on 1, 2 and 3 processes.
TEST_F(RiPair, DensityToFitAndFitToMatrixHaveTheSameBitsOnAnyCount) {
  testing::cross_run across("ri_pair_water");
  const int k = 2;
  write("DJ", random_packed(k, 31));
  write("dJ", random(std::size_t(k) * M_, 32));
  if (mp_master()) dic_alloc("dK", 8 * i64{M_} * k);
  ri_pair_density_to_fit("IC", "Cmnn", "DJ", "dK", k);
  ri_pair_fit_to_matrix("IC", "Cmnn", "FJ", "dJ", k);
  const std::vector<double> d = read_all("dK", std::size_t(k) * M_);
  const std::vector<double> F = read_all("FJ", std::size_t(k * packed_size(N_)));
  across.check("density_to_fit", d, 0.0);
  across.check("fit_to_matrix", F, 0.0);
}

// The nodes hold the rows of the stored integrals and the orbitals of the occupied exchange in
// splits that follow their count: the full fit vector of LEHF's Coulomb step and the occupied
// columns of its exchange matrix have the same bits on 1, 2 and 3 processes (three orbitals, so
// that each node of three takes one).
TEST_F(RiPair, FullFitVectorAndOccupiedExchangeHaveTheSameBitsOnAnyCount) {
  testing::cross_run across("ri_pair_occupied_exchange");
  const int k = 2, no = 3;
  write("DJ", random_packed(k, 41));
  scf_ri_density_to_fit("IMNN", "VMNN", "DJ", "gK", k);
  orbitals("C", no, 73);
  ri_transform_mnn_to_mno("Rmna", "IMNN", "VMNN", "C", 0, no, 1);
  ri_pair_transform_mno("Qmna", "IC", "Cmnn", "C", 0, no);
  if (mp_master()) dic_alloc("KC", 8 * i64{N_} * no);
  for (const int batch : {0, 2}) {
    le_exchange_occ("KC", "Rmna", "Qmna", "C", "VMM", no, batch);
    across.check("le_exchange_occ_batch_" + std::to_string(batch),
                 read_all("KC", std::size_t(N_) * no), 0.0);
  }
  across.check("scf_ri_density_to_fit", read_all("gK", std::size_t(k) * M_), 0.0);
  if (mp_master()) dic_free("KC");
}

TEST_F(RiPair, FitToMatrixOfOneAtomsVectorFillsOnlyItsPairs) {
  std::vector<double> v(std::size_t(M_), 0.0);
  const int atom = 1;
  for (int m = fit_->atom_first[atom]; m < fit_->atom_first[atom + 1]; ++m) v[m] = 1.0;
  write("dJ", v);
  ri_pair_fit_to_matrix("IC", "Cmnn", "FJ", "dJ", 1);
  const std::vector<double> F = read_all("FJ", std::size_t(packed_size(N_)));
  for (int r = 0; r < N_; ++r)
    for (int c = 0; c <= r; ++c) {
      const bool touches = atom_of(r) == atom || atom_of(c) == atom;
      if (!touches) {
        EXPECT_EQ(F[packed_slot(r, c)], 0.0) << r << " " << c;
      }
    }
  EXPECT_GT(std::fabs(F[packed_slot(basis_->atom_first[atom], basis_->atom_first[atom])]), 0.0);
}

TEST_F(RiPair, FitResidualSubtractsTheMetricProduct) {
  const int k = 2;
  const std::vector<double> c = random(std::size_t(k) * M_, 21), g = random(c.size(), 22);
  write("cK", c);
  write("gK", g);
  ri_fit_residual("VMM", "cK", "gK", M_, k);
  const std::vector<double> V = read_all("VMM", std::size_t(3 * packed_size(M_)));
  const std::vector<double> out = read_all("gK", c.size());
  const double* Vm = V.data() + 2 * packed_size(M_);
  for (int j = 0; j < k; ++j)
    for (int r = 0; r < M_; ++r) {
      double ref = g[std::size_t(j) * M_ + r];
      for (int s = 0; s < M_; ++s)
        ref -= Vm[packed_slot(std::max(r, s), std::min(r, s))] * c[std::size_t(j) * M_ + s];
      EXPECT_NEAR(out[std::size_t(j) * M_ + r], ref, 1e-12);
    }
}

TEST_F(RiPair, TransformContractAndBackTransformAreTheDenseProducts) {
  const std::vector<double> Cd = dense_pair_data();
  const int first = 1, no = 3;
  const std::vector<double> C1 = orbitals("C1", 5, 31), C2 = orbitals("C2", 5, 32);
  // W(nu, m, o) = sum_mu Cd(nu, mu, m) C(mu, first + o).
  const auto dense_w = [&](const std::vector<double>& C) {
    std::vector<double> W(std::size_t(N_) * M_ * no, 0.0);
    for (int nu = 0; nu < N_; ++nu)
      for (int mu = 0; mu < N_; ++mu)
        for (int m = 0; m < M_; ++m) {
          const double x = Cd[(std::size_t(nu) * N_ + mu) * M_ + m];
          if (x == 0) continue;
          for (int o = 0; o < no; ++o)
            W[(std::size_t(nu) * M_ + m) * no + o] += x * C[std::size_t(first + o) * N_ + mu];
        }
    return W;
  };
  const std::vector<double> W1 = dense_w(C1), W2 = dense_w(C2);

  ri_pair_transform_mno("Qmna", "IC", "Cmnn", "C1", first, no);
  // Every node's own blocks against W1.
  const ri_pair_header h = ri_pair_read_header("IC");
  dic_seek("Qmna", 0, 20 + 12 * i64{h.q});
  double worst = 0;
  for (int b = 0; b < h.nb; ++b) {
    const int A = h.own[b];
    std::vector<std::int32_t> row(std::size_t(h.q) + 1);
    dic_read("Qmna", -1, row.data(), 4 * i64(row.size()));
    EXPECT_EQ(row[0], h.row_count(A));
    const int Mp = h.partner_fits(A);
    std::vector<double> w(std::size_t(h.nbf(A)) * Mp * no);
    dic_read("Qmna", -1, w.data(), 8 * i64(w.size()));
    for (int nu = 0; nu < h.nbf(A); ++nu) {
      int offset = 0;
      for (int t = 0; t < h.row_count(A); ++t) {
        const int F = h.row(A)[t];
        for (int m = 0; m < h.nfit(F); ++m)
          for (int o = 0; o < no; ++o)
            worst = std::max(
                worst, std::fabs(w[(std::size_t(nu) * no + o) * Mp + offset + m] -
                                 W1[(std::size_t(h.boff[A] + nu) * M_ + h.foff[F] + m) * no + o]));
        offset += h.nfit(F);
      }
    }
  }
  EXPECT_LT(worst, 1e-12);

  // Contract into a target with old values in the columns first .. first + no - 1.
  std::vector<double> target = random(std::size_t(N_) * 5, 33);
  write("Y", target);
  ri_pair_contract_mno("Qmna", "IC", "Cmnn", "Y", first, no);
  const std::vector<double> Y = read_all("Y", target.size());
  for (int mu = 0; mu < N_; ++mu)
    for (int o = 0; o < no; ++o) {
      double ref = target[std::size_t(first + o) * N_ + mu];
      for (int nu = 0; nu < N_; ++nu)
        for (int m = 0; m < M_; ++m)
          ref += W1[(std::size_t(nu) * M_ + m) * no + o] * Cd[(std::size_t(nu) * N_ + mu) * M_ + m];
      EXPECT_NEAR(Y[std::size_t(first + o) * N_ + mu], ref, 1e-12);
    }
  for (int mu = 0; mu < N_; ++mu) EXPECT_EQ(Y[mu], target[mu]); // column 0 untouched

  // Back: flag 0 with the first orbital set, then flag 1 with the second.
  ri_pair_transform_mno("Qmnb", "IC", "Cmnn", "C2", first, no);
  ri_pair_back_transform("Qmna", "IC", "Cmnn", "C1", first, no, 0);
  ri_pair_back_transform("Qmnb", "IC", "Cmnn", "C2", first, no, 1);
  const std::vector<double> back = dense_pair_data();
  worst = 0;
  for (int nu = 0; nu < N_; ++nu)
    for (int mu = 0; mu < N_; ++mu)
      for (int m = 0; m < M_; ++m) {
        if (Cd[(std::size_t(nu) * N_ + mu) * M_ + m] == 0) continue; // not stored
        double ref = 0;
        for (int o = 0; o < no; ++o)
          ref += W1[(std::size_t(nu) * M_ + m) * no + o] * C1[std::size_t(first + o) * N_ + mu] +
                 W2[(std::size_t(nu) * M_ + m) * no + o] * C2[std::size_t(first + o) * N_ + mu];
        worst = std::max(worst, std::fabs(back[(std::size_t(nu) * N_ + mu) * M_ + m] - ref));
      }
  EXPECT_LT(worst, 1e-12);
}

TEST_F(RiPair, GradientDensityIsTheFitVectorTimesTheDensityBlock) {
  const std::vector<double> Cd = dense_pair_data();
  for (const int k : {1, 2}) {
    const std::vector<double> D = random_packed(k, 40 + k), v = random(std::size_t(k) * M_, 50 + k);
    const std::string Dn = "DJ" + std::to_string(k), vn = "dJ" + std::to_string(k);
    write(Dn, D);
    write(vn, v);
    le_pair_gradient_density("IC", "Cmnn", Dn, vn, k);
    const std::vector<double> G = dense_pair_data();
    double worst = 0;
    for (int nu = 0; nu < N_; ++nu)
      for (int mu = 0; mu < N_; ++mu)
        for (int m = 0; m < M_; ++m) {
          if (Cd[(std::size_t(nu) * N_ + mu) * M_ + m] == 0) continue;
          const double ref =
              k == 1 ? v[m] * packed(D, 0, mu, nu)
                     : 0.5 * v[M_ + m] * packed(D, 0, mu, nu) + 0.5 * v[m] * packed(D, 1, mu, nu);
          worst = std::max(worst, std::fabs(G[(std::size_t(nu) * N_ + mu) * M_ + m] - ref));
        }
    EXPECT_LT(worst, 1e-15) << "k=" << k;
  }
  EXPECT_FATAL(le_pair_gradient_density("IC", "Cmnn", "DJ2", "dJ2", 3),
               "le_pair_gradient_density: k=3");
}

TEST_F(RiPair, LeExchangeMatrixIsTheRobustDenseFormula) {
  check_le_exchange_matrix();
}

// Helium far from the water, listed between its atoms: no pair reaches it, so the oxygen's
// partner fits come in two runs, so do the water atoms listing each water atom's fits, and
// helium's functions meet only helium's fits.
TEST_F(RiPairApart, LeExchangeMatrixOnScreenedPairsIsTheRobustDenseFormula) {
  const ri_pair_header h = ri_pair_read_header("IC");
  ASSERT_EQ(h.q, 4);
  EXPECT_EQ(h.row_count(0), 3);
  EXPECT_EQ(h.row_count(1), 1);
  check_le_exchange_matrix();
}

// One atom: with the data holding the full three-index integrals, the pair kernels are the
// stored-record kernels of the full fit.
TEST_F(RiPairNeon, KernelsOnTheFullIntegralsEqualTheFullFitKernels) {
  const std::vector<double> ints = dense_mnn("VMNN");
  const ri_pair_header h = ri_pair_read_header("IC");
  ASSERT_EQ(h.q, 1);
  if (h.nb == 1) {
    std::vector<double> chunk(std::size_t(N_) * N_ * M_);
    for (int nu = 0; nu < N_; ++nu)
      for (int mu = 0; mu < N_; ++mu)
        for (int m = 0; m < M_; ++m)
          chunk[(std::size_t(nu) * N_ + mu) * M_ + m] = ints[(std::size_t(nu) * N_ + mu) * M_ + m];
    dic_write("Cmnn", 0, chunk.data(), 8 * i64(chunk.size()));
  }
  const int k = 2;
  const std::vector<double> D = random_packed(k, 61), v = random(std::size_t(k) * M_, 62);
  write("DJ", D);
  write("dJ", v);
  if (mp_master()) {
    dic_alloc("d1", 8 * i64{M_} * k);
    dic_alloc("d2", 8 * i64{M_} * k);
    dic_alloc("F1", 8 * k * packed_size(N_));
    dic_alloc("F2", 8 * k * packed_size(N_));
  }
  ri_pair_density_to_fit("IC", "Cmnn", "DJ", "d1", k);
  scf_ri_density_to_fit("IMNN", "VMNN", "DJ", "d2", k);
  ri_pair_fit_to_matrix("IC", "Cmnn", "F1", "dJ", k);
  scf_ri_fit_to_matrix("IMNN", "VMNN", "F2", "dJ", k);
  const std::vector<double> d1 = read_all("d1", std::size_t(k) * M_),
                            d2 = read_all("d2", std::size_t(k) * M_);
  for (std::size_t i = 0; i < d1.size(); ++i) EXPECT_NEAR(d1[i], d2[i], 1e-12) << i;
  const std::vector<double> F1 = read_all("F1", std::size_t(k * packed_size(N_))),
                            F2 = read_all("F2", std::size_t(k * packed_size(N_)));
  for (std::size_t i = 0; i < F1.size(); ++i) EXPECT_NEAR(F1[i], F2[i], 1e-12) << i;
}

} // namespace
} // namespace molvane
