// The magnetic first-order two-electron terms on water (def2-SVP, def2-svp-jk fitting set) with
// random occupied orbitals: the density-fitted Coulomb-type term and the exchange-type term
// against dense contractions of the plain and magnetic three-index records, the exchange-type
// term antisymmetric, scf_ri_block_contract against its dense contraction, the records left
// behind by both forms, and the stored form as the magnetic Fock build of the occupied density;
// on 1, 2 and 3 processes.
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/ri3c_magnetic.h"
#include "integrals/two_electron/sint_fock.h"
#include "scf/scf_blocks.h"
#include "scf/scf_mag_response.h"
#include "scf/scf_ri_kernels.h"
#include "tests/scf/ri_kernels_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using namespace testing;

// Water's ten electrons fill five orbitals. Ca and Cb are both made with this many, and the
// half-transformed arrays below use it as the length of their orbital index.
constexpr int na = 5;

// Adds the magnetic three-index records and one set of random orbitals to the plain records of the
// base fixture. dense_magnetic and three_packed are collective: they end in a broadcast, so each
// process has to call them in the same order and then holds the same reference arrays.
class MagResponse : public ri_records_test {
protected:
  MagResponse() : ri_records_test(1e-14) {}
  void SetUp() override {
    // The base set-up comes first, because the lines below use its basis_, its fit_ and the store.
    ri_records_test::SetUp();
    eri_counts counts(mp_nodes());
    ri3c_store_magnetic({"VhMNN", "IhMNN", {}, *basis_, *fit_, counts, 1e-14});
    C_ = orbitals("Ca", na, 3);
  }
  // The magnetic records as a dense array on every node: ((c N + mu) N + nu) M + P.
  std::vector<double> dense_magnetic() const {
    const ri3c_header h = ri3c_read_header("IhMNN");
    std::vector<double> out(std::size_t(3) * N_ * N_ * M_, 0.0);
    std::vector<std::int32_t> row(std::size_t(h.row_ints()));
    std::vector<double> block;
    // Reads with offset -1 continue from the current position. The values are therefore rewound
    // once and then consumed strictly row by row and mu by mu; a skipped or reordered read would
    // shift every later block.
    dic_seek("VhMNN", 0, 0);
    for (int k = 0; k < h.n; ++k) {
      dic_read("IhMNN", -1, row.data(), 4 * h.row_ints());
      std::vector<int> nus, ps;
      // An index row holds two counted shell lists, the orbital shells from entry 0 and the
      // fitting shells from entry S + 1. Both are spread into function numbers through the
      // first-function tables, so a shell that covers functions 3 to 5 adds 3, 4 and 5.
      for (int q = 0; q < row[0]; ++q)
        for (int j = h.ffB[row[1 + q]]; j < h.ffB[row[1 + q] + 1]; ++j) nus.push_back(j);
      for (int q = 0; q < row[h.S + 1]; ++q)
        for (int j = h.ffF[row[h.S + 2 + q]]; j < h.ffF[row[h.S + 2 + q] + 1]; ++j) ps.push_back(j);
      const std::size_t plane = nus.size() * ps.size();
      for (int mu = h.ffB[h.own[k]]; mu < h.ffB[h.own[k] + 1]; ++mu) {
        // Each mu of the row's shell has its own block of three planes, nu by P. The extra element
        // keeps the buffer non-empty when either list is empty, in which case nothing is read.
        block.assign(3 * plane + 1, 0.0);
        if (plane > 0) dic_read("VhMNN", -1, block.data(), 8 * i64(3 * plane));
        for (std::size_t c = 0; c < 3; ++c)
          for (std::size_t w = 0; w < nus.size(); ++w)
            for (std::size_t r = 0; r < ps.size(); ++r)
              out[((c * N_ + mu) * N_ + nus[w]) * M_ + ps[r]] =
                  block[c * plane + w * ps.size() + r];
      }
    }
    // A node has filled only the rows it read and left zeros elsewhere, so the sum on node 0 is
    // the whole array, which the broadcast then hands to the others.
    mp(out.data(), i64(out.size()), mp_double, 0, '+');
    mp_bcast(out.data(), i64(out.size()));
    return out;
  }
  // V^-1 dense on every node.
  std::vector<double> dense_inverse() const {
    // The packed form keeps one triangle, addressed with the larger index first, so both halves of
    // V are filled from the same slot.
    const std::vector<double> packed = inverse_metric();
    std::vector<double> V(std::size_t(M_) * M_);
    for (int p = 0; p < M_; ++p)
      for (int q = 0; q < M_; ++q)
        V[std::size_t(p) * M_ + q] =
            packed[std::size_t(packed_slot(std::max(p, q), std::min(p, q)))];
    return V;
  }
  // Three packed matrices of a record, on every node.
  std::vector<double> three_packed(const char* name) const {
    std::vector<double> x(std::size_t(3 * packed_size(N_)));
    if (mp_master()) dic_read(name, 0, x.data(), 8 * i64(x.size()));
    mp_bcast(x.data(), i64(x.size()));
    return x;
  }
  // Orbital o on function mu is C_[o * N_ + mu].
  std::vector<double> C_;
};

double largest(const std::vector<double>& x) {
  double m = 0;
  for (double v : x) m = std::max(m, std::fabs(v));
  return m;
}

TEST_F(MagResponse, DensityFittedTermsEqualDenseContractions) {
  const std::vector<double> V = dense_mnn("VMNN"), H = dense_magnetic(), Vi = dense_inverse();
  // D1 = C C^T; gamma = (P|mu nu) 2 D1; c = V^-1 gamma.
  std::vector<double> D(std::size_t(N_) * N_, 0.0), gamma(M_, 0.0), c(M_, 0.0);
  for (int i = 0; i < N_; ++i)
    for (int j = 0; j < N_; ++j)
      for (int o = 0; o < na; ++o)
        D[std::size_t(i) * N_ + j] += C_[std::size_t(o) * N_ + i] * C_[std::size_t(o) * N_ + j];
  // The sums run over the full square, so off-diagonal pairs count twice without a weight. The
  // factor 2 turns the one-spin density D1 into that of the closed shell.
  for (int i = 0; i < N_; ++i)
    for (int j = 0; j < N_; ++j)
      for (int P = 0; P < M_; ++P)
        gamma[P] += 2 * D[std::size_t(i) * N_ + j] * V[(std::size_t(i) * N_ + j) * M_ + P];
  for (int P = 0; P < M_; ++P)
    for (int Q = 0; Q < M_; ++Q) c[P] += Vi[std::size_t(P) * M_ + Q] * gamma[Q];

  // The exchange-type term formed before the response (which discards it).
  if (mp_master()) dic_alloc("FKh", 8 * 3 * packed_size(N_));
  // The last argument is the number of components, one for the plain record and three for the
  // magnetic one.
  ri_transform_mnn_to_mno("Vmno", "IMNN", "VMNN", "Ca", 0, na, 1);
  ri_transform_mnn_to_mno("Vhmno", "IhMNN", "VhMNN", "Ca", 0, na, 3);
  node0_output([&] { scf_ri_exchange_magnetic("FKh", "Vmno", "Vhmno", "VMM", na, 3, -1, 2); });
  const std::vector<double> FK = three_packed("FKh");
  // Both are removed here so that the check on these names at the end shows what the response
  // itself leaves behind.
  dic_free("Vhmno");
  dic_free("Vmno");
  node0_output([&] { scf_mag_response_ri({}, na, N_); });
  const std::vector<double> Fh = three_packed("Fh");

  // P is the length of one packed component, so component k starts at k * P in Fh and FKh. The
  // fitting index in the comparison is called Pf to keep the two apart.
  const i64 P = packed_size(N_);
  std::vector<double> dJ, dK, antisym;
  // A(m, n, o) = sum_p (m|n p) C(p, o); B_c likewise from the magnetic records.
  std::vector<double> A(std::size_t(M_) * N_ * na, 0.0), B(3 * A.size(), 0.0);
  for (int n = 0; n < N_; ++n)
    for (int p = 0; p < N_; ++p)
      for (int o = 0; o < na; ++o) {
        const double cpo = C_[std::size_t(o) * N_ + p];
        for (int m = 0; m < M_; ++m) {
          A[(std::size_t(o) * N_ + n) * M_ + m] += V[(std::size_t(n) * N_ + p) * M_ + m] * cpo;
          for (int k = 0; k < 3; ++k)
            B[((std::size_t(k) * na + o) * N_ + n) * M_ + m] +=
                H[((std::size_t(k) * N_ + n) * N_ + p) * M_ + m] * cpo;
        }
      }
  // W = V^-1 A.
  std::vector<double> W(A.size(), 0.0);
  for (std::size_t on = 0; on < std::size_t(na) * N_; ++on)
    for (int m = 0; m < M_; ++m)
      for (int q = 0; q < M_; ++q) W[on * M_ + m] += Vi[std::size_t(m) * M_ + q] * A[on * M_ + q];
  for (int k = 0; k < 3; ++k) {
    std::vector<double> X(std::size_t(N_) * N_, 0.0);
    for (int o = 0; o < na; ++o)
      for (int n1 = 0; n1 < N_; ++n1)
        for (int n = 0; n < N_; ++n) {
          // X(n1, n) gathers A_o^T V^-1 B_o over the orbitals for one component. It is not
          // antisymmetric by itself; the difference with its transpose is taken in the comparison.
          double x = 0;
          for (int m = 0; m < M_; ++m)
            x += W[(std::size_t(o) * N_ + n1) * M_ + m] *
                 B[((std::size_t(k) * na + o) * N_ + n) * M_ + m];
          X[std::size_t(n1) * N_ + n] += x;
        }
    for (int mu = 0; mu < N_; ++mu)
      for (int nu = 0; nu <= mu; ++nu) {
        double j = 0;
        for (int Pf = 0; Pf < M_; ++Pf)
          j += H[((std::size_t(k) * N_ + mu) * N_ + nu) * M_ + Pf] * c[Pf];
        const i64 slot = k * P + packed_slot(mu, nu);
        dJ.push_back(Fh[slot] - j);
        // The kernel's result is -(X - X^T), so the sum vanishes where the two agree. With one
        // triangle stored, antisymmetry shows directly only on the diagonal, which has to be zero.
        dK.push_back(FK[slot] + (X[std::size_t(mu) * N_ + nu] - X[std::size_t(nu) * N_ + mu]));
        if (mu == nu) antisym.push_back(FK[slot]);
      }
  }
  // The lower bounds show that neither term is trivially zero, which gives the relative limits
  // below a meaningful scale.
  EXPECT_GT(largest(Fh), 1e-2);
  EXPECT_GT(largest(FK), 1e-2);
  // V^-1 is applied as V^-1/2 V^-1/2 in the kernels and as the explicit inverse here.
  EXPECT_LT(largest(dJ), 1e-9 * largest(Fh));
  EXPECT_LT(largest(dK), 1e-9 * largest(FK));
  EXPECT_LT(largest(antisym), 1e-14);
  // Only Fh remains.
  for (const char* name : {"mag.Y", "D1mag", "F1mag", "Vmno", "Vhmno"})
    EXPECT_FALSE(dic_exists(name)) << name;
}

TEST_F(MagResponse, BlockContractEqualsDenseContraction) {
  const std::vector<double> V = dense_mnn("VMNN"), Vi = dense_inverse();
  const std::vector<double> Cb = orbitals("Cb", na, 7);
  ri_transform_mnn_to_mno("VmnoA", "IMNN", "VMNN", "Ca", 0, na, 1);
  ri_transform_mnn_to_mno("VmnoB", "IMNN", "VMNN", "Cb", 0, na, 1);
  // The expected result is -K C for the orbitals Ca, as na rows of N_ values, with K built from
  // both half-transformed sets as written out below.
  scf_ri_block_contract("Xbc", "Ca", "VmnoA", "VmnoB", "VMM", na, 2);
  std::vector<double> X(std::size_t(N_) * na);
  if (mp_master()) dic_read("Xbc", 0, X.data(), 8 * i64(X.size()));
  mp_bcast(X.data(), i64(X.size()));
  // A_o, B_o (m, n) and K = sum_o A_o^T V^-1 B_o + B_o^T V^-1 A_o.
  const auto half = [&](const std::vector<double>& C) {
    std::vector<double> T(std::size_t(na) * N_ * M_, 0.0);
    for (int o = 0; o < na; ++o)
      for (int n = 0; n < N_; ++n)
        for (int p = 0; p < N_; ++p)
          for (int m = 0; m < M_; ++m)
            T[(std::size_t(o) * N_ + n) * M_ + m] +=
                V[(std::size_t(n) * N_ + p) * M_ + m] * C[std::size_t(o) * N_ + p];
    return T;
  };
  const std::vector<double> A = half(C_), B = half(Cb);
  std::vector<double> K(std::size_t(N_) * N_, 0.0), ViB(B.size(), 0.0);
  // V^-1 is applied to B alone. Because it is symmetric, the second term of K is the transpose of
  // the first.
  for (std::size_t on = 0; on < std::size_t(na) * N_; ++on)
    for (int m = 0; m < M_; ++m)
      for (int q = 0; q < M_; ++q) ViB[on * M_ + m] += Vi[std::size_t(m) * M_ + q] * B[on * M_ + q];
  for (int o = 0; o < na; ++o)
    for (int n = 0; n < N_; ++n)
      for (int n1 = 0; n1 < N_; ++n1) {
        double x = 0;
        for (int m = 0; m < M_; ++m)
          x += A[(std::size_t(o) * N_ + n) * M_ + m] * ViB[(std::size_t(o) * N_ + n1) * M_ + m];
        // Adding x at both places builds the two terms together. On the diagonal x goes in twice,
        // as it should, since both terms contribute there.
        K[std::size_t(n) * N_ + n1] += x;
        K[std::size_t(n1) * N_ + n] += x;
      }
  std::vector<double> d(X.size());
  for (int o = 0; o < na; ++o)
    for (int n = 0; n < N_; ++n) {
      double x = 0;
      for (int p = 0; p < N_; ++p) x -= K[std::size_t(n) * N_ + p] * C_[std::size_t(o) * N_ + p];
      d[std::size_t(o) * N_ + n] = X[std::size_t(o) * N_ + n] - x;
    }
  EXPECT_GT(largest(X), 1e-2);
  EXPECT_LT(largest(d), 1e-9 * largest(X));
}

TEST_F(MagResponse, StoredFormIsTheMagneticFockBuildOfTheOccupiedDensity) {
  node0_output([&] {
    two_electron_integrals("Molecule", "Basis", "QNN", {}, "VhNNNN", 0, 0, 1, 1e-14);
    // Only the output record is renamed. The integrals written just above have to be in place
    // before the response runs.
    scf_mag_records r;
    r.fh = "Fh4";
    scf_mag_response_stored(r, na, N_);
  });
  const std::vector<double> F = three_packed("Fh4");
  for (const char* name : {"mag.Y", "D1mag", "F1mag"}) EXPECT_FALSE(dic_exists(name)) << name;
  // The same build from D1 = C C^T written here.
  if (mp_master()) dic_alloc("D1", 8 * packed_size(N_));
  // This is the one-spin density, without the closed-shell factor 2, so the response has to use
  // the same normalisation to match.
  scf_density("D1", {}, "Ca", N_, na);
  node0_output([&] { sint_fock_magnetic("Fh5", "D1", "VhNNNN", N_); });
  const std::vector<double> G = three_packed("Fh5");
  EXPECT_GT(largest(F), 1e-2);
  // Equality is exact, not within a tolerance: the response has to pass the same density through
  // the same build and change nothing afterwards.
  EXPECT_EQ(F, G);
}

} // namespace
} // namespace molvane
