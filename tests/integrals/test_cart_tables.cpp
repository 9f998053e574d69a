// Cartesian component tables and the packed order.
#include "integrals/kernels/cart_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

namespace molvane {
namespace {

// Components of order l written as xyz exponent digits, as in the printed table.
std::string order_text(int l) {
  const cart_component_tables& t = cart_tables();
  std::ostringstream s;
  // Order l fills the half-open range from packed_count(l - 1) to packed_count(l), so order 2 is
  // positions 4 to 9. Order 0 needs packed_count(-1) to be 0.
  for (int k = packed_count(l - 1); k < packed_count(l); ++k)
    s << (k > packed_count(l - 1) ? " " : "") << t.x[k] << t.y[k] << t.z[k];
  return s.str();
}

TEST(CartTables, PrintedOrders) {
  EXPECT_EQ(order_text(0), "000");
  EXPECT_EQ(order_text(1), "100 010 001");
  EXPECT_EQ(order_text(2), "200 020 002 110 101 011");
  // The six arrangements of 2, 1, 0 run with the largest exponent on x, then y, then z, and for
  // each of these the middle exponent takes the earlier free axis first.
  EXPECT_EQ(order_text(3), "300 030 003 210 201 120 021 102 012 111");
  EXPECT_EQ(order_text(4), "400 040 004 310 301 130 031 103 013 220 202 022 211 121 112");
  EXPECT_EQ(order_text(5), "500 050 005 410 401 140 041 104 014 320 302 230 032 203 023 311 131 "
                           "113 221 212 122");
  EXPECT_EQ(order_text(6), "600 060 006 510 501 150 051 105 015 420 402 240 042 204 024 411 141 "
                           "114 330 303 033 321 312 231 132 213 123 222");
}

TEST(CartTables, CountsAndOrderStarts) {
  // Entry L is the running total (L+1)(L+2)(L+3)/6, for example 23 * 24 * 25 / 6 = 2300 for L =
  // 22.
  const int n[] = {1,   4,   10,  20,  35,  56,   84,   120,  165,  220,  286, 364,
                   455, 560, 680, 816, 969, 1140, 1330, 1540, 1771, 2024, 2300};
  for (int L = 0; L <= 22; ++L) EXPECT_EQ(packed_count(L), n[L]);
  const std::int32_t* const* x;
  const std::int32_t* const* y;
  const std::int32_t* const* z;
  cart_tables_get(&x, &y, &z, nullptr, nullptr);
  const cart_component_tables& t = cart_tables();
  for (int L = 0; L <= 22; ++L) {
    EXPECT_EQ(x[L], t.x.data() + packed_count(L - 1));
    // At L = 22 this reads y[23], so the pointer tables need an end entry after the last order.
    EXPECT_EQ(y[L + 1] - y[L], packed_shell_size(L));
    EXPECT_EQ(z[L], t.z.data() + packed_count(L - 1));
  }
}

TEST(CartTables, OrderTwentyTwo) {
  const std::int32_t* keys;
  const std::int32_t* inverse;
  cart_tables_get(nullptr, nullptr, nullptr, &inverse, &keys);
  const cart_component_tables& t = cart_tables();
  EXPECT_EQ(std::tie(t.x[2024], t.y[2024], t.z[2024]), std::make_tuple(22, 0, 0));
  EXPECT_EQ(std::tie(t.x[2025], t.y[2025], t.z[2025]), std::make_tuple(0, 22, 0));
  EXPECT_EQ(std::tie(t.x[2026], t.y[2026], t.z[2026]), std::make_tuple(0, 0, 22));
  // The key is x + 41 y + 1681 z, here 22 * 1681 = 36982.
  EXPECT_EQ(keys[2026], 36982);
  EXPECT_EQ(inverse[22 * 529], 2026);
  // The most even split of 22 is 8, 7, 7, so it closes the table.
  EXPECT_EQ(std::tie(t.x[2299], t.y[2299], t.z[2299]), std::make_tuple(7, 7, 8));
  EXPECT_EQ(keys[2299], 13742);
  EXPECT_EQ(keys[0], 0);
  EXPECT_EQ(inverse[0], 0);
}

// Every order holds each triple of its sum exactly once; keys and the inverse table agree
// with the exponents at every position.
TEST(CartTables, KeysInverseAndExponentsAgree) {
  const cart_component_tables& t = cart_tables();
  for (int l = 0; l <= 22; ++l) {
    std::set<std::tuple<int, int, int>> seen;
    for (int k = packed_count(l - 1); k < packed_count(l); ++k) {
      // A wrong sum ends the test before the exponents are used as an index into the inverse
      // table.
      ASSERT_EQ(t.x[k] + t.y[k] + t.z[k], l) << k;
      EXPECT_TRUE(seen.insert({t.x[k], t.y[k], t.z[k]}).second) << k;
      EXPECT_EQ(t.key[k], t.x[k] + 41 * t.y[k] + 1681 * t.z[k]);
      // Exponents up to 22 are base-23 digits, so no two triples share a slot: 7 7 8 gives 7 + 161
      // + 4232 = 4400, which must hold 2299.
      EXPECT_EQ(t.inverse[t.x[k] + 23 * t.y[k] + 529 * t.z[k]], k);
    }
    EXPECT_EQ(static_cast<int>(seen.size()), packed_shell_size(l));
  }
}

// Within one order the components follow their partitions in descending lexicographic order.
TEST(CartTables, PartitionsDescend) {
  const cart_component_tables& t = cart_tables();
  for (int l = 1; l <= 22; ++l) {
    // This start value exceeds every partition of l, so the first component passes.
    std::tuple<int, int, int> last{l + 1, 0, 0};
    for (int k = packed_count(l - 1); k < packed_count(l); ++k) {
      int e[3] = {t.x[k], t.y[k], t.z[k]};
      std::sort(e, e + 3, std::greater<int>());
      const std::tuple<int, int, int> part{e[0], e[1], e[2]};
      // Equality is allowed because permutations share a partition: 200, 020 and 002 all sort to
      // (2, 0, 0) before 110 gives (1, 1, 0).
      EXPECT_LE(part, last) << "order " << l << " position " << k;
      last = part;
    }
  }
}

TEST(CartTables, NullPointersStoreNothing) {
  cart_tables_get(nullptr, nullptr, nullptr, nullptr, nullptr);
  const std::int32_t* keys = nullptr;
  cart_tables_get(nullptr, nullptr, nullptr, nullptr, &keys);
  // Comparing addresses shows that the caller gets the shared table itself, not a copy.
  EXPECT_EQ(keys, cart_tables().key.data());
}

} // namespace
} // namespace molvane
