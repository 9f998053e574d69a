// Packed layouts of the exchange-correlation derivative blocks.
//
// The eight point variables are numbered 0..7: (rho_a, ga_x, ga_y, ga_z) then
// (rho_b, gb_x, gb_y, gb_z). Derivatives of e = Ex + Ec are kept in packed
// blocks (plain partial derivatives, no symmetry factors):
//   first   per spin 4:  d/drho, then d/dg_k
//   second  aa 10, ab 16, bb 10
//   third   aaa 20, aab 40, abb 40, bbb 20
// Within the same-spin blocks gradient pairs and triples are packed with
// P(k,l) = k + l(l+1)/2 (k <= l) and T(k,l,m) = k + l(l+1)/2 + m(m+1)(m+2)/6
// (k <= l <= m). `xc_second_position` and `xc_third_position` give the block
// and offset of any index pair or triple, in any order.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace molvane {

inline constexpr int xc_first_size = 4;
inline constexpr int xc_second_same_size = 10;
inline constexpr int xc_second_mixed_size = 16;
inline constexpr int xc_third_same_size = 20;
inline constexpr int xc_third_mixed_size = 40;

// Blocks of the second derivatives (0 aa, 1 ab, 2 bb) and of the third
// derivatives (0 aaa, 1 aab, 2 abb, 3 bbb).
struct xc_position {
  std::int8_t block;
  std::int8_t offset;
};

namespace xc_layout_detail {

constexpr int pair(int k, int l) {
  return k + l * (l + 1) / 2;
}
constexpr int triple(int k, int l, int m) {
  return k + l * (l + 1) / 2 + m * (m + 1) * (m + 2) / 6;
}

// Same-spin second block; c1 <= c2 are components 0 (density) or 1..3.
constexpr int same2(int c1, int c2) {
  return c1 == 0 ? c2 : 4 + pair(c1 - 1, c2 - 1);
}

// Same-spin third block; c1 <= c2 <= c3.
constexpr int same3(int c1, int c2, int c3) {
  if (c3 == 0) return 0;
  if (c2 == 0) return c3;
  if (c1 == 0) return 4 + pair(c2 - 1, c3 - 1);
  return 10 + triple(c1 - 1, c2 - 1, c3 - 1);
}

// Mixed second block: alpha component ca, beta component cb.
constexpr int mixed2(int ca, int cb) {
  if (ca == 0) return cb;
  if (cb == 0) return 3 + ca;
  return 7 + (ca - 1) + 3 * (cb - 1);
}

// aab block: alpha components a1 <= a2, beta component b.
constexpr int aab(int a1, int a2, int b) {
  if (a2 == 0) return b == 0 ? 0 : 3 + b;                  // rho rho rho_b | rho rho gb
  if (a1 == 0) return b == 0 ? a2 : 12 + a2 + 3 * (b - 1); // rho ga rho_b | rho ga gb
  if (b == 0) return 7 + pair(a1 - 1, a2 - 1);             // ga ga rho_b
  return 22 + pair(a1 - 1, a2 - 1) + 6 * (b - 1);          // ga ga gb
}

// abb block: alpha component a, beta components b1 <= b2.
constexpr int abb(int a, int b1, int b2) {
  if (b2 == 0) return a == 0 ? 0 : 3 + a;                  // rho_a rho rho | ga rho rho
  if (b1 == 0) return a == 0 ? b2 : 12 + 3 * (a - 1) + b2; // rho_a rho gb | ga rho gb
  if (a == 0) return 7 + pair(b1 - 1, b2 - 1);             // rho_a gb gb
  return 22 + 6 * (a - 1) + pair(b1 - 1, b2 - 1);          // ga gb gb
}

constexpr void sort2(int& i, int& j) {
  if (i > j) std::swap(i, j);
}
constexpr void sort3(int& i, int& j, int& k) {
  sort2(i, j);
  sort2(j, k);
  sort2(i, j);
}

} // namespace xc_layout_detail

constexpr xc_position xc_second_position(int i, int j) {
  using namespace xc_layout_detail;
  sort2(i, j);
  if (j < 4) return {0, static_cast<std::int8_t>(same2(i, j))};
  if (i >= 4) return {2, static_cast<std::int8_t>(same2(i - 4, j - 4))};
  return {1, static_cast<std::int8_t>(mixed2(i, j - 4))};
}

constexpr xc_position xc_third_position(int i, int j, int k) {
  using namespace xc_layout_detail;
  sort3(i, j, k);
  if (k < 4) return {0, static_cast<std::int8_t>(same3(i, j, k))};
  if (i >= 4) return {3, static_cast<std::int8_t>(same3(i - 4, j - 4, k - 4))};
  if (j < 4) return {1, static_cast<std::int8_t>(aab(i, j, k - 4))};
  return {2, static_cast<std::int8_t>(abb(i, j - 4, k - 4))};
}

// Every index pair (i <= j) and triple (i <= j <= k) of the 8 variables, one
// per element of the second and third blocks; walk them together with
// xc_second_position / xc_third_position to visit each element once.
struct xc_pair {
  std::int8_t i, j;
};
struct xc_triple {
  std::int8_t i, j, k;
};
inline constexpr std::array<xc_pair, 36> xc_all_pairs = [] {
  std::array<xc_pair, 36> out{};
  int n = 0;
  for (int i = 0; i < 8; ++i)
    for (int j = i; j < 8; ++j)
      out[n++] = {static_cast<std::int8_t>(i), static_cast<std::int8_t>(j)};
  return out;
}();
inline constexpr std::array<xc_triple, 120> xc_all_triples = [] {
  std::array<xc_triple, 120> out{};
  int n = 0;
  for (int i = 0; i < 8; ++i)
    for (int j = i; j < 8; ++j)
      for (int k = j; k < 8; ++k)
        out[n++] = {static_cast<std::int8_t>(i), static_cast<std::int8_t>(j),
                    static_cast<std::int8_t>(k)};
  return out;
}();

// Calls f(std::integral_constant<int, n>{}) for n = 0 .. N-1 in order, unrolled, so that a walk
// over the pairs or triples above finds every position at compile time.
template <int N, class F> [[gnu::always_inline]] inline void xc_unrolled(F&& f) {
  [&]<int... n>(std::integer_sequence<int, n...>) [[gnu::always_inline]] {
    (f(std::integral_constant<int, n>{}), ...);
  }
  (std::make_integer_sequence<int, N>{});
}

} // namespace molvane
