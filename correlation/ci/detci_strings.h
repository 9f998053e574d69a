// Orbital strings of the determinant CI methods: sorted lists p_0 < ... < p_{k-1} of orbital
// indices in a space of N orbitals (holes numbered from the first occupied orbital of their
// spin, particles from the first virtual one), ranked in colexicographic order.
//
// The string address table: 32-bit entries in `levels` rows of `width`, entry (k, j) at
// k * width + j holding T[k][j] = C(j, k + 1). Then
//   - the number of strings of length k >= 1 over N < width orbitals is T[k - 1][N] = C(N, k)
//     (length 0: one string, which reads no row);
//   - the rank of a string is sum_i T[i][p_i], 0 .. C(N, k) - 1 without gaps, the empty
//     string rank 0;
//   - stepping (detci_next_string) visits the strings in rank order from 0, 1, ..., k - 1 to
//     N - k, ..., N - 1.
// A string buffer holds k + 2 integers: a guard -1, the k elements, a sentinel N; kernels
// pass the address of element 0.
//
// Exact: every entry is an integer. A table whose counts could leave 32 bits (C(width - 1,
// levels) or (width - 1) C(width - 1, levels - 1) from 2^31 on) stops the run at build time.
// Tests: tests/correlation/test_detci_strings.cpp.
#pragma once

#include <cstdint>
#include <span>

namespace molvane {

// C(n, k) by the running product r = r (n - i) / (i + 1), i = 0 .. k - 1: 0 for k < 0 or
// 0 <= n < k, 1 for k = 0.
std::int64_t binomial(int n, int k);

// Fills levels x width entries of `table` (levels or width 0: nothing); stops the run, naming
// width and levels, when the counts of such a table leave 32 bits.
void detci_build_address_table(std::span<std::int32_t> table, int width, int levels);

// The rank of the string p[0 .. k-1] (k <= levels of the table).
inline std::int64_t detci_string_rank(const std::int32_t* table, int width, const int* p, int k) {
  std::int64_t rank = 0;
  for (int i = 0; i < k; ++i) rank += table[static_cast<std::int64_t>(i) * width + p[i]];
  return rank;
}

// Writes the first string 0 .. k-1 into the buffer `s` of k + 2 integers (guard, elements,
// sentinel n) and returns the address of element 0.
inline int* detci_first_string(int* s, int k, int n) {
  s[0] = -1;
  for (int i = 0; i < k; ++i) s[i + 1] = i;
  s[k + 1] = n;
  return s + 1;
}

// Steps p (element 0 of a buffer from detci_first_string) to its successor in rank order;
// false after the last string (p[0] = n - k), which is left in place.
inline bool detci_next_string(int* p, int k) {
  for (int b = 0; b < k; ++b) {
    if (p[b] + 1 < p[b + 1]) {
      ++p[b];
      for (int i = 0; i < b; ++i) p[i] = i;
      return true;
    }
  }
  return false;
}

} // namespace molvane
