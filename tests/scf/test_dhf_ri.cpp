// The fitted Coulomb and exchange operations of the density-fitted Dirac-Coulomb model
// (scf/dhf_ri.h) on water in def2-SVP with kinetically balanced small components and the
// def2-SVP fitting set, 1 to 3 processes: every operation against the dense formula on the full
// unpacked record R(m, i n + mu) = (m|mu i) (an independent walk of the same values), the packed
// unpacking against the full one, and the exchange with batches of one occupied spinor (the
// pool nearly exhausted) equal to one batch of all, with the nodes' blocks shared through the
// host area and by messages; the record held in memory reads as the record; the round robin of
// the exchange's messages.
#include "control/basis_input.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "scf/dhf_ri.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using cvec = std::vector<cdouble>;

std::string library_text(const std::string& name) {
  std::ifstream in(testing::basis_library_file(name));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

cdouble element(const cvec& packed, i64 r, i64 c) {
  return r <= c ? packed[packed_slot(c, r)] : std::conj(packed[packed_slot(r, c)]);
}

double largest_difference(const cvec& a, const cvec& b) {
  double d = 0;
  for (std::size_t k = 0; k < a.size(); ++k) d = std::max(d, std::abs(a[k] - b[k]));
  return d;
}

class DhfRi : public testing::store_test {
protected:
  void TearDown() override {
    fit_.reset();
    water_.basis.reset();
    water_.mol.reset();
    testing::store_test::TearDown();
  }
  void set_up() {
    water_ = int1e_test::make_system(
        int1e_test::reference_water_z, int1e_test::reference_water_xyz,
        testing::four_column_basis_text(library_text("def2-svp.in"), true), "Basis", 0, 2);
    fit_ = int1e_test::make_fit_basis(water_, "def2-svp.in");
    testing::capture_stdout(
        [&] { dhf_three_index_integrals(*water_.basis, *fit_, "Qnn", "Imnn", "Vmnn", 1e-12); });
    n_ = 2 * water_.n(), nfit_ = fit_->nbasis;
    // Every node holds the full unpacked record (node 0's copy broadcast).
    R_.assign(std::size_t(nfit_) * n_ * n_, 0.0);
    testing::capture_stdout([&] { dhf_unpack_three_index("Imnn", "Vmnn", "Rfull", true); });
    if (mp_master()) dic_read("Rfull", 0, R_.data(), 16 * i64(R_.size()));
    mp(R_.data(), 2 * i64(R_.size()), mp_double, 0, 'b');
  }
  cdouble r(int m, int mu, int i) const { return R_[(std::size_t(i) * n_ + mu) * nfit_ + m]; }

  int1e_test::system water_;
  pool_ptr<basis_record> fit_;
  int n_ = 0, nfit_ = 0;
  cvec R_;
};

TEST_F(DhfRi, OperationsAgainstTheDenseRecord) {
  set_up();
  const int n = n_, nfit = nfit_, nocc = 10;
  ASSERT_GT(std::abs(r(0, 0, 0)), 0.0);
  // Some Hermitian D, coefficients d, complex vectors C and a symmetric "inverse" metric.
  cvec D(std::size_t(packed_size(n))), C(std::size_t(n) * n);
  for (int c = 0; c < n; ++c)
    for (int q = 0; q <= c; ++q)
      D[packed_slot(c, q)] =
          q == c ? cdouble(std::sin(0.3 * q), 0.0)
                 : cdouble(0.2 * std::sin(0.5 * q + 0.7 * c), 0.2 * std::cos(1.3 * q - 0.4 * c));
  for (std::size_t k = 0; k < C.size(); ++k)
    C[k] = cdouble(std::sin(0.37 * double(k)), std::cos(0.11 * double(k) + 1.0));
  std::vector<double> d(nfit), vinv(std::size_t(packed_size(nfit)));
  for (int m = 0; m < nfit; ++m) d[m] = std::cos(0.7 * m);
  for (int c = 0; c < nfit; ++c)
    for (int q = 0; q <= c; ++q) vinv[packed_slot(c, q)] = q == c ? 1.0 : 0.1 / (1 + c - q);

  // Projection and Coulomb matrix.
  std::vector<double> v(nfit, 0.0), v_ref(nfit, 0.0);
  dhf_fit_projection("Imnn", "Vmnn", D.data(), v.data());
  cvec J(std::size_t(packed_size(n))), J_ref(J.size());
  dhf_fit_coulomb("Imnn", "Vmnn", d.data(), J.data());
  for (int i = 0; i < n; ++i)
    for (int mu = 0; mu < n; ++mu)
      for (int m = 0; m < nfit; ++m) {
        v_ref[m] += std::real(r(m, mu, i) * element(D, i, mu));
        if (mu <= i) J_ref[packed_slot(i, mu)] += r(m, mu, i) * d[m];
      }
  if (mp_master()) {
    double worst = 0;
    for (int m = 0; m < nfit; ++m) worst = std::max(worst, std::abs(v[m] - v_ref[m]));
    EXPECT_LT(worst, 1e-11);
    EXPECT_GT(largest_difference(J_ref, cvec(J_ref.size(), 0.0)), 1e-2);
    EXPECT_LT(largest_difference(J, J_ref), 1e-11);
  }

  // Exchange: X_k(m, i) = sum_mu conj(c_k(mu)) (m|mu i), K = sum_k X_k^H Vinv X_k.
  cvec X(std::size_t(nocc) * nfit * n, 0.0);
  for (int k = 0; k < nocc; ++k)
    for (int i = 0; i < n; ++i)
      for (int mu = 0; mu < n; ++mu) {
        const cdouble ck = std::conj(C[std::size_t(k) * n + mu]);
        for (int m = 0; m < nfit; ++m) X[(std::size_t(k) * n + i) * nfit + m] += ck * r(m, mu, i);
      }
  cvec K_ref(std::size_t(packed_size(n)), 0.0);
  cvec W(static_cast<std::size_t>(nfit));
  for (int k = 0; k < nocc; ++k)
    for (int nu = 0; nu < n; ++nu) {
      const cdouble* xn = &X[(std::size_t(k) * n + nu) * nfit];
      for (int m = 0; m < nfit; ++m) {
        W[m] = 0.0;
        for (int q = 0; q < nfit; ++q)
          W[m] += vinv[packed_slot(std::max(m, q), std::min(m, q))] * xn[q];
      }
      for (int i = nu; i < n; ++i) {
        const cdouble* xi = &X[(std::size_t(k) * n + i) * nfit];
        cdouble s = 0.0;
        for (int m = 0; m < nfit; ++m) s += std::conj(W[m]) * xi[m];
        K_ref[packed_slot(i, nu)] -= s;
      }
    }
  // The transformation also gives the fit projection of the occupied density.
  std::vector<double> v_occ(nfit, 0.0), v_occ_ref(nfit, 0.0);
  dhf_transform_occupied("Imon", "Rmon", "Imnn", "Vmnn", C.data(), 0, nocc, v_occ.data());
  for (int i = 0; i < n; ++i)
    for (int mu = 0; mu < n; ++mu) {
      cdouble dim = 0.0; // D(i, mu) = sum_k c_k(i) conj(c_k(mu))
      for (int k = 0; k < nocc; ++k)
        dim += C[std::size_t(k) * n + i] * std::conj(C[std::size_t(k) * n + mu]);
      for (int m = 0; m < nfit; ++m) v_occ_ref[m] += std::real(r(m, mu, i) * dim);
    }
  if (mp_master()) {
    double worst = 0, size = 0;
    for (int m = 0; m < nfit; ++m) {
      worst = std::max(worst, std::abs(v_occ[m] - v_occ_ref[m]));
      size = std::max(size, std::abs(v_occ_ref[m]));
    }
    EXPECT_GT(size, 1e-2);
    EXPECT_LT(worst, 1e-11);
  }
  // The record held in memory gives the same values as the record read in steps.
  {
    std::vector<cdouble> held(std::size_t(dhf_ri_read_units("Imnn", false).values()));
    dic_read("Vmnn", 0, held.data(), 16 * i64(held.size()));
    cvec J_held(J.size());
    dhf_fit_coulomb("Imnn", "Vmnn", d.data(), J_held.data(), held.data());
    std::vector<double> v_held(nfit, 0.0);
    dhf_transform_occupied("Imoh", "Rmoh", "Imnn", "Vmnn", C.data(), 0, nocc, v_held.data(),
                           held.data());
    cvec a(std::size_t(dic_size("Rmon") / 16)), b(std::size_t(dic_size("Rmoh") / 16));
    dic_read("Rmon", 0, a.data(), 16 * i64(a.size()));
    dic_read("Rmoh", 0, b.data(), 16 * i64(b.size()));
    EXPECT_EQ(a, b);
    if (mp_master()) {
      EXPECT_EQ(J_held, J);
      EXPECT_EQ(v_held, v_occ);
    }
    dic_free("Rmoh");
    dic_free("Imoh");
  }
  cvec K(K_ref.size());
  dhf_fit_exchange("Imon", "Rmon", vinv.data(), nocc, K.data());
  if (mp_master()) {
    EXPECT_GT(largest_difference(K_ref, cvec(K_ref.size(), 0.0)), 1e-2);
    EXPECT_LT(largest_difference(K, K_ref), 1e-11);
  }
  // Batches of one spinor (the pool nearly exhausted) against one batch of all, and the nodes'
  // B_k passed by messages (the host area refused) against the host area.
  for (const bool area : {true, false}) {
    mp_host_area_off_for_tests(!area);
    cvec K_all(K_ref.size()), K_one(K_ref.size());
    dhf_fit_exchange("Imon", "Rmon", vinv.data(), nocc, K_all.data());
    {
      // Leave room for the exchange's own array and 1.5 occupied spinors of this node.
      const i64 e = dhf_ri_read_units("Imon", true).functions();
      const i64 arrays = 16 * i64{n} * n + 256,
                per = 16 * i64{nfit} * dhf_fit_exchange_elements(e, n);
      mem_array<char> hog(std::max<i64>(0, mem_available() - arrays - 3 * per / 2));
      EXPECT_EQ(dhf_ri_batch(dhf_fit_exchange_elements(e, n), nfit, nocc, arrays), 1);
      dhf_fit_exchange("Imon", "Rmon", vinv.data(), nocc, K_one.data());
    }
    mp_host_area_off_for_tests(false);
    if (mp_master()) {
      EXPECT_EQ(K_all, K) << "host area " << area;
      EXPECT_LT(largest_difference(K_one, K), 1e-13) << "host area " << area;
    }
  }
  dic_free("Rmon");
  dic_free("Imon");
}

// The exchange's messages go round a round robin: every pair of nodes meets exactly once, a node
// at most once per round, both nodes of a pair in the same round.
TEST(DhfRiRounds, EveryPairMeetsOnce) {
  for (int nodes = 1; nodes <= 12; ++nodes) {
    std::vector<int> met(std::size_t(nodes) * nodes, 0);
    for (int r = 0; r < dhf_ri_rounds(nodes); ++r)
      for (int x = 0; x < nodes; ++x) {
        const int y = dhf_ri_round_partner(x, r, nodes);
        if (y < 0) continue;
        ASSERT_LT(y, nodes);
        ASSERT_NE(y, x);
        EXPECT_EQ(dhf_ri_round_partner(y, r, nodes), x) << nodes << " nodes, round " << r;
        ++met[std::size_t(x) * nodes + y];
      }
    for (int x = 0; x < nodes; ++x)
      for (int y = 0; y < nodes; ++y)
        EXPECT_EQ(met[std::size_t(x) * nodes + y], x == y ? 0 : 1) << nodes << " nodes";
    EXPECT_LE(dhf_ri_rounds(nodes), nodes);
  }
}

TEST_F(DhfRi, PackedUnpackingKeepsTheUpperTriangle) {
  set_up();
  testing::capture_stdout([&] { dhf_unpack_three_index("Imnn", "Vmnn", "Rpacked", false); });
  if (!mp_master()) return;
  cvec P(std::size_t(nfit_) * packed_size(n_));
  dic_read("Rpacked", 0, P.data(), 16 * i64(P.size()));
  double worst = 0;
  for (int i = 0; i < n_; ++i)
    for (int mu = 0; mu <= i; ++mu)
      for (int m = 0; m < nfit_; ++m)
        worst = std::max(worst, std::abs(P[packed_slot(i, mu) * nfit_ + m] - r(m, mu, i)));
  EXPECT_EQ(worst, 0.0);
}

} // namespace
} // namespace molvane
