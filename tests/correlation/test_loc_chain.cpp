// The domain-sorted chain of the localised-orbital references (correlation/local/loc_records.h,
// loc_sort.h, loc_chain.h, loc_exchange.h) on water and neon (def2-SVP, the def2-svp-jk fitting
// set, set up as a run is): with every orbital in every domain the chain gives the dense fitted
// exchange (energy, K C, K) and the robust pair-fit exchange energy; the sorts and their reverses
// restore every element (neon on 2 and 3 processes: nodes without blocks, more processes than
// orbitals); the domain edge cases. On 1, 2 and 3 processes.
#include "correlation/local/loc_chain.h"
#include "correlation/local/loc_exchange.h"
#include "correlation/local/loc_records.h"
#include "correlation/local/loc_sort.h"
#include "correlation/local/ri_pair.h"
#include "correlation/local/rimp2_le.h"
#include "correlation/mp2/ri/rimp2_energy.h"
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
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;

// The bytes of a record of the store.
std::vector<char> bytes_of(const char* name) {
  std::vector<char> v(std::size_t(dic_size(name)));
  dic_read(name, 0, v.data(), i64(v.size()));
  return v;
}

class LocChain : public pair_records_test {
protected:
  explicit LocChain(std::string molecule = {}) : pair_records_test(1e-14, std::move(molecule)) {}

  // (m|j a) of the orbitals, dense: element (a N + j) M + m.
  std::vector<double> half_transformed(const std::vector<double>& ints,
                                       const std::vector<double>& C, int no) const {
    std::vector<double> R(std::size_t(no) * N_ * M_, 0.0);
    for (int a = 0; a < no; ++a)
      for (int j = 0; j < N_; ++j)
        for (int mu = 0; mu < N_; ++mu) {
          const double c = C[std::size_t(a) * N_ + mu];
          if (c == 0.0) continue;
          for (int m = 0; m < M_; ++m)
            R[(std::size_t(a) * N_ + j) * M_ + m] += ints[(std::size_t(j) * N_ + mu) * M_ + m] * c;
        }
    return R;
  }
  // (m|i a), element (a no + i) M + m.
  std::vector<double> occupied(const std::vector<double>& R, const std::vector<double>& C,
                               int no) const {
    std::vector<double> B(std::size_t(no) * no * M_, 0.0);
    for (int a = 0; a < no; ++a)
      for (int i = 0; i < no; ++i)
        for (int j = 0; j < N_; ++j) {
          const double c = C[std::size_t(i) * N_ + j];
          for (int m = 0; m < M_; ++m)
            B[(std::size_t(a) * no + i) * M_ + m] += R[(std::size_t(a) * N_ + j) * M_ + m] * c;
        }
    return B;
  }
  // x^T A y over M_ with a packed A.
  double form(const double* A, const double* x, const double* y) const {
    double s = 0;
    for (int m = 0; m < M_; ++m)
      for (int n = 0; n < M_; ++n)
        s += x[m] * A[packed_slot(std::max(m, n), std::min(m, n))] * y[n];
    return s;
  }
  std::vector<double> shared(std::string_view name, std::size_t count) const {
    return shared_doubles(name, count);
  }
  // The forward chain of the integrals with orbitals "C" (no columns) and threshold tau.
  void forward(int no, double tau) {
    loc_transform_RmnnCno("Rman", "IRman", "VMNN", "IMNN", "C", 0, no, tau);
    loc_sort_Rmon("Rmna", "IRmna", "Rman", "IRman");
    loc_sort_Rmno("RMNa", "IRMNa", "Rmna", "IRmna");
  }
  void free_forward() {
    for (const char* name : {"RMNa", "IRMNa", "Rmna", "IRmna", "Rman", "IRman"}) dic_free(name);
  }
};

class LocChainNeon : public LocChain {
protected:
  LocChainNeon() : LocChain("$molecule\n cartesian\n 10 0.0 0.0 0.0\n$end\n") {}
};

TEST_F(LocChain, EveryOrbitalInEveryDomainGivesTheDenseFittedExchange) {
  const int no = 3;
  const std::vector<double> C = orbitals("C", no, 5);
  const std::vector<double> ints = dense_mnn("VMNN"), Vinv = inverse_metric();
  forward(no, 0.0);
  loc_transform_RmnoCnv("Rmaa", "Imaa", "RMNa", "IRMNa", "C", 0, no, 0.0);
  if (mp_master()) dic_alloc("Eaa", 8 * no * no);
  double energy = 1;
  loc_exchange_EKoo("Rmaa", "Pmaa", "Imaa", "VMM", "Eaa", &energy);
  if (mp_master()) dic_alloc("X", 8 * i64{N_} * no);
  loc_transform_RmnoYnv("Pmaa", "Imaa", "RMNa", "IRMNa", "X", 0, 0);
  if (mp_master()) dic_alloc("K", 8 * packed_size(N_));
  loc_fock_ri_FKnn("RMNa", "IRMNa", "VMM", "K");

  const std::vector<double> R = half_transformed(ints, C, no), B = occupied(R, C, no);
  const std::vector<double> Kpair = shared("Eaa", std::size_t(no) * no);
  double sum = 0, worst = 0;
  for (int a = 0; a < no; ++a)
    for (int j = 0; j < no; ++j) {
      const double* b = B.data() + (std::size_t(a) * no + j) * M_;
      const double ref = -form(Vinv.data(), b, b);
      sum += ref;
      worst = std::max(worst, std::fabs(Kpair[std::size_t(a) * no + j] - ref));
      EXPECT_LE(Kpair[std::size_t(a) * no + j], 0.0);
    }
  EXPECT_LT(worst, 1e-10 * std::fabs(sum)); // V^-1 of the def2 fitting set amplifies rounding
  EXPECT_NEAR(energy, sum, 1e-10 * std::fabs(sum));
  EXPECT_LT(sum, -0.1);
  // K(nu, mu) = sum_a (nu a|a mu) fitted; X = -K C; the record holds -K.
  std::vector<double> K(std::size_t(N_) * N_, 0.0);
  for (int a = 0; a < no; ++a)
    for (int nu = 0; nu < N_; ++nu)
      for (int mu = 0; mu <= nu; ++mu) {
        const double k = form(Vinv.data(), R.data() + (std::size_t(a) * N_ + nu) * M_,
                              R.data() + (std::size_t(a) * N_ + mu) * M_);
        K[std::size_t(nu) * N_ + mu] += k;
        if (mu != nu) K[std::size_t(mu) * N_ + nu] += k;
      }
  const std::vector<double> X = shared("X", std::size_t(N_) * no);
  const std::vector<double> Kp = shared("K", std::size_t(packed_size(N_)));
  double worst_x = 0, worst_k = 0;
  for (int j = 0; j < no; ++j)
    for (int nu = 0; nu < N_; ++nu) {
      double ref = 0;
      for (int mu = 0; mu < N_; ++mu)
        ref -= K[std::size_t(nu) * N_ + mu] * C[std::size_t(j) * N_ + mu];
      worst_x = std::max(worst_x, std::fabs(X[std::size_t(j) * N_ + nu] - ref));
    }
  for (int nu = 0; nu < N_; ++nu)
    for (int mu = 0; mu <= nu; ++mu)
      worst_k =
          std::max(worst_k, std::fabs(Kp[packed_slot(nu, mu)] + K[std::size_t(nu) * N_ + mu]));
  EXPECT_LT(worst_x, 1e-10 * std::fabs(sum));
  EXPECT_LT(worst_k, 1e-10 * std::fabs(sum));
  if (mp_master()) {
    dic_free("K");
    dic_free("X");
  }
  dic_free("Pmaa");
  if (mp_master()) dic_free("Eaa");
  dic_free("Rmaa");
  dic_free("Imaa");
  free_forward();
}

// The occupied-virtual exchange integrals (vi|iv) of a second orbital set over complete domains.
TEST_F(LocChain, OccupiedVirtualExchangeIsTheDenseFittedOne) {
  const int no = 2, nv = 3;
  const std::vector<double> C = orbitals("C", no + nv, 15);
  const std::vector<double> ints = dense_mnn("VMNN"), Vinv = inverse_metric();
  forward(no, 0.0);
  loc_transform_RmnoCnv("Rmva", "Imva", "RMNa", "IRMNa", "C", no, nv, 0.0);
  if (mp_master()) dic_alloc("Kvo", 8 * no * nv);
  capture_stdout([&] { loc_exchange_EKvo("Rmva", "Imva", "VMM", "Kvo"); });
  const std::vector<double> K = shared("Kvo", std::size_t(no) * nv);
  const std::vector<double> R = half_transformed(ints, C, no);
  double worst = 0, largest = 0;
  for (int i = 0; i < no; ++i)
    for (int v = 0; v < nv; ++v) {
      std::vector<double> b(std::size_t(M_), 0.0);
      for (int nu = 0; nu < N_; ++nu)
        for (int m = 0; m < M_; ++m)
          b[m] += C[std::size_t(no + v) * N_ + nu] * R[(std::size_t(i) * N_ + nu) * M_ + m];
      const double ref = form(Vinv.data(), b.data(), b.data());
      largest = std::max(largest, ref);
      worst = std::max(worst, std::fabs(K[std::size_t(i) * nv + v] - ref));
    }
  EXPECT_GT(largest, 1e-3);
  EXPECT_LT(worst, 1e-10 * largest);
  if (mp_master()) dic_free("Kvo");
  dic_free("Rmva");
  dic_free("Imva");
  free_forward();
}

// G(mu, o) = sum (m|nu o) (m|nu mu) from the block-major (m|nu o) record and the integrals.
TEST_F(LocChain, GradientContractionIsTheDenseOne) {
  const int no = 2;
  const std::vector<double> C = orbitals("C", no, 21);
  const std::vector<double> ints = dense_mnn("VMNN");
  loc_transform_RmnnCno("Rman", "IRman", "VMNN", "IMNN", "C", 0, no, 0.0);
  if (mp_master()) dic_alloc("G", 8 * i64{N_} * (no + 1));
  const std::string out =
      capture_stdout([&] { loc_gradient_RmnnCno("Rman", "IRman", "VMNN", "IMNN", "G", 1); });
  const std::vector<double> G = shared("G", std::size_t(N_) * (no + 1));
  const std::vector<double> R = half_transformed(ints, C, no);
  double worst = 0, largest = 0;
  for (int o = 0; o < no; ++o)
    for (int mu = 0; mu < N_; ++mu) {
      double ref = 0;
      for (int nu = 0; nu < N_; ++nu)
        for (int m = 0; m < M_; ++m)
          ref +=
              R[(std::size_t(o) * N_ + nu) * M_ + m] * ints[(std::size_t(nu) * N_ + mu) * M_ + m];
      largest = std::max(largest, std::fabs(ref));
      worst = std::max(worst, std::fabs(G[std::size_t(1 + o) * N_ + mu] - ref));
    }
  EXPECT_LT(worst, 1e-12 * largest);
  EXPECT_NE(out.find("Kn:\n"), std::string::npos);
  if (mp_master()) {
    EXPECT_NE(out.find("G:\n"), std::string::npos);
    dic_free("G");
  }
  dic_free("Rman");
  dic_free("IRman");
}

// A third-index record in the owner layout times X: with tau = 0 every block is kept.
TEST_F(LocChain, ThirdIndexTransformIsTheDenseProduct) {
  const int no = 2;
  orbitals("C", no, 22);
  forward(no, 0.0);
  dic_copy("T3", "RMNa", 0, 0, dic_size("RMNa"));
  dic_copy("IT3", "IRMNa", 0, 0, dic_size("IRMNa"));
  std::mt19937 gen(23);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> X(std::size_t(N_) * N_);
  for (double& x : X) x = u(gen);
  if (mp_master()) write_doubles("X", X);
  loc_transform_RmnoCnn("T3", "IT3", "RMNa", "IRMNa", "X", 0.0);
  const loc_orbital_header w = loc_read_orbital_header("IRMNa", true);
  double worst = 0, largest = 0;
  for (int k = 0; k < w.rows; ++k) {
    const int M = w.chunk_rows(k), Nk = w.chunk_cols(k);
    std::vector<double> in(std::size_t(M) * Nk), out(in.size());
    if (in.empty()) continue;
    dic_read("T3", 8 * i64{w.off[k]}, in.data(), 8 * i64(in.size()));
    dic_read("RMNa", 8 * i64{w.off[k]}, out.data(), 8 * i64(out.size()));
    std::vector<int> fn;
    for (int b = 0; b < w.nlist.count[k]; ++b)
      for (int f = w.boff[w.nlist.row(k)[b]]; f < w.boff[w.nlist.row(k)[b] + 1]; ++f)
        fn.push_back(f);
    for (int p = 0; p < Nk; ++p)
      for (int m = 0; m < M; ++m) {
        double ref = 0;
        for (int q = 0; q < Nk; ++q)
          ref += in[std::size_t(q) * M + m] * X[std::size_t(fn[q]) * N_ + fn[p]];
        largest = std::max(largest, std::fabs(ref));
        worst = std::max(worst, std::fabs(out[std::size_t(p) * M + m] - ref));
      }
  }
  EXPECT_LT(worst, 1e-12 * std::max(1.0, largest));
  if (mp_master()) dic_free("X");
  dic_free("IT3");
  dic_free("T3");
  free_forward();
}

// With unit orbitals and every orbital in every domain the block record holds the stored
// integrals themselves, and the back-transformation writes them back unchanged, record size kept.
TEST_F(LocChain, BackTransformKeepsTheIntegralRecord) {
  if (mp_master()) {
    std::vector<double> unit(std::size_t(N_) * N_, 0.0);
    for (int k = 0; k < N_; ++k) unit[std::size_t(k) * N_ + k] = 1.0;
    write_doubles("U", unit);
  }
  const i64 bytes = dic_size("VMNN");
  std::vector<double> before(std::size_t(bytes / 8));
  dic_read("VMNN", 0, before.data(), bytes);
  loc_transform_RmnnCno("Rman", "IRman", "VMNN", "IMNN", "U", 0, N_, 0.0);
  std::vector<double> zeros(before.size(), 0.0);
  dic_write("VMNN", 0, zeros.data(), bytes);
  loc_transform_PmonCno("Rman", "IRman", "VMNN", "IMNN", "U", 0);
  EXPECT_EQ(dic_size("VMNN"), bytes);
  std::vector<double> after(before.size());
  dic_read("VMNN", 0, after.data(), bytes);
  // Only the stored blocks are compared: the bytes after the last block are never written.
  const ri3c_header h = ri3c_read_header("IMNN");
  i64 used = 0;
  dic_seek("IMNN", 4 * h.header_ints(), 0);
  std::vector<int> row(std::size_t(h.row_ints()));
  for (int b = 0; b < h.n; ++b) {
    dic_read("IMNN", -1, row.data(), 4 * h.row_ints());
    const i64 NB = ri_listed_functions(h.ffB.data(), row.data() + 1, row[0]);
    const i64 NF = ri_listed_functions(h.ffF.data(), row.data() + h.S + 2, row[h.S + 1]);
    used += (h.ffB[h.own[b] + 1] - h.ffB[h.own[b]]) * NB * NF;
  }
  double worst = 0;
  for (i64 k = 0; k < used; ++k) worst = std::max(worst, std::fabs(after[k] - before[k]));
  EXPECT_LT(worst, 1e-15);
  EXPECT_GT(used, 0);
  dic_free("Rman");
  dic_free("IRman");
}

TEST_F(LocChain, AddFlagKeepsTheStoredValues) {
  const int no = 2;
  orbitals("C", no, 8);
  forward(no, 1e-2);
  loc_transform_RmnoCnv("Rmaa", "Imaa", "RMNa", "IRMNa", "C", 0, no, 1e-2);
  double energy = 0;
  loc_exchange_EKoo("Rmaa", "Pmaa", "Imaa", "VMM", {}, &energy);
  EXPECT_LT(energy, 0.0);
  // X twice: once replaced, once added onto a record of ones.
  if (mp_master()) {
    dic_alloc("X", 8 * i64{N_} * no);
    dic_alloc("Y", 8 * i64{N_} * no);
    write_doubles("Y", std::vector<double>(std::size_t(N_) * no, 1.0));
  }
  loc_transform_RmnoYnv("Pmaa", "Imaa", "RMNa", "IRMNa", "X", 0, 0);
  loc_transform_RmnoYnv("Pmaa", "Imaa", "RMNa", "IRMNa", "Y", 0, 1);
  const std::vector<double> X = shared("X", std::size_t(N_) * no), Y = shared("Y", X.size());
  for (std::size_t k = 0; k < X.size(); ++k) EXPECT_DOUBLE_EQ(Y[k], X[k] + 1.0) << k;
  if (mp_master()) {
    dic_free("Y");
    dic_free("X");
  }
  dic_free("Pmaa");
  dic_free("Rmaa");
  dic_free("Imaa");
  free_forward();
}

// Forward sorts, then both reverse sorts into a cleared block record: every element back.
// Returns this node's owner record.
std::vector<double> expect_round_trip_once(int no, double tau) {
  loc_transform_RmnnCno("Rman", "IRman", "VMNN", "IMNN", "C", 0, no, tau);
  const i64 bytes = dic_size("Rman");
  std::vector<double> before(std::size_t(bytes / 8));
  dic_read("Rman", 0, before.data(), bytes);
  loc_sort_Rmon("Rmna", "IRmna", "Rman", "IRman");
  loc_sort_Rmno("RMNa", "IRMNa", "Rmna", "IRmna");
  std::vector<double> owned(std::size_t(dic_size("RMNa") / 8));
  dic_read("RMNa", 0, owned.data(), 8 * i64(owned.size()));
  std::vector<double> zeros(before.size(), 0.0);
  dic_write("Rman", 0, zeros.data(), bytes);
  const i64 mid = dic_size("Rmna");
  std::vector<double> cleared(std::size_t(mid / 8), 0.0);
  dic_write("Rmna", 0, cleared.data(), mid);
  loc_sort_Pmno("RMNa", "IRMNa", "Rmna", "IRmna");
  loc_sort_Pmon("Rmna", "IRmna", "Rman", "IRman");
  std::vector<double> after(before.size());
  dic_read("Rman", 0, after.data(), bytes);
  double worst = 0;
  for (std::size_t k = 0; k < before.size(); ++k)
    worst = std::max(worst, std::fabs(after[k] - before[k]));
  mp(&worst, 1, mp_double, 0, '>');
  if (mp_master()) {
    EXPECT_EQ(worst, 0.0);
  }
  for (const char* name : {"RMNa", "IRMNa", "Rmna", "IRmna", "Rman", "IRman"}) dic_free(name);
  return owned;
}

// The round trip with the owner sort through the host area and by messages (the area
// refused): the same owner records.
void expect_round_trip(int no, double tau) {
  std::vector<double> owned[2];
  for (const bool messages : {false, true}) {
    SCOPED_TRACE(messages ? "messages" : "host area");
    mp_host_area_off_for_tests(messages);
    owned[messages] = expect_round_trip_once(no, tau);
    mp_host_area_off_for_tests(false);
  }
  EXPECT_EQ(owned[0], owned[1]);
}

TEST_F(LocChain, ReverseSortsRestoreEveryElement) {
  orbitals("C", 4, 3);
  expect_round_trip(4, 5e-2);
}

TEST_F(LocChainNeon, ReverseSortsRestoreEveryElementWithNodesWithoutBlocks) {
  orbitals("C", 1, 4);
  expect_round_trip(1, 0.0);
}

// The transformed blocks handed straight to the first sort (no block-major record when the pool
// holds the sorted one, as here): the orbital-major record of the two steps, to the bit, for the
// integrals with partial domains and for the pair fit.
TEST_F(LocChain, RowsIntoTheFirstSortGiveTheRecordOfTheTwoSteps) {
  const int no = 4;
  orbitals("C", no, 3);
  pair_fit();
  for (const bool pair : {false, true}) {
    SCOPED_TRACE(pair ? "pair fit" : "integrals");
    const char* data = pair ? "Cmnn" : "VMNN";
    const char* index = pair ? "IC" : "IMNN";
    const double tau = pair ? 0.0 : 5e-2;
    if (pair)
      loc_transform_CmnnCno("Rman", "IRman", data, index, "C", 0, no, tau);
    else
      loc_transform_RmnnCno("Rman", "IRman", data, index, "C", 0, no, tau);
    loc_sort_Rmon("Rmna", "IRmna", "Rman", "IRman");
    const std::vector<char> want = bytes_of("Rmna"), want_index = bytes_of("IRmna");
    for (const char* name : {"Rmna", "IRmna", "Rman", "IRman"}) dic_free(name);
    {
      const loc_block_rows rows = pair ? loc_rows_CmnnCno(data, index, "C", 0, no, tau)
                                       : loc_rows_RmnnCno(data, index, "C", 0, no, tau);
      loc_sort_Rmon_rows("Rmna", "IRmna", rows, "Rman", "IRman");
    }
    EXPECT_FALSE(dic_exists("Rman"));
    EXPECT_FALSE(dic_exists("IRman"));
    EXPECT_EQ(bytes_of("Rmna"), want);
    EXPECT_EQ(bytes_of("IRmna"), want_index);
    for (const char* name : {"Rmna", "IRmna", "Rman", "IRman"})
      if (dic_exists(name)) dic_free(name);
  }
}

// The transformed blocks handed through memory to the owner sort: the owner record and index
// of the three steps, to the bit, with no block-major or orbital-major record left; and with a
// pool too small for that, the same through those records. Integrals with partial domains and
// the pair fit on the integral chain's owners.
TEST_F(LocChain, RowsIntoTheOwnerSortGiveTheRecordOfTheThreeSteps) {
  const int no = 4;
  orbitals("C", no, 3);
  pair_fit();
  // The owner index is made for the worst case: its meaning, not the bytes past it.
  const auto owner_lists = [](const char* name) {
    const loc_orbital_header w = loc_read_orbital_header(name, true);
    std::vector<int> v{w.No, w.rows, w.nbs, w.nfs};
    for (const auto* x : {&w.boff, &w.foff, &w.off, &w.orb})
      v.insert(v.end(), x->begin(), x->end());
    for (int k = 0; k < w.rows; ++k) {
      v.insert(v.end(), w.nlist.row(k), w.nlist.row(k) + w.nlist.count[k]);
      v.push_back(-1);
      v.insert(v.end(), w.mlist.row(k), w.mlist.row(k) + w.mlist.count[k]);
      v.push_back(-1);
    }
    return v;
  };
  const auto rows_of = [&](bool pair) {
    return pair ? loc_rows_CmnnCno("Cmnn", "IC", "C", 0, no, 0.0)
                : loc_rows_RmnnCno("VMNN", "IMNN", "C", 0, no, 5e-2);
  };
  // The owners of the integral chain, kept below everything else.
  forward(no, 5e-2);
  for (const bool pair : {false, true}) {
    const char* owners = pair ? "IRMNa" : "";
    if (pair)
      loc_transform_CmnnCno("Qman", "IQman", "Cmnn", "IC", "C", 0, no, 0.0);
    else
      loc_transform_RmnnCno("Qman", "IQman", "VMNN", "IMNN", "C", 0, no, 5e-2);
    loc_sort_Rmon("Qmna", "IQmna", "Qman", "IQman");
    loc_sort_Rmno("QMNa", "IQMNa", "Qmna", "IQmna", owners);
    const std::vector<char> want = bytes_of("QMNa");
    const std::vector<int> want_index = owner_lists("IQMNa");
    const i64 orbital_major = dic_size("Qmna") / 8;
    for (const char* name : {"QMNa", "IQMNa", "Qmna", "IQmna", "Qman", "IQman"}) dic_free(name);
    for (const bool small_pool : {false, true}) {
      SCOPED_TRACE(std::string(pair ? "pair fit" : "integrals") +
                   (small_pool ? ", small pool" : ""));
      {
        const loc_block_rows rows = rows_of(pair);
        // A small pool: room for each step alone, not for the orbital-major record beside the
        // larger work room.
        const i64 sort_work = 3 * (i64{M_} * N_ + 1) + 64;
        const i64 hog =
            small_pool ? mem_available() / 8 - std::max(rows.work, sort_work) - orbital_major / 2
                       : 1;
        ASSERT_GT(hog, 0);
        mem_array<double> held(hog);
        loc_sort_Rmno_rows("QMNa", "IQMNa", rows, owners, "Qmna", "IQmna", "Qman", "IQman");
      }
      EXPECT_EQ(bytes_of("QMNa"), want);
      EXPECT_EQ(owner_lists("IQMNa"), want_index);
      for (const char* name : {"Qmna", "IQmna"})
        EXPECT_EQ(dic_exists(name) != 0, small_pool) << name;
      if (!small_pool) {
        EXPECT_FALSE(dic_exists("Qman"));
      }
      for (const char* name : {"QMNa", "IQMNa", "Qmna", "IQmna", "Qman", "IQman"})
        if (dic_exists(name)) dic_free(name);
    }
  }
  free_forward();
}

// The per-chunk steps on the owner sort's chunks (loc_owner_sink: RmnoCnv, EKoo, RmnoYnv as the
// sort completes each chunk, no owner data record) give to the bit the records and results of
// the record forms: the (m|oo) blocks, the pair matrix, the energy and the half-transformed
// exchange; through the in-memory sort and, with a small pool, through the written records.
TEST_F(LocChain, StepsOnTheOwnerSortsChunksGiveTheRecordForms) {
  const int no = 4;
  const double tau = 5e-2;
  orbitals("C", no, 3);
  if (mp_master()) {
    dic_alloc("Eaa", 8 * no * no);
    dic_alloc("X", 8 * i64{N_} * no);
    dic_alloc("Eaa2", 8 * no * no);
    dic_alloc("X2", 8 * i64{N_} * no);
  }
  forward(no, tau);
  loc_transform_RmnoCnv("Rmaa", "Imaa", "RMNa", "IRMNa", "C", 0, no, tau);
  double want_energy = 0;
  loc_exchange_EKoo("Rmaa", "Pmaa", "Imaa", "VMM", "Eaa", &want_energy);
  loc_transform_RmnoYnv("Pmaa", "Imaa", "RMNa", "IRMNa", "X", 0, 0);
  const std::vector<char> want_blocks = bytes_of("Rmaa"), want_P = bytes_of("Pmaa");
  const i64 orbital_major = dic_size("Rmna") / 8;
  for (const char* name : {"Pmaa", "Rmaa", "Imaa"}) dic_free(name);
  free_forward();
  for (const bool small_pool : {false, true}) {
    SCOPED_TRACE(small_pool ? "small pool" : "in-memory sort");
    std::vector<char> blocks, P;
    double energy = 0;
    {
      loc_ekoo_step koo("VMM", M_, no, no, i64{M_} * M_, false);
      loc_ynv_sum half(N_, no);
      const loc_block_rows rows = loc_rows_RmnnCno("VMNN", "IMNN", "C", 0, no, tau);
      loc_cnv_step cnv("C", 0, no, tau, N_, M_);
      const loc_orbital_header* w = nullptr;
      loc_owner_sink sink;
      sink.record = false;
      sink.begin = [&](const loc_orbital_header& owner) {
        w = &owner;
        cnv.begin(owner);
      };
      sink.chunk = [&](int k, const double* R) {
        const loc_pair_header& h = cnv.pair();
        const i64 size = i64{w->chunk_rows(k)} * h.vlist.count[k];
        const double* X = cnv.product(k, R);
        const double* Pa = koo.pair(h, k, X);
        blocks.insert(blocks.end(), reinterpret_cast<const char*>(X),
                      reinterpret_cast<const char*>(X + size));
        P.insert(P.end(), reinterpret_cast<const char*>(Pa),
                 reinterpret_cast<const char*>(Pa + size));
        half.add(*w, h, k, R, Pa);
      };
      const i64 sort_work = 3 * (i64{M_} * N_ + 1) + 64;
      const i64 hog =
          small_pool ? mem_available() / 8 - std::max(rows.work, sort_work) - orbital_major / 2 : 1;
      ASSERT_GT(hog, 0);
      {
        mem_array<double> held(hog);
        loc_sort_Rmno_rows("RMNa", "IRMNa", rows, {}, "Rmna", "IRmna", "Rman", "IRman", &sink);
      }
      koo.finish("Eaa2", &energy);
      half.write("X2", 0, 0);
    }
    EXPECT_FALSE(dic_exists("RMNa"));
    EXPECT_EQ(blocks, want_blocks);
    EXPECT_EQ(P, want_P);
    EXPECT_EQ(energy, want_energy);
    if (mp_master()) {
      EXPECT_EQ(bytes_of("Eaa2"), bytes_of("Eaa"));
      EXPECT_EQ(bytes_of("X2"), bytes_of("X"));
    }
    // The block-major and orbital-major records only with the small pool.
    EXPECT_EQ(dic_exists("Rmna") != 0, small_pool);
    EXPECT_EQ(dic_exists("Rman") != 0, small_pool);
    for (const char* name : {"IRMNa", "Rmna", "IRmna", "Rman", "IRman"})
      if (dic_exists(name)) dic_free(name);
  }
  if (mp_master())
    for (const char* name : {"X2", "Eaa2", "X", "Eaa"}) dic_free(name);
}

// A tap on the integral rows of the first step (partial domains, so that blocks without
// orbitals are read too) adds up the fit vector of a density to the bit of
// scf_ri_density_to_fit, through the in-memory sort and through the written blocks alike.
TEST_F(LocChain, TapOnTheIntegralRowsGivesTheFitVectorOfADensity) {
  const int no = 4;
  orbitals("C", no, 3);
  const i64 P = packed_size(N_);
  std::vector<double> D = orbitals("Dtap", int((P + N_ - 1) / N_), 5);
  D.resize(std::size_t(P));
  scf_ri_density_to_fit("IMNN", "VMNN", "Dtap", "g", 1);
  std::vector<double> want(std::size_t(M_), 0.0);
  if (mp_master()) dic_read("g", 0, want.data(), 8 * i64{M_});
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "in-memory sort" : "written blocks");
    scf_ri_rows_to_fit rows(N_, M_);
    int rows_seen = 0;
    const loc_row_tap tap = [&](const scf_ri_row& row) {
      ++rows_seen;
      rows.add(row, D.data());
    };
    if (direct) {
      loc_sort_Rmon_rows("Rmna", "IRmna", loc_rows_RmnnCno("VMNN", "IMNN", "C", 0, no, 5e-2, tap),
                         "Rman", "IRman");
    } else {
      loc_transform_RmnnCno("Rman", "IRman", "VMNN", "IMNN", "C", 0, no, 5e-2, tap);
    }
    for (const char* name : {"Rmna", "IRmna", "Rman", "IRman"})
      if (dic_exists(name)) dic_free(name);
    ASSERT_TRUE(rows.finish());
    const std::vector<double> gamma(rows.gamma(), rows.gamma() + M_);
    mp(&rows_seen, 1, mp_int, 0, '+');
    if (mp_master()) {
      EXPECT_EQ(rows_seen, N_);
      EXPECT_EQ(gamma, want);
    }
  }
  if (mp_master()) dic_free("g");
}

TEST_F(LocChain, PairFitChainGivesTheRobustExchange) {
  const int no = 2;
  const std::vector<double> C = orbitals("C", no, 9);
  const std::vector<double> ints = dense_mnn("VMNN");
  pair_fit();
  const std::vector<double> V = shared("VMM", std::size_t(3 * packed_size(M_)));
  const double* Vm = V.data() + 2 * packed_size(M_);
  const std::vector<double> Cd = dense_pair_data();
  forward(no, 0.0);
  loc_transform_RmnoCnv("Rmaa", "IRmaa", "RMNa", "IRMNa", "C", 0, no, 0.0);
  loc_transform_CmnnCno("Qman", "IQman", "Cmnn", "IC", "C", 0, no, 0.0);
  loc_sort_Rmon("Qmna", "IQmna", "Qman", "IQman");
  loc_sort_Rmno("QMNa", "IQMNa", "Qmna", "IQmna");
  loc_transform_RmnoCnv("Qmaa", "IQmaa", "QMNa", "IQMNa", "C", 0, no, 0.0);
  double energy = 0;
  const std::string printed = capture_stdout([&] {
    loc_exchange_robust_Koo("Rmaa", "Pmaa", "IRmaa", "Qmaa", "Vmaa", "IQmaa", "VMM", &energy);
  });
  if (mp_master()) {
    // The printed EK is the energy handed back, -sum K.
    const std::size_t at = printed.find("EK=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_DOUBLE_EQ(std::stod(printed.substr(at + 3, 22)), energy);
    EXPECT_NE(printed.find("\nKoo:\n"), std::string::npos);
  }
  // Q(a, nu) = sum_mu Cd(nu, mu) C(mu, a), R(a, nu) = (m|nu a): E = -sum_aj [2 R.Q - Q V Q].
  const std::vector<double> R = half_transformed(ints, C, no), Rb = occupied(R, C, no);
  std::vector<double> Cdt(Cd.size());
  for (int nu = 0; nu < N_; ++nu)
    for (int mu = 0; mu < N_; ++mu)
      for (int m = 0; m < M_; ++m)
        Cdt[(std::size_t(mu) * N_ + nu) * M_ + m] = Cd[(std::size_t(nu) * N_ + mu) * M_ + m];
  const std::vector<double> Q = half_transformed(Cdt, C, no), Qb = occupied(Q, C, no);
  double ref = 0;
  for (std::size_t aj = 0; aj < std::size_t(no) * no; ++aj) {
    const double* r = Rb.data() + aj * M_;
    const double* q = Qb.data() + aj * M_;
    ref -= 2 * std::inner_product(r, r + M_, q, 0.0) - form(Vm, q, q);
  }
  EXPECT_NEAR(energy, ref, 1e-12 * std::fabs(ref));
  EXPECT_LT(ref, -0.1);
  for (const char* name : {"Vmaa", "Pmaa", "Qmaa", "IQmaa", "QMNa", "IQMNa", "Qmna", "IQmna",
                           "Qman", "IQman", "Rmaa", "IRmaa"})
    dic_free(name);
  free_forward();
}

// The pair-fit (m|vo) rows against the dense pair data; with S = V^-1 R the robust MP2 energy is
// the density-fitted one.
TEST_F(LocChain, PairRowsAndTheRobustMp2Energy) {
  const int nc = 1, na = 3, nv = N_ - na;
  const std::vector<double> C = orbitals("C", N_, 12);
  pair_fit();
  const std::vector<double> Cd = dense_pair_data();
  ri_pair_transform_mno("Smna", "IC", "Cmnn", "C", 0, na);
  ri_pair_transform_mno_to_mpo("Smva", "Smna", "C", 0, na, nv);
  const int nodes = mp_nodes(), local = ri_mpo_local_rows(na);
  const i64 row = i64{nv} * M_;
  std::vector<double> S(static_cast<std::size_t>(row));
  double worst = 0, largest = 0;
  for (int k = 0; k < local; ++k) {
    const int o = mp_node() + k * nodes;
    dic_read("Smva", 8 * row * k, S.data(), 8 * row);
    for (int p = 0; p < nv; ++p)
      for (int m = 0; m < M_; ++m) {
        double ref = 0;
        for (int nu = 0; nu < N_; ++nu)
          for (int mu = 0; mu < N_; ++mu)
            ref += Cd[(std::size_t(nu) * N_ + mu) * M_ + m] * C[std::size_t(o) * N_ + mu] *
                   C[std::size_t(na + p) * N_ + nu];
        largest = std::max(largest, std::fabs(ref));
        worst = std::max(worst, std::fabs(S[std::size_t(p) * M_ + m] - ref));
      }
  }
  EXPECT_LT(worst, 1e-12 * std::max(1.0, largest));

  // R rows and S = V^-1 R rows.
  ri_transform_mnn_to_mno("Rmna", "IMNN", "VMNN", "C", 0, na, 1);
  ri_transform_mno_to_mpo("Rmva", "Rmna", "C", 0, na, nv);
  const std::vector<double> Vinv = inverse_metric();
  dic_alloc("Fmva", 8 * std::max<i64>(1, row * local));
  std::vector<double> R(static_cast<std::size_t>(row)), F(R.size());
  for (int k = 0; k < local; ++k) {
    dic_read("Rmva", 8 * row * k, R.data(), 8 * row);
    for (int p = 0; p < nv; ++p)
      for (int m = 0; m < M_; ++m) {
        double x = 0;
        for (int n = 0; n < M_; ++n)
          x += Vinv[packed_slot(std::max(m, n), std::min(m, n))] * R[std::size_t(p) * M_ + n];
        F[std::size_t(p) * M_ + m] = x;
      }
    dic_write("Fmva", 8 * row * k, F.data(), 8 * row);
  }
  std::vector<double> e(static_cast<std::size_t>(N_));
  for (int k = 0; k < N_; ++k) e[k] = k < na ? -1.0 - 0.1 * (na - k) : 0.5 + 0.05 * k;
  if (mp_master()) {
    write_doubles("t.e", e);
    dic_alloc("t.p", 8 * i64{N_});
    dic_alloc("t.PMM", 8 * packed_size(M_));
  }
  double robust = 0, fitted = 0;
  rimp2_le_energy({"Rmva", "Fmva", {}, {}, "VMM", {}, "t.e", {}}, &robust, nc, na - nc, nv, M_);
  rimp2_energy_closed("Rmva", "P", "Q", "VMM", "t.PMM", "t.e", "t.p", &fitted, nc, na - nc, nv, M_);
  mp_bcast(&fitted, 1);
  EXPECT_NEAR(robust, fitted, 1e-10 * std::fabs(fitted));
  EXPECT_LT(fitted, -1e-3);
  // The pair fit itself gives a different, nearby energy.
  double pair = 0;
  rimp2_le_energy({"Rmva", "Smva", {}, {}, "VMM", {}, "t.e", {}}, &pair, nc, na - nc, nv, M_);
  EXPECT_NE(pair, fitted);
  EXPECT_NEAR(pair, fitted, 1e-2 * std::fabs(fitted));

  // The densities with every row held at once, and with a pool that holds one row per batch
  // (one to three batches): the same P, Q rows, p and metric term.
  const rimp2_le_energy_records dens{"Rmva", "Smva", "Pmva", "Qmva", "VMM", "t.PMM", "t.e", "t.p"};
  const auto densities = [&] {
    std::vector<double> out(std::size_t(2 * row * local + N_ - nc + packed_size(M_)), 0.0);
    for (int k = 0; k < local; ++k) {
      dic_read("Pmva", 8 * row * k, out.data() + 2 * row * k, 8 * row);
      dic_read("Qmva", 8 * row * k, out.data() + 2 * row * k + row, 8 * row);
    }
    if (mp_master()) {
      dic_read("t.p", 8 * i64{nc}, out.data() + 2 * row * local, 8 * i64{N_ - nc});
      dic_read("t.PMM", 0, out.data() + 2 * row * local + N_ - nc, 8 * packed_size(M_));
    }
    return out;
  };
  double whole = 0, batched = 0;
  rimp2_le_energy(dens, &whole, nc, na - nc, nv, M_);
  const std::vector<double> all = densities();
  {
    // Beside the held rows: X_i and its sums (two rows each), a row to add with and p (with the
    // pool's 64-byte granules): room for one and a half held rows of four rows, K and T.
    const i64 fixed = 8 * (5 * row + N_) + 64 * 4 + 64 * 4 + 8 * 16;
    mem_array<char> hog(mem_available() - fixed - 8 * 3 * (2 * row + i64{nv} * nv) - 64);
    rimp2_le_energy(dens, &batched, nc, na - nc, nv, M_);
  }
  const std::vector<double> held = densities();
  EXPECT_NEAR(batched, whole, 1e-13 * std::fabs(whole));
  double apart = 0, size = 0;
  for (std::size_t k = 0; k < all.size(); ++k) {
    apart = std::max(apart, std::fabs(all[k] - held[k]));
    size = std::max(size, std::fabs(all[k]));
  }
  EXPECT_LT(apart, 1e-13 * size);
  EXPECT_GT(size, 1e-3);

  // A pool that cannot hold one row beside the broadcast pair on the last node: the stop names
  // it and what it needs.
  {
    const int last = mp_nodes() - 1;
    mem_array<char> hog(mp_node() == last ? mem_available() - 8 * row : 1);
    expect_collective_stop([&] { rimp2_le_energy(dens, &batched, nc, na - nc, nv, M_); },
                           "node " + std::to_string(last) + " needs");
  }
}

TEST(LocDomains, ACoefficientEqualToTheThresholdIsSignificant) {
  // Two segments of two functions, three orbitals: (0.5, 0) | (0, 0.1); (0.1, 0) | (-0.2, 0.05);
  // (0, 0) | (0, 0).
  const int boff[3] = {0, 2, 4};
  const double C[12] = {0.5, 0, 0, 0.1, 0.1, 0, -0.2, 0.05, 0, 0, 0, 0};
  const loc_list_table d = loc_orbital_domains(C, boff, 2, 3, 0.1);
  ASSERT_EQ(d.count[0], 2);
  EXPECT_EQ(d.row(0)[0], 0);
  EXPECT_EQ(d.row(0)[1], 1);
  ASSERT_EQ(d.count[1], 2);
  EXPECT_EQ(d.row(1)[0], 0);
  EXPECT_EQ(d.row(1)[1], 1);
  const loc_list_table all = loc_orbital_domains(C, boff, 2, 3, 0.0);
  EXPECT_EQ(all.count[0], 3);
  EXPECT_EQ(all.count[1], 3);
  // The compact block over both segments and orbitals {1, 2}: orbital 2 is in no domain.
  const int segments[2] = {0, 1}, orbs[2] = {1, 2};
  double G[8];
  loc_compact_domain_block(C, 4, d, boff, segments, 2, orbs, 2, G);
  const double expect[8] = {0.1, 0, -0.2, 0.05, 0, 0, 0, 0};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(G[k], expect[k]) << k;
}

TEST(LocSort, OwnerAssignmentKeepsTheCounts) {
  // Three nodes, five orbitals; each orbital's data lies mostly on node (4 - o) mod 3.
  const int nodes = 3, No = 5;
  std::vector<int> sizes(nodes * No, 1);
  for (int o = 0; o < No; ++o) sizes[((4 - o) % 3) * No + o] = 100;
  std::vector<int> owner(No);
  loc_assign_orbital_owners(sizes.data(), owner.data(), No, nodes);
  std::vector<int> count(nodes, 0);
  for (int o = 0; o < No; ++o) ++count[owner[o]];
  EXPECT_EQ(count, (std::vector<int>{2, 2, 1}));
  int kept = 0;
  for (int o = 0; o < No; ++o) kept += sizes[owner[o] * No + o];
  EXPECT_GT(kept, 3 * 100);
  // One node owns everything.
  loc_assign_orbital_owners(sizes.data(), owner.data(), No, 1);
  for (int o = 0; o < No; ++o) EXPECT_EQ(owner[o], 0);
}

TEST_F(LocChain, AnEmptyDomainWritesOnlyItsHeaderEntry) {
  const int no = 2;
  std::vector<double> C = orbitals("C", no, 6);
  std::fill(C.begin() + N_, C.end(), 0.0); // orbital 1 vanishes
  if (mp_master()) write_doubles("C", C);
  loc_transform_RmnnCno("Rman", "IRman", "VMNN", "IMNN", "C", 0, no, 1e-12);
  const loc_block_header h = loc_read_block_header("IRman");
  EXPECT_EQ(h.No, no);
  i64 total = 0;
  for (int b = 0; b < h.nb; ++b) {
    ASSERT_LE(h.olist.count[b], 1);
    if (h.olist.count[b] == 1) {
      EXPECT_EQ(h.olist.row(b)[0], 0);
    }
    total += h.doubles(b);
  }
  EXPECT_EQ(dic_size("Rman"), 8 * std::max<i64>(total, 1));
  EXPECT_EQ(dic_size("IRman"),
            4 * (6 + 2 * i64{h.nbs} + h.nfs + 2 * i64{h.nb} + i64{h.nb} * no + i64{h.nb} * h.nfs));
  dic_free("Rman");
  dic_free("IRman");
}

} // namespace
} // namespace molvane
