// Orthogonalisation, the level-shifted step, packed solves, Hessian updates,
// the subspace eigenproblem, rotations by angles and the multiply benchmark
// task. The collective routines run on 1 to 4 processes with node 0's data.
#include "linalg/ortho.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/linalg/operands.h"
#include "tests/linalg/reference_lapack.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::cd;

// A positive definite packed metric: I + B B^T / n.
std::vector<double> metric(int n, std::mt19937_64& rng, std::vector<double>* full_out) {
  const auto B = testing::make_real(n, n, 1, rng);
  std::vector<double> full(n * n), packed(packed_size(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = i == j ? 1.0 : 0.0;
      for (int k = 0; k < n; ++k) s += B.full[k * n + i] * B.full[k * n + j] / n;
      full[j * n + i] = s;
    }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) packed[packed_slot(i, j)] = full[j * n + i];
  if (full_out) *full_out = full;
  return packed;
}

// V R^-1 with R^T R = V^T S V from dpotrf: what one Gram-Schmidt pass in the
// metric S gives.
std::vector<double> cholesky_reference(const std::vector<double>& S, const std::vector<double>& V,
                                       int n, int m) {
  std::vector<double> sv(n * m, 0.0), g(m * m, 0.0);
  for (int c = 0; c < m; ++c)
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < n; ++k) sv[c * n + i] += S[k * n + i] * V[c * n + k];
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b)
      for (int i = 0; i < n; ++i) g[b * m + a] += V[a * n + i] * sv[b * n + i];
  int info = 0, mm = m;
  dpotrf_("U", &mm, g.data(), &mm, &info);
  std::vector<double> out = V;
  for (int j = 0; j < m; ++j) {
    for (int i = 0; i < j; ++i)
      for (int r = 0; r < n; ++r) out[j * n + r] -= g[j * m + i] * out[i * n + r];
    for (int r = 0; r < n; ++r) out[j * n + r] /= g[j * m + j];
  }
  return out;
}

constexpr ortho_path both_paths[] = {ortho_path::serial, ortho_path::distributed};

TEST(Orthogonalize, AgainstCholeskyReference) {
  for (const ortho_path path : both_paths) {
    std::mt19937_64 rng(1);
    // 37 and 151 rows are not divisible by 2, 3 or 4 nodes; 151 x 40 takes
    // the panel path of the multiply.
    for (auto [n, m] : {std::array{37, 10}, std::array{151, 40}}) {
      std::vector<double> full;
      const auto S = metric(n, rng, &full);
      auto V = testing::make_real(n, m, 1, rng).stored;
      const auto expected = cholesky_reference(full, V, n, m);
      orthogonalize(mp_master() ? S.data() : nullptr, mp_master() ? V.data() : nullptr, n, m, path);
      if (!mp_master()) continue;
      for (std::size_t i = 0; i < V.size(); ++i)
        ASSERT_NEAR(V[i], expected[i], 1e-11) << n << " path " << static_cast<int>(path);
    }
  }
}

// Node 0 alone below the measured size, distributed above it on more than one node.
TEST(Orthogonalize, AutomaticPathBySize) {
  EXPECT_FALSE(orthogonalize_distributes(622, 622, 8));
  EXPECT_TRUE(orthogonalize_distributes(3000, 3000, 8));
  EXPECT_FALSE(orthogonalize_distributes(3000, 3000, 1));
}

TEST(Orthogonalize, IdentityMetricKeepsOrthonormalVectors) {
  const int n = 6, m = 3;
  std::vector<double> S(packed_size(n), 0.0), V(n * m, 0.0);
  for (int i = 0; i < n; ++i) S[packed_slot(i, i)] = 1.0;
  const double r = std::sqrt(0.5);
  V[0] = V[1] = r;
  V[n + 0] = r, V[n + 1] = -r;
  V[2 * n + 5] = 1.0;
  auto W = V;
  orthogonalize(S.data(), W.data(), n, m);
  if (mp_master()) {
    for (int i = 0; i < n * m; ++i) EXPECT_NEAR(W[i], V[i], 1e-15);
  }
}

// Every node stops, also when node 0 found the dependence alone.
TEST(Orthogonalize, DependentVectorStopsWithMessage) {
  for (const ortho_path path : both_paths) {
    const int n = 5;
    std::vector<double> S(packed_size(n), 0.0), V(2 * n);
    for (int i = 0; i < n; ++i) S[packed_slot(i, i)] = 2.0, V[i] = V[n + i] = 1.0 + i;
    bool stopped = false;
    try {
      orthogonalize(S.data(), V.data(), n, 2, path);
    } catch (const testing::fatal_stop& stop) {
      stopped = true;
      if (mp_master()) {
        EXPECT_NE(stop.message.find(" orthogonalize? s(1)="), std::string::npos) << stop.message;
      }
    }
    EXPECT_TRUE(stopped) << static_cast<int>(path);
  }
}

TEST(Orthonormalize, SerialFormsMatchCholeskyReference) {
  std::mt19937_64 rng(2);
  const int n = 12;
  std::vector<double> full;
  const auto S = metric(n, rng, &full);
  auto V = testing::make_real(n, n, 1, rng).stored;
  const auto expected = cholesky_reference(full, V, n, n);
  orthonormalize_metric(S.data(), V.data(), n);
  for (int i = 0; i < n * n; ++i) EXPECT_NEAR(V[i], expected[i], 1e-11);

  // Complex: V^H S V = I afterwards.
  const int c = 6;
  const auto H = testing::make_complex(c, c, 0, rng);
  std::vector<cd> Sz = H.stored;
  for (int i = 0; i < c; ++i) Sz[packed_slot(i, i)] += 2.0 * c; // make it positive definite
  auto Sfull = H.full;
  for (int i = 0; i < c; ++i) Sfull[i * c + i] += 2.0 * c;
  auto Vz = testing::make_complex(c, c, 1, rng).stored;
  orthonormalize_metric_complex(Sz.data(), Vz.data(), c);
  for (int a = 0; a < c; ++a)
    for (int b = 0; b < c; ++b) {
      cd s = 0;
      for (int i = 0; i < c; ++i)
        for (int k = 0; k < c; ++k)
          s += std::conj(Vz[a * c + i]) * Sfull[k * c + i] * Vz[b * c + k];
      EXPECT_NEAR(std::abs(s - (a == b ? 1.0 : 0.0)), 0.0, 1e-12);
    }

  std::vector<double> I(packed_size(2), 0.0), same = {1, 2, 2, 4};
  I[0] = I[2] = 1.0;
  EXPECT_FATAL(orthonormalize_metric(I.data(), same.data(), 2), "linearly dependent");
}

TEST(Orthonormalize, ProjectedFormAndPermutation) {
  // A zero vector leaves F unchanged; the unit vector e0 with x = 0 clears
  // row and column 0 of F.
  std::vector<double> F = {1, 2, 3, 4, 5, 6}, zero(3, 0.0), e0 = {1, 0, 0};
  const auto original = F;
  orthogonalize_projected(F.data(), zero.data(), 0.0, 3, 1);
  EXPECT_EQ(F, original);
  orthogonalize_projected(F.data(), e0.data(), 0.0, 3, 1);
  EXPECT_EQ(F, (std::vector<double>{0, 0, 3, 0, 5, 6}));
  // With x = 7 the direction gets the eigenvalue 7; the second vector is
  // made orthogonal to the first.
  std::vector<double> G = original, two = {1, 0, 0, 1, 1, 0};
  orthogonalize_projected(G.data(), two.data(), 7.0, 3, 2);
  EXPECT_EQ(two[3], 0.0);
  EXPECT_EQ(two[4], 1.0);
  EXPECT_NEAR(G[0], 7.0, 1e-15);
  EXPECT_NEAR(G[2], 7.0, 1e-15);
  EXPECT_NEAR(G[1], 0.0, 1e-15);

  std::vector<double> V = {1, 1, 2, 2, 3, 3};
  const int list[3] = {2, 0, 1};
  permute_vectors(V.data(), list, 2, 3);
  EXPECT_EQ(V, (std::vector<double>{3, 3, 1, 1, 2, 2}));
  const int repeated[3] = {0, 0, 1}, outside[3] = {0, 1, 3};
  EXPECT_FATAL(permute_vectors(V.data(), repeated, 2, 3), "permute_vectors");
  EXPECT_FATAL(permute_vectors(V.data(), outside, 2, 3), "permute_vectors");
}

// ---- Level-shifted step, packed solves, Hessian updates ---------------------

TEST(LevelShift, NewtonAndShiftedSteps) {
  const double h[2] = {1, 2}, g[2] = {0.1, 0.1};
  double x[2], shift = -1, pred = 0;
  level_shift_step(x, g, h, &shift, &pred, 1.0, 2);
  EXPECT_EQ(x[0], -0.1);
  EXPECT_EQ(x[1], -0.05);
  EXPECT_EQ(shift, 0.0);
  EXPECT_NEAR(pred, -0.0075, 1e-17);

  // Negative eigenvalue: the shift lies above -h_min and |x| = radius.
  const double hn[3] = {-0.5, 0.2, 1.0}, gn[3] = {0.3, -0.2, 0.1};
  double xn[3], sn;
  level_shift_step(xn, gn, hn, &sn, nullptr, 0.25, 3);
  EXPECT_GT(sn, 0.5);
  for (int i = 0; i < 3; ++i) EXPECT_GT(hn[i] + sn, 0.0);
  EXPECT_NEAR(std::sqrt(xn[0] * xn[0] + xn[1] * xn[1] + xn[2] * xn[2]), 0.25, 1e-10);
  // Positive but too long Newton step: shifted onto the radius.
  double xs[2], ss;
  level_shift_step(xs, g, h, &ss, nullptr, 0.05, 2);
  EXPECT_GT(ss, 0.0);
  EXPECT_NEAR(std::hypot(xs[0], xs[1]), 0.05, 1e-12);
  // A zero eigenvalue with zero gradient in its direction: a finite step.
  const double hz[2] = {0.0, 1.0}, gz[2] = {0.0, 0.5};
  double xz[2];
  level_shift_step(xz, gz, hz, nullptr, nullptr, 1.0, 2);
  EXPECT_EQ(xz[0], 0.0);
  EXPECT_EQ(xz[1], -0.5);
}

TEST(PackedSolve, FactorAndSolves) {
  std::vector<double> a = {4, 2, 2};
  packed_factor(a.data(), 2);
  EXPECT_EQ(a, (std::vector<double>{4, 0.5, 1}));
  double b[2] = {1, 0}, x[2];
  packed_solve(a.data(), x, b, 2, 1);
  EXPECT_EQ(x[0], 0.5);
  EXPECT_EQ(x[1], -0.5);
  // Half solve: D^-1/2 L^-1 b = (1/2, -0.5).
  packed_solve(a.data(), b, b, -2, 1);
  EXPECT_EQ(b[0], 0.5);
  EXPECT_EQ(b[1], -0.5);

  // A larger system (more than one group of eight rows), several right-hand sides.
  std::mt19937_64 rng(3);
  const int n = 21;
  std::vector<double> full;
  auto S = metric(n, rng, &full);
  std::vector<double> rhs(2 * n), sol(2 * n);
  for (int i = 0; i < 2 * n; ++i) rhs[i] = std::sin(i + 1.0);
  packed_factor(S.data(), n);
  packed_solve(S.data(), sol.data(), rhs.data(), n, 2);
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < n; ++i) {
      double s = 0;
      for (int j = 0; j < n; ++j) s += full[j * n + i] * sol[r * n + j];
      EXPECT_NEAR(s, rhs[r * n + i], 1e-13);
    }
}

TEST(DenseCholesky, AgainstLapackAcrossBlocks) {
  // One column, within one block, at and past the block edges, several blocks: G against dpotrf
  // and G G^T against A; the upper triangle left zero.
  std::mt19937_64 rng(7);
  for (const int n : {1, 5, 64, 65, 130, 200}) {
    std::vector<double> full;
    metric(n, rng, &full);
    std::vector<double> G = full, ref = full;
    ASSERT_EQ(dense_cholesky(G.data(), n), 0) << n;
    int info = 0;
    dpotrf_("L", &n, ref.data(), &n, &info);
    ASSERT_EQ(info, 0);
    double worst = 0, product = 0;
    for (int c = 0; c < n; ++c)
      for (int r = 0; r < n; ++r) {
        const double g = G[r + std::size_t(n) * c];
        if (r < c) {
          EXPECT_EQ(g, 0.0) << n << " " << r << " " << c;
          continue;
        }
        worst = std::max(worst, std::fabs(g - ref[r + std::size_t(n) * c]));
        double s = 0;
        for (int k = 0; k <= c; ++k) s += G[r + std::size_t(n) * k] * G[c + std::size_t(n) * k];
        product = std::max(product, std::fabs(s - full[r + std::size_t(n) * c]));
      }
    EXPECT_LT(worst, 1e-12) << n;
    EXPECT_LT(product, 1e-12) << n;
  }
  // Not positive definite: the column of the first pivot that is not positive (from 1), in the
  // second block.
  const int n = 100;
  std::vector<double> full;
  metric(n, rng, &full);
  for (int c = 0; c < n; ++c) full[70 + std::size_t(n) * c] = full[c + std::size_t(n) * 70] = 0;
  EXPECT_EQ(dense_cholesky(full.data(), n), 71);
}

TEST(HessianUpdate, BfgsAndPsb) {
  std::vector<double> H = {1, 0, 1};
  const double s[2] = {1, 0}, y[2] = {2, 0};
  hessian_update(H.data(), s, y, 2, 0);
  EXPECT_EQ(H[0], 2.0);
  EXPECT_EQ(H[1], 0.0);
  EXPECT_EQ(H[2], 1.0);
  // Non-positive curvature (s.y <= 0): the Hessian is left as it was.
  const double yn[2] = {-1, 0.5};
  auto before = H;
  hessian_update(H.data(), s, yn, 2, 0);
  EXPECT_EQ(H, before);
  // PSB satisfies the secant condition H s = y and stays symmetric.
  std::vector<double> P = {2, 0.5, 1, 0.1, 0.2, 3};
  const double s3[3] = {0.3, -0.2, 0.5}, y3[3] = {1.0, 0.1, -0.4};
  hessian_update(P.data(), s3, y3, 3, 1);
  for (int i = 0; i < 3; ++i) {
    double v = 0;
    for (int j = 0; j < 3; ++j) v += P[i >= j ? packed_slot(i, j) : packed_slot(j, i)] * s3[j];
    EXPECT_NEAR(v, y3[i], 1e-14);
  }
}

// ---- Collective: subspace eigenproblem and rotations ------------------------

TEST(SubspaceEigen, UnitVectorsGiveTheLeadingBlock) {
  std::mt19937_64 rng(4);
  const int n = 9, k = 4;
  const auto F = testing::make_real(n, n, 0, rng);
  std::vector<double> f = F.stored, P(n * k, 0.0), e(k);
  for (int j = 0; j < k; ++j) P[j * n + j] = 1.0;
  subspace_eigen(f.data(), P.data(), e.data(), n, k, 1);
  if (!mp_master()) return;
  EXPECT_EQ(f, F.stored); // keep != 0 leaves F intact
  std::vector<double> lead(k * k), w(k), work(10 * k);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) lead[j * k + i] = F.full[j * n + i];
  int lwork = 10 * k, info = 0, kk = k;
  dsyev_("V", "L", &kk, lead.data(), &kk, w.data(), work.data(), &lwork, &info);
  for (int j = 0; j < k; ++j) {
    EXPECT_NEAR(e[j], w[j], 1e-13);
    const double sign = lead[j * k] * P[j * n] >= 0 ? 1.0 : -1.0;
    for (int i = 0; i < k; ++i) EXPECT_NEAR(P[j * n + i], sign * lead[j * k + i], 1e-13);
    for (int i = k; i < n; ++i) EXPECT_EQ(P[j * n + i], 0.0);
  }
}

// Larger subspaces take the distributed paths of the multiply and the
// eigen-solver; F as work space (keep = 0) where it is large enough.
TEST(SubspaceEigen, RitzValuesOfARandomSubspace) {
  std::mt19937_64 rng(5);
  const int n = 240, k = 220; // n k > n(n+1)/2: F cannot serve as work space
  const auto F = testing::make_real(n, n, 0, rng);
  std::vector<double> f = F.stored, e(k), P(n * k, 0.0);
  for (int j = 0; j < k; ++j) P[j * n + j] = 1.0;
  subspace_eigen(f.data(), P.data(), e.data(), n, k, 0);
  if (!mp_master()) return;
  for (int j = 0; j < k; j += 37) {
    // P_j is an eigenvector of the leading k x k block with value e[j].
    for (int i = 0; i < k; ++i) {
      double s = -e[j] * P[j * n + i];
      for (int l = 0; l < k; ++l) s += F.full[l * n + i] * P[j * n + l];
      EXPECT_NEAR(s, 0.0, 1e-11);
    }
  }
}

TEST(Rotations, AnglesMatchDirectRotations) {
  std::mt19937_64 rng(6);
  // 5 and 300 rows: node 0 alone; 150000 rows (over 2^23 updates): panels dealt to the nodes,
  // which must give node 0's bits.
  for (int rows : {5, 300, 150000}) {
    const int k = 8, k2 = 7;
    auto V = testing::make_real(rows, k, 1, rng).stored;
    auto W = testing::make_real(rows, k2, 1, rng).stored;
    std::vector<double> same(k * (k + 1) / 2), pairs(k * k2);
    for (std::size_t e = 0; e < same.size(); ++e) same[e] = 0.1 * double(e) - 0.7;
    for (std::size_t e = 0; e < pairs.size(); ++e) pairs[e] = 0.05 * double(e);
    auto refV = V, refW = W;
    std::vector<double> f(pairs.size()), g(pairs.size());
    for (std::size_t e = 0; e < same.size(); ++e)
      f[e] = -std::sin(same[e]), g[e] = std::cos(same[e]);
    mat_apply_rotations(refV.data(), refV.data(), f.data(), g.data(), rows, k, k);
    for (std::size_t e = 0; e < pairs.size(); ++e)
      f[e] = -std::sin(pairs[e]), g[e] = std::cos(pairs[e]);
    mat_apply_rotations(refV.data(), refW.data(), f.data(), g.data(), rows, k, k2);

    rotate_by_angles(V.data(), V.data(), same.data(), rows, k, k);
    rotate_by_angles(V.data(), W.data(), pairs.data(), rows, k, k2);
    if (!mp_master()) continue;
    EXPECT_EQ(V, refV) << rows << " rows";
    EXPECT_EQ(W, refW) << rows << " rows";
  }
  // One pair: V_0 := cos V_0 - sin V_1, V_1 := sin V_0 + cos V_1.
  std::vector<double> v = {1, 0, 0, 1}, f1 = {0, -std::sin(0.3), 0}, g1 = {1, std::cos(0.3), 1};
  mat_apply_rotations(v.data(), v.data(), f1.data(), g1.data(), 2, 2, 2);
  EXPECT_NEAR(v[0], std::cos(0.3), 1e-16);
  EXPECT_NEAR(v[1], -std::sin(0.3), 1e-16);
  EXPECT_NEAR(v[2], std::sin(0.3), 1e-16);
  // Zero angles change nothing.
  std::vector<double> u = {1, 2, 3, 4}, zero_f(3, 0.0), one_g(3, 1.0);
  mat_apply_rotations(u.data(), u.data(), zero_f.data(), one_g.data(), 2, 2, 2);
  EXPECT_EQ(u, (std::vector<double>{1, 2, 3, 4}));
}

} // namespace
} // namespace molvane
