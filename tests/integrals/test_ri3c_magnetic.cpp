// The magnetic three-index records on water (def2-SVP, def2-svp-jk fitting set): the values are
// antisymmetric in the orbital pair and vanish on one atom; a translation T of the molecule
// changes them by ((B - A) x T)_c times the plain three-index integrals; the record sizes, the
// counters against the rows written; the atom plan (one node, atoms without pairs, greedy
// ties); on 1, 2 and 3 processes.
#include "integrals/two_electron/ri3c_magnetic.h"
#include "integrals/two_electron/ri3c_plan.h"
#include "integrals/two_electron/ri3c_store.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using int1e_test::make_system;
using int1e_test::reference_water_xyz;
using int1e_test::reference_water_z;

constexpr double t = 1e-12;

class Ri3cMagnetic : public testing::store_test {
protected:
  void SetUp() override {
    testing::store_test::SetUp();
    orbital_ = make_system(reference_water_z, reference_water_xyz, "def2-svp.in", "Basis");
    fit_ = int1e_test::make_fit_basis(orbital_, "def2-svp-jk.in");
    N_ = orbital_.basis->nbasis;
    M_ = fit_->nbasis;
  }
  void TearDown() override {
    fit_.reset();
    orbital_.basis.reset();
    orbital_.mol.reset();
    testing::store_test::TearDown();
  }
  // Every node's rows of an index/data pair of `ncomp` components as one dense array on every
  // node: element ((c N + mu) N + nu) M + P, mu the own function, nu the partner function.
  // Also checks that the data record holds at least what the rows describe and returns the
  // values this node's rows describe in `described`.
  std::vector<double> dense(const std::string& index, const std::string& data, int ncomp,
                            i64* described = nullptr) const {
    const ri3c_header h = ri3c_read_header(index);
    std::vector<double> out(std::size_t(ncomp) * N_ * N_ * M_, 0.0);
    std::vector<std::int32_t> row(std::size_t(h.row_ints()));
    std::vector<double> block;
    i64 values = 0;
    dic_seek(data, 0, 0);
    for (int k = 0; k < h.n; ++k) {
      dic_read(index, -1, row.data(), 4 * h.row_ints());
      std::vector<int> nus, ps;
      for (int q = 0; q < row[0]; ++q)
        for (int j = h.ffB[row[1 + q]]; j < h.ffB[row[1 + q] + 1]; ++j) nus.push_back(j);
      for (int q = 0; q < row[h.S + 1]; ++q)
        for (int j = h.ffF[row[h.S + 2 + q]]; j < h.ffF[row[h.S + 2 + q] + 1]; ++j) ps.push_back(j);
      const i64 plane = i64(nus.size()) * i64(ps.size());
      for (int mu = h.ffB[h.own[k]]; mu < h.ffB[h.own[k] + 1]; ++mu) {
        block.assign(std::size_t(ncomp * plane) + 1, 0.0);
        if (plane > 0) dic_read(data, -1, block.data(), 8 * ncomp * plane);
        values += ncomp * plane;
        for (int c = 0; c < ncomp; ++c)
          for (std::size_t w = 0; w < nus.size(); ++w)
            for (std::size_t r = 0; r < ps.size(); ++r)
              out[((std::size_t(c) * N_ + mu) * N_ + nus[w]) * M_ + ps[r]] =
                  block[std::size_t(c * plane) + w * ps.size() + r];
      }
    }
    EXPECT_GE(dic_size(data), 8 * values);
    if (described) *described = values;
    mp(out.data(), i64(out.size()), mp_double, 0, '+');
    mp_bcast(out.data(), i64(out.size()));
    return out;
  }
  std::vector<double> magnetic(const std::string& suffix, eri_counts& counts,
                               i64* described = nullptr) {
    ri3c_store_magnetic({"Vh" + suffix, "Ih" + suffix, {}, *orbital_.basis, *fit_, counts, t});
    return dense("Ih" + suffix, "Vh" + suffix, 3, described);
  }
  // The plain three-index integrals of every atom on node 0 with every partner, dense.
  std::vector<double> plain() {
    const int A = orbital_.atoms();
    std::vector<std::int32_t> plan(A, 0), table(std::size_t(A) * A);
    for (int i = 0; i < A; ++i)
      for (int j = 0; j < A; ++j) table[std::size_t(i) * A + j] = j;
    eri_counts counts(mp_nodes());
    counts.values[0] = i64{N_} * N_;
    ri3c_store_shells({"VMNN", "IMNN", *orbital_.basis, *fit_, plan, table, counts, 0, t});
    return dense("IMNN", "VMNN", 1);
  }
  int atom_of(int mu) const {
    int a = 0;
    while (orbital_.basis->atom_first[a + 1] <= mu) ++a;
    return a;
  }
  int1e_test::system orbital_;
  pool_ptr<basis_record> fit_;
  int N_ = 0, M_ = 0;
};

TEST_F(Ri3cMagnetic, AntisymmetricInTheOrbitalPairAndZeroOnOneAtom) {
  eri_counts counts(mp_nodes());
  i64 described = 0;
  const std::vector<double> h = magnetic("MNN", counts, &described);
  double largest = 0, asym = 0, one_atom = 0;
  for (int c = 0; c < 3; ++c)
    for (int mu = 0; mu < N_; ++mu)
      for (int nu = 0; nu < N_; ++nu)
        for (int P = 0; P < M_; ++P) {
          const double x = h[((std::size_t(c) * N_ + mu) * N_ + nu) * M_ + P];
          const double y = h[((std::size_t(c) * N_ + nu) * N_ + mu) * M_ + P];
          largest = std::max(largest, std::fabs(x));
          asym = std::max(asym, std::fabs(x + y));
          if (atom_of(mu) == atom_of(nu)) one_atom = std::max(one_atom, std::fabs(x));
        }
  EXPECT_GT(largest, 0.1);
  EXPECT_LT(asym, 1e-11);
  EXPECT_EQ(one_atom, 0.0);
  // The counters: every node's values are what its rows describe, the total their sum.
  std::vector<i64> mine(std::size_t(mp_nodes()) + 1, 0);
  mine[std::size_t(mp_node())] = described;
  mp(mine.data(), mp_nodes(), mp_int64, 0, '+');
  if (mp_master()) {
    i64 total = 0;
    for (int p = 0; p < mp_nodes(); ++p) {
      EXPECT_EQ(counts.values[std::size_t(p)], mine[std::size_t(p)]) << p;
      total += mine[std::size_t(p)];
    }
    EXPECT_EQ(counts.values[std::size_t(mp_nodes())], total);
    EXPECT_GT(counts.blocks[std::size_t(mp_nodes())], 0);
  }
  // The index record: the header and one row per own shell, nothing more.
  const ri3c_header hd = ri3c_read_header("IhMNN");
  EXPECT_EQ(dic_size("IhMNN"), 4 * (hd.header_ints() + hd.n * hd.row_ints()));
}

TEST_F(Ri3cMagnetic, TranslationAddsTheFieldTimesThePlainIntegrals) {
  const std::vector<double> V = plain();
  eri_counts counts(mp_nodes());
  const std::vector<double> h0 = magnetic("0", counts);
  const double T[3] = {0.7, -1.1, 0.4};
  for (int a = 0; a < orbital_.atoms(); ++a)
    for (int x = 0; x < 3; ++x) orbital_.mol->xyz[3 * a + x] += T[x];
  const std::vector<double> h1 = magnetic("1", counts);
  const double* R = orbital_.mol->xyz;
  double worst = 0, largest = 0;
  for (int mu = 0; mu < N_; ++mu)
    for (int nu = 0; nu < N_; ++nu) {
      const double* B = R + 3 * atom_of(mu);
      const double* A = R + 3 * atom_of(nu);
      const double d[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
      const double cross[3] = {d[1] * T[2] - d[2] * T[1], d[2] * T[0] - d[0] * T[2],
                               d[0] * T[1] - d[1] * T[0]};
      for (int c = 0; c < 3; ++c)
        for (int P = 0; P < M_; ++P) {
          const std::size_t e = ((std::size_t(c) * N_ + mu) * N_ + nu) * M_ + P;
          const double expected = cross[c] * V[(std::size_t(mu) * N_ + nu) * M_ + P];
          largest = std::max(largest, std::fabs(expected));
          worst = std::max(worst, std::fabs(h1[e] - h0[e] - expected));
        }
    }
  EXPECT_GT(largest, 0.1);
  EXPECT_LT(worst, 1e-10);
}

// Rows of one index record on this node: (own shell, partner count, fitting-shell count).
std::vector<std::array<int, 3>> index_rows(const std::string& index) {
  const ri3c_header h = ri3c_read_header(index);
  std::vector<std::int32_t> row(std::size_t(h.row_ints()));
  std::vector<std::array<int, 3>> out;
  for (int k = 0; k < h.n; ++k) {
    dic_read(index, -1, row.data(), 4 * h.row_ints());
    out.push_back({h.own[k], row[0], row[h.S + 1]});
  }
  return out;
}

TEST_F(Ri3cMagnetic, FarAtomWritesEmptyRowsAndAnAtomLessNodeOnlyTheHeader) {
  // Helium 500 bohr away: its pair lists with water are empty and its one-centre values zero,
  // so every row of its shells lists nothing.
  std::vector<int> z = reference_water_z;
  std::vector<double> xyz = reference_water_xyz;
  z.push_back(2);
  xyz.insert(xyz.end(), {500.0, 0.0, 0.0});
  {
    int1e_test::system far = make_system(z, xyz, "def2-svp.in", "BasisHe");
    const pool_ptr<basis_record> fit = int1e_test::make_fit_basis(far, "def2-svp-jk.in", "FitHe");
    eri_counts counts(mp_nodes());
    ri3c_store_magnetic({"VhHe", "IhHe", {}, *far.basis, *fit, counts, t});
    const int first_he = far.basis->atom_shell_cum[3];
    int he_rows = 0;
    for (const auto& r : index_rows("IhHe")) {
      if (r[0] >= first_he) {
        ++he_rows;
        EXPECT_EQ(r[1], 0) << "shell " << r[0];
        EXPECT_EQ(r[2], 0) << "shell " << r[0];
      }
    }
    mp(&he_rows, 1, mp_int, 0, '+');
    if (mp_master()) {
      EXPECT_EQ(he_rows, far.basis->atom_shell_cum[4] - first_he);
    }
    dic_free("VhHe");
    dic_free("IhHe");
  }
  // Neon alone: with more than one node the others own nothing and write only the header.
  {
    int1e_test::system neon = make_system({10}, {0.0, 0.0, 0.0}, "def2-svp.in", "BasisNe");
    const pool_ptr<basis_record> fit = int1e_test::make_fit_basis(neon, "def2-svp-jk.in", "FitNe");
    eri_counts counts(mp_nodes());
    ri3c_store_magnetic({"VhNe", "IhNe", {}, *neon.basis, *fit, counts, t});
    const ri3c_header h = ri3c_read_header("IhNe");
    EXPECT_EQ(h.n, mp_master() ? neon.basis->shells : 0);
    EXPECT_EQ(dic_size("IhNe"), 4 * (h.header_ints() + i64{h.n} * h.row_ints()));
    if (!mp_master()) {
      EXPECT_EQ(dic_size("VhNe"), 0);
    } else {
      // One atom: every value is a one-centre value, zero, so nothing is listed.
      EXPECT_EQ(counts.values[std::size_t(mp_nodes())], 0);
    }
  }
}

// Three atoms of one s shell and one p shell each; atom 2's pairs all below the threshold.
TEST(Ri3cAtomPlan, GreedyWithAtomsWithoutPairs) {
  const std::vector<std::int32_t> shell_first = {0, 1, 4, 5, 8, 9, 12};
  const std::vector<std::int32_t> atom_first_shell = {0, 2, 4, 6};
  const int S = 6;
  std::vector<double> Q(std::size_t(packed_size(S)), 1.0);
  for (int k = 4; k < S; ++k)
    for (int l = 0; l < S; ++l) Q[std::size_t(eri_pair_index(k, l))] = 1e-13;
  std::vector<std::int32_t> plan(3, 7);
  eri_counts counts(mp_nodes());
  ri3c_atom_plan(Q, shell_first, atom_first_shell, plan, counts, S, 1e-12);
  // Atom 0: 2 shells x 4 significant partners (16 function pairs per own shell of 4 functions).
  const i64 r = 8, s = 4 * (1 + 3 + 1 + 3);
  EXPECT_EQ(plan[0], 0);
  EXPECT_EQ(plan[1], mp_nodes() > 1 ? 1 : 0);
  EXPECT_EQ(plan[2], -1);
  EXPECT_EQ(counts.blocks[0], mp_nodes() > 1 ? r : 2 * r);
  EXPECT_EQ(counts.values[0], mp_nodes() > 1 ? s : 2 * s);
  if (mp_nodes() > 2) {
    EXPECT_EQ(counts.values[2], 0);
  }
}

} // namespace
} // namespace molvane
