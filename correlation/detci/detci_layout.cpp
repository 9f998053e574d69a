/*
 * Builds the index tables of the truncated CI vector and expands a block into explicit occupation
 * lists. Level counts per spin come first, since block sizes are their products and offsets are
 * the running sum of those sizes. The tables follow from the integers alone, while the lists are
 * written by walking a block in index order.
 */
#include "correlation/detci/detci_layout.h"

#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <algorithm>

namespace molvane {

namespace {

// Two values below this limit still add up within a signed 64-bit integer, so nk can be increased
// first and tested afterwards.
constexpr std::int64_t count_limit = std::int64_t{1} << 62;

[[noreturn]] void too_large(int na, int nb, int m, int n) {
  mp_fatal("\n determinant space of %d alpha and %d beta electrons in %d orbitals at level %d: "
           "its counts exceed 62 bits\n",
           na, nb, m, n);
}

// NTs(k) for k = 0 .. n behind two zeros: (N - k + 1) NTs(k - 1) (m - N - k + 1) / k^2, exact.
std::vector<std::int64_t> level_counts(int occ, int na, int nb, int m, int n) {
  std::vector<std::int64_t> c(static_cast<std::size_t>(n + 3), 0);
  c[2] = 1;
  for (int k = 1; k <= n; ++k) {
    // c[k + 1] is the count of level k - 1. Multiplying before dividing keeps the quotient exact:
    // occ = 2, m = 4 gives 1, 4, then 1 * 4 * 1 / 4 = 1.
    const __int128 next = __int128{occ - k + 1} * c[static_cast<std::size_t>(k + 1)] *
                          (m - occ - k + 1) / (std::int64_t{k} * k);
    if (next <= 0) break; // a factor reached 0: every higher level is empty too
    if (next >= count_limit) too_large(na, nb, m, n);
    c[static_cast<std::size_t>(k + 2)] = static_cast<std::int64_t>(next);
  }
  return c;
}

} // namespace

detci_layout count_strings_by_level(int na, int nb, int m, int n) {
  detci_layout s;
  s.na = na;
  s.nb = nb;
  s.m = m;
  s.n = n;
  s.nta_ = level_counts(na, na, nb, m, n);
  s.ntb_ = level_counts(nb, na, nb, m, n);
  s.nt.assign(static_cast<std::size_t>(n + 1), 0);
  s.offset.assign(static_cast<std::size_t>(n + 1) * static_cast<std::size_t>(n + 1), 0);
  s.nk = 0;
  s.mt = 1;
  for (int level = 0; level <= n; ++level) {
    for (int kb = 0; kb <= level; ++kb) {
      const __int128 size = __int128{s.ntb(kb)} * s.nta(level - kb);
      if (size >= count_limit) too_large(na, nb, m, n);
      // Stored before nk grows, so an empty block shares the offset of its successor. For n = 1
      // the order (ka, kb) is (0, 0), (1, 0), (0, 1).
      s.offset[static_cast<std::size_t>(kb * (n + 1) + level - kb)] = s.nk;
      s.nt[static_cast<std::size_t>(level)] += static_cast<std::int64_t>(size);
      s.mt = std::max(s.mt, static_cast<std::int64_t>(size));
      s.nk += static_cast<std::int64_t>(size);
      if (s.nk >= count_limit) too_large(na, nb, m, n);
    }
  }
  return s;
}

void detci_block_occupations(int* destination, int na, int nb, int m, int ka, int kb) {
  if (!mp_master()) return;
  const std::int64_t width = na + nb;
  detci_walk_block(
      na, nb, m, ka, kb, [](std::int64_t) { return true; },
      [&](std::int64_t index, const int* ha, const int* hb, const int* pa, const int* pb) {
        int* out = destination + index * width;
        // Replacement in place can leave the list unsorted: na = 2 with hole 0 and particle 1
        // gives 3, 1.
        detci_string_list(out, na, ka, ha, pa);
        detci_string_list(out + na, nb, kb, hb, pb);
      });
}

} // namespace molvane
