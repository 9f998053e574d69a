// Hessian block adders.
#include "integrals/kernels/hess_add.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace molvane {
namespace {

constexpr int atoms = 4, coords = 3 * atoms;

double element(const std::vector<double>& H, int r, int c) {
  return r >= c ? H[r * (r + 1) / 2 + c] : H[c * (c + 1) / 2 + r];
}

// Sum over atoms of row r in direction d.
double row_sum(const std::vector<double>& H, int r, int d) {
  double s = 0;
  for (int atom = 0; atom < atoms; ++atom) s += element(H, r, 3 * atom + d);
  return s;
}

std::vector<double> random_values(std::mt19937_64& rng, int n) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

TEST(HessAdd, TwoCentresKeepRowSums) {
  std::mt19937_64 rng(20);
  std::vector<double> H = random_values(rng, coords * (coords + 1) / 2), before = H;
  const std::vector<double> h = random_values(rng, 6);
  hess_add_2c(H.data(), h.data(), 3, 9);
  for (int r = 0; r < coords; ++r)
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(row_sum(H, r, d), row_sum(before, r, d), 1e-14);
  // The diagonal blocks received h, the cross block -h.
  EXPECT_DOUBLE_EQ(element(H, 3, 3) - element(before, 3, 3), h[0]);
  EXPECT_DOUBLE_EQ(element(H, 10, 9) - element(before, 10, 9), h[1]);
  EXPECT_DOUBLE_EQ(element(H, 9, 4) - element(before, 9, 4), -h[1]);
  EXPECT_DOUBLE_EQ(element(H, 11, 5) - element(before, 11, 5), -h[5]);
}

TEST(HessAdd, ThreeCentresKeepRowSums) {
  std::mt19937_64 rng(21);
  const int cases[][3] = {{0, 3, 6}, {6, 3, 9}, {9, 0, 0}, {3, 3, 6}};
  for (const auto& c : cases) {
    std::vector<double> H = random_values(rng, coords * (coords + 1) / 2), before = H;
    const std::vector<double> v = random_values(rng, 21);
    hess_add_3c(H.data(), v.data(), c[0], c[1], c[2]);
    for (int r = 0; r < coords; ++r)
      for (int d = 0; d < 3; ++d)
        EXPECT_NEAR(row_sum(H, r, d), row_sum(before, r, d), 1e-13) << c[0] << c[1] << c[2];
  }
}

// Centre A after B is the same as the roles of A and B exchanged with X transposed.
TEST(HessAdd, ThreeCentresSwapRoles) {
  std::mt19937_64 rng(22);
  const std::vector<double> v = random_values(rng, 21);
  std::vector<double> w(21);
  for (int k = 0; k < 6; ++k) w[k] = v[6 + k], w[6 + k] = v[k];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) w[12 + 3 * i + j] = v[12 + 3 * j + i];
  std::vector<double> H1(coords * (coords + 1) / 2, 0.0), H2 = H1;
  hess_add_3c(H1.data(), v.data(), 9, 3, 0);
  hess_add_3c(H2.data(), w.data(), 3, 9, 0);
  for (std::size_t k = 0; k < H1.size(); ++k) EXPECT_NEAR(H1[k], H2[k], 1e-15) << k;
}

// With c = a the (C, A) block -(AA + X) lands with its transpose on A's diagonal block.
TEST(HessAdd, ThirdCentreOnTheFirst) {
  std::mt19937_64 rng(23);
  const std::vector<double> v = random_values(rng, 21);
  std::vector<double> H(coords * (coords + 1) / 2, 0.0);
  hess_add_3c(H.data(), v.data(), 0, 6, 0);
  auto sym = [&](const double* s, int i, int j) {
    return i >= j ? s[i * (i + 1) / 2 + j] : s[j * (j + 1) / 2 + i];
  };
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) {
      const double AA = sym(v.data(), i, j), BB = sym(v.data() + 6, i, j);
      const double Xij = v[12 + 3 * i + j], Xji = v[12 + 3 * j + i];
      const double CC = AA + BB + Xij + Xji;
      const double CA = -(AA + Xij) - (AA + Xji); // block plus transpose
      EXPECT_NEAR(element(H, i, j), AA + CC + CA, 1e-14) << i << j;
    }
}

} // namespace
} // namespace molvane
