// The integral-direct three-index operations on water (def2-SVP, the def2-svp-jk fitting set, set
// up as a run is), against the stored records of the same plan: the (m|no) record of
// ri3c_store_mno equals ri_transform_mnn_to_mno of the stored records (rows and values);
// ri3c_contract_mno reads the rows back (against the contraction of the stored blocks); b = 0
// keeps the rows with empty blocks; one node owning every atom gives the same results;
// ri3c_grad_mno equals ri3c_grad_shells on the back-transformed weights; the direct fit vectors,
// matrices, (m|no) pass (both modes) and Coulomb matrix equal the stored kernels, and so do the
// fit vectors the (m|no) pass forms from its integrals; scf_ri_coulomb
// with and without the coefficient record. On 1, 2 and 3 processes (on 2 and 3 nodes the atom
// pairs of two nodes are computed on one of them).
#include "integrals/two_electron/ri3c_grad.h"
#include "integrals/two_electron/ri3c_store.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/ri_transform.h"
#include "scf/scf_ri_direct.h"
#include "scf/scf_ri_kernels.h"
#include "tests/scf/ri_kernels_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;

class ScfRiDirect : public ri_records_test {
protected:
  void SetUp() override {
    ri_records_test::SetUp();
    const int A = mol_->atoms;
    tables_.assign(std::size_t(A) * (A + 1), 0);
    if (mp_master()) {
      dic_read("Kpr", 0, tables_.data(), 4 * i64{A});
      dic_read("Krr", 0, tables_.data() + A, 4 * i64{A} * A);
    }
    mp_bcast(tables_.data(), i64(tables_.size()));
  }
  std::span<const std::int32_t> plan() const { return {tables_.data(), std::size_t(mol_->atoms)}; }
  std::span<const std::int32_t> table() const {
    return {tables_.data() + mol_->atoms, std::size_t(mol_->atoms) * mol_->atoms};
  }
  ri3c_mno_call mno_call(std::string_view mno, std::string_view orbitals, int first,
                         int count) const {
    return {mno, orbitals, *basis_, *fit_, plan(), table(), first, count, 0, cut_};
  }
  // Every row of an (m|no) record of b orbitals on this node: the fitting lists (nf, then
  // the listed shells) and the component blocks, one after another.
  struct mno_rows {
    std::vector<std::vector<int>> lists;
    std::vector<double> values;
  };
  mno_rows read_rows(std::string_view mno, int b) const {
    const ri3c_header h = ri3c_read_header(mno);
    mno_rows r;
    dic_seek(mno, 4 * h.header_ints(), 0);
    for (int s = 0; s < h.n; ++s) {
      std::vector<int> entry(std::size_t(h.F) + 1);
      dic_read(mno, -1, entry.data(), 4 * i64(entry.size()));
      entry.resize(std::size_t(entry[0]) + 1);
      const int NF = ri_listed_functions(h.ffF.data(), entry.data() + 1, entry[0]);
      const int P = h.ffB[h.own[s] + 1] - h.ffB[h.own[s]];
      const std::size_t at = r.values.size();
      r.values.resize(at + std::size_t(P) * b * NF);
      if (NF > 0 && b > 0) dic_read(mno, -1, r.values.data() + at, 8 * i64(P) * b * NF);
      r.lists.push_back(entry);
    }
    return r;
  }
  std::vector<std::int32_t> tables_;
};

double largest(const std::vector<double>& a) {
  double m = 0;
  for (const double x : a) m = std::max(m, std::fabs(x));
  return m;
}

TEST_F(ScfRiDirect, StoredMnoRecordEqualsTheTransformOfTheStoredIntegrals) {
  const int b = 5;
  orbitals("C", b + 2, 21);
  // Orbitals 2 .. 6 of the record.
  ri3c_store_mno(mno_call("Dmno", "C", 2, b));
  ri_transform_mnn_to_mno("Smno", "IMNN", "VMNN", "C", 2, b, 1);
  EXPECT_EQ(dic_size("Dmno"), dic_size("Smno"));
  const mno_rows direct = read_rows("Dmno", b), stored = read_rows("Smno", b);
  ASSERT_EQ(direct.lists.size(), stored.lists.size());
  for (std::size_t s = 0; s < direct.lists.size(); ++s) EXPECT_EQ(direct.lists[s], stored.lists[s]);
  ASSERT_EQ(direct.values.size(), stored.values.size());
  double worst = 0;
  for (std::size_t i = 0; i < direct.values.size(); ++i)
    worst = std::max(worst, std::fabs(direct.values[i] - stored.values[i]));
  EXPECT_LT(worst, 1e-12);
  // A node that holds rows holds values worth comparing.
  if (!direct.values.empty()) {
    EXPECT_GT(largest(direct.values), 1e-2);
  }
  const ri3c_header h = ri3c_read_header("Dmno");
  EXPECT_EQ(h.n, ri3c_read_header("IMNN").n);
}

TEST_F(ScfRiDirect, FitVectorsOfThePassEqualTheStoredContractionOfTheDensities) {
  // Two sets of weights over b orbitals: the pass adds the fit vectors of D_s = sum_o w(s, o)
  // C_o C_o^T to what node 0's array holds, and writes the same record as without them.
  const int b = 5, N = N_, M = M_;
  const std::vector<double> c = orbitals("C", b, 26);
  const std::vector<double> w = {1, 1, 1, 1, 1, 2, 2, 0, 1, 0.5};
  std::vector<double> D;
  for (int s = 0; s < 2; ++s) {
    std::vector<double> scaled(c);
    for (int o = 0; o < b; ++o)
      for (int nu = 0; nu < N; ++nu) scaled[std::size_t(o) * N + nu] *= std::sqrt(w[5 * s + o]);
    const std::vector<double> d = packed_density(scaled, N, b);
    D.insert(D.end(), d.begin(), d.end());
  }
  if (mp_master()) write_doubles("DJ", D);
  scf_ri_density_to_fit("IMNN", "VMNN", "DJ", "gamma", 2);
  std::vector<double> fits(2 * std::size_t(M), 0.25);
  ri3c_mno_call call = mno_call("Fmno", "C", 0, b);
  call.fit_sets = 2;
  call.fit_weights = w;
  call.fit_vectors = fits.data();
  ri3c_store_mno(call);
  ri3c_store_mno(mno_call("Dmno", "C", 0, b));
  EXPECT_EQ(read_rows("Fmno", b).values, read_rows("Dmno", b).values);
  if (mp_master()) {
    std::vector<double> gamma = read_doubles("gamma", 2 * std::size_t(M));
    for (double& x : gamma) x += 0.25;
    EXPECT_GT(largest(gamma), 1e-1);
    EXPECT_LT(max_difference(fits, gamma), 1e-12 * largest(gamma));
  } else {
    EXPECT_EQ(fits, std::vector<double>(2 * std::size_t(M), 0.25));
  }
}

TEST_F(ScfRiDirect, ContractReadsBackTheRowsWrittenAndNoOrbitalsKeepTheRows) {
  const int b = 4, N = N_;
  orbitals("C", b, 22);
  ri3c_store_mno(mno_call("Dmno", "C", 0, b));
  // Y(o, nu) = sum over own mu and listed P of X(mu; o, P) (P|mu nu), from the stored blocks.
  std::vector<double> ref(std::size_t(N) * b, 0.0);
  {
    const ri3c_header h = ri3c_read_header("IMNN");
    const int S = h.S;
    dic_seek("IMNN", 4 * h.header_ints(), 0);
    dic_seek("VMNN", 0, 0);
    dic_seek("Dmno", 4 * h.header_ints(), 0);
    std::vector<int> row(h.row_ints()), entry(std::size_t(h.F) + 1);
    for (int s = 0; s < h.n; ++s) {
      dic_read("IMNN", -1, row.data(), 4 * h.row_ints());
      dic_read("Dmno", -1, entry.data(), 4 * (i64{h.F} + 1));
      ASSERT_EQ(entry[0], row[S + 1]);
      std::vector<int> nus;
      for (int k = 0; k < row[0]; ++k)
        for (int j = h.ffB[row[1 + k]]; j < h.ffB[row[1 + k] + 1]; ++j) nus.push_back(j);
      const int NB = int(nus.size());
      const int NF = ri_listed_functions(h.ffF.data(), row.data() + S + 2, row[S + 1]);
      std::vector<double> V(std::size_t(NB) * NF), X(std::size_t(b) * NF);
      for (int mu = h.ffB[h.own[s]]; mu < h.ffB[h.own[s] + 1]; ++mu) {
        if (NB * NF == 0) continue;
        dic_read("VMNN", -1, V.data(), 8 * i64(V.size()));
        dic_read("Dmno", -1, X.data(), 8 * i64(X.size()));
        for (int o = 0; o < b; ++o)
          for (int j = 0; j < NB; ++j) {
            double sum = 0;
            for (int q = 0; q < NF; ++q)
              sum += X[std::size_t(o) * NF + q] * V[std::size_t(j) * NF + q];
            ref[std::size_t(o) * N + nus[j]] += sum;
          }
      }
    }
    mp_sum(ref.data(), i64(ref.size()));
  }
  ri3c_contract_mno(mno_call("Dmno", "Y", 0, b));
  if (mp_master()) {
    const std::vector<double> Y = read_doubles("Y", std::size_t(N) * b);
    EXPECT_GT(largest(ref), 1e-1);
    EXPECT_LT(max_difference(Y, ref), 1e-12 * largest(ref));
  }
  // b = 0: the rows keep their fitting lists, every block is empty; the contraction writes an
  // empty range.
  ri3c_store_mno(mno_call("Zmno", "C", 0, 0));
  const mno_rows none = read_rows("Zmno", 0), four = read_rows("Dmno", b);
  EXPECT_EQ(none.lists, four.lists);
  EXPECT_TRUE(none.values.empty());
  ri3c_contract_mno(mno_call("Zmno", "Y0", 0, 0));
  if (mp_master()) {
    EXPECT_FALSE(dic_exists("Y0"));
  }
}

TEST_F(ScfRiDirect, OneNodeOwningEveryAtomGivesTheSameContraction) {
  // Every atom on node 0 with every atom its neighbour; the other nodes write a header with no
  // rows, add zeros to the sum and still take part.
  const int b = 3, N = N_, A = mol_->atoms;
  orbitals("C", b, 23);
  ri3c_store_mno(mno_call("Dmno", "C", 0, b));
  ri3c_contract_mno(mno_call("Dmno", "Y", 0, b));
  std::vector<std::int32_t> all(std::size_t(A) * (A + 1), 0);
  for (int i = 0; i < A; ++i)
    for (int j = 0; j < A; ++j) all[std::size_t(A) + std::size_t(i) * A + j] = j;
  const ri3c_mno_call one{"Omno",
                          "C",
                          *basis_,
                          *fit_,
                          {all.data(), std::size_t(A)},
                          {all.data() + A, std::size_t(A) * A},
                          0,
                          b,
                          0,
                          cut_};
  ri3c_store_mno(one);
  const ri3c_header h = ri3c_read_header("Omno");
  EXPECT_EQ(h.n, mp_master() ? basis_->shells : 0);
  ri3c_mno_call back = one;
  back.orbitals = "Y1";
  ri3c_contract_mno(back);
  if (mp_master()) {
    EXPECT_LT(max_difference(read_doubles("Y1", std::size_t(N) * b),
                             read_doubles("Y", std::size_t(N) * b)),
              1e-12);
  }
}

TEST_F(ScfRiDirect, MnoGradientEqualsTheStoredFormOnTheBackTransformedWeights) {
  const int b = 4, N = N_, A = mol_->atoms;
  const std::vector<double> c = orbitals("C", b, 24);
  // Weights: an (m|no) record with the rows of ri3c_store_mno and random values.
  ri3c_store_mno(mno_call("Wmno", "C", 0, b));
  const ri3c_header h = ri3c_read_header("Wmno");
  std::mt19937 gen(31 + unsigned(mp_node()));
  std::uniform_real_distribution<double> u(-1, 1);
  {
    mno_rows rows = read_rows("Wmno", b);
    for (double& x : rows.values) x = u(gen);
    dic_seek("Wmno", 4 * h.header_ints(), 0);
    std::size_t at = 0;
    for (std::size_t s = 0; s < rows.lists.size(); ++s) {
      std::vector<int> entry(std::size_t(h.F) + 1, 0);
      std::copy(rows.lists[s].begin(), rows.lists[s].end(), entry.begin());
      dic_write("Wmno", -1, entry.data(), 4 * i64(entry.size()));
      const int NF = ri_listed_functions(h.ffF.data(), entry.data() + 1, entry[0]);
      const int P = h.ffB[h.own[s] + 1] - h.ffB[h.own[s]];
      const std::size_t size = std::size_t(P) * b * NF;
      if (size > 0) dic_write("Wmno", -1, rows.values.data() + at, 8 * i64(size));
      at += size;
    }
    // The same weights back-transformed, W(p, nu, q) = sum_o X(p; o, q) C(o, nu) over every
    // function nu of the neighbour row, in a data record whose index rows list those shells.
    const int S = h.S;
    dic_alloc("JMNN", 4 * h.header_ints() + 4 * i64{h.n} * h.row_ints());
    dic_copy("JMNN", "IMNN", 0, 0, 4 * h.header_ints());
    std::vector<double> W;
    at = 0;
    int shell = 0;
    for (int a = 0; a < A; ++a) {
      if (plan()[a] != mp_node()) continue;
      std::vector<int> partners;
      for (int k = 0; k < A && table()[std::size_t(a) * A + k] >= 0; ++k)
        for (int l = basis_->atom_shell_cum[table()[std::size_t(a) * A + k]];
             l < basis_->atom_shell_cum[table()[std::size_t(a) * A + k] + 1]; ++l)
          partners.push_back(l);
      std::vector<int> nus;
      for (const int l : partners)
        for (int j = h.ffB[l]; j < h.ffB[l + 1]; ++j) nus.push_back(j);
      for (int s = basis_->atom_shell_cum[a]; s < basis_->atom_shell_cum[a + 1]; ++s, ++shell) {
        const std::vector<int>& list = rows.lists[std::size_t(shell)];
        std::vector<int> row(std::size_t(h.row_ints()), 0);
        row[0] = int(partners.size());
        std::copy(partners.begin(), partners.end(), row.begin() + 1);
        row[std::size_t(S) + 1] = list[0];
        std::copy(list.begin() + 1, list.end(), row.begin() + S + 2);
        dic_write("JMNN", -1, row.data(), 4 * i64(row.size()));
        const int NF = ri_listed_functions(h.ffF.data(), list.data() + 1, list[0]);
        const int P = h.ffB[s + 1] - h.ffB[s];
        for (int p = 0; p < P; ++p)
          for (const int nu : nus)
            for (int q = 0; q < NF; ++q) {
              double sum = 0;
              for (int o = 0; o < b; ++o)
                sum += rows.values[at + (std::size_t(p) * b + o) * NF + q] *
                       c[std::size_t(o) * N + nu];
              W.push_back(sum);
            }
        at += std::size_t(P) * b * NF;
      }
    }
    dic_write("WMNN", 0, W.data(), 8 * std::max<i64>(1, i64(W.size())));
  }
  std::vector<double> g_mno(3 * std::size_t(A), 0.5), g_shells(3 * std::size_t(A), 0.5);
  ri3c_grad_mno({"Wmno", "C", *basis_, *fit_, g_mno.data(), plan(), table(), 0, b, 0, cut_});
  ri3c_grad_shells({"WMNN", "JMNN", *basis_, *fit_, g_shells.data(), plan(), table(), 0, cut_});
  if (mp_master()) {
    EXPECT_GT(largest(g_shells), 0.6);
    EXPECT_LT(max_difference(g_mno, g_shells), 1e-11);
  }
}

TEST_F(ScfRiDirect, DirectKernelsEqualTheStoredOnes) {
  const i64 P = packed_size(N_);
  std::vector<double> D = random_packed(N_, 7), D2 = random_packed(N_, 8);
  D.insert(D.end(), D2.begin(), D2.end());
  if (mp_master()) write_doubles("DJ", D);
  const scf_ri_direct_names names;
  scf_ri_density_to_fit("IMNN", "VMNN", "DJ", "gamma", 2);
  capture_stdout([&] { scf_ri_density_to_fit_direct("gammad", "DJ", names, 2, 0, cut_); });
  std::vector<double> c(3 * std::size_t(M_));
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-1, 1);
  for (double& x : c) x = u(gen);
  if (mp_master()) write_doubles("cvec", c);
  scf_ri_fit_to_matrix("IMNN", "VMNN", "J", "cvec", 3);
  capture_stdout([&] { scf_ri_fit_to_matrix_direct("Jd", "cvec", names, 3, 0, cut_); });
  const int no = 5;
  orbitals("C", no, 25);
  ri_transform_mnn_to_mno("Smno", "IMNN", "VMNN", "C", 0, no, 1);
  scf_ri_direct_pass("Dmno", "C", names, 0, no, 1, 0, cut_);
  EXPECT_EQ(read_rows("Dmno", no).lists, read_rows("Smno", no).lists);
  // The contracting mode writes rows 1 .. no of Yd and leaves row 0; the stored contraction adds
  // into the zero rows of Ys.
  const std::vector<double> start(std::size_t(no + 1) * N_, 0.5);
  if (mp_master()) {
    write_doubles("Yd", start);
    write_doubles("Ys", std::vector<double>(start.size(), 0.0));
  }
  capture_stdout([&] { scf_ri_direct_pass("Dmno", "Yd", names, 1, no, 0, 0, cut_); });
  ri_transform_mno_to_mnn_mp2("Smno", "IMNN", "VMNN", "Ys", 1, no);
  if (mp_master()) {
    const std::vector<double> Y = read_doubles("Yd", start.size()),
                              ref = read_doubles("Ys", start.size());
    EXPECT_GT(largest(ref), 1e-1);
    EXPECT_EQ(std::vector<double>(Y.begin(), Y.begin() + N_),
              std::vector<double>(start.begin(), start.begin() + N_));
    EXPECT_LT(max_difference(std::vector<double>(Y.begin() + N_, Y.end()),
                             std::vector<double>(ref.begin() + N_, ref.end())),
              1e-10 * largest(ref));
  }
  if (mp_master()) {
    const std::vector<double> gamma = read_doubles("gamma", 2 * std::size_t(M_));
    EXPECT_LT(max_difference(read_doubles("gammad", 2 * std::size_t(M_)), gamma),
              1e-10 * largest(gamma));
    const std::vector<double> J = read_doubles("J", 3 * std::size_t(P));
    EXPECT_LT(max_difference(read_doubles("Jd", 3 * std::size_t(P)), J), 1e-10 * largest(J));
  }
}

TEST_F(ScfRiDirect, CoulombWritesTheCoefficientsOnlyWhenNamed) {
  const i64 P = packed_size(N_);
  const std::vector<double> A = random_packed(N_, 9), B = random_packed(N_, 10);
  std::vector<double> sum(A);
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += B[i];
  if (mp_master()) {
    write_doubles("Da", A);
    write_doubles("Db", B);
    write_doubles("Dsum", sum);
  }
  scf_ri_coulomb("J1", "Da", "Db", "IMNN", "VMNN", "VMM", {});
  if (mp_master()) {
    EXPECT_TRUE(dic_exists("J1"));
    EXPECT_FALSE(dic_exists("cJ"));
  }
  scf_ri_coulomb("J2", "Da", "Db", "IMNN", "VMNN", "VMM", "cJ");
  // The same from the steps: gamma of A + B, c = V^-1 gamma, J of c.
  scf_ri_density_to_fit("IMNN", "VMNN", "Dsum", "gamma", 1);
  if (mp_master()) {
    const std::vector<double> gamma = read_doubles("gamma", std::size_t(M_));
    std::vector<double> coefficients(static_cast<std::size_t>(M_));
    scf_ri_apply_inverse_metric("VMM", M_, gamma.data(), coefficients.data(), 1);
    write_doubles("cref", coefficients);
  }
  scf_ri_fit_to_matrix("IMNN", "VMNN", "Jref", "cref", 1);
  // The integral-direct form through the work records DJ (the sum) and dJ (the coefficients).
  capture_stdout(
      [&] { scf_ri_coulomb_direct("J3", "Da", "Db", "DJd", "dJd", "VMM", {}, N_, M_, 0, cut_); });
  // With the fit vector given (node 0's read; here the stored one) no fit pass runs.
  std::vector<double> given(std::size_t(M_), 0.0);
  if (mp_master()) given = read_doubles("gamma", std::size_t(M_));
  capture_stdout([&] {
    scf_ri_coulomb_direct("J4", "Da", "Db", "DJg", "dJg", "VMM", {}, N_, M_, 0, cut_, given.data());
  });
  if (mp_master()) {
    EXPECT_EQ(read_doubles("dJg", std::size_t(M_)), read_doubles("cref", std::size_t(M_)));
    EXPECT_EQ(read_doubles("DJg", std::size_t(P)), sum);
    EXPECT_LT(
        max_difference(read_doubles("J4", std::size_t(P)), read_doubles("Jref", std::size_t(P))),
        1e-10 * largest(read_doubles("Jref", std::size_t(P))));
  }
  if (mp_master()) {
    const std::vector<double> J = read_doubles("Jref", std::size_t(P)),
                              cref = read_doubles("cref", std::size_t(M_));
    EXPECT_LT(max_difference(read_doubles("J3", std::size_t(P)), J), 1e-10 * largest(J));
    // V^-1 magnifies the differences the integral threshold leaves in gamma.
    EXPECT_LT(max_difference(read_doubles("dJd", std::size_t(M_)), cref), 1e-8 * largest(cref));
    EXPECT_LT(max_difference(read_doubles("DJd", std::size_t(P)), sum), 1e-15);
    EXPECT_GT(largest(J), 1e-1);
    EXPECT_LT(max_difference(read_doubles("J1", std::size_t(P)), J), 1e-12 * largest(J));
    EXPECT_LT(max_difference(read_doubles("J2", std::size_t(P)), J), 1e-12 * largest(J));
    EXPECT_LT(max_difference(read_doubles("cJ", std::size_t(M_)), cref), 1e-12 * largest(cref));
  }
}

} // namespace
} // namespace molvane
