// The string address table and the ranking and stepping of orbital strings: the table's rows,
// binomials, gap-free ranks in stepping order for every space up to 20 orbitals and strings up
// to 10 long, and the stop for tables whose counts leave 32 bits.
#include "correlation/ci/detci_strings.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace molvane {
namespace {

std::vector<std::int32_t> table_of(int width, int levels, int fill = -7) {
  std::vector<std::int32_t> t(
      static_cast<std::size_t>(std::max(width, 1)) * std::max(levels, 1) + 4, fill);
  detci_build_address_table(t, width, levels);
  return t;
}

TEST(DetciStrings, TableRows) {
  const auto t = table_of(4, 3);
  EXPECT_EQ(std::vector<std::int32_t>(t.begin(), t.begin() + 12),
            (std::vector<std::int32_t>{0, 1, 2, 3, 0, 0, 1, 3, 0, 0, 0, 1}));
  // One level writes row 0 only; no level or no width writes nothing.
  const auto one = table_of(4, 1);
  EXPECT_EQ(std::vector<std::int32_t>(one.begin(), one.begin() + 5),
            (std::vector<std::int32_t>{0, 1, 2, 3, -7}));
  for (const auto& [width, levels] : {std::pair{4, 0}, std::pair{0, 3}}) {
    const auto none = table_of(width, levels);
    for (const auto v : none) EXPECT_EQ(v, -7) << width << " " << levels;
  }
}

TEST(DetciStrings, Binomial) {
  struct row {
    int n, k;
    std::int64_t value;
  };
  for (const row& r : {row{5, 2, 10}, row{3, 5, 0}, row{4, 0, 1}, row{4, -1, 0}, row{0, 0, 1},
                       row{20, 10, 184756}, row{34, 17, 2333606220}})
    EXPECT_EQ(binomial(r.n, r.k), r.value) << r.n << " " << r.k;
}

TEST(DetciStrings, StepsLengthTwoOverFour) {
  const auto t = table_of(5, 2);
  int buffer[4];
  int* p = detci_first_string(buffer, 2, 4);
  std::vector<std::pair<int, int>> seen;
  std::vector<std::int64_t> ranks;
  do {
    seen.emplace_back(p[0], p[1]);
    ranks.push_back(detci_string_rank(t.data(), 5, p, 2));
  } while (detci_next_string(p, 2));
  EXPECT_EQ(seen,
            (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}}));
  EXPECT_EQ(ranks, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
  // The empty string is one string of rank 0.
  p = detci_first_string(buffer, 0, 4);
  EXPECT_EQ(detci_string_rank(t.data(), 5, p, 0), 0);
  EXPECT_FALSE(detci_next_string(p, 0));
}

// Stepping visits C(N, k) strings with ranks 0, 1, 2, ... and the count in the table is C(N, k).
TEST(DetciStrings, RanksWithoutGaps) {
  const int width = 21, levels = 10;
  const auto t = table_of(width, levels);
  std::vector<int> buffer(levels + 2);
  for (int n = 0; n <= 20; ++n)
    for (int k = 1; k <= std::min(n, levels); ++k) {
      int* p = detci_first_string(buffer.data(), k, n);
      std::int64_t expected = 0;
      bool ordered = true;
      do {
        ordered = ordered && detci_string_rank(t.data(), width, p, k) == expected;
        ++expected;
      } while (detci_next_string(p, k));
      EXPECT_TRUE(ordered) << "N = " << n << ", k = " << k;
      EXPECT_EQ(expected, binomial(n, k)) << "N = " << n << ", k = " << k;
      EXPECT_EQ(t[static_cast<std::size_t>(k - 1) * width + n], binomial(n, k));
      EXPECT_EQ(p[0], n - k); // the last string
    }
}

// A table whose entries or offsets need more than 32 bits stops at build time, naming its shape;
// the largest table that fits builds.
TEST(DetciStrings, TooLargeStops) {
  EXPECT_FATAL(table_of(35, 17), "width 35 and 17 levels"); // C(34, 17) > 2^31
  EXPECT_FATAL(table_of(34, 11), "width 34 and 11 levels"); // 33 C(33, 10) > 2^31
  EXPECT_FATAL(table_of(200, 6), "width 200 and 6 levels");
  const auto t = table_of(34, 10);     // 33 C(33, 9) = 1272714300
  EXPECT_EQ(t[9 * 34 + 33], 92561040); // C(33, 10)
}

} // namespace
} // namespace molvane
