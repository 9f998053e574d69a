// Matrix multiplies against the reference dgemm/zgemm, for every storage-mode
// combination, the alpha/beta cases (beta = 0 over NaN), shapes on the serial
// and the panel path, several panels, and packed results. Run on 1 to 4
// processes: only node 0's operands exist; the other nodes pass null arrays.
#include "linalg/mult.h"

#include "runtime/mp.h"
#include "tests/linalg/operands.h"
#include "tests/linalg/reference_lapack.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::cd;
using testing::describe;
using testing::is_packed;
using testing::real_case;
using testing::slot;

constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

// Storage of the n x m result in `mode` from its full column-major form
// `full`. For a packed result the blocks on and above the block diagonal are
// formed (blocks of `block`); a slot whose row and column lie in different
// blocks receives the element above the diagonal, one inside a diagonal block
// (real products) the element below it.
std::vector<double> store_real(const std::vector<double>& full, int n, int m, int mode, int block) {
  std::vector<double> s;
  if (mode == 1) return full;
  if (mode == -1) {
    s.resize(std::size_t(n) * m);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < m; ++c) s[std::size_t(r) * m + c] = full[std::size_t(c) * n + r];
    return s;
  }
  s.resize(slot(m, 0));
  for (int i = 0; i < m; ++i)
    for (int j = 0; j <= i; ++j) {
      const double above = full[std::size_t(i) * n + j], below = full[std::size_t(j) * n + i];
      if (i == j || i / block != j / block)
        s[slot(i, j)] = above;
      else
        s[slot(i, j)] = mode == 2 ? -below : below;
    }
  return s;
}

double tolerance(int k, double alpha, double beta) {
  return 4e-16 * (k + 4) * (std::fabs(alpha) + std::fabs(beta) + 1.0);
}

// Runs one case through mat_mult (collective) and mat_mult_serial and checks
// node 0's results.
void check_real(const real_case& c, std::mt19937_64& rng) {
  const bool master = mp_master();
  auto A = testing::make_real(c.n, c.k, c.modeA, rng);
  auto B = testing::make_real(c.k, c.m, c.modeB, rng);
  auto C = testing::make_real(c.n, c.m, c.modeC, rng);
  if (c.beta == 0.0) std::fill(C.stored.begin(), C.stored.end(), quiet_nan);

  std::vector<double> full(std::size_t(c.n) * c.m, 0.0);
  if (c.beta != 0.0) full = C.full;
  reference::gemm(c.n, c.k, c.m, c.alpha, A.full.data(), B.full.data(), c.beta, full.data());
  const auto expected = store_real(full, c.n, c.m, c.modeC, 64);
  const double tol = tolerance(c.k, c.alpha, c.beta);

  std::vector<double> distributed = C.stored;
  mat_mult(master ? A.stored.data() : nullptr, master ? B.stored.data() : nullptr,
           master ? distributed.data() : nullptr, c.n, c.k, c.m, c.modeA, c.modeB, c.modeC, c.alpha,
           c.beta);
  std::vector<double> serial = C.stored;
  mat_mult_serial(A.stored.data(), B.stored.data(), serial.data(), c.n, c.k, c.m, c.modeA, c.modeB,
                  c.modeC, c.alpha, c.beta);
  if (!master) return;
  double worst_d = 0, worst_s = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    worst_d = std::max(worst_d, std::fabs(distributed[i] - expected[i]));
    worst_s = std::max(worst_s, std::fabs(serial[i] - expected[i]));
    if (std::isnan(distributed[i]) || std::isnan(serial[i])) worst_d = worst_s = quiet_nan;
  }
  EXPECT_LE(worst_d, tol) << "mat_mult " << describe(c);
  EXPECT_LE(worst_s, tol) << "mat_mult_serial " << describe(c);
}

const int all_modes[] = {1, -1, 0, 2, -2};
const int result_modes[] = {1, -1, 0, 2};

// Square shapes let every mode combination take part: order 10 stays on the
// serial path (t = 3), 65 and 130 take the panel path; 65 and 130 give a
// packed result of blocks (0,0), (0,64), (64,64) and more.
TEST(MatMult, EveryModeCombinationAgainstDgemm) {
  std::mt19937_64 rng(11);
  const double ab[][2] = {{1.0, 0.0}, {-0.75, 0.5}, {1.25, 1.0}};
  int count = 0;
  for (int size : {10, 65, 130})
    for (int ma : all_modes)
      for (int mb : all_modes)
        for (int mc : result_modes) {
          const auto& [alpha, beta] = ab[count++ % 3];
          check_real({size, size, size, ma, mb, mc, alpha, beta}, rng);
        }
}

// Rectangular dense shapes: the panel path with several panels per node
// (k = 1030 gives three cycles on one node) and a short last depth slice.
TEST(MatMult, RectangularShapesAndSeveralPanels) {
  std::mt19937_64 rng(12);
  for (const auto& [n, k, m] : {std::array{200, 300, 150}, std::array{513, 1030, 257},
                                std::array{7, 600, 5}, std::array{90, 33, 1}})
    for (int ma : {1, -1})
      for (int mb : {1, -1})
        for (int mc : {1, -1}) check_real({n, k, m, ma, mb, mc, 0.5, ma == mb ? 0.0 : -1.0}, rng);
}

// alpha = 0 leaves beta*C and reads neither A nor B (here full of NaN).
TEST(MatMult, AlphaZeroScalesC) {
  for (int size : {10, 100}) {
    std::vector<double> a(size * size, quiet_nan), b(size * size, quiet_nan), c(size * size, 3.0);
    std::vector<double> s = c;
    const bool master = mp_master();
    mat_mult(a.data(), b.data(), master ? c.data() : nullptr, size, size, size, 1, 1, 1, 0.0, -2.0);
    mat_mult_serial(a.data(), b.data(), s.data(), size, size, size, 1, 1, 1, 0.0, -2.0);
    for (double v : s) EXPECT_EQ(v, -6.0);
    if (master) {
      for (double v : c) EXPECT_EQ(v, -6.0);
    }
  }
}

// k = 0: C becomes beta*C, cleared over NaN for beta = 0, packed or dense.
TEST(MatMult, EmptyInnerDimension) {
  std::vector<double> c(6, quiet_nan), p(6, 2.0);
  double dummy = 1.0;
  const bool master = mp_master();
  mat_mult(&dummy, &dummy, master ? c.data() : nullptr, 2, 0, 3, 1, 1, 1, 1.0, 0.0);
  mat_mult(&dummy, &dummy, master ? p.data() : nullptr, 3, 0, 3, 1, 1, 0, 1.0, 0.5);
  if (master) {
    for (double v : c) EXPECT_EQ(v, 0.0);
    for (double v : p) EXPECT_EQ(v, 1.0);
  }
}

// ---- Complex and mixed products --------------------------------------------

std::vector<cd> store_complex(const std::vector<cd>& full, int n, int m, int mode) {
  std::vector<cd> s;
  if (mode == 1) return full;
  if (mode == -1) {
    s.resize(std::size_t(n) * m);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < m; ++c)
        s[std::size_t(r) * m + c] = std::conj(full[std::size_t(c) * n + r]);
    return s;
  }
  // Packed: every slot (i, j), j <= i, receives the element above the
  // diagonal, M(j, i).
  s.resize(slot(m, 0));
  for (int i = 0; i < m; ++i)
    for (int j = 0; j <= i; ++j) s[slot(i, j)] = full[std::size_t(i) * n + j];
  return s;
}

TEST(MatMultComplex, EveryModeCombinationAgainstZgemm) {
  std::mt19937_64 rng(21);
  const cd ab[][2] = {
      {{1.0, 0.0}, {0.0, 0.0}}, {{-0.5, 0.0}, {0.25, -1.0}}, {{0.5, 0.75}, {1.0, 0.0}}};
  int count = 0;
  for (int size : {9, 40})
    for (int ma : {1, -1, 0})
      for (int mb : {1, -1, 0})
        for (int mc : {1, -1, 0}) {
          const auto& [alpha, beta] = ab[count++ % 3];
          auto A = testing::make_complex(size, size, ma, rng);
          auto B = testing::make_complex(size, size, mb, rng);
          auto C = testing::make_complex(size, size, mc, rng);
          std::vector<cd> full(std::size_t(size) * size, 0.0);
          if (beta != 0.0)
            full = C.full;
          else
            std::fill(C.stored.begin(), C.stored.end(), cd(quiet_nan, quiet_nan));
          // The product is C := beta*C + conj(alpha)*A*B.
          reference::zgemm(size, size, size, std::conj(alpha), A.full.data(), B.full.data(), beta,
                           full.data());
          const auto expected = store_complex(full, size, size, mc);
          mat_mult_complex(A.stored.data(), B.stored.data(), C.stored.data(), size, size, size, ma,
                           mb, mc, alpha, beta);
          double worst = 0;
          for (std::size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::abs(C.stored[i] - expected[i]));
          EXPECT_LE(worst, 1e-14 * (size + 4)) << size << " modes " << ma << mb << mc;
        }
}

TEST(MatMultMixed, EveryModeCombinationAgainstZgemm) {
  std::mt19937_64 rng(31);
  int count = 0;
  for (int size : {9, 40})
    for (int ma : all_modes)
      for (int mb : {1, -1, 0})
        for (int mc : {1, -1, 0}) {
          const double alpha = count % 2 ? 1.5 : -1.0, beta = count % 3 ? 0.5 : 0.0;
          ++count;
          auto A = testing::make_real(size, size, ma, rng);
          auto B = testing::make_complex(size, size, mb, rng);
          auto C = testing::make_complex(size, size, mc, rng);
          std::vector<cd> a_full(A.full.begin(), A.full.end());
          std::vector<cd> full(std::size_t(size) * size, 0.0);
          if (beta != 0.0)
            full = C.full;
          else
            std::fill(C.stored.begin(), C.stored.end(), cd(quiet_nan, quiet_nan));
          reference::zgemm(size, size, size, alpha, a_full.data(), B.full.data(), beta,
                           full.data());
          const auto expected = store_complex(full, size, size, mc);
          mat_mult_mixed(A.stored.data(), B.stored.data(), C.stored.data(), size, size, size, ma,
                         mb, mc, alpha, beta);
          double worst = 0;
          for (std::size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::abs(C.stored[i] - expected[i]));
          EXPECT_LE(worst, 1e-14 * (size + 4)) << size << " modes " << ma << mb << mc;
        }
}

// The kernels of the dot-product form, against direct sums.
TEST(MatMultKernels, DotProductKernels) {
  const int rows = 19, depth = 12, cols = 5;
  alignas(16) double a[rows * depth], b[cols * depth];
  for (int i = 0; i < rows * depth; ++i) a[i] = std::sin(i + 1.0);
  for (int i = 0; i < cols * depth; ++i) b[i] = std::cos(0.5 * i);
  double c1[rows * cols] = {}, c2[rows * cols] = {}, c3[rows * cols] = {};
  mat_mult_kernel(a, b, c1, rows, depth, cols);
  mat_mult_kernel_plain(a, b, c2, rows, depth, cols);
  mult_panel(a, b, c3, rows, depth, cols);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i) {
      double s = 0;
      for (int p = 0; p < depth; ++p) s += a[i * depth + p] * b[j * depth + p];
      EXPECT_NEAR(c1[j * rows + i], s, 1e-14);
      EXPECT_NEAR(c2[j * rows + i], s, 1e-14);
      EXPECT_NEAR(c3[j * rows + i], s, 1e-14);
    }
  // dot_sse2: lanes (0 of both) + (1 of both).
  alignas(16) const double x[4] = {1e16, 1, -1e16, 1}, ones[4] = {1, 1, 1, 1};
  EXPECT_EQ(dot_sse2(x, ones, 4), 2.0); // (1e16 - 1e16) + (1 + 1); in index order 1
}

} // namespace
} // namespace molvane
