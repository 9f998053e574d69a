// The row-cyclic and pair-record kernels of the LE gradient densities (correlation/local/
// le_gradient.h) on water (def2-SVP, the def2-svp-jk fitting set and its pair-atomic fit) against
// dense formulas, on 1, 2 and 3 processes: the back-transformation of (m|po) rows into the
// pair-transformed layout with its Lagrangian rows and the accumulating form, and the row
// updates of the exchange gradient (with the metric term) and of the Coulomb diagonal.
#include "correlation/local/le_gradient.h"
#include "correlation/local/ri_pair.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/ri_transform.h"
#include "tests/correlation/pair_fit_test_support.h"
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

class LeGradient : public pair_records_test {
protected:
  LeGradient() : pair_records_test(1e-14) {}
  void SetUp() override {
    ri_records_test::SetUp();
    pair_fit();
  }
  static std::vector<double> random(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::vector<double> v(n);
    for (double& x : v) x = u(gen);
    return v;
  }
  // A row-cyclic record of `rows` rows of `size` doubles from the global array x (row i at
  // i size), each node writing its rows.
  static void write_rows(std::string_view name, const std::vector<double>& x, int rows, i64 size) {
    const int nodes = mp_nodes();
    dic_alloc(name, 8 * std::max<i64>(1, size * ri_mpo_local_rows(rows)));
    for (int i = mp_node(); i < rows; i += nodes)
      dic_write(name, 8 * size * (i / nodes), x.data() + i * size, 8 * size);
  }
  // The global array of a row-cyclic record, on every node.
  static std::vector<double> read_rows(std::string_view name, int rows, i64 size) {
    const int nodes = mp_nodes();
    std::vector<double> x(std::size_t(rows * size), 0.0);
    for (int i = mp_node(); i < rows; i += nodes)
      dic_read(name, 8 * size * (i / nodes), x.data() + i * size, 8 * size);
    mp(x.data(), i64(x.size()), mp_double, 0, '+');
    mp_bcast(x.data(), i64(x.size()));
    return x;
  }
  std::vector<double> read_all(std::string_view name, std::size_t count) const {
    std::vector<double> v(count);
    if (mp_master()) dic_read(name, 0, v.data(), 8 * i64(count));
    mp_bcast(v.data(), i64(count));
    return v;
  }
};

TEST_F(LeGradient, RowsBackToThePairLayoutAreTheDenseProducts) {
  const int b = 3, a = 1, c = 2;
  const std::vector<double> Cd = dense_pair_data();
  const std::vector<double> C1 = orbitals("C1", b, 31), U = orbitals("U", a + b + c, 41);
  ri_pair_transform_mno("Qmna", "IC", "Cmnn", "C1", 0, b);
  const std::vector<double> in = random(std::size_t(b) * c * M_, 51);
  write_rows("rows", in, b, i64{c} * M_);
  const std::vector<double> old = random(std::size_t(N_) * (a + b + c), 61);
  if (mp_master()) write_doubles("Y", old);
  ri_pair_transform_mpo_to_mno("rows", "out", "Qmna", "U", a, b, c, 0, "Y");

  const ri_pair_header h = ri_pair_read_header("IC");
  // The dense template W(nu, m, o) and the fits listed for nu (those of its atom's partners).
  std::vector<double> W(std::size_t(N_) * M_ * b, 0.0);
  std::vector<char> listed(std::size_t(N_) * M_, 0);
  for (int nu = 0; nu < N_; ++nu) {
    int A = 0;
    while (h.boff[A + 1] <= nu) ++A;
    for (int t = 0; t < h.row_count(A); ++t)
      for (int m = h.foff[h.row(A)[t]]; m < h.foff[h.row(A)[t] + 1]; ++m)
        listed[std::size_t(nu) * M_ + m] = 1;
    for (int mu = 0; mu < N_; ++mu)
      for (int m = 0; m < M_; ++m)
        for (int o = 0; o < b; ++o)
          W[(std::size_t(nu) * M_ + m) * b + o] +=
              Cd[(std::size_t(nu) * N_ + mu) * M_ + m] * C1[std::size_t(o) * N_ + mu];
  }
  const auto expected = [&](int nu, int m, int o) {
    if (!listed[std::size_t(nu) * M_ + m]) return 0.0;
    double x = 0;
    for (int p = 0; p < c; ++p)
      x += in[(std::size_t(o) * c + p) * M_ + m] * U[std::size_t(a + b + p) * N_ + nu];
    return x;
  };
  for (const double factor : {1.0, 2.0}) {
    std::vector<double> B(std::size_t(b) * N_ * M_ + 1);
    std::vector<int> functions;
    ri_pair_fill_batch("out", h, b, 0, b, B.data(), functions);
    // Batches of one orbital each take the same values.
    for (int o = 0; o < b; ++o) {
      const std::size_t one = functions.size() * M_;
      std::vector<double> part(one + 1);
      std::vector<int> same;
      ri_pair_fill_batch("out", h, b, o, 1, part.data(), same);
      for (std::size_t k = 0; k < one; ++k) EXPECT_EQ(part[k], B[o * one + k]) << o << " " << k;
    }
    double worst = 0;
    for (int o = 0; o < b; ++o)
      for (std::size_t j = 0; j < functions.size(); ++j)
        for (int m = 0; m < M_; ++m)
          worst = std::max(worst, std::fabs(B[(o * functions.size() + j) * M_ + m] -
                                            factor * expected(functions[j], m, o)));
    EXPECT_LT(worst, 1e-13) << "factor " << factor;
    // The accumulating form adds the same values once more.
    ri_pair_transform_mpo_to_mno("rows", "out", "out", "U", a, b, c, 1);
  }

  // Rows a + b + p of Y gained sum_o sum_m in[o][p][m] W(nu, m, o); the others are unchanged.
  const std::vector<double> Y = read_all("Y", old.size());
  for (int p = 0; p < a + b + c; ++p)
    for (int nu = 0; nu < N_; ++nu) {
      double ref = old[std::size_t(p) * N_ + nu];
      if (p >= a + b)
        for (int o = 0; o < b; ++o)
          for (int m = 0; m < M_; ++m)
            ref += in[(std::size_t(o) * c + p - a - b) * M_ + m] *
                   W[(std::size_t(nu) * M_ + m) * b + o];
      EXPECT_NEAR(Y[std::size_t(p) * N_ + nu], ref, 1e-12) << p << " " << nu;
    }

  // A pool that holds about the largest block of the node (twice, with Y): the blocks in groups,
  // the same record and the same sums added to Y.
  {
    const ri_pair_header hm = ri_pair_read_header_mno("Qmna", b);
    i64 largest = 0;
    for (int k = 0; k < hm.nb; ++k)
      largest = std::max(largest, i64{hm.nbf(hm.own[k])} * hm.partner_fits(hm.own[k]) * b);
    const i64 fixed = 8 * (i64{c} * (3 * N_ + N_ + M_) + i64{N_} * M_) + 64 * 8 + 64 * 4;
    mem_array<char> hog(mem_available() - fixed - 16 * (largest + 16) - 64 * 3);
    ri_pair_transform_mpo_to_mno("rows", "out2", "Qmna", "U", a, b, c, 0, "Y");
  }
  std::vector<double> B(std::size_t(b) * N_ * M_ + 1);
  std::vector<int> functions;
  ri_pair_fill_batch("out2", h, b, 0, b, B.data(), functions);
  double worst = 0;
  for (int o = 0; o < b; ++o)
    for (std::size_t j = 0; j < functions.size(); ++j)
      for (int m = 0; m < M_; ++m)
        worst = std::max(worst, std::fabs(B[(o * functions.size() + j) * M_ + m] -
                                          expected(functions[j], m, o)));
  EXPECT_LT(worst, 1e-13);
  const std::vector<double> Y2 = read_all("Y", old.size());
  for (std::size_t k = 0; k < Y2.size(); ++k) EXPECT_NEAR(Y2[k] - Y[k], Y[k] - old[k], 1e-12) << k;
}

TEST_F(LeGradient, RowUpdatesAreTheDenseFormulas) {
  const int rows = 4, w = 3;
  const i64 size = i64{w} * M_, P = packed_size(M_);
  const std::vector<double> R = random(std::size_t(rows * size), 71),
                            Q = random(std::size_t(rows * size), 72),
                            A = random(std::size_t(rows * size), 73),
                            B = random(std::size_t(rows * size), 74),
                            pmm = random(std::size_t(P), 75), v = random(std::size_t(M_), 76);
  for (const auto& [name, x] : {std::pair{"R", &R}, {"Q", &Q}, {"A", &A}, {"B", &B}})
    write_rows(name, *x, rows, size);
  if (mp_master()) {
    dic_alloc("P", 8 * P);
    write_doubles("P", pmm);
    dic_alloc("v", 8 * i64{M_});
    write_doubles("v", v);
  }
  const std::vector<double> metric = read_all("VMM", std::size_t(3 * P));
  const double* V = metric.data() + 2 * P;
  const auto Vx = [&](const double* x, int m) {
    double s = 0;
    for (int n = 0; n < M_; ++n) s += V[packed_slot(std::max(m, n), std::min(m, n))] * x[n];
    return s;
  };
  const double s = 2.0;
  le_exchange_gradient_rows("A", "B", "P", "R", "Q", "VMM", s, rows, w, M_);
  const std::vector<double> A1 = read_rows("A", rows, size), B1 = read_rows("B", rows, size);
  const std::vector<double> P1 = read_all("P", std::size_t(P));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < w; ++j) {
      const i64 at = i * size + i64{j} * M_;
      for (int m = 0; m < M_; ++m) {
        EXPECT_NEAR(A1[at + m], A[at + m] - s * Q[at + m], 1e-14);
        EXPECT_NEAR(B1[at + m], B[at + m] - s * R[at + m] + s * Vx(Q.data() + at, m), 1e-12);
      }
    }
  for (int m = 0; m < M_; ++m)
    for (int n = 0; n <= m; ++n) {
      double ref = pmm[packed_slot(m, n)];
      for (int k = 0; k < rows * w; ++k) ref += 0.5 * s * Q[k * M_ + m] * Q[k * M_ + n];
      EXPECT_NEAR(P1[packed_slot(m, n)], ref, 1e-12);
    }

  // A := A - V B, and a fresh record with x v on the diagonal blocks.
  ri_rows_subtract_metric("A", "B", "VMM", M_, w, rows);
  const std::vector<double> A2 = read_rows("A", rows, size);
  for (int k = 0; k < rows * w; ++k)
    for (int m = 0; m < M_; ++m)
      EXPECT_NEAR(A2[k * M_ + m], A1[k * M_ + m] - Vx(B1.data() + k * M_, m), 1e-12);
  le_rows_fit_diagonal("Dg", "v", 3.0, rows, M_);
  const std::vector<double> D = read_rows("Dg", rows, i64{rows} * M_);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < rows; ++j)
      for (int m = 0; m < M_; ++m)
        EXPECT_EQ(D[(std::size_t(i) * rows + j) * M_ + m], i == j ? 3.0 * v[m] : 0.0);
}

} // namespace
} // namespace molvane
