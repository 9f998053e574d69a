// The Hermite auxiliary cube and the odd-order sign flip.
#include "integrals/kernels/boys.h"
#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/hermite_cube.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace molvane {
namespace {

// Checks the in-place Hermite cube builder against an independent recursion, and the sign flip of
// odd orders on packed arrays. Random cases supply a separation vector and a table of Boys values,
// which go both to the code under test and to the plain recursion, and the results are compared
// bit for bit. NaN marks cube entries that must stay unwritten, so a stray write or a read of an
// unset entry shows up. Small cases with hand-worked values and zero separation pin down the index
// layout.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The recursion evaluated level by level into fresh arrays: R^(n) for t + u + v <= L - n.
std::vector<double> cube_naive(int L, const double* pq, const double* boys) {
  // prev holds level n + 1 and cur level n. An entry of order k at level n reads only orders k - 1
  // and k - 2 of level n + 1, which was filled up to L - n - 1; a read beyond that would bring in
  // NaN.
  std::vector<double> prev(cube_size, nan), cur(cube_size, nan);
  auto at = [](int t, int u, int v) { return cube_key(t, u, v); };
  for (int n = L; n >= 0; --n) {
    for (int v = 0; v <= L - n; ++v)
      for (int u = 0; u + v <= L - n; ++u)
        for (int t = 0; t + u + v <= L - n; ++t) {
          double r;
          if (t > 0) {
            r = pq[0] * prev[at(t - 1, u, v)];
            if (t > 1) r += (t - 1) * prev[at(t - 2, u, v)];
          } else if (u > 0) {
            r = pq[1] * prev[at(0, u - 1, v)];
            if (u > 1) r += (u - 1) * prev[at(0, u - 2, v)];
          } else if (v > 0) {
            r = pq[2] * prev[at(0, 0, v - 1)];
            if (v > 1) r += (v - 1) * prev[at(0, 0, v - 2)];
          } else {
            r = boys[n];
          }
          cur[at(t, u, v)] = r;
        }
    // After the swap cur holds older values, but the next level covers a larger range and
    // overwrites them all. After n = 0 the result is in prev, with NaN still above order L.
    std::swap(prev, cur);
  }
  return prev;
}

struct cube_case {
  double pq[3];
  // Orders 0 to 40, enough for the largest L tested.
  double boys[41];
};

cube_case random_case(std::mt19937_64& rng, int L) {
  std::uniform_real_distribution<double> coord(-2.0, 2.0), expo(0.2, 3.0);
  cube_case c;
  for (double& x : c.pq) x = coord(rng);
  const double rho = expo(rng);
  const double x = rho * (c.pq[0] * c.pq[0] + c.pq[1] * c.pq[1] + c.pq[2] * c.pq[2]);
  boys_values(c.boys, x, -2 * rho, 0.7, L);
  return c;
}

// Exactly the entries of order <= L are written, with the values of the plain recursion.
TEST(HermiteCube, MatchesPlainRecursionForEveryOrder) {
  std::mt19937_64 rng(5);
  std::vector<double> cube(cube_size);
  for (int L = 0; L <= 40; ++L) {
    const cube_case c = random_case(rng, L);
    // Refilled for each L, since values left from the previous order would hide a missing write.
    std::fill(cube.begin(), cube.end(), nan);
    hermite_r_cube(L, c.pq, c.boys, cube.data());
    const std::vector<double> naive = cube_naive(L, c.pq, c.boys);
    int written = 0;
    for (int v = 0; v <= 40; ++v)
      for (int u = 0; u <= 40; ++u)
        for (int t = 0; t <= 40; ++t) {
          const int k = cube_key(t, u, v);
          if (t + u + v <= L) {
            ASSERT_EQ(cube[k], naive[k]) << "L = " << L << " at " << t << u << v;
            ++written;
          } else {
            ASSERT_TRUE(std::isnan(cube[k]))
                << "L = " << L << " wrote " << t << ' ' << u << ' ' << v;
          }
        }
    // For L = 2 the count is 1 + 3 + 6 = 10.
    EXPECT_EQ(written, packed_count(L));
  }
}

// The straight-line orders and the loops give the same bits.
TEST(HermiteCube, StraightLineEqualsLoops) {
  std::mt19937_64 rng(9);
  std::vector<double> a(cube_size), b(cube_size);
  for (int L = 1; L <= 8; ++L) {
    const cube_case c = random_case(rng, L);
    hermite_r_cube(L, c.pq, c.boys, a.data());
    hermite_r_cube_recur(L, c.pq, c.boys, b.data());
    const cart_component_tables& t = cart_tables();
    for (int k = 0; k < packed_count(L); ++k) EXPECT_EQ(a[t.key[k]], b[t.key[k]]) << L << " " << k;
  }
}

TEST(HermiteCube, LowOrders) {
  const double pq[3] = {0.5, -1.25, 2.0}, boys[3] = {3.0, -5.0, 7.0};
  std::vector<double> cube(cube_size, nan);
  hermite_r_cube(0, pq, boys, cube.data());
  EXPECT_EQ(cube[0], 3.0);
  EXPECT_TRUE(std::isnan(cube[1]));
  hermite_r_cube(1, pq, boys, cube.data());
  EXPECT_EQ(cube[0], 3.0);
  EXPECT_EQ(cube[1], 0.5 * -5.0);
  // The keys step by 1 in t, 41 in u and 1681 = 41 * 41 in v, so R_110 is at 42 and R_002 at 3362.
  EXPECT_EQ(cube[41], -1.25 * -5.0);
  EXPECT_EQ(cube[1681], 2.0 * -5.0);
  hermite_r_cube(2, pq, boys, cube.data());
  EXPECT_EQ(cube[2], -5.0 + 0.25 * 7.0);   // R_200 = boys1 + X^2 boys2
  EXPECT_EQ(cube[42], 0.5 * -1.25 * 7.0);  // R_110 = X Y boys2
  EXPECT_EQ(cube[3362], -5.0 + 4.0 * 7.0); // R_002 = boys1 + Z^2 boys2
}

TEST(HermiteCube, ZeroSeparationKillsOddIndices) {
  const double pq[3] = {0, 0, 0};
  double boys[9];
  boys_values(boys, 0.0, -1.0, 1.0, 8);
  std::vector<double> cube(cube_size);
  for (int L : {2, 8}) {
    hermite_r_cube(L, pq, boys, cube.data());
    const cart_component_tables& t = cart_tables();
    for (int k = 0; k < packed_count(L); ++k)
      if (t.x[k] % 2 || t.y[k] % 2 || t.z[k] % 2) {
        // Each recursion step multiplies by a zero component or lowers an index by two, so an odd
        // index always ends in a zero factor.
        EXPECT_EQ(cube[t.key[k]], 0.0) << k;
      }
    EXPECT_EQ(cube[2], boys[1]);
  }
}

TEST(HermiteFlip, NegatesOddOrdersOnly) {
  std::vector<double> v(packed_count(22)), w;
  for (int k = 0; k < packed_count(22); ++k) v[k] = k + 1.0;
  w = v;
  hermite_flip_odd(w.data(), 2);
  // Packed entries 1 to 3 are order 1. Order 3 starts at entry 10 and must stay unchanged, because
  // the limit here is 2.
  for (int k = 0; k < packed_count(22); ++k) EXPECT_EQ(w[k], (k >= 1 && k <= 3) ? -v[k] : v[k]);
  w = v;
  hermite_flip_odd(w.data(), 22);
  for (int l = 0; l <= 22; ++l)
    for (int k = packed_count(l - 1); k < packed_count(l); ++k)
      ASSERT_EQ(w[k], l % 2 ? -v[k] : v[k]) << k;
  hermite_flip_odd(w.data(), 22);
  EXPECT_EQ(w, v);
  w = v;
  hermite_flip_odd(w.data(), 0);
  hermite_flip_odd(w.data(), -3);
  EXPECT_EQ(w, v);
}

TEST(HermiteFlip, TogglesTheSignOfZero) {
  double v[4] = {0.0, 0.0, -0.0, 0.0};
  hermite_flip_odd(v, 1);
  // signbit is needed because 0.0 == -0.0 compares equal; a flip computed as 0 - x would leave
  // +0.0 and go unnoticed by EXPECT_EQ.
  EXPECT_FALSE(std::signbit(v[0]));
  EXPECT_TRUE(std::signbit(v[1]));
  EXPECT_FALSE(std::signbit(v[2]));
  EXPECT_TRUE(std::signbit(v[3]));
}

} // namespace
} // namespace molvane
