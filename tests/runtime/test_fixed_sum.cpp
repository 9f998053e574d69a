#include "runtime/fixed_sum.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// `units` arrays of m values: random signs, magnitudes from 1e-12 to 1e12, and zeros.
std::vector<std::vector<double>> random_units(int units, int m, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  std::uniform_int_distribution<int> exponent(-40, 40), sign(0, 1), zero(0, 9);
  std::vector<std::vector<double>> out(units, std::vector<double>(m));
  for (auto& u : out)
    for (double& x : u)
      x = zero(rng) == 0 ? 0.0 : (sign(rng) ? -1 : 1) * std::ldexp(mantissa(rng), exponent(rng));
  return out;
}

std::vector<double> sums_in_order(const std::vector<std::vector<double>>& units,
                                  const std::vector<int>& order, int q) {
  const i64 m = static_cast<i64>(units[0].size());
  fixed_sum s(m, q);
  for (const int u : order) EXPECT_TRUE(s.add(units[u].data()));
  std::vector<double> x(m);
  s.values(x.data());
  return x;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t e = 0; e < a.size(); ++e)
    if (std::bit_cast<i64>(a[e]) != std::bit_cast<i64>(b[e])) return false;
  return true;
}

TEST(FixedSum, ExponentKeepsTheBoundInRange) {
  EXPECT_EQ(fixed_sum_exponent(1.0), fixed_sum_range_bits - 1);
  EXPECT_EQ(fixed_sum_exponent(1.5), fixed_sum_range_bits - 1);
  EXPECT_EQ(fixed_sum_exponent(2.0), fixed_sum_range_bits - 2);
  EXPECT_EQ(fixed_sum_exponent(0x1p-20), fixed_sum_range_bits + 19);
  EXPECT_EQ(fixed_sum_exponent(0.0), fixed_sum_exponent_limit);
  EXPECT_EQ(fixed_sum_exponent(std::numeric_limits<double>::infinity()), -fixed_sum_exponent_limit);
  for (const double bound : {3e-7, 1.0, 7.5, 1e30}) {
    const int q = fixed_sum_exponent(bound);
    EXPECT_LT(std::ldexp(bound, q), std::ldexp(1.0, fixed_sum_range_bits));
    EXPECT_GE(std::ldexp(bound, q + 1), std::ldexp(1.0, fixed_sum_range_bits));
  }
}

// 3000 adds (the low limbs carried twice on the way): every order gives the same bits, which lie
// within the grid's rounding of the exact sum.
TEST(FixedSum, AnyOrderGivesTheSameBits) {
  const int units = 3000, m = 64;
  const auto data = random_units(units, m, 7);
  double largest = 0;
  for (const auto& u : data)
    for (const double x : u) largest += std::fabs(x);
  const int q = fixed_sum_exponent(largest);
  std::vector<int> order(units);
  std::iota(order.begin(), order.end(), 0);
  const std::vector<double> forward = sums_in_order(data, order, q);
  std::reverse(order.begin(), order.end());
  EXPECT_TRUE(same_bits(sums_in_order(data, order, q), forward));
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  EXPECT_TRUE(same_bits(sums_in_order(data, order, q), forward));
  // take adds as add does and leaves zeros behind.
  {
    fixed_sum s(m, q);
    for (int u = 0; u < units; ++u) {
      std::vector<double> copy = data[u];
      ASSERT_TRUE(s.take(copy.data()));
      ASSERT_TRUE(std::all_of(copy.begin(), copy.end(), [](double v) { return v == 0.0; }));
    }
    std::vector<double> x(m);
    s.values(x.data());
    EXPECT_TRUE(same_bits(x, forward));
  }
  // take of a leading part adds and clears those values only: the sums of the zero-padded parts.
  {
    fixed_sum s(m, q), padded(m, q);
    for (int u = 0; u < units; ++u) {
      const int count = u % (m + 1);
      std::vector<double> copy = data[u], part(m, 0.0);
      std::copy_n(data[u].begin(), count, part.begin());
      ASSERT_TRUE(s.take(copy.data(), count));
      ASSERT_TRUE(padded.add(part.data()));
      for (int e = 0; e < m; ++e) ASSERT_EQ(copy[e], e < count ? 0.0 : data[u][e]) << u;
    }
    std::vector<double> x(m), y(m);
    s.values(x.data());
    padded.values(y.data());
    EXPECT_TRUE(same_bits(x, y));
  }
  // take over a list adds and clears the listed values only: the sums of the parts with the
  // other values zero (lists of every third entry, a scattered few, none).
  {
    fixed_sum s(m, q), padded(m, q);
    for (int u = 0; u < units; ++u) {
      std::vector<i64> entries;
      for (int e = u % 3; e < m; e += u % 2 == 0 ? 3 : 1 + (u * 7 + e) % 19) entries.push_back(e);
      if (u % 10 == 0) entries.clear();
      std::vector<double> copy = data[u], part(m, 0.0);
      for (const i64 e : entries) part[e] = data[u][e];
      ASSERT_TRUE(s.take(copy.data(), std::span<const i64>(entries)));
      ASSERT_TRUE(padded.add(part.data()));
      for (int e = 0; e < m; ++e) ASSERT_EQ(copy[e], part[e] != 0.0 ? 0.0 : data[u][e]) << u;
    }
    std::vector<double> x(m), y(m);
    s.values(x.data());
    padded.values(y.data());
    EXPECT_TRUE(same_bits(x, y));
  }
  // Against the sum in long double, sorted by magnitude: off by at most half a grid unit per add.
  for (int e = 0; e < m; ++e) {
    std::vector<double> column(units);
    for (int u = 0; u < units; ++u) column[u] = data[u][e];
    std::sort(column.begin(), column.end(),
              [](double a, double b) { return std::fabs(a) < std::fabs(b); });
    long double exact = 0;
    for (const double x : column) exact += x;
    EXPECT_LE(std::fabs(static_cast<double>(exact) - forward[e]),
              0.5 * units * std::ldexp(1.0, -q) + 4e-16 * std::fabs(forward[e]))
        << e;
  }
}

// Units dealt to the nodes in a way that follows the node count, each node adding its own in
// reverse order, then summed onto node 0: the serial sums' bits on any number of nodes.
TEST(FixedSum, AnyDealingOverTheNodesGivesTheSameBits) {
  const int units = 200, m = 300;
  const auto data = random_units(units, m, 3);
  const int q = fixed_sum_exponent(1e15);
  std::vector<int> order(units);
  std::iota(order.begin(), order.end(), 0);
  const std::vector<double> serial = sums_in_order(data, order, q);
  const int nodes = mp_nodes(), node = mp_node();
  for (int way = 0; way < 2; ++way) {
    fixed_sum s(m, q);
    for (int u = units - 1; u >= 0; --u) {
      const int owner = way == 0 ? u % nodes : (u * 7 / units) % nodes;
      if (owner == node) {
        EXPECT_TRUE(s.add(data[u].data()));
      }
    }
    s.reduce();
    if (!mp_master()) continue;
    std::vector<double> x(m);
    s.values(x.data());
    EXPECT_TRUE(same_bits(x, serial)) << way;
  }
}

TEST(FixedSum, ExtremesZerosAndSigns) {
  const int q = fixed_sum_exponent(1.0);           // grid 2^-100
  const double top = std::ldexp(1.0 - 0x1p-53, 0); // just below the bound, still in range
  const std::vector<double> a = {0.0,      -0.0,       top,         -top,     0x1p-100,
                                 0x1p-101, 0x1.8p-101, -0x1.8p-101, 0x1p-300, 1.0 / 3.0};
  fixed_sum s(static_cast<i64>(a.size()), q);
  ASSERT_TRUE(s.add(a.data()));
  std::vector<double> x(a.size());
  s.values(x.data());
  EXPECT_EQ(std::bit_cast<i64>(x[0]), 0); // zeros give +0
  EXPECT_EQ(std::bit_cast<i64>(x[1]), 0);
  EXPECT_EQ(x[2], top);
  EXPECT_EQ(x[3], -top);
  EXPECT_EQ(x[4], 0x1p-100);  // one grid unit
  EXPECT_EQ(x[5], 0.0);       // half a unit rounds to even
  EXPECT_EQ(x[6], 0x1p-100);  // 1.5 halves round up
  EXPECT_EQ(x[7], -0x1p-100); // and down, for negatives
  EXPECT_EQ(x[8], 0.0);       // below the grid
  EXPECT_LE(std::fabs(x[9] - 1.0 / 3.0), 0x1p-101);
  // A value and its negative cancel to zero; added twice the top values still fit.
  std::vector<double> b(a.size());
  for (std::size_t e = 0; e < a.size(); ++e) b[e] = -a[e];
  fixed_sum t(static_cast<i64>(a.size()), q);
  ASSERT_TRUE(t.add(a.data()));
  ASSERT_TRUE(t.add(b.data()));
  t.values(x.data());
  for (const double v : x) EXPECT_EQ(std::bit_cast<i64>(v), 0);
}

TEST(FixedSum, RangeGuardRefusesLargeAndNonFiniteValues) {
  const int q = fixed_sum_exponent(1.0);
  for (const double bad : {2.0, -2.0, 1e300, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()}) {
    const double x[3] = {0.5, bad, 0.25};
    fixed_sum s(3, q);
    EXPECT_FALSE(s.add(x)) << bad;
    // A take over a list judges the listed values alone.
    double y[3] = {0.5, bad, 0.25}, z[3] = {0.5, bad, 0.25};
    const i64 listed[2] = {1, 2}, others[2] = {0, 2};
    fixed_sum t(3, q), u(3, q);
    EXPECT_FALSE(t.take(y, std::span<const i64>(listed))) << bad;
    EXPECT_TRUE(u.take(z, std::span<const i64>(others))) << bad;
  }
  const double fine[2] = {1.999, -1.999};
  fixed_sum s(2, q);
  EXPECT_TRUE(s.add(fine));
}

// Parts formed one at a time, dealt to the nodes by the node count (and on each node in
// reverse order): node 0's total has the bits of the serial exact sum on any number of nodes.
// A part beyond the grid's range leaves the plain sum of the parts, the same total to rounding.
TEST(FixedSumParts, AnySplitOverTheNodesGivesTheSameBits) {
  const int units = 120, m = 50;
  auto data = random_units(units, m, 5);
  for (auto& u : data)
    for (double& x : u) x = std::ldexp(x, -20); // within the grid's range (2^40)
  std::vector<int> order(units);
  std::iota(order.begin(), order.end(), 0);
  const std::vector<double> serial = sums_in_order(data, order, fixed_sum_attempt_exponent(0));
  const int nodes = mp_nodes(), node = mp_node();
  for (int way = 0; way < 2; ++way) {
    fixed_sum_parts parts(m);
    for (int u = units - 1; u >= 0; --u) {
      const int owner = way == 0 ? u % nodes : (u * 5 / units) % nodes;
      if (owner != node) continue;
      // Only the part's non-zero values are set: done() leaves part() zero again.
      for (int e = 0; e < m; ++e)
        if (data[u][e] != 0.0) parts.part()[e] = data[u][e];
      parts.done();
    }
    const double* total = parts.finish("test");
    if (mp_master()) {
      EXPECT_TRUE(same_bits(std::vector<double>(total, total + m), serial)) << way;
    }
  }
  // The part beyond the range on node 0, then on the last node alone: every node learns it.
  for (const int refusing : {0, nodes - 1}) {
    fixed_sum_parts big(2);
    if (node == refusing) {
      big.part()[0] = 0x1p45, big.part()[1] = 1.0;
      big.done();
    }
    big.part()[1] = 0.5;
    big.done();
    const double* total = big.finish("test");
    if (mp_master()) {
      EXPECT_EQ(total[0], 0x1p45) << refusing;
      EXPECT_EQ(total[1], 1.0 + 0.5 * mp_nodes()) << refusing;
    }
  }
}

} // namespace
} // namespace molvane
