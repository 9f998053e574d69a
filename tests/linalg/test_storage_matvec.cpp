// Block transfer over every storage mode, and the matrix-vector and
// packed-matrix kernels.
#include "linalg/matvec.h"
#include "linalg/packed_eri.h"
#include "linalg/storage.h"
#include "tests/linalg/operands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace molvane {
namespace {

using testing::cd;

// Every block of every real mode: a get returns the block of the full
// matrix, with the padded get adding zero rows.
TEST(BlockTransfer, GetMatchesFullMatrixInEveryMode) {
  std::mt19937_64 rng(1);
  const int n = 9;
  for (int mode : {1, -1, 0, 2, -2}) {
    const auto M = testing::make_real(n, n, mode, rng);
    for (auto [r0, c0, nr, nc] :
         {std::array{0, 0, 9, 9}, std::array{2, 5, 3, 4}, std::array{5, 1, 4, 3},
          std::array{0, 4, 4, 5}, std::array{3, 3, 4, 4}, std::array{8, 0, 1, 9}}) {
      std::vector<double> b(nr * nc, -7.0), p((nr + 3) * nc, -7.0);
      block_get_put(const_cast<double*>(M.stored.data()), b.data(), n, n, mode, r0, c0, nr, nc, 1);
      block_get_put_padded(M.stored.data(), p.data(), n, n, mode, r0, c0, nr, nc, nr + 3);
      for (int c = 0; c < nc; ++c) {
        for (int r = 0; r < nr; ++r) {
          const double want = M.full[(c0 + c) * n + r0 + r];
          EXPECT_EQ(b[c * nr + r], want) << mode << " " << r0 << "," << c0;
          EXPECT_EQ(p[c * (nr + 3) + r], want);
        }
        for (int r = nr; r < nr + 3; ++r) EXPECT_EQ(p[c * (nr + 3) + r], 0.0);
      }
    }
  }
}

TEST(BlockTransfer, EmptyBlocksCopyNothing) {
  std::vector<double> m = {1, 2, 3}, b(4, 5.0);
  block_get_put(m.data(), b.data(), 2, 2, 0, 0, 0, 0, 2, 1);
  block_get_put_padded(m.data(), b.data(), 2, 2, 0, 0, 0, 2, 0, 4);
  block_get_put(m.data(), b.data(), 2, 2, 0, 0, 0, 2, 2, 0 /*put*/);
  EXPECT_EQ(b, std::vector<double>(4, 5.0));
  // A mode outside the table copies nothing; the padded get still pads.
  block_get_put_padded(m.data(), b.data(), 2, 2, 7, 0, 0, 1, 2, 2);
  EXPECT_EQ(b, (std::vector<double>{5, 0, 5, 0}));
}

// A full get of mode 0 gives the symmetric matrix, of mode 2 the matrix
// whose lower triangle is the negated upper one.
TEST(BlockTransfer, FullPackedGet) {
  const std::vector<double> s = {0, 1, 0, 2, 3, 0}; // slots (0,0) (1,0) (1,1) (2,0) (2,1) (2,2)
  std::vector<double> b(9);
  block_get_put(const_cast<double*>(s.data()), b.data(), 3, 3, 0, 0, 0, 3, 3, 1);
  EXPECT_EQ(b, (std::vector<double>{0, 1, 2, 1, 0, 3, 2, 3, 0}));
  block_get_put(const_cast<double*>(s.data()), b.data(), 3, 3, 2, 0, 0, 3, 3, 1);
  // Column-major: column 0 = (M00, M10, M20) = (0, -1, -2).
  EXPECT_EQ(b, (std::vector<double>{0, -1, -2, 1, 0, -3, 2, 3, 0}));
}

// Putting a non-symmetric block: the real packed matrix keeps the elements
// below the block's diagonal; a complex diagonal block those on and above.
TEST(BlockTransfer, PutOfNonSymmetricBlocks) {
  std::vector<double> s(6, 0.0);
  const std::vector<double> blk = {10, 11, 12, 13}; // (0,0)=10 (1,0)=11 (0,1)=12 (1,1)=13
  block_get_put(s.data(), const_cast<double*>(blk.data()), 3, 3, 0, 1, 1, 2, 2, 0);
  EXPECT_EQ(s[packed_slot(1, 1)], 10.0);
  EXPECT_EQ(s[packed_slot(2, 1)], 11.0); // below the diagonal wins
  EXPECT_EQ(s[packed_slot(2, 2)], 13.0);
  block_get_put(s.data(), const_cast<double*>(blk.data()), 3, 3, 2, 1, 1, 2, 2, 0);
  EXPECT_EQ(s[packed_slot(2, 1)], -11.0); // mode 2 negates pass 2

  std::vector<cd> z(3, 0.0);
  const std::vector<cd> cb = {cd(1, 0), cd(2, 3), cd(4, 5), cd(6, 0)};
  block_get_put_complex(z.data(), const_cast<cd*>(cb.data()), 2, 2, 0, 0, 0, 2, 2, 0);
  EXPECT_EQ(z[packed_slot(1, 0)], cd(4, 5)); // M(0, 1), above the diagonal
  // An off-diagonal block writes both passes (conjugated below).
  std::vector<cd> z3(6, 0.0);
  block_get_put_complex(z3.data(), const_cast<cd*>(cb.data()), 3, 3, 0, 1, 0, 2, 1, 0);
  EXPECT_EQ(z3[packed_slot(1, 0)], cd(1, 0) /*conj of M(1,0)=1*/);
  EXPECT_EQ(z3[packed_slot(2, 0)], cd(2, -3));
}

TEST(BlockTransfer, ComplexTransposedRoundTrip) {
  std::vector<cd> m = {cd(1, 2), cd(3, 4), cd(5, 6), cd(7, 8), cd(9, 10), cd(11, 12)}, b(6);
  const auto original = m;
  // 2 x 3 in mode -1: M(r, c) = conj(m[r*3 + c]).
  block_get_put_complex(m.data(), b.data(), 2, 3, -1, 0, 0, 2, 3, 1);
  EXPECT_EQ(b[1], cd(7, -8)); // M(1, 0)
  EXPECT_EQ(b[2], cd(3, -4)); // M(0, 1)
  std::fill(m.begin(), m.end(), cd(0, 0));
  block_get_put_complex(m.data(), b.data(), 2, 3, -1, 0, 0, 2, 3, 0);
  EXPECT_EQ(m, original);
}

// Row segments: {0, S} is a full transposition both ways; segments of shells cover the same
// rows; an empty segment, count 0 and n 0 move nothing.
// The eightfold-packed integral block: the full get gives all eight images equal, a get and
// a put of one block leave the array alone, the later of two elements with one position stays,
// and empty extents copy nothing.
TEST(BlockTransfer, PackedIntegralBlocks) {
  const int n = 4;
  const int k = n * (n + 1) / 2, size = k * (k + 1) / 2;
  auto P = [](int x, int y) { return x > y ? x * (x + 1) / 2 + y : y * (y + 1) / 2 + x; };
  std::vector<double> packed(size);
  for (int i = 0; i < size; ++i) packed[i] = 1.0 + 0.25 * i;
  std::vector<double> full(n * n * n * n);
  sm_eri_block_get_put(packed.data(), full.data(), 0, 0, 0, 0, n, n, n, n, 1);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q)
      for (int r = 0; r < n; ++r)
        for (int t = 0; t < n; ++t)
          EXPECT_EQ(full[((t * n + r) * n + q) * n + p], packed[P(P(p, q), P(r, t))]);
  // A block of the second and third functions against the first: get, then put back.
  const std::vector<double> before = packed;
  std::vector<double> block(2 * 1 * 3 * 2);
  sm_eri_block_get_put(packed.data(), block.data(), 1, 0, 1, 2, 2, 1, 3, 2, 1);
  EXPECT_EQ(block[0], packed[P(P(1, 0), P(1, 2))]);
  EXPECT_EQ(block[block.size() - 1], packed[P(P(2, 0), P(3, 3))]);
  sm_eri_block_get_put(packed.data(), block.data(), 1, 0, 1, 2, 2, 1, 3, 2, 0);
  EXPECT_EQ(packed, before);
  // (2 1|3 3) and (1 2|3 3) share one element: (1 2|3 3), visited later, stays.
  std::vector<double> two = {7.0, 8.0, 9.0, 10.0};
  sm_eri_block_get_put(packed.data(), two.data(), 1, 1, 3, 3, 2, 2, 1, 1, 0);
  EXPECT_EQ(packed[P(P(1, 2), P(3, 3))], 9.0);
  EXPECT_EQ(packed[P(P(1, 1), P(3, 3))], 7.0);
  EXPECT_EQ(packed[P(P(2, 2), P(3, 3))], 10.0);
  // Zero extents copy nothing.
  const std::vector<double> kept = packed;
  double sentinel = -1.0;
  sm_eri_block_get_put(packed.data(), &sentinel, 0, 0, 0, 0, 0, n, n, n, 0);
  sm_eri_block_get_put(packed.data(), &sentinel, 0, 0, 0, 0, n, n, n, 0, 1);
  EXPECT_EQ(packed, kept);
  EXPECT_EQ(sentinel, -1.0);
}

TEST(BlockRows, TranspositionBySegments) {
  const int S = 7, n = 3;
  std::vector<double> m(S * n);
  for (int x = 0; x < S * n; ++x) m[x] = 1.5 * x - 4;
  for (const std::vector<int>& offsets :
       {std::vector<int>{0, S}, std::vector<int>{0, 1, 4, 4, 7}}) {
    std::vector<double> b(S * n, -9.0), back(S * n, -9.0);
    block_rows_gather(m.data(), b.data(), offsets.data(), int(offsets.size()) - 1, n, 1);
    for (int r = 0; r < S; ++r)
      for (int c = 0; c < n; ++c) EXPECT_EQ(b[r * n + c], m[c * S + r]) << r << " " << c;
    block_rows_gather(back.data(), b.data(), offsets.data(), int(offsets.size()) - 1, n, 0);
    EXPECT_EQ(back, m);
  }
  // Segments {2, 2} (empty) and {2, 5}: rows 2..4 of a matrix of leading dimension 5; nothing
  // moves for count 0 or n 0.
  const int part[3] = {2, 2, 5};
  std::vector<double> b(S * n, -9.0), wide(S * n, -9.0), tall(S * n, -9.0);
  block_rows_gather(m.data(), b.data(), part, 2, n, 1);
  for (int r = 0; r < S; ++r)
    for (int c = 0; c < n; ++c)
      EXPECT_EQ(b[r * n + c], r >= 2 && r < 5 ? m[c * 5 + r] : -9.0) << r << " " << c;
  block_rows_gather(m.data(), wide.data(), part, 0, n, 1);
  block_rows_gather(m.data(), tall.data(), part, 2, 0, 1);
  block_rows_gather(tall.data(), wide.data(), part, 0, n, 0);
  EXPECT_EQ(wide, std::vector<double>(S * n, -9.0));
  EXPECT_EQ(tall, std::vector<double>(S * n, -9.0));
}

// ---- Matrix-vector kernels -------------------------------------------------

TEST(MatVec, ProductsInEveryModeAgainstDirectSums) {
  std::mt19937_64 rng(2);
  const int rows = 7, cols = 5;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int mode : {0, 1, -1}) {
    const int c = mode == 0 ? rows : cols;
    const auto M = testing::make_real(rows, c, mode, rng);
    std::vector<double> x(c), y(rows, nan);
    for (int i = 0; i < c; ++i) x[i] = 0.3 * i - 1;
    mat_vec(M.stored.data(), x.data(), y.data(), rows, c, mode, 2.0, 0.0); // beta = 0 over NaN
    for (int i = 0; i < rows; ++i) {
      double s = 0;
      for (int j = 0; j < c; ++j) s += M.full[j * rows + i] * x[j];
      EXPECT_NEAR(y[i], 2.0 * s, 1e-14) << mode;
    }
    std::vector<double> y2(rows, 1.0);
    mat_vec(M.stored.data(), x.data(), y2.data(), rows, c, mode, 1.0, -1.0);
    for (int i = 0; i < rows; ++i) EXPECT_NEAR(y2[i], 0.5 * y[i] - 1.0, 1e-14);
  }
  // The 2 x 2 packed (a, b, c) times (1, 0) is (a, b).
  const double p[3] = {4, 5, 6}, e0[2] = {1, 0};
  double r[2];
  mat_vec(p, e0, r, 2, 2, 0, 1.0, 0.0);
  EXPECT_EQ(r[0], 4.0);
  EXPECT_EQ(r[1], 5.0);
}

TEST(MatVec, ComplexProductsAndUpdates) {
  std::mt19937_64 rng(3);
  const int n = 6;
  for (int mode : {0, 1, -1}) {
    const auto M = testing::make_complex(n, n, mode, rng);
    std::vector<cd> x(n), y(n), w(n);
    for (int i = 0; i < n; ++i) x[i] = cd(0.5 * i, 1.0 - i), w[i] = cd(1, 0.25 * i);
    const cd alpha(0.5, -1.5);
    mat_vec_complex(M.stored.data(), x.data(), y.data(), n, n, mode, alpha, 0.0);
    for (int i = 0; i < n; ++i) {
      cd s = 0;
      for (int j = 0; j < n; ++j) s += M.full[j * n + i] * x[j];
      EXPECT_NEAR(std::abs(y[i] - alpha * s), 0.0, 1e-13) << mode;
    }
  }
  // Packed Hermitian rank-two update: M + (a/2)(x y^H + y x^H).
  const auto M = testing::make_complex(n, n, 0, rng);
  std::vector<cd> x(n), y(n), a = M.stored;
  for (int i = 0; i < n; ++i) x[i] = cd(i, 1), y[i] = cd(1, -0.5 * i);
  mat_rank2_update_complex(a.data(), x.data(), y.data(), n, n, 0, 3.0, 1.0);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k <= i; ++k) {
      // slot (i, k) holds M(k, i)
      const cd want = M.full[i * n + k] + 1.5 * (x[k] * std::conj(y[i]) + y[k] * std::conj(x[i]));
      EXPECT_NEAR(std::abs(a[packed_slot(i, k)] - want), 0.0, 1e-13);
    }
}

TEST(MatVec, RankTwoUpdates) {
  const int n = 4;
  std::vector<double> x = {1, 2, 3, 4}, y = {-1, 0.5, 2, 1};
  std::vector<double> p(packed_size(n), 1.0), d(n * n, 1.0);
  sym_rank2_update(p.data(), x.data(), y.data(), n, n, 0, 2.0, 0.5);
  sym_rank2_update(d.data(), x.data(), y.data(), n, n, 1, 2.0, 1.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      EXPECT_DOUBLE_EQ(p[packed_slot(i, j)], 0.5 + x[i] * y[j] + y[i] * x[j]);
      EXPECT_DOUBLE_EQ(d[j * n + i], 1.0 + 2.0 * x[i] * y[j]);
    }
}

TEST(PackedKernels, TracesAndTransposes) {
  std::mt19937_64 rng(4);
  const int n = 5;
  const auto A = testing::make_real(n, n, 0, rng);
  const auto B = testing::make_real(n, n, 1, rng);
  double sq = 0, ab = 0;
  for (int i = 0; i < n * n; ++i) sq += A.full[i] * A.full[i];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) ab += A.full[j * n + i] * B.full[i * n + j];
  EXPECT_NEAR(mat_trace_product(A.stored.data(), A.stored.data(), n, 0, 0), sq, 1e-13);
  EXPECT_NEAR(mat_trace_product(A.stored.data(), B.stored.data(), n, 0, 1), ab, 1e-13);
  EXPECT_EQ(mat_trace_product(B.stored.data(), A.stored.data(), n, 1, 0), 0.0);
  EXPECT_NEAR(mat_trace_product(B.stored.data(), nullptr, n, 1, 0),
              B.full[0] + B.full[6] + B.full[12] + B.full[18] + B.full[24], 1e-15);

  // P + P^T in place.
  std::vector<double> P = B.full;
  mat_add_transpose(P.data(), P.data(), 1.0, 1.0, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) EXPECT_EQ(P[j * n + i], B.full[j * n + i] + B.full[i * n + j]);
  // a = 0 does not read P.
  std::vector<double> Q(n * n, std::numeric_limits<double>::quiet_NaN());
  mat_add_transpose(Q.data(), B.full.data(), 0.0, 2.0, n);
  EXPECT_EQ(Q[1], 2.0 * B.full[n]);

  const auto H = testing::make_complex(n, n, 0, rng);
  const auto K = testing::make_complex(n, n, 0, rng);
  cd tr = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) tr += H.full[j * n + i] * K.full[i * n + j];
  EXPECT_NEAR(mat_trace_product_complex(H.stored.data(), K.stored.data(), n), tr.real(), 1e-13);
}

TEST(PackedKernels, ScalingsAndBlocks) {
  // The divided difference of x^(-1/2) for e = (1, 4).
  std::vector<double> a = {1, 1, 1};
  const double e[2] = {1, 4};
  mat_scale_invsqrt_differences(a.data(), e, 2);
  EXPECT_DOUBLE_EQ(a[0], -0.5);
  EXPECT_DOUBLE_EQ(a[1], -1.0 / 6.0);
  EXPECT_DOUBLE_EQ(a[2], -1.0 / 16.0);

  std::vector<double> p = {1, 2, 3}, v = {2, 3};
  mat_scale_outer(p.data(), v.data(), 2);
  EXPECT_EQ(p, (std::vector<double>{4, 12, 27}));
  mat_scale_by_vector(p.data(), v.data(), 0, 2, 0);
  EXPECT_EQ(p, (std::vector<double>{16, 60, 162}));
  mat_add_diagonal(p.data(), v.data(), 0.5, 2, 0);
  mat_shift_diagonal(p.data(), 1.0, 2, 0);
  mat_scale_diagonal(p.data(), 2.0, 2);
  EXPECT_EQ(p, (std::vector<double>{36, 60, 329}));

  std::vector<double> blocks = {1, 1, 1, 1, 1, 1}; // two blocks of three
  mat_scale_by_vector(blocks.data(), v.data(), 3, 2, 1);
  EXPECT_EQ(blocks, (std::vector<double>{2, 2, 2, 3, 3, 3}));
  const double w[3] = {1, 10, 100};
  mat_scale_by_vector(blocks.data(), w, 3, 2, -1);
  EXPECT_EQ(blocks, (std::vector<double>{2, 20, 200, 3, 30, 300}));
  std::vector<double> vecs = {1, 1, 1, 1};
  const double ev[2] = {4, -16};
  mat_scale_vectors(vecs.data(), ev, 2, 2, 1);
  EXPECT_EQ(vecs, (std::vector<double>{0.5, 0.5, 0.25, 0.25}));
  mat_scale_vectors(vecs.data(), ev, 2, 2, 2);
  EXPECT_DOUBLE_EQ(vecs[2], 0.125);

  // Symmetrised additions in both directions.
  std::vector<double> dense(4, 0.0), packed = {1, 2, 3};
  mat_add_symmetrized(dense.data(), packed.data(), 2.0, 2, 1);
  EXPECT_EQ(dense, (std::vector<double>{2, 4, 4, 6}));
  std::vector<double> d2 = {1, 2, 4, 3}, p2(3, 0.0);
  mat_add_symmetrized(p2.data(), d2.data(), 1.0, 2, 0);
  EXPECT_EQ(p2, (std::vector<double>{1, 3, 3}));

  // Block additions.
  std::vector<double> C(12, 0.0);
  const double B[4] = {1, 2, 3, 4};
  mat_add_block(C.data(), B, 2.0, 4, 1, 1, 2, 2);
  EXPECT_EQ(C[5], 2.0);
  EXPECT_EQ(C[10], 8.0);
  std::vector<cd> Cz(4, 0.0), Bz = {cd(1, 1), cd(2, 2)};
  mat_add_block_complex(Cz.data(), Bz.data(), 0.5, 2, 1, 0, 1, 2);
  EXPECT_EQ(Cz[1], cd(0.5, 0.5));
  EXPECT_EQ(Cz[3], cd(1, 1));
  std::vector<cd> back(2, 0.0);
  mat_get_block_complex(Cz.data(), back.data(), 2.0, 2, 1, 0, 1, 2);
  EXPECT_EQ(back[1], cd(2, 2));
  // Three-index block in both layouts.
  std::vector<double> T(3 * 3 * 3, 0.0), B3(2 * 2 * 2);
  for (int i = 0; i < 8; ++i) B3[i] = i + 1;
  mat_add_block3(T.data(), B3.data(), 1.0, 3, 3, 1, 1, 1, 2, 2, 2, 1);
  EXPECT_EQ(T[1 + 3 * (1 + 3 * 1)], 1.0); // B(0,0,0)
  EXPECT_EQ(T[2 + 3 * (2 + 3 * 1)], 4.0); // B(1,1,0) at 1 + 2(1 + 0)
  std::vector<double> T2(27, 0.0);
  mat_add_block3(T2.data(), B3.data(), 1.0, 3, 3, 0, 0, 0, 2, 2, 2, 0);
  EXPECT_EQ(T2[0 + 3 * (1 + 3 * 0)], 5.0); // B(0,1,0) at 0 + 2(0 + 2*1)
}

} // namespace
} // namespace molvane
