// The fit metric V of the fitting basis and its direct products and derivatives, on 1, 2 and 3
// processes: V symmetric positive definite and equal to the atom-block kernel, node 0 alone
// writing it, one fitting atom giving one block; the block placement; Y + V X for k = 1 and 3
// with node 0's Y kept; the derivative routines against central differences of V (h = 1e-4 bohr)
// and against one another, the Hessian against differences of the gradient, zero sums over the
// atoms and nothing from one atom; the in-core three-index array stopping on more than one
// process and leaving the rows of a screened atom pair zero.
#include "integrals/kernels/fit_records.h"
#include "integrals/kernels/kern_fit_blocks.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/fit_metric_deriv.h"
#include "integrals/two_electron/ri3c_direct.h"
#include "linalg/storage.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/integrals/pair_driver_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace molvane {
namespace {

using pair_test::max_abs;
using pair_test::max_diff;
using testing::random_values;

// Distorted water (bohr), no symmetry.
const std::vector<int> water_z = {8, 1, 1};
const std::vector<double> water_xyz = {0.05, -0.1, 0.2, 1.45, 1.1, -0.3, -1.6, 0.95, 0.15};

// V dense (column-major) from the packed metric of fit2c_metric on node 0 (empty elsewhere).
std::vector<double> dense_metric(const basis_record& fit) {
  const int n = fit.nbasis;
  std::vector<double> packed(mp_master() ? packed_size(n) : 0);
  fit2c_metric(fit, mp_master() ? packed.data() : nullptr);
  if (!mp_master()) return {};
  std::vector<double> V(static_cast<std::size_t>(n) * n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      V[static_cast<std::size_t>(c) * n + r] = packed[packed_slot(std::max(r, c), std::min(r, c))];
  return V;
}

// Cholesky of a dense symmetric matrix: false when a pivot is not positive.
bool positive_definite(std::vector<double> A, int n) {
  for (int j = 0; j < n; ++j) {
    double d = A[static_cast<std::size_t>(j) * n + j];
    for (int k = 0; k < j; ++k)
      d -= A[static_cast<std::size_t>(k) * n + j] * A[static_cast<std::size_t>(k) * n + j];
    if (!(d > 0)) return false;
    d = std::sqrt(d);
    A[static_cast<std::size_t>(j) * n + j] = d;
    for (int i = j + 1; i < n; ++i) {
      double s = A[static_cast<std::size_t>(j) * n + i];
      for (int k = 0; k < j; ++k)
        s -= A[static_cast<std::size_t>(k) * n + i] * A[static_cast<std::size_t>(k) * n + j];
      A[static_cast<std::size_t>(j) * n + i] = s / d;
    }
  }
  return true;
}

// C (n x k) = A (n x n) B (n x k), all column-major.
std::vector<double> product(const std::vector<double>& A, const std::vector<double>& B, int n,
                            int k) {
  std::vector<double> C(static_cast<std::size_t>(n) * k, 0.0);
  for (int v = 0; v < k; ++v)
    for (int c = 0; c < n; ++c)
      for (int r = 0; r < n; ++r)
        C[static_cast<std::size_t>(v) * n + r] +=
            A[static_cast<std::size_t>(c) * n + r] * B[static_cast<std::size_t>(v) * n + c];
  return C;
}

// Central difference (h = 1e-4 bohr) of f along coordinate `coord` of the molecule.
std::vector<double> difference(pair_test::system& s, int coord,
                               const std::function<std::vector<double>()>& f) {
  constexpr double h = 1e-4;
  double& x = s.mol->xyz[coord];
  const double x0 = x;
  x = x0 + h;
  std::vector<double> plus = f();
  x = x0 - h;
  const std::vector<double> minus = f();
  x = x0;
  for (std::size_t i = 0; i < plus.size(); ++i) plus[i] = (plus[i] - minus[i]) / (2 * h);
  return plus;
}

class fit_metric : public testing::store_test {};

TEST_F(fit_metric, SymmetricPositiveDefiniteAndEqualToTheAtomBlockKernel) {
  pair_test::system s = pair_test::make_system(water_z, water_xyz, "def2-svp.in", 0, true);
  const basis_record& fit = *s.fit;
  const int n = fit.nbasis;
  // Other nodes never touch their buffer.
  std::vector<double> packed(packed_size(n), 7.0);
  fit2c_metric(fit, packed.data());
  if (!mp_master()) {
    EXPECT_TRUE(std::all_of(packed.begin(), packed.end(), [](double x) { return x == 7.0; }));
    return;
  }
  std::vector<double> V(static_cast<std::size_t>(n) * n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      V[static_cast<std::size_t>(c) * n + r] = packed[packed_slot(std::max(r, c), std::min(r, c))];
  EXPECT_TRUE(positive_definite(V, n));
  // Every atom pair (both orders) against the one-call kernel of whole atom blocks.
  const double scale = max_abs(V.data(), V.size());
  for (int a = 0; a < fit.atoms; ++a)
    for (int b = 0; b < fit.atoms; ++b) {
      const basis_atom_block &A = *fit.atom_block[a], &B = *fit.atom_block[b];
      prim_pair_record *la = nullptr, *lb = nullptr;
      fit_prim_records_build(&la, fit.positions + 3 * a, A);
      fit_prim_records_build(&lb, fit.positions + 3 * b, B);
      std::vector<double> block(static_cast<std::size_t>(A.nf) * B.nf);
      kern_fit_metric_block(block.data(), la, lb, A, B);
      mem_free(lb);
      mem_free(la);
      double d = 0;
      for (int q = 0; q < B.nf; ++q)
        for (int p = 0; p < A.nf; ++p)
          d = std::max(
              d,
              std::fabs(
                  block[static_cast<std::size_t>(q) * A.nf + p] -
                  V[static_cast<std::size_t>(fit.atom_first[b] + q) * n + fit.atom_first[a] + p]));
      EXPECT_LT(d, 1e-13 * scale) << a << " " << b;
    }
}

TEST_F(fit_metric, OneFittingAtomGivesOneFullBlock) {
  pair_test::system s = pair_test::make_system({8}, {0.3, -0.2, 0.1}, "def2-svp.in", 0, true);
  const basis_record& fit = *s.fit;
  const int n = fit.nbasis;
  std::vector<double> packed(packed_size(n), std::nan(""));
  fit2c_metric(fit, packed.data());
  // Gradients and products of one atom: nothing is added.
  std::vector<double> X = random_values(n, 3), Y = random_values(n, 4), g = {1, 2, 3};
  fit2c_metric_gradient(fit, X.data(), Y.data(), g.data(), 1);
  std::vector<double> H(6, 0.5);
  fit2c_metric_hessian(fit, X.data(), Y.data(), H.data(), 1);
  std::vector<double> D(3 * n, 0.25);
  fit2c_metric_deriv_apply(fit, X.data(), D.data(), 1);
  if (!mp_master()) return;
  EXPECT_TRUE(std::none_of(packed.begin(), packed.end(), [](double x) { return std::isnan(x); }));
  EXPECT_EQ(g, (std::vector<double>{1, 2, 3}));
  EXPECT_TRUE(std::all_of(H.begin(), H.end(), [](double x) { return x == 0.5; }));
  EXPECT_TRUE(std::all_of(D.begin(), D.end(), [](double x) { return x == 0.25; }));
  std::vector<double> V(static_cast<std::size_t>(n) * n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      V[static_cast<std::size_t>(c) * n + r] = packed[packed_slot(std::max(r, c), std::min(r, c))];
  EXPECT_TRUE(positive_definite(V, n));
}

TEST_F(fit_metric, BlockPlacementAndCopy) {
  // Shells of l = 1 on A (2 shells) and l = 0 on B (3 shells), two components: the value of
  // (k, b, a, mB, mA) is 1000 k + 100 b + 10 a + mA (mB = 0 only).
  const int na = 3, nb = 1, sa = 2, sb = 3, comps = 2, ld = 9, cols = 5;
  std::vector<double> out;
  for (int b = 0; b < sb; ++b)
    for (int a = 0; a < sa; ++a)
      for (int k = 0; k < comps; ++k)
        for (int ma = 0; ma < na; ++ma) out.push_back(1000 * k + 100 * b + 10 * a + ma);
  std::vector<double> M(comps * ld * cols, -1.0);
  fit2c_block_place(M.data(), out.data(), ld, cols, 2, 1, na, nb, sa, sb, comps);
  int placed = 0;
  for (int k = 0; k < comps; ++k)
    for (int c = 0; c < cols; ++c)
      for (int r = 0; r < ld; ++r) {
        const double m = M[(k * cols + c) * ld + r];
        const int row = r - 2, col = c - 1;
        if (row >= 0 && row < sa * na && col >= 0 && col < sb * nb) {
          EXPECT_EQ(m, 1000 * k + 100 * col + 10 * (row / na) + row % na) << k << r << c;
          ++placed;
        } else {
          EXPECT_EQ(m, -1.0);
        }
      }
  EXPECT_EQ(placed, comps * sa * na * sb * nb);

  std::vector<double> dst(4 * 3, 0.0);
  const std::vector<double> src = {1, 2, 3, 4}; // 2 x 2
  fit2c_block_copy(dst.data(), src.data(), 4, 1, 1, 2, 2);
  EXPECT_EQ(dst, (std::vector<double>{0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0}));
}

TEST_F(fit_metric, ApplyAddsTheProductToNodeZerosVectors) {
  pair_test::system s = pair_test::make_system(water_z, water_xyz, "def2-svp-jk.in", 0, true);
  const basis_record& fit = *s.fit;
  const int n = fit.nbasis;
  const std::vector<double> V = dense_metric(fit);
  for (int k : {1, 3}) {
    const std::vector<double> X = random_values(static_cast<std::size_t>(n) * k, 10 + k);
    const std::vector<double> Y0 = random_values(static_cast<std::size_t>(n) * k, 20 + k);
    std::vector<double> Y = Y0;
    // Other nodes pass nothing: their arrays are not used.
    fit2c_metric_apply(fit, mp_master() ? X.data() : nullptr, mp_master() ? Y.data() : nullptr, k);
    if (!mp_master()) continue;
    std::vector<double> ref = product(V, X, n, k);
    for (std::size_t e = 0; e < ref.size(); ++e) ref[e] += Y0[e];
    EXPECT_LT(max_diff(Y.data(), ref.data(), ref.size()), 1e-12 * max_abs(ref.data(), ref.size()))
        << k;
  }
}

// The nodes take the rows of the fitting atoms in turn, and a fitting function takes terms from
// the rows of several atoms: V X has the same bits on 1, 2 and 3 processes.
TEST_F(fit_metric, ApplyHasTheSameBitsOnAnyCount) {
  testing::cross_run across("fit_metric_apply");
  pair_test::system s = pair_test::make_system(water_z, water_xyz, "def2-svp-jk.in", 0, true);
  const int n = s.fit->nbasis, k = 2;
  const std::vector<double> X = random_values(static_cast<std::size_t>(n) * k, 41);
  std::vector<double> Y(X.size(), 0.0);
  fit2c_metric_apply(*s.fit, X.data(), Y.data(), k);
  if (mp_master()) across.check("water", Y, 0.0);
}

TEST_F(fit_metric, MoreNodesThanAtoms) {
  pair_test::system s =
      pair_test::make_system(pair_test::hf_z, pair_test::hf_xyz, "def2-svp.in", 0, true);
  const basis_record& fit = *s.fit;
  const int n = fit.nbasis;
  const std::vector<double> V = dense_metric(fit);
  const std::vector<double> X = random_values(2 * n, 5), W = random_values(2 * n, 6);
  std::vector<double> Y(2 * n, 0.0), g(6, 0.0);
  fit2c_metric_apply(fit, X.data(), Y.data(), 2);
  fit2c_metric_gradient(fit, X.data(), W.data(), g.data(), 2);
  if (!mp_master()) return;
  const std::vector<double> ref = product(V, X, n, 2);
  EXPECT_LT(max_diff(Y.data(), ref.data(), ref.size()), 1e-12 * max_abs(ref.data(), ref.size()));
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(g[c] + g[3 + c], 0.0, 1e-12 * max_abs(g.data(), 6));
  EXPECT_GT(max_abs(g.data(), 6), 1e-3);
}

// The derivative routines on water with the J-fit set, k = 2 vectors.
class fit_metric_derivatives : public testing::store_test {
protected:
  static constexpr int k = 2;
};

TEST_F(fit_metric_derivatives, AgainstDifferencesOfTheMetricAndOneAnother) {
  pair_test::system s = pair_test::make_system(water_z, water_xyz, "def2-svp.in", 0, true);
  const basis_record& fit = *s.fit;
  const int n = fit.nbasis, atoms = s.atoms(), coords = 3 * atoms;
  const std::vector<double> X = random_values(static_cast<std::size_t>(n) * k, 31);
  const std::vector<double> Y = random_values(static_cast<std::size_t>(n) * k, 32);

  // The analytic terms, added to nonzero arrays on node 0.
  const std::vector<double> g0 = random_values(coords, 33);
  std::vector<double> g = g0, gp = g0;
  fit2c_metric_gradient(fit, X.data(), Y.data(), g.data(), k);
  std::vector<double> M(packed_size(n));
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c) {
      double m = 0;
      for (int v = 0; v < k; ++v)
        m += 0.5 * (X[v * n + r] * Y[v * n + c] + Y[v * n + r] * X[v * n + c]);
      M[packed_slot(r, c)] = m;
    }
  fit2c_metric_gradient_packed(fit, mp_master() ? M.data() : nullptr, gp.data());
  const std::size_t dsize = static_cast<std::size_t>(k) * coords * n;
  const std::vector<double> d0 = random_values(dsize, 34);
  std::vector<double> dX = d0;
  fit2c_metric_deriv_apply(fit, X.data(), dX.data(), k);

  // Differences of V (every node computes the same calls; node 0 holds the values).
  std::vector<std::vector<double>> dV(coords);
  for (int q = 0; q < coords; ++q) dV[q] = difference(s, q, [&] { return dense_metric(fit); });
  if (!mp_master()) return;

  std::vector<double> ref(coords, 0.0), gd(coords), gpd(coords);
  double dscale = 0, derr = 0;
  for (int q = 0; q < coords; ++q) {
    const std::vector<double> DX = product(dV[q], X, n, k);
    for (int v = 0; v < k; ++v)
      for (int p = 0; p < n; ++p) {
        ref[q] += Y[v * n + p] * DX[v * n + p];
        const std::size_t at = (static_cast<std::size_t>(v) * coords + q) * n + p;
        derr = std::max(derr, std::fabs(dX[at] - d0[at] - DX[v * n + p]));
        dscale = std::max(dscale, std::fabs(DX[v * n + p]));
      }
    gd[q] = g[q] - g0[q];
    gpd[q] = gp[q] - g0[q];
  }
  const double scale = max_abs(ref.data(), coords);
  EXPECT_GT(scale, 1e-2);
  EXPECT_LT(max_diff(gd.data(), ref.data(), coords), 1e-8 * std::max(1.0, scale));
  EXPECT_LT(derr, 1e-8 * std::max(1.0, dscale)) << dscale;
  EXPECT_LT(max_diff(gpd.data(), gd.data(), coords), 1e-12 * scale);
  for (int c = 0; c < 3; ++c) {
    double sum = 0, sump = 0;
    for (int a = 0; a < atoms; ++a) sum += gd[3 * a + c], sump += gpd[3 * a + c];
    EXPECT_NEAR(sum, 0.0, 1e-12 * scale);
    EXPECT_NEAR(sump, 0.0, 1e-12 * scale);
  }
}

TEST_F(fit_metric_derivatives, HessianAgainstDifferencesOfTheGradient) {
  pair_test::system s = pair_test::make_system(water_z, water_xyz, "def2-svp.in", 0, true);
  const basis_record& fit = *s.fit;
  const int n = fit.nbasis, coords = 3 * s.atoms();
  const std::vector<double> X = random_values(static_cast<std::size_t>(n) * k, 41);
  const std::vector<double> Y = random_values(static_cast<std::size_t>(n) * k, 42);
  const std::vector<double> H0 = random_values(packed_size(coords), 43);
  std::vector<double> H = H0;
  fit2c_metric_hessian(fit, X.data(), Y.data(), H.data(), k);
  std::vector<std::vector<double>> dg(coords);
  for (int q = 0; q < coords; ++q)
    dg[q] = difference(s, q, [&] {
      std::vector<double> g(coords, 0.0);
      fit2c_metric_gradient(fit, X.data(), Y.data(), g.data(), k);
      return g;
    });
  if (!mp_master()) return;
  double scale = 0, err = 0, asym = 0;
  for (int r = 0; r < coords; ++r)
    for (int c = 0; c <= r; ++c) {
      const double h = H[packed_slot(r, c)] - H0[packed_slot(r, c)];
      scale = std::max(scale, std::fabs(h));
      err = std::max(err, std::fabs(h - dg[c][r]));
      asym = std::max(asym, std::fabs(dg[c][r] - dg[r][c]));
    }
  EXPECT_GT(scale, 1e-2);
  EXPECT_LT(err, 1e-7 * std::max(1.0, scale)) << scale << " " << asym;
  // Rows sum to zero in each direction (translations change nothing).
  for (int r = 0; r < coords; ++r) {
    double sum = 0;
    for (int a = 0; a < s.atoms(); ++a) {
      const int c = 3 * a + r % 3;
      sum += H[packed_slot(std::max(r, c), std::min(r, c))] -
             H0[packed_slot(std::max(r, c), std::min(r, c))];
    }
    EXPECT_NEAR(sum, 0.0, 1e-11 * scale) << r;
  }
}

class ri3c_direct : public testing::store_test {};

TEST_F(ri3c_direct, StopsOnMoreThanOneProcessAndLeavesScreenedPairsZero) {
  // Two hydrogen atoms 60 bohr apart: no primitive pair of the two atoms survives.
  pair_test::system s =
      pair_test::make_system({1, 1}, {0.0, 0.0, 0.0, 0.0, 0.0, 60.0}, "def2-svp.in", 0, true);
  const int n = s.n(), nfit = s.nfit();
  std::vector<double> out(packed_size(n) * nfit, 9.0);
  if (mp_nodes() > 1) {
    EXPECT_FATAL(ri3c_direct_rihf(*s.basis, *s.fit, out.data(), 1e-16), "one process only");
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double x) { return x == 9.0; }));
    return;
  }
  ri3c_direct_rihf(*s.basis, *s.fit, out.data(), 1e-16);
  const int n0 = s.basis->atom_first[1];
  double cross = 0, same = 0;
  for (int m = 0; m < n; ++m)
    for (int l = 0; l <= m; ++l)
      for (int p = 0; p < nfit; ++p) {
        double& largest = (m >= n0) != (l >= n0) ? cross : same;
        largest = std::max(largest, std::fabs(out[packed_slot(m, l) * nfit + p]));
      }
  EXPECT_EQ(cross, 0.0);
  EXPECT_GT(same, 1e-2);
}

} // namespace
} // namespace molvane
