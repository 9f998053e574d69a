// The effective two-particle density of a shell quartet from D, E and X: one function per shell
// against the closed form, the unrestricted form with equal spins against the restricted one,
// E = X = 0 against the six-block density of the Hartree-Fock gradient, and two calls doubling.
#include "integrals/two_electron/eri_grad_direct.h"
#include "integrals/two_electron/eri_quartet_density.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace molvane {
namespace {

// The ordered shell pairs of the twelve blocks, in the routines' order.
constexpr int pair_order[12][2] = {{0, 1}, {1, 0}, {2, 3}, {3, 2}, {0, 2}, {2, 0},
                                   {1, 2}, {2, 1}, {0, 3}, {3, 0}, {1, 3}, {3, 1}};

// Dense matrices over the functions of the four shells (function f of shell s at off[s] + f),
// `width` values per element, and their column-major pair blocks.
struct quartet_matrices {
  std::array<int, 4> n, off;
  int total, width;
  std::vector<double> dense; // ((p total + q) width + v)
  std::array<std::vector<double>, 12> blocks;

  quartet_matrices(std::array<int, 4> sizes, int w, unsigned seed, bool symmetric)
      : n(sizes), width(w) {
    total = 0;
    for (int s = 0; s < 4; ++s) {
      off[s] = total;
      total += n[s];
    }
    dense.assign(std::size_t(total) * total * width, 0.0);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int p = 0; p < total; ++p)
      for (int q = 0; q < total; ++q)
        for (int v = 0; v < width; ++v) at(p, q, v) = u(gen);
    if (symmetric)
      for (int p = 0; p < total; ++p)
        for (int q = 0; q < p; ++q)
          for (int v = 0; v < width; ++v) at(q, p, v) = at(p, q, v);
    fill_blocks();
  }
  double& at(int p, int q, int v) { return dense[(std::size_t(p) * total + q) * width + v]; }
  double value(int s, int f, int t, int g, int v) const {
    return dense[(std::size_t(off[s] + f) * total + off[t] + g) * width + v];
  }
  void fill_blocks() {
    for (int b = 0; b < 12; ++b) {
      const int s = pair_order[b][0], t = pair_order[b][1];
      blocks[b].assign(std::size_t(n[s]) * n[t] * width, 0.0);
      for (int p = 0; p < n[s]; ++p)
        for (int q = 0; q < n[t]; ++q)
          for (int v = 0; v < width; ++v)
            blocks[b][(std::size_t(q) * n[s] + p) * width + v] = value(s, p, t, q, v);
    }
  }
  std::array<const double*, 12> pointers() const {
    std::array<const double*, 12> p;
    for (int b = 0; b < 12; ++b) p[b] = blocks[b].data();
    return p;
  }
  int size() const { return n[0] * n[1] * n[2] * n[3]; }
};

TEST(EriQuartetDensity, OneFunctionPerShellAgainstTheClosedForm) {
  const quartet_matrices M({1, 1, 1, 1}, 3, 4, false);
  auto v = [&](int s, int t, int x) { return M.value(s, 0, t, 0, x); };
  auto D = [&](int s, int t) { return v(s - 1, t - 1, 0); };
  auto E = [&](int s, int t) { return v(s - 1, t - 1, 1); };
  auto X = [&](int s, int t) { return v(s - 1, t - 1, 2); };
  const double want =
      16 * (D(1, 2) * D(3, 4) + E(1, 2) * D(3, 4) + D(1, 2) * E(3, 4)) +
      8 * (X(1, 2) + X(2, 1)) * (X(3, 4) + X(4, 3)) -
      4 * (D(1, 3) * D(2, 4) + E(1, 3) * D(2, 4) + D(1, 3) * E(2, 4)) -
      4 * (D(2, 3) * D(1, 4) + E(2, 3) * D(1, 4) + D(2, 3) * E(1, 4)) -
      4 * (X(1, 3) * X(2, 4) + X(3, 1) * X(4, 2) + X(2, 3) * X(1, 4) + X(3, 2) * X(4, 1));
  double got = 0.5;
  eri_quartet_density_restricted(&got, M.pointers(), 1, 1, 1, 1);
  EXPECT_NEAR(got, 0.5 + want, 1e-13);
  // A second call adds the same again.
  eri_quartet_density_restricted(&got, M.pointers(), 1, 1, 1, 1);
  EXPECT_NEAR(got, 0.5 + 2 * want, 1e-13);
}

// With both spins equal to the restricted values the unrestricted form gives the restricted
// result; with different spins it does not (the spin blocks are really read apart).
TEST(EriQuartetDensity, EqualSpinsGiveTheRestrictedForm) {
  const std::array<int, 4> sizes = {3, 1, 5, 2};
  const quartet_matrices R(sizes, 3, 8, false);
  quartet_matrices U(sizes, 6, 9, false);
  for (int p = 0; p < R.total; ++p)
    for (int q = 0; q < R.total; ++q)
      for (int v = 0; v < 3; ++v)
        U.at(p, q, 2 * v) = U.at(p, q, 2 * v + 1) = R.dense[(std::size_t(p) * R.total + q) * 3 + v];
  U.fill_blocks();
  std::vector<double> r(R.size(), 0.0), u(R.size(), 0.0);
  eri_quartet_density_restricted(r.data(), R.pointers(), 3, 1, 5, 2);
  eri_quartet_density_unrestricted(u.data(), U.pointers(), 3, 1, 5, 2);
  for (int x = 0; x < R.size(); ++x) EXPECT_NEAR(u[x], r[x], 1e-12 * (1 + std::abs(r[x])));
  U.at(0, R.off[2], 1) += 0.25; // beta D(m, k) of the first functions
  U.fill_blocks();
  std::vector<double> u2(R.size(), 0.0);
  eri_quartet_density_unrestricted(u2.data(), U.pointers(), 3, 1, 5, 2);
  EXPECT_GT(std::abs(u2[0] - u[0]), 1e-3);
}

// E = X = 0 with a symmetric D: the six-block density of the Hartree-Fock gradient, whose block
// (a, b) holds element (p, q) at p n_b + q and whose quartet runs with shell 1 slowest.
TEST(EriQuartetDensity, ReferenceDensityEqualsTheGradientBuilder) {
  const std::array<int, 4> n = {3, 5, 1, 3};
  quartet_matrices M(n, 3, 12, true);
  for (int p = 0; p < M.total; ++p)
    for (int q = 0; q < M.total; ++q) M.at(p, q, 1) = M.at(p, q, 2) = 0;
  M.fill_blocks();
  std::vector<double> ours(M.size(), 0.0);
  eri_quartet_density_restricted(ours.data(), M.pointers(), n[0], n[1], n[2], n[3]);

  auto row_major = [&](int s, int t) {
    std::vector<double> b(std::size_t(n[s]) * n[t]);
    for (int p = 0; p < n[s]; ++p)
      for (int q = 0; q < n[t]; ++q) b[std::size_t(p) * n[t] + q] = M.value(s, p, t, q, 0);
    return b;
  };
  const auto d12 = row_major(0, 1), d34 = row_major(2, 3), d24 = row_major(1, 3),
             d23 = row_major(1, 2), d14 = row_major(0, 3), d13 = row_major(0, 2);
  std::vector<double> theirs(M.size(), 0.0);
  eri_grad_quartet_density(theirs.data(), d34.data(), d12.data(), d24.data(), d23.data(),
                           d14.data(), d13.data(), n[3], n[2], n[1], n[0]);
  for (int m = 0; m < n[0]; ++m)
    for (int l = 0; l < n[1]; ++l)
      for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[3]; ++j) {
          const double a = ours[m + n[0] * (l + n[1] * (k + n[2] * j))];
          const double b = theirs[((m * n[1] + l) * n[2] + k) * n[3] + j];
          EXPECT_NEAR(a, b, 1e-12 * (1 + std::abs(b)));
        }
}

} // namespace
} // namespace molvane
