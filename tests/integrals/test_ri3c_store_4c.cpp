// The four-component three-index records: with the small-component columns zero and the
// j = l + 1/2 columns equal to the j = l - 1/2 ones every stored value is the spinor form
// (sum over the spins of U_own^T M conj(U_partner), the spinor tables of spinor.h: the partner
// spinor is the conjugated one) of the real integrals that
// ri3c_store_shells stores for the one-column basis; the index header with the spinor offsets,
// the record sizes, the counters, an atom of no node and a node without atoms; the complex row
// flags at the threshold and the 6 x 12 x 5 block of a p shell listing an s and a d partner; on
// 1, 2 and 3 processes.
#include "control/basis_input.h"
#include "integrals/kernels/spinor.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/ri3c_store.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using int1e_test::make_system;
using int1e_test::reference_water_xyz;
using int1e_test::reference_water_z;
using int1e_test::system;

std::string library_text(const std::string& name) {
  std::ifstream in(testing::basis_library_file(name));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A stored record unpacked into a dense array own function x partner function x Nfit (zero where
// nothing is stored), with the header and the values written.
template <class T> struct dense_record {
  ri3c_header header;
  std::vector<T> values;
  i64 written = 0, blocks = 0;
};

template <class T> dense_record<T> unpack(std::string_view index, std::string_view data) {
  dense_record<T> r;
  r.header = ri3c_read_header(index);
  const ri3c_header& h = r.header;
  const int n = h.nbasis(), nfit = h.nfit(), S = h.S, F = h.F;
  r.values.assign(static_cast<std::size_t>(n) * n * nfit, T(0.0));
  std::vector<std::int32_t> row(h.row_ints());
  dic_seek(data, 0, 0);
  for (int k = 0; k < h.n; ++k) {
    dic_read(index, -1, row.data(), 4 * h.row_ints());
    const int s = h.own[k], P = h.ffB[s + 1] - h.ffB[s], nb = row[0], nf = row[S + 1];
    std::vector<int> js, qs;
    for (int b = 0; b < nb; ++b)
      for (int j = h.ffB[row[1 + b]]; j < h.ffB[row[1 + b] + 1]; ++j) js.push_back(j);
    for (int f = 0; f < nf; ++f)
      for (int q = h.ffF[row[S + 2 + f]]; q < h.ffF[row[S + 2 + f] + 1]; ++q) qs.push_back(q);
    const i64 size = i64{P} * static_cast<i64>(js.size() * qs.size());
    std::vector<T> block(size);
    if (size > 0) dic_read(data, -1, block.data(), i64{sizeof(T)} * size);
    for (int p = 0; p < P; ++p)
      for (std::size_t j = 0; j < js.size(); ++j)
        for (std::size_t q = 0; q < qs.size(); ++q)
          r.values[(static_cast<std::size_t>(h.ffB[s] + p) * n + js[j]) * nfit + qs[q]] =
              block[(p * js.size() + j) * qs.size() + q];
    r.written += size;
    r.blocks += i64{nb} * nf;
  }
  (void)F;
  return r;
}

class Ri3cStore4c : public testing::store_test {
protected:
  void TearDown() override {
    fit_.reset();
    real_.basis.reset();
    real_.mol.reset();
    dirac_.basis.reset();
    dirac_.mol.reset();
    testing::store_test::TearDown();
  }
  // Water with def2-SVP as one column (`BasisReal`) and as four columns without small
  // components (`Basis`), the fitting set of def2-svp.in.
  void set_up() {
    const std::string text = library_text("def2-svp.in");
    dirac_ = make_system(reference_water_z, reference_water_xyz,
                         testing::four_column_basis_text(text, false), "Basis", 0, 2);
    real_ = make_system(reference_water_z, reference_water_xyz, "def2-svp.in", "BasisReal");
    if (mp_master()) {
      testing::capture_stdout([&] {
        pool_ptr<basis_record> b =
            basis_setup(testing::basis_library_file("def2-svp.in"), "basis2", *real_.mol, 0, 0, 1);
        basis_save("Basis2", *b);
      });
    }
    fit_.reset(basis_load(true, "Basis2", *real_.mol));
  }
  system dirac_, real_;
  pool_ptr<basis_record> fit_;
};

// Atom 0 on node 0, atom 1 on no node, atom 2 on the last node (node 0 on one process); every
// atom a partner of every atom.
TEST_F(Ri3cStore4c, SpinorFormOfTheRealRecords) {
  set_up();
  const int A = 3, nodes = mp_nodes(), node = mp_node();
  const std::vector<std::int32_t> plan = {0, -1, nodes - 1};
  std::vector<std::int32_t> table(A * A);
  for (int i = 0; i < A * A; ++i) table[i] = i % A;
  eri_counts real_counts(nodes), counts(nodes);
  for (int p = 0; p < nodes; ++p) real_counts.values[p] = i64{real_.n()} * real_.n(); // all pairs
  ri3c_store_shells({"VMNN", "IMNN", *real_.basis, *fit_, plan, table, real_counts, 0, 0.0});
  ri3c_store_4c({"Vmnn", "Imnn", *dirac_.basis, *fit_, plan, table, counts, 0, 0.0});
  const dense_record<double> real = unpack<double>("IMNN", "VMNN");
  const dense_record<cdouble> dirac = unpack<cdouble>("Imnn", "Vmnn");
  const basis_record& b = *real_.basis;
  const int n = b.nbasis, n2 = 2 * n, nfit = fit_->nbasis, S = b.shells, F = fit_->shells;

  // The header: the spinor offsets, the fitting offsets unchanged, the own shells.
  const ri3c_header& h = dirac.header;
  ASSERT_EQ(h.S, S);
  ASSERT_EQ(h.F, F);
  for (int s = 0; s <= S; ++s) EXPECT_EQ(h.ffB[s], 2 * b.shell_first_block[s]) << s;
  EXPECT_EQ(h.ffF, real.header.ffF);
  EXPECT_EQ(h.n, real.header.n);
  for (int k = 0; k < h.n; ++k) {
    EXPECT_EQ(h.own[k], real.header.own[k]);
    EXPECT_NE(plan[b.shell[h.own[k]].atom], -1);
  }
  // Own shells: atom 0's on node 0, atom 2's on the last node, atom 1's nowhere.
  int expected_own = 0;
  for (int a = 0; a < A; ++a)
    if (plan[a] == node) expected_own += b.atom_shell_cum[a + 1] - b.atom_shell_cum[a];
  EXPECT_EQ(h.n, expected_own);
  EXPECT_EQ(dic_size("Imnn"), 4 * (2 * i64{S} + F + 5) + 4 * i64{h.n} * (S + F + 2));
  EXPECT_EQ(dic_size("Vmnn"), 16 * ri3c_store_4c_values(*dirac_.basis, *fit_, plan, table, node));
  if (h.n == 0) EXPECT_EQ(dic_size("Vmnn"), 0);

  // Every value against the spinor form of the real integrals.
  double worst = 0.0, largest = 0.0;
  for (int s = 0; s < S; ++s) {
    if (plan[b.shell[s].atom] != node) continue;
    const int ls = b.shell[s].l, ns = 2 * ls + 1, fs = b.shell_first_block[s];
    const cdouble *as, *bs;
    spinor_tables_get(&as, &bs, ls);
    for (int t = 0; t < S; ++t) {
      const int lt = b.shell[t].l, nt = 2 * lt + 1, ft = b.shell_first_block[t];
      const cdouble *at, *bt;
      spinor_tables_get(&at, &bt, lt);
      for (int p = 0; p < 2 * ns; ++p)
        for (int j = 0; j < 2 * nt; ++j)
          for (int q = 0; q < nfit; ++q) {
            cdouble w = 0.0;
            for (int r = 0; r < ns; ++r)
              for (int u = 0; u < nt; ++u) {
                const double m =
                    real.values[(static_cast<std::size_t>(fs + r) * n + ft + u) * nfit + q];
                w += m * (as[r + ns * p] * std::conj(at[u + nt * j]) +
                          bs[r + ns * p] * std::conj(bt[u + nt * j]));
              }
            const cdouble v =
                dirac.values[(static_cast<std::size_t>(2 * fs + p) * n2 + 2 * ft + j) * nfit + q];
            worst = std::max(worst, std::abs(v - w));
            largest = std::max(largest, std::abs(w));
          }
    }
  }
  EXPECT_LT(worst, 1e-12);
  if (h.n > 0) EXPECT_GT(largest, 0.1);

  // The counters: this call's blocks and complex values per node, the totals last (node 0).
  std::vector<i64> mine = {dirac.blocks, dirac.written};
  std::vector<i64> all(2 * nodes, 0);
  all[2 * node] = mine[0];
  all[2 * node + 1] = mine[1];
  mp(all.data(), 2 * nodes, mp_int64, 0, '+');
  if (!mp_master()) return;
  i64 blocks = 0, values = 0;
  for (int p = 0; p < nodes; ++p) {
    EXPECT_EQ(counts.blocks[p], all[2 * p]) << p;
    EXPECT_EQ(counts.values[p], all[2 * p + 1]) << p;
    blocks += all[2 * p];
    values += all[2 * p + 1];
  }
  EXPECT_EQ(counts.blocks[nodes], blocks);
  EXPECT_EQ(counts.values[nodes], values);
}

// A shell plan that splits the angular-momentum groups (shell s on node s mod nodes, the last
// shell of the oxygen on no node): every node keeps exactly the rows of its shells, equal to
// those of one node holding every atom, the index lists the own shells, the data record has the
// size of ri3c_store_4c_values with the shell plan and the counters sum to the stored values.
TEST_F(Ri3cStore4c, ShellPlanKeepsTheRowsOfItsShells) {
  set_up();
  const int A = 3, nodes = mp_nodes(), node = mp_node();
  const basis_record& b = *dirac_.basis;
  const int S = b.shells, n2 = 2 * b.nbasis, nfit = fit_->nbasis;
  std::vector<std::int32_t> table(A * A);
  for (int i = 0; i < A * A; ++i) table[i] = i % A;
  const std::vector<std::int32_t> all_on_zero = {0, 0, 0};
  eri_counts counts(nodes);
  ri3c_store_4c({"Vmnn", "Imnn", b, *fit_, all_on_zero, table, counts, 0, 1e-12});
  std::vector<cdouble> whole(static_cast<std::size_t>(n2) * n2 * nfit);
  if (mp_master()) whole = unpack<cdouble>("Imnn", "Vmnn").values;
  mp(whole.data(), 2 * static_cast<i64>(whole.size()), mp_double, 0, 'b');
  dic_free("Vmnn");
  dic_free("Imnn");

  std::vector<std::int32_t> shell_plan(S);
  for (int s = 0; s < S; ++s) shell_plan[s] = s % nodes;
  const int dropped = b.atom_shell_cum[1] - 1;
  shell_plan[dropped] = -1;
  ri3c_store_4c({"Vmnn", "Imnn", b, *fit_, {}, table, counts, 0, 1e-12, shell_plan});
  const dense_record<cdouble> split = unpack<cdouble>("Imnn", "Vmnn");
  std::vector<int> own;
  for (int s = 0; s < S; ++s)
    if (shell_plan[s] == node) own.push_back(s);
  ASSERT_EQ(split.header.n, static_cast<int>(own.size()));
  EXPECT_TRUE(std::equal(own.begin(), own.end(), split.header.own.begin()));
  EXPECT_EQ(dic_size("Vmnn"), 16 * ri3c_store_4c_values(b, *fit_, {}, table, node, shell_plan));
  double worst = 0.0, largest = 0.0;
  for (int s = 0; s < S; ++s) {
    const bool mine = shell_plan[s] == node;
    for (int p = 2 * b.shell_first_block[s]; p < 2 * b.shell_first_block[s + 1]; ++p)
      for (i64 k = i64{p} * n2 * nfit; k < i64{p + 1} * n2 * nfit; ++k) {
        const cdouble expected = mine ? whole[k] : cdouble(0.0);
        worst = std::max(worst, std::abs(split.values[k] - expected));
        if (mine) largest = std::max(largest, std::abs(whole[k]));
      }
  }
  EXPECT_LT(worst, 1e-14);
  if (!own.empty()) EXPECT_GT(largest, 0.1);
  i64 written = split.written;
  mp(&written, 1, mp_int64, 0, '+');
  if (mp_master()) EXPECT_EQ(counts.values[nodes], written);
}

// One own p shell (6 components) against a partner atom with an s, a p and a d shell (2, 6 and
// 10 spinor functions) and two fitting shells, s and d (1 and 5 functions): values of modulus
// exactly t (the p partner shell, the s fitting shell) list nothing, so the block holds
// 6 x 12 x 5 = 360 complex values (5760 bytes), own component, then the s and d partner
// spinors, then the five fitting functions.
TEST(Ri3cRows4c, ModulusAtTheThresholdAndTheSixByTwelveByFiveBlock) {
  if (!mp_master()) return;
  const int offsets[4] = {0, 2, 8, 18}, ffF[3] = {0, 1, 6};
  constexpr int P = 6, nk = 18, nfit = 6;
  const double t = std::hypot(3e-6, 4e-6); // the modulus of 3e-6 + 4e-6 i
  std::vector<cdouble> slice(P * nk * nfit);
  const auto in_p_shell = [](int j) { return j >= 2 && j < 8; };
  for (int p = 0; p < P; ++p)
    for (int j = 0; j < nk; ++j)
      for (int q = 0; q < nfit; ++q) {
        const bool at_threshold = in_p_shell(j) || q == 0;
        slice[(p * nk + j) * nfit + q] =
            at_threshold ? cdouble(3e-6, 4e-6) : cdouble(p + 0.1 * j, -0.01 * q);
      }
  int fit_flags[2] = {0, 0}, orbital_flags[3] = {0, 0, 0};
  ri3c_row_flags_4c(slice.data(), fit_flags, orbital_flags, ffF, offsets, 2, 3, P, t);
  EXPECT_EQ(fit_flags[0], 0);
  EXPECT_EQ(fit_flags[1], 1);
  EXPECT_EQ(orbital_flags[0], 1);
  EXPECT_EQ(orbital_flags[1], 0);
  EXPECT_EQ(orbital_flags[2], 1);
  std::vector<cdouble> block(360 + 1, cdouble(-7.0));
  ri3c_row_gather_4c(block.data(), slice.data(), fit_flags, orbital_flags, ffF, offsets, 2, 0, 3, 3,
                     P);
  EXPECT_EQ(block[360], cdouble(-7.0)); // nothing past 360 values
  EXPECT_EQ(sizeof(cdouble) * 360, 5760u);
  for (int p = 0; p < P; ++p)
    for (int j = 0; j < 12; ++j)
      for (int q = 0; q < 5; ++q) {
        const int partner = j < 2 ? j : j + 6;
        EXPECT_EQ(block[(p * 12 + j) * 5 + q], slice[(p * nk + partner) * nfit + 1 + q])
            << p << ' ' << j << ' ' << q;
      }
  // A shell triple whose largest modulus equals the threshold is dropped.
  std::vector<cdouble> target(4, cdouble(0.0)), result = {cdouble(3e-6, 4e-6), cdouble(1e-6)};
  ri3c_block_place_4c(target.data(), result.data(), 2, 1, 0, 0, 0, 1, 1, 1, 2, 1, 1, t);
  EXPECT_EQ(target[0], cdouble(0.0));
  result[1] = cdouble(0.0, 6e-6);
  ri3c_block_place_4c(target.data(), result.data(), 2, 1, 0, 0, 0, 1, 1, 1, 2, 1, 1, t);
  EXPECT_EQ(target[0], cdouble(0.0));
  EXPECT_EQ(target[1], cdouble(0.0, 6e-6));
}

} // namespace
} // namespace molvane
