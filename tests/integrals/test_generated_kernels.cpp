// The generated straight-line Hermite kernels: contraction, gather and packed dot, orders 0..22.
// The component tables (cart_tables) are the reference for their order and offsets.
#include "integrals/generated/hermite_kernels.h"
#include "integrals/kernels/cart_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace molvane {
namespace {

constexpr int top = 22;

const std::int32_t* keys() {
  return cart_tables().key.data();
}

// A recording gather callback: remembers every call and returns a value of its own.
struct recording {
  const double* base = nullptr;
  std::vector<long> offsets;
  std::vector<const double*> coefs;
  double next_result = 0;
  bool return_nan = false;
};
recording record;

void record_start(const double* base) {
  record = recording{};
  record.base = base;
}

double recording_gather(const double* R, const double* c) {
  record.offsets.push_back(R - record.base);
  record.coefs.push_back(c);
  if (record.return_nan) return std::numeric_limits<double>::quiet_NaN();
  return record.next_result += 1.25;
}

TEST(HermiteTables, HaveOneMemberPerOrderAndANullEnd) {
  for (int L = 0; L <= top; ++L) {
    EXPECT_NE(hermite_contract_table[L], nullptr) << L;
    EXPECT_NE(hermite_gather_table[L], nullptr) << L;
    EXPECT_NE(hermite_dot_table[L], nullptr) << L;
  }
  EXPECT_EQ(hermite_contract_table[23], nullptr);
  EXPECT_EQ(hermite_gather_table[23], nullptr);
  EXPECT_EQ(hermite_dot_table[23], nullptr);
}

// Member L calls the callback once per component, in packed order, at the component's cube
// offset and with the caller's coefficient pointer, and adds the k-th result to out[k].
TEST(HermiteContract, CallsBackInPackedOrder) {
  std::vector<double> cube(cube_size), out(packed_count(top) + 1);
  const double coef = 2.0;
  for (int L = 0; L <= top; ++L) {
    const int n = packed_count(L);
    record_start(cube.data());
    for (int k = 0; k <= n; ++k) out[k] = 100.0 + k;
    hermite_contract_table[L](out.data(), cube.data(), &coef, recording_gather);
    ASSERT_EQ(static_cast<int>(record.offsets.size()), n) << L;
    for (int k = 0; k < n; ++k) {
      ASSERT_EQ(record.offsets[k], keys()[k]) << "L = " << L << ", k = " << k;
      ASSERT_EQ(record.coefs[k], &coef);
      ASSERT_EQ(out[k], 100.0 + k + 1.25 * (k + 1)) << "L = " << L << ", k = " << k;
    }
    EXPECT_EQ(out[n], 100.0 + n) << "wrote past n(L) for L = " << L;
  }
}

TEST(HermiteContract, OrderTwoOffsets) {
  std::vector<double> cube(cube_size), out(10);
  record_start(cube.data());
  hermite_contract_table[2](out.data(), cube.data(), cube.data(), recording_gather);
  const std::vector<long> expected = {0, 1, 41, 1681, 2, 82, 3362, 42, 1682, 1722};
  EXPECT_EQ(record.offsets, expected);
}

TEST(HermiteContract, CallsEvenWhenTheCallbackReturnsNaN) {
  std::vector<double> cube(cube_size), out(packed_count(5));
  record_start(cube.data());
  record.return_nan = true;
  hermite_contract_table[5](out.data(), cube.data(), cube.data(), recording_gather);
  EXPECT_EQ(static_cast<int>(record.offsets.size()), packed_count(5));
  for (double v : out) EXPECT_TRUE(std::isnan(v));
}

// With a gather member as the callback: out[k] += sum_j c[j] R[key(k) + key(j)], each inner
// sum one running sum in packed order; calls accumulate.
TEST(HermiteContract, ComposesWithGatherMembers) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> cube(cube_size), coef(packed_count(top));
  for (double& r : cube) r = uniform(rng);
  for (double& c : coef) c = uniform(rng);
  const int pairs[][2] = {{0, 0}, {0, 7}, {3, 4}, {8, 8}, {13, 9}, {22, 18}, {18, 22}, {5, 0}};
  for (const auto& p : pairs) {
    const int L = p[0], Lp = p[1];
    std::vector<double> out(packed_count(L), 0.5);
    hermite_contract_table[L](out.data(), cube.data(), coef.data(), hermite_gather_table[Lp]);
    hermite_contract_table[L](out.data(), cube.data(), coef.data(), hermite_gather_table[Lp]);
    for (int k = 0; k < packed_count(L); ++k) {
      double twice = 0.5;
      double s = coef[0] * cube[keys()[k]];
      for (int j = 1; j < packed_count(Lp); ++j) s += coef[j] * cube[keys()[k] + keys()[j]];
      twice += s;
      twice += s;
      ASSERT_EQ(out[k], twice) << "L = " << L << ", L' = " << Lp << ", k = " << k;
    }
  }
}

// With R[i] = i: all coefficients 1 sum the keys; unit vectors return each key, reproducing the
// packed order key by key; components beyond n(L) are never read.
TEST(HermiteGather, ReproducesTheKeys) {
  std::vector<double> cube(cube_size);
  for (int i = 0; i < cube_size; ++i) cube[i] = i;
  std::vector<double> ones(packed_count(top), 1.0), unit(packed_count(top), 0.0);
  for (int L = 0; L <= top; ++L) {
    long sum = 0;
    for (int k = 0; k < packed_count(L); ++k) sum += keys()[k];
    EXPECT_EQ(hermite_gather_table[L](cube.data(), ones.data()), static_cast<double>(sum)) << L;
    for (int k = 0; k < packed_count(top); ++k) {
      unit[k] = 1;
      const double expected = k < packed_count(L) ? keys()[k] : 0.0;
      ASSERT_EQ(hermite_gather_table[L](cube.data(), unit.data()), expected)
          << "L = " << L << ", k = " << k;
      unit[k] = 0;
    }
  }
  EXPECT_EQ(hermite_gather_table[1](cube.data(), ones.data()), 0 + 1 + 41 + 1681);
}

// Only the n(L) entries at the keys are read: NaN everywhere else changes nothing.
TEST(HermiteGather, ReadsOnlyItsKeys) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> coef(packed_count(top));
  for (double& c : coef) c = uniform(rng);
  for (int L : {0, 1, 6, 15, 22}) {
    std::vector<double> cube(cube_size, std::numeric_limits<double>::quiet_NaN());
    double expected = 0;
    for (int k = 0; k < packed_count(L); ++k) {
      cube[keys()[k]] = uniform(rng);
      expected = k == 0 ? coef[0] * cube[keys()[0]] : expected + coef[k] * cube[keys()[k]];
    }
    EXPECT_EQ(hermite_gather_table[L](cube.data(), coef.data()), expected) << L;
  }
}

// One running sum from term 0: with terms 1, 1e16, -1e16, 1 the result is 1 (a pairwise or
// split sum gives 0).
TEST(HermiteGather, SumsInTermOrder) {
  std::vector<double> cube(cube_size, 1.0);
  const double c[4] = {1.0, 1e16, -1e16, 1.0};
  EXPECT_EQ(hermite_gather_table[1](cube.data(), c), 1.0);
  EXPECT_EQ(hermite_dot_table[1](cube.data(), c), 1.0);
}

TEST(HermiteGather, OrderZeroTakesOneWeight) {
  const double R[2] = {3.0, 1e300};
  const double weight = -2.5;
  EXPECT_EQ(hermite_gather_table[0](R, &weight), -7.5);
}

TEST(HermiteDot, SumsIndexTimesOne) {
  std::vector<double> a(packed_count(top) + 5, 1.0), b(packed_count(top) + 5);
  for (int k = 0; k < static_cast<int>(b.size()); ++k) b[k] = k;
  for (int L = 0; L <= top; ++L) {
    const double n = packed_count(L);
    EXPECT_EQ(hermite_dot_table[L](a.data(), b.data()), n * (n - 1) / 2) << L;
  }
  EXPECT_EQ(hermite_dot_table[1](a.data(), b.data()), 6.0);
  EXPECT_EQ(hermite_dot_table[2](a.data(), b.data()), 45.0);
}

TEST(HermiteDot, IsSymmetricAndReadsOnlyNOfL) {
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> a(packed_count(top) + 3), b(packed_count(top) + 3);
  for (double& x : a) x = uniform(rng);
  for (double& x : b) x = uniform(rng);
  for (int L = 0; L <= top; ++L) {
    const double ab = hermite_dot_table[L](a.data(), b.data());
    EXPECT_EQ(ab, hermite_dot_table[L](b.data(), a.data())) << L;
    double expected = a[0] * b[0];
    for (int k = 1; k < packed_count(L); ++k) expected += a[k] * b[k];
    EXPECT_EQ(ab, expected) << L;
    const double kept = a[packed_count(L)];
    a[packed_count(L)] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(hermite_dot_table[L](a.data(), b.data()), ab) << L;
    a[packed_count(L)] = kept;
  }
  double squares = a[0] * a[0];
  for (int k = 1; k < packed_count(4); ++k) squares += a[k] * a[k];
  EXPECT_EQ(hermite_dot_table[4](a.data(), a.data()), squares);
}

TEST(HermiteDot, OrderTwentyTwoIncludesTheLastComponent) {
  std::vector<double> a(packed_count(top), 0.0), b(packed_count(top), 0.0);
  a[2299] = b[2299] = 1;
  EXPECT_EQ(hermite_dot_table[22](a.data(), b.data()), 1.0);
  a[2299] = 0;
  a[17] = 3;
  b[17] = 5;
  EXPECT_EQ(hermite_dot_table[22](a.data(), b.data()), 15.0);
  b[17] = 0;
  b[18] = 5;
  EXPECT_EQ(hermite_dot_table[22](a.data(), b.data()), 0.0);
}

} // namespace
} // namespace molvane
