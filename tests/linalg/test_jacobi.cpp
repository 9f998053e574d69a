// Jacobi diagonalisation, the ordering and sign rules of eigen_sort, packed
// rotations and swaps, and the tridiagonal eigensolver's own cases.
#include "linalg/jacobi.h"
#include "linalg/storage.h"
#include "linalg/tridiag.h"
#include "tests/linalg/operands.h"
#include "tests/linalg/reference_lapack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::cd;

TEST(Jacobi, TwoByTwo) {
  std::vector<double> a = {2, 1, 2}, v(4), e(2);
  jacobi(a.data(), v.data(), e.data(), 2, 0);
  EXPECT_NEAR(e[0], 1.0, 1e-15);
  EXPECT_NEAR(e[1], 3.0, 1e-15);
  const double r = std::sqrt(0.5);
  // (1, -1)/sqrt 2 for 1 (first component positive), (1, 1)/sqrt 2 for 3.
  EXPECT_NEAR(v[0], r, 1e-15);
  EXPECT_NEAR(v[1], -r, 1e-15);
  EXPECT_NEAR(v[2], r, 1e-15);
  EXPECT_NEAR(v[3], r, 1e-15);
}

TEST(Jacobi, DiagonalMatrixNeedsNoRotation) {
  std::vector<double> a = {5, 0, -2, 0, 0, 1}, v(9), e(3);
  jacobi(a.data(), v.data(), e.data(), 3, 0);
  EXPECT_EQ(e, (std::vector<double>{-2, 1, 5}));
  EXPECT_EQ(v, (std::vector<double>{0, 1, 0, 0, 0, 1, 1, 0, 0}));
}

// Random matrices against dsyev; with ld = n the rotations go into given
// vectors: starting from Q they yield Q times the eigenvectors.
TEST(Jacobi, RandomAgainstDsyevAndGivenVectors) {
  std::mt19937_64 rng(3);
  const int n = 20;
  const auto A = testing::make_real(n, n, 0, rng);
  std::vector<double> a = A.stored, v(n * n), e(n);
  jacobi(a.data(), v.data(), e.data(), n, 0);
  std::vector<double> full = A.full, w(n), work(10 * n);
  int lwork = 10 * n, info = 0, nn = n;
  dsyev_("N", "L", &nn, full.data(), &nn, w.data(), work.data(), &lwork, &info);
  for (int k = 0; k < n; ++k) {
    EXPECT_NEAR(e[k], w[k], 1e-13);
    for (int i = 0; i < n; ++i) {
      double s = -e[k] * v[k * n + i];
      for (int j = 0; j < n; ++j) s += A.full[j * n + i] * v[k * n + j];
      EXPECT_NEAR(s, 0.0, 1e-13);
    }
  }
  // Given vectors (ld = 3, n = 3): a permutation matrix as the start.
  std::vector<double> b = {2, 1, 2, 0, 0, 7}, q = {0, 1, 0, 1, 0, 0, 0, 0, 1}, f(3);
  jacobi(b.data(), q.data(), f.data(), 3, 3);
  EXPECT_NEAR(f[0], 1.0, 1e-15);
  const double r = std::sqrt(0.5);
  // The vector of 1 in the start basis is (1, -1, 0)/sqrt 2; mapped by the
  // permutation it becomes +-(1, -1, 0)/sqrt 2 (the two magnitudes are equal
  // up to rounding, so the sign rule may pick either).
  EXPECT_NEAR(std::fabs(q[0]), r, 1e-15);
  EXPECT_NEAR(q[1], -q[0], 1e-15);
  EXPECT_EQ(q[2], 0.0);
  EXPECT_NEAR(f[2], 7.0, 1e-15);
  EXPECT_EQ(q[8], 1.0);
}

TEST(Jacobi, HermitianAgainstZheevWithProgressLines) {
  std::mt19937_64 rng(4);
  const int n = 10;
  const auto H = testing::make_complex(n, n, 0, rng);
  std::vector<cd> a = H.stored, v(n * n);
  std::vector<double> e(n);
  std::FILE* log = std::tmpfile();
  jacobi_hermitian(a.data(), v.data(), e.data(), n, 0, log);
  std::rewind(log);
  char line[128];
  ASSERT_TRUE(std::fgets(line, sizeof line, log));
  EXPECT_EQ(std::string(line).substr(0, 14), "iter =  0, aai");
  std::fclose(log);

  std::vector<cd> full = H.full, work(4 * n);
  std::vector<double> w(n), rwork(3 * n);
  int lwork = 4 * n, info = 0, nn = n;
  zheev_("N", "L", &nn, full.data(), &nn, w.data(), work.data(), &lwork, rwork.data(), &info);
  for (int k = 0; k < n; ++k) {
    EXPECT_NEAR(e[k], w[k], 1e-13);
    for (int i = 0; i < n; ++i) {
      cd s = -e[k] * v[k * n + i];
      for (int j = 0; j < n; ++j) s += H.full[j * n + i] * v[k * n + j];
      EXPECT_NEAR(std::abs(s), 0.0, 1e-13);
    }
  }
}

// U^H A U for the pair rotation agrees with the explicit product.
TEST(Jacobi, PackedComplexRotation) {
  std::mt19937_64 rng(5);
  const int n = 4, p = 1, q = 3;
  const auto H = testing::make_complex(n, n, 0, rng);
  const double c1 = 0.8, s1 = 0.6, c2 = std::cos(0.3), s2 = std::sin(0.3);
  const double a = c1 * s2, b = c1 * c2, c = s1 * s2, d = s1 * c2;
  std::vector<cd> U(n * n, 0.0);
  for (int i = 0; i < n; ++i) U[i * n + i] = 1.0;
  U[p * n + p] = cd(b, -d);
  U[p * n + q] = cd(a, c); // U(q, p)
  U[q * n + q] = cd(b, d);
  U[q * n + p] = cd(-a, c); // U(p, q)
  std::vector<cd> A = H.stored;
  packed_rotate_complex(A.data(), p, q, a, b, c, d, n);
  for (int i = 0; i < n; ++i)
    for (int k = i; k < n; ++k) {
      cd s = 0;
      for (int l = 0; l < n; ++l)
        for (int m = 0; m < n; ++m) s += std::conj(U[i * n + l]) * H.full[m * n + l] * U[k * n + m];
      EXPECT_NEAR(std::abs(A[packed_slot(k, i)] - s), 0.0, 1e-14) << i << "," << k;
    }
}

TEST(EigenSort, ModesAndSignRule) {
  // Mode 0 on vectors (0, 1) and (1, 0) with values (5, 7): order (7, 5).
  std::vector<double> v = {0, 1, 1, 0}, e = {5, 7};
  eigen_sort(v.data(), e.data(), 2, 2, 0);
  EXPECT_EQ(e, (std::vector<double>{7, 5}));
  EXPECT_EQ(v, (std::vector<double>{1, 0, 0, 1}));
  // Sign rule: (-0.6, 0.6) becomes (0.6, -0.6).
  std::vector<double> s = {-0.6, 0.6}, f = {1};
  eigen_sort(s.data(), f.data(), 2, 1, 1);
  EXPECT_EQ(s, (std::vector<double>{0.6, -0.6}));
  // Descending and descending magnitude, first on ties.
  std::vector<double> x = {1, 0, 0, 0, 1, 0, 0, 0, 1}, g = {-3, 2, 2};
  eigen_sort(x.data(), g.data(), 3, 3, -1);
  EXPECT_EQ(g, (std::vector<double>{2, 2, -3}));
  EXPECT_EQ(x[1], 1.0); // the first 2 (old vector 1) stays first
  eigen_sort(x.data(), g.data(), 3, 3, -2);
  EXPECT_EQ(g, (std::vector<double>{-3, 2, 2}));
  // Complex phase rule: (i, 0) becomes (1, 0).
  std::vector<cd> z = {cd(0, 1), cd(0, 0)};
  std::vector<double> h = {1};
  eigen_sort_complex(z.data(), h.data(), 2, 1, 1);
  EXPECT_NEAR(std::abs(z[0] - cd(1, 0)), 0.0, 1e-16);
}

TEST(PackedSwap, SwapAndProfile) {
  // 3 x 3 with distinct entries.
  std::vector<double> a = {1, 2, 3, 4, 5, 6}; // (0,0)=1 (1,0)=2 (1,1)=3 (2,0)=4 (2,1)=5 (2,2)=6
  packed_swap(a.data(), 0, 2, 3);
  EXPECT_EQ(a, (std::vector<double>{6, 5, 3, 4, 2, 1}));
  // Column 0 with a non-zero at row 3 only: it moves up to row 1.
  const int n = 4;
  std::vector<double> p(packed_size(n), 0.0);
  for (int i = 0; i < n; ++i) p[packed_slot(i, i)] = 10 + i;
  p[packed_slot(3, 0)] = 1.0;
  packed_profile_reorder(p.data(), n);
  EXPECT_EQ(p[packed_slot(1, 0)], 1.0);
  EXPECT_EQ(p[packed_slot(3, 0)], 0.0);
  EXPECT_EQ(p[packed_slot(1, 1)], 13.0);
}

// ---- Tridiagonal solver ----------------------------------------------------

TEST(Tridiagonal, SingleElementAndDiagonal) {
  double d1 = 4.5, t1 = 0, e1, v1;
  eigen_tridiagonal(&d1, &t1, &e1, &v1, 1);
  EXPECT_EQ(e1, 4.5);
  EXPECT_EQ(v1, 1.0);
  // Diagonal without two neighbouring zeros: blocks of one, e = d in row order.
  const double d[4] = {3, -1, 0, 2}, t[4] = {0, 0, 0, 0};
  double e[4], V[16];
  eigen_tridiagonal(d, t, e, V, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(e[i], d[i]);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(V[i * 4 + j], i == j ? 1.0 : 0.0);
  }
}

TEST(Tridiagonal, DecoupledBlocksAndZeroSplit) {
  // Blocks {0,1} and {2,3}: values block by block, vectors zero outside.
  const double d[4] = {2, 2, 5, 5}, t[4] = {0, 1, 0, 2};
  double e[4], V[16];
  eigen_tridiagonal(d, t, e, V, 4);
  EXPECT_NEAR(e[0], 1, 1e-14);
  EXPECT_NEAR(e[1], 3, 1e-14);
  EXPECT_NEAR(e[2], 3, 1e-14);
  EXPECT_NEAR(e[3], 7, 1e-14);
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 4; ++i)
      if ((k < 2) != (i < 2)) {
        EXPECT_EQ(V[k * 4 + i], 0.0) << k << "," << i;
      }
  // A zero coupling between two zero diagonal elements does not split: the
  // values come out ascending over the whole matrix, not block by block
  // (which would give 0 first).
  const double dz[3] = {0, 0, 1}, tz[3] = {0, 0, 1};
  double ez[3], Vz[9];
  eigen_tridiagonal(dz, tz, ez, Vz, 3);
  EXPECT_NEAR(ez[0], (1 - std::sqrt(5.0)) / 2, 1e-14);
  EXPECT_NEAR(ez[1], 0.0, 1e-14);
}

// Eigenvalues of the path graph, and nearly degenerate pairs (two path
// graphs coupled by 1e-13, one block): the clusters give orthonormal vectors.
TEST(Tridiagonal, ClustersGiveOrthonormalVectors) {
  const int n = 5;
  const double d[n] = {1, 1, 1, 1, 1};
  const double t[n] = {0, 1, 1, 1, 1}; // eigenvalues 1 + 2 cos(k pi / 6), k = 1..5
  double e[n], V[n * n];
  eigen_tridiagonal(d, t, e, V, n);
  for (int k = 0; k < n; ++k) {
    EXPECT_NEAR(e[k], 1 + 2 * std::cos((n - k) * M_PI / 6), 1e-14);
    for (int l = 0; l <= k; ++l) {
      double s = 0;
      for (int i = 0; i < n; ++i) s += V[k * n + i] * V[l * n + i];
      EXPECT_NEAR(s, k == l ? 1.0 : 0.0, 1e-13);
    }
  }
  const double d2[6] = {0, 0, 0, 0, 0, 0}, t2[6] = {0, 1, 1, 1e-13, 1, 1};
  double e2[6], V2[36];
  eigen_tridiagonal(d2, t2, e2, V2, 6);
  for (int k = 0; k < 6; ++k)
    for (int l = 0; l <= k; ++l) {
      double s = 0;
      for (int i = 0; i < 6; ++i) s += V2[k * 6 + i] * V2[l * 6 + i];
      EXPECT_NEAR(s, k == l ? 1.0 : 0.0, 1e-12) << k << "," << l;
    }
}

TEST(Tridiagonal, ShiftedSolveAndResidual) {
  const double d[3] = {2, 3, 4}, t[3] = {0, 1, 0.5};
  double x[3] = {1, 2, 3};
  tridiag_shifted_solve(d, t, x, x, 1.0, 3);
  // (T - I) x = b
  const double b0 = 1 * x[0] + 1 * x[1], b1 = 1 * x[0] + 2 * x[1] + 0.5 * x[2],
               b2 = 0.5 * x[1] + 3 * x[2];
  EXPECT_NEAR(b0, 1, 1e-14);
  EXPECT_NEAR(b1, 2, 1e-14);
  EXPECT_NEAR(b2, 3, 1e-14);
  const double v[3] = {1, 0, 0};
  // (T - 2 I) e0 = (0, 1, 0): max 1 / (3 * 4).
  EXPECT_NEAR(eigen_tridiag_residual(d, t, v, 2.0, 3), 1.0 / 12.0, 1e-16);
  double e[3], V[9];
  eigen_tridiagonal(d, t, e, V, 3);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(eigen_tridiag_bisect(d, t, 3, k), e[k]);
}

} // namespace
} // namespace molvane
