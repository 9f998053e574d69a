// The three-index operations of the MP2 family on the stored records of water (def2-SVP,
// def2-svp-jk) against dense references assembled in the test from the records themselves
// ((m|j mu) for every pair, through the identity transformation): the Lagrangian
// contractions of ri_transform_mno_to_mnn_mp2 and ri_transform_mvo_to_mno_mp2 (which add into
// the rows they touch and leave the others), the latter also with batches of one orbital;
// ri_copy_mno exact; ri_exchange_block_fit as the block metric, the contraction and a negation;
// packed_submatrix_by_shells on shells out of order; on 1, 2 and 3 processes.
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/ri_transform.h"
#include "tests/scf/ri_kernels_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

class RiMp2Transforms : public ri_records_test {
protected:
  void SetUp() override {
    ri_records_test::SetUp();
    I_ = dense_mnn("VMNN");
  }

  double I(int j, int mu, int m) const { return I_[(std::size_t(j) * N_ + mu) * M_ + m]; }

  // A random N x N record `name` (node 0), its values on every node.
  vec random_record(const char* name, unsigned seed) const {
    const vec v = random_values(std::size_t(N_) * N_, seed, 0.5);
    if (mp_master()) {
      dic_alloc(name, 8 * i64{N_} * N_);
      write_doubles(name, v);
    }
    return v;
  }

  vec I_;
};

TEST_F(RiMp2Transforms, MnoToMnnMp2AddsTheLagrangianRows) {
  const int b = 3, f = 2;
  const vec U = random_record("U", 3), Y0 = random_record("Y", 4);
  ri_transform_mnn_to_mno("X", "IMNN", "VMNN", "U", 0, b, 1);
  const vec X = dense_mno("X", b);
  ri_transform_mno_to_mnn_mp2("X", "IMNN", "VMNN", "Y", f, b);
  const vec Y = shared_doubles("Y", std::size_t(N_) * N_);
  for (int r = 0; r < N_; ++r)
    for (int mu = 0; mu < N_; ++mu) {
      double want = Y0[std::size_t(r) * N_ + mu];
      if (r >= f && r < f + b)
        for (int j = 0; j < N_; ++j)
          for (int m = 0; m < M_; ++m)
            want += X[(std::size_t(j) * b + r - f) * M_ + m] * I(j, mu, m);
      EXPECT_NEAR(Y[std::size_t(r) * N_ + mu], want, 1e-11) << r << " " << mu;
    }
}

TEST_F(RiMp2Transforms, MvoToMnoMp2BacktransformsAndAddsTheVirtualRows) {
  const int b = 3, c = 4, a = 1;
  const vec U = random_record("U", 5);
  ri_transform_mnn_to_mno("R", "IMNN", "VMNN", "U", 0, b, 1);
  const vec R = dense_mno("R", b);
  // The (m|po) input: row o holds c x M random values.
  const vec in = random_values(std::size_t(b) * c * M_, 6, 0.5);
  const i64 row = i64{c} * M_;
  dic_alloc("in", 8 * std::max<i64>(1, row * ri_mpo_local_rows(b)));
  for (int o = mp_node(); o < b; o += mp_nodes())
    dic_write("in", 8 * row * (o / mp_nodes()), in.data() + o * row, 8 * row);
  for (const int limit : {0, 1}) {
    const vec Y0 = random_record("Y", 7);
    ri_transform_mvo_to_mno_mp2("in", "out", "R", "U", "Y", a, b, c, limit);
    const vec out = dense_mno("out", b), Y = shared_doubles("Y", std::size_t(N_) * N_);
    for (int j = 0; j < N_; ++j)
      for (int o = 0; o < b; ++o)
        for (int m = 0; m < M_; ++m) {
          double want = 0;
          for (int p = 0; p < c; ++p)
            want += in[(std::size_t(o) * c + p) * M_ + m] * U[std::size_t(a + b + p) * N_ + j];
          // The template's fit lists hold every function that carries a value.
          if (R[(std::size_t(j) * b + o) * M_ + m] != 0.0)
            EXPECT_NEAR(out[(std::size_t(j) * b + o) * M_ + m], want, 1e-11);
        }
    for (int r = 0; r < N_; ++r)
      for (int j = 0; j < N_; ++j) {
        double want = Y0[std::size_t(r) * N_ + j];
        if (r >= a + b && r < a + b + c)
          for (int o = 0; o < b; ++o)
            for (int m = 0; m < M_; ++m)
              want += in[(std::size_t(o) * c + r - a - b) * M_ + m] *
                      R[(std::size_t(j) * b + o) * M_ + m];
        EXPECT_NEAR(Y[std::size_t(r) * N_ + j], want, 1e-11) << "limit " << limit;
      }
    dic_free("out");
    if (mp_master()) dic_free("Y");
  }
}

TEST_F(RiMp2Transforms, CopyAndBlockExchange) {
  const int b = 4;
  random_record("U", 8);
  if (mp_master()) {
    for (const char* name : {"F", "Y"}) {
      dic_alloc(name, 8 * i64{N_} * N_);
      write_doubles(name, vec(std::size_t(N_) * N_, 0.0));
    }
  }
  ri_transform_mnn_to_mno("X", "IMNN", "VMNN", "U", 0, b, 1);
  ri_copy_mno("Xc", "X", b);
  const ri_mno_layout l = ri_mno_read("X");
  const i64 bytes = ri3c_mno_record_bytes(l.h.S, l.h.F, M_, l.nown(), b, 1);
  std::vector<char> x(bytes), y(bytes);
  dic_read("X", 0, x.data(), bytes);
  dic_read("Xc", 0, y.data(), bytes);
  EXPECT_EQ(x, y);
  // F = -(the contraction of the block-metric-applied copy).
  ri_exchange_block_fit("F", "IMNN", "VMNN", "X", "VMM", 1, b);
  ri_apply_block_metric("Xc", "VMM", b);
  ri_transform_mno_to_mnn_mp2("Xc", "IMNN", "VMNN", "Y", 1, b);
  const vec F = shared_doubles("F", std::size_t(N_) * N_),
            Y = shared_doubles("Y", std::size_t(N_) * N_);
  double largest = 0;
  for (std::size_t k = 0; k < F.size(); ++k) {
    EXPECT_NEAR(F[k], -Y[k], 1e-10 * (1 + std::abs(Y[k])));
    largest = std::max(largest, std::abs(F[k]));
  }
  EXPECT_GT(largest, 1e-3);
  // With the whole fit lists it is the dense exchange-type product.
  const vec Vinv = inverse_metric(), X = dense_mno("X", b);
  for (int o = 0; o < b; ++o)
    for (int mu = 0; mu < N_; mu += 5) {
      double want = 0;
      for (int j = 0; j < N_; ++j)
        for (int m = 0; m < M_; ++m)
          for (int n = 0; n < M_; ++n)
            want -= Vinv[packed_slot(std::max(m, n), std::min(m, n))] *
                    X[(std::size_t(j) * b + o) * M_ + n] * I(j, mu, m);
      EXPECT_NEAR(F[std::size_t(1 + o) * N_ + mu], want, 1e-9 * (1 + std::abs(want)));
    }
}

TEST(PackedSubmatrix, ShellsInListOrder) {
  // Four shells of 1, 2, 1, 3 functions; the full matrix A(r, c) = 10 r + c (r >= c).
  const int first[] = {0, 1, 3, 4, 7};
  vec full(packed_size(7));
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c <= r; ++c) full[packed_slot(r, c)] = 10 * r + c;
  const int shells[] = {3, 1};
  const int index[] = {4, 5, 6, 1, 2};
  vec out(packed_size(5), -1.0);
  packed_submatrix_by_shells(full.data(), out.data(), first, shells, 2);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c <= r; ++c) {
      const int x = std::max(index[r], index[c]), y = std::min(index[r], index[c]);
      EXPECT_EQ(out[packed_slot(r, c)], 10 * x + y);
    }
}

} // namespace
} // namespace molvane
