// The ladder contractions over the stored integrals on water/cc-pVDZ: K(T) of sint_contract_vovo
// against -sint_exchange_nonsym over the record with its values below 1e-10 removed (k = 1 and
// k = 3), antisymmetric leading matrices on half the updates, the 1e-10 edge, the in-place dot
// against the contraction, zero A leaving the record as it was, the capacity the same on every
// node. On 1, 2 and 3 processes.
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/sint_contract.h"
#include "integrals/two_electron/sint_fock.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;

class SintContract : public testing::store_test {};

// k random dense n x n matrices, one after another, the same on every node.
std::vector<double> random_dense(int n, int k, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> m(std::size_t(k) * n * n);
  for (double& x : m) x = u(gen);
  return m;
}

// Node 0: the first `size` doubles of two records agree to `tolerance` of the largest of `want`.
void expect_close(const char* got, const char* want, std::size_t size, double sign,
                  double tolerance) {
  if (!mp_master()) return;
  const std::vector<double> a = testing::read_doubles(got, size),
                            b = testing::read_doubles(want, size);
  double scale = 0, worst = 0;
  for (std::size_t x = 0; x < size; ++x) {
    scale = std::max(scale, std::fabs(b[x]));
    worst = std::max(worst, std::fabs(a[x] - sign * b[x]));
  }
  EXPECT_GT(scale, 0.0);
  EXPECT_LE(worst, tolerance * scale) << got << " against " << want;
}

// A copy of this node's record with `keep` deciding which values stay (the others become 0).
void filtered_copy(const char* to, const char* from, const std::function<bool(double)>& keep) {
  dic_copy(to, from, 0, 0, dic_size(from));
  eri_record_rewrite(to, eri_record_kind::ordinary, 0, [&](const eri_record_block& b, double* v) {
    for (std::int64_t x = 0; x < b.n; ++x)
      if (!keep(v[x])) v[x] = 0.0;
  });
}

std::vector<double> values_of(const char* record) {
  std::vector<double> v;
  eri_record_scan(record, eri_record_kind::ordinary,
                  [&](const eri_record_block& b) { v.insert(v.end(), b.values, b.values + b.n); });
  return v;
}

class water_record {
public:
  water_record() : s_(make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false))) {
    testing::capture_stdout(
        [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, 1e-14); });
  }
  int n() const { return s_.n(); }

private:
  system s_;
};

TEST_F(SintContract, ContractionIsMinusTheExchange) {
  const water_record w;
  const int n = w.n();
  const std::size_t nn = std::size_t(n) * n;
  if (mp_master()) testing::write_doubles("T", random_dense(n, 3, 5));
  filtered_copy("Big", "VNNNN", [](double v) { return std::fabs(v) >= sint_contract_skip; });
  for (const int k : {1, 3}) {
    SCOPED_TRACE(k);
    sint_contract_vovo("Z", "T", "VNNNN", nullptr, k);
    sint_exchange_nonsym("K", "T", "Big", n, k);
    expect_close("Z", "K", k * nn, -1.0, 1e-13);
    // The values skipped change little (water at 1e-14 has many below 1e-10).
    sint_exchange_nonsym("Kall", "T", "VNNNN", n, k);
    expect_close("Z", "Kall", k * nn, -1.0, 1e-8);
    if (mp_master()) {
      dic_free("Kall");
      dic_free("K");
      dic_free("Z");
    }
  }
}

// Antisymmetric leading matrices take half the updates and are completed as Z - Z^T: the same
// K(T) as the whole kernel, for two of three slots and for all three (a general third matrix
// stays general), exactly antisymmetric.
TEST_F(SintContract, AntisymmetricSlotsGiveTheWholeContraction) {
  const water_record w;
  const int n = w.n();
  const std::size_t nn = std::size_t(n) * n;
  std::vector<double> T = random_dense(n, 3, 9);
  for (const int anti : {2, 3}) {
    SCOPED_TRACE(anti);
    for (int s = 0; s < anti; ++s)
      for (int r = 0; r < n; ++r)
        for (int c = 0; c <= r; ++c) {
          double* t = T.data() + s * nn;
          t[std::size_t(r) * n + c] = r == c ? 0.0 : t[std::size_t(r) * n + c];
          t[std::size_t(c) * n + r] = -t[std::size_t(r) * n + c];
        }
    if (mp_master()) testing::write_doubles("T", T);
    sint_contract_vovo("Whole", "T", "VNNNN", nullptr, 3);
    sint_contract_vovo("Half", "T", "VNNNN", nullptr, 3, anti);
    expect_close("Half", "Whole", 3 * nn, 1.0, 1e-13);
    if (mp_master()) {
      const std::vector<double> z = testing::read_doubles("Half", 3 * nn);
      for (int s = 0; s < anti; ++s)
        for (int r = 0; r < n; ++r)
          for (int c = 0; c < n; ++c)
            ASSERT_EQ(z[s * nn + std::size_t(r) * n + c], -z[s * nn + std::size_t(c) * n + r]);
      dic_free("Half");
      dic_free("Whole");
      dic_free("T");
    }
  }
}

// One value of exactly 1e-10 is used, one just below it is skipped.
TEST_F(SintContract, SkipEdge) {
  const water_record w;
  const int n = w.n();
  const std::size_t nn = std::size_t(n) * n;
  if (mp_master()) testing::write_doubles("T", random_dense(n, 1, 6));
  // This node's first block of two or more values keeps two: 1e-10 and the double below it.
  auto edge = [](bool with_small) {
    return [with_small, first = true](const eri_record_block& b, double* v) mutable {
      for (std::int64_t x = 0; x < b.n; ++x) v[x] = 0.0;
      if (first && b.n >= 2) {
        v[0] = sint_contract_skip;
        if (with_small) v[b.n - 1] = std::nextafter(sint_contract_skip, 0.0);
        first = false;
      }
    };
  };
  dic_copy("Edge", "VNNNN", 0, 0, dic_size("VNNNN"));
  eri_record_rewrite("Edge", eri_record_kind::ordinary, 0, edge(true));
  dic_copy("Used", "VNNNN", 0, 0, dic_size("VNNNN"));
  eri_record_rewrite("Used", eri_record_kind::ordinary, 0, edge(false));
  sint_contract_vovo("Z", "T", "Edge", nullptr, 1);
  sint_exchange_nonsym("K", "T", "Used", n, 1);
  expect_close("Z", "K", nn, -1.0, 1e-15);
  sint_exchange_nonsym("Kall", "T", "Edge", n, 1);
  if (mp_master()) {
    const std::vector<double> z = testing::read_doubles("Z", nn),
                              all = testing::read_doubles("Kall", nn);
    double differ = 0;
    for (std::size_t x = 0; x < nn; ++x) differ = std::max(differ, std::fabs(z[x] + all[x]));
    EXPECT_GT(differ, 0.0);
  }
}

// sint_contract_vovo_dot into a record of zeros, dotted with the integrals, is
// sum_p <B_p, K(A_p)> of the contraction over the same integrals (the values below 1e-10 removed
// from both); all A zero leave the record unchanged byte for byte; the capacity is the same on
// every node and fits the pool.
TEST_F(SintContract, DotAgainstContraction) {
  const water_record w;
  const int n = w.n(), k = 2;
  const std::size_t nn = std::size_t(n) * n;
  const std::vector<double> pairs = random_dense(n, 2 * k, 8);
  std::vector<double> A, B;
  for (int p = 0; p < k; ++p) {
    A.insert(A.end(), pairs.begin() + 2 * p * nn, pairs.begin() + (2 * p + 1) * nn);
    B.insert(B.end(), pairs.begin() + (2 * p + 1) * nn, pairs.begin() + (2 * p + 2) * nn);
  }
  if (mp_master()) {
    testing::write_doubles("AB", pairs);
    testing::write_doubles("A", A);
  }
  filtered_copy("Big", "VNNNN", [](double v) { return std::fabs(v) >= sint_contract_skip; });
  filtered_copy("Dens", "VNNNN", [](double) { return false; });
  sint_contract_vovo_dot("AB", "Dens", nullptr, k);
  sint_contract_vovo("Z", "A", "Big", nullptr, k);
  const std::vector<double> x = values_of("Big"), d = values_of("Dens");
  double sums[2] = {0, 0};
  for (std::size_t e = 0; e < x.size(); ++e) sums[0] += x[e] * d[e];
  mp(sums, 1, mp_double, 0, '+');
  if (mp_master()) {
    const std::vector<double> z = testing::read_doubles("Z", k * nn);
    for (std::size_t e = 0; e < k * nn; ++e) sums[1] += B[e] * z[e];
    EXPECT_NEAR(sums[0], sums[1], 1e-12 * std::fabs(sums[1]));
  }

  // All A zero: every byte stays.
  std::vector<double> zero_a = pairs;
  for (int p = 0; p < k; ++p)
    std::fill(zero_a.begin() + 2 * p * nn, zero_a.begin() + (2 * p + 1) * nn, 0.0);
  if (mp_master()) testing::write_doubles("AB", zero_a);
  std::vector<unsigned char> before(static_cast<std::size_t>(dic_size("VNNNN"))), after;
  dic_read("VNNNN", 0, before.data(), std::int64_t(before.size()));
  sint_contract_vovo_dot("AB", "VNNNN", nullptr, k);
  after.resize(before.size());
  dic_read("VNNNN", 0, after.data(), std::int64_t(after.size()));
  EXPECT_EQ(before, after);

  // The capacity: the same number on every node, and that many fit.
  for (const bool dot : {false, true}) {
    std::int64_t c = -1;
    if (dot)
      sint_contract_vovo_dot("AB", "VNNNN", &c, 0);
    else
      sint_contract_vovo("Z", "A", "VNNNN", &c, 0);
    std::int64_t lo = c, hi = c;
    mp(&lo, 1, mp_int64, 0, '<');
    mp(&hi, 1, mp_int64, 0, '>');
    if (mp_master()) {
      EXPECT_EQ(lo, hi);
    }
    EXPECT_GT(c, 0);
    EXPECT_LE(2 * c * std::int64_t(nn) * 8, mem_available());
  }
}

} // namespace
} // namespace molvane
