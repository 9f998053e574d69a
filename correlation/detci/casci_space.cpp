/*
 * Enumerates the N-electron strings of m orbitals and records where the single and same-spin
 * double excitations of each lead, and with what sign. The table constructor steps through the
 * strings in rank order, takes electrons out, puts orbitals back and looks the result's rank up
 * through an address table, so the stepping order and that table must agree. The occupation lister
 * and the printer build these tables for both spins and run through them with beta outside and
 * alpha inside, which reproduces the determinant index.
 */
#include "correlation/detci/casci_space.h"

#include "correlation/ci/detci_strings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {

casci_dimensions casci_space(int na, int nb, int m) {
  casci_dimensions d;
  d.na = na;
  d.nb = nb;
  d.m = m;
  d.ca = binomial(m, na);
  d.cb = binomial(m, nb);
  d.nt = d.ca * d.cb;
  return d;
}

namespace {

// Taking one electron out leaves m - n + 1 free orbitals, its own included: n = 2, m = 4 gives 2 *
// 3 = 6. The records are stored at this fixed spacing, so the loops that fill them must write
// exactly this many per string.
std::int64_t singles_count(int n, int m) {
  return std::int64_t{n} * (m - n + 1);
}
std::int64_t doubles_count(int n, int m) {
  return binomial(n, 2) * binomial(m - n + 2, 2);
}

// The orbitals of `kept` (ascending, sentinel m behind) with `add` (ascending, not in kept)
// merged in; returns the rank of the result.
std::int32_t merged_rank(const std::vector<std::int32_t>& table, int width, const int* kept,
                         int n_kept, const int* add, int n_add) {
  std::int64_t rank = 0;
  int i = 0, j = 0;
  for (int pos = 0; pos < n_kept + n_add; ++pos) {
    // Testing j == n_add first keeps add from being read past its end; each orbital adds the table
    // entry for its final position.
    const int orbital = (j == n_add || (i < n_kept && kept[i] < add[j])) ? kept[i++] : add[j++];
    rank += table[static_cast<std::size_t>(pos) * width + orbital];
  }
  return static_cast<std::int32_t>(rank);
}

} // namespace

casci_string_tables::casci_string_tables(int electrons, int m, int stride, int own)
    : n_(electrons), m_(m), stride_(stride), count_(binomial(m, electrons)),
      ns_(singles_count(electrons, m)), nd_(doubles_count(electrons, m)),
      lists_(count_ * electrons), singles_(count_ * ns_),
      doubles_((count_ + stride - 1) / stride * nd_) {
  // At least one level keeps the address table non-empty when there are no electrons.
  const int width = m + 1, levels = std::max(electrons, 1);
  std::vector<std::int32_t> table(static_cast<std::size_t>(width) * levels);
  detci_build_address_table(table, width, levels);
  std::vector<int> buffer(static_cast<std::size_t>(electrons) + 2), kept(buffer.size());
  std::vector<bool> occupied(static_cast<std::size_t>(m));
  int* s = detci_first_string(buffer.data(), electrons, m);
  std::int64_t rank = 0;
  do {
    std::copy(s, s + electrons, lists_.data() + rank * electrons);
    std::fill(occupied.begin(), occupied.end(), false);
    for (int i = 0; i < electrons; ++i) occupied[static_cast<std::size_t>(s[i])] = true;
    casci_single* single = singles_.data() + rank * ns_;
    for (int i = 0; i < electrons; ++i) {
      int n_kept = 0;
      for (int l = 0; l < electrons; ++l)
        if (l != i) kept[static_cast<std::size_t>(n_kept++)] = s[l];
      int k = 0; // insertion position of p among the kept orbitals
      for (int p = 0; p < m; ++p) {
        while (k < n_kept && kept[static_cast<std::size_t>(k)] < p) ++k;
        // The orbital just vacated is not in kept, so p = s[i] passes here and gives the string
        // itself, with k = i and sign +1. Example: {0, 2} with orbital 0 moved to 3 keeps {2}, so
        // i = 0, k = 1, the sign is -1 and pair is 6.
        if (k < n_kept && kept[static_cast<std::size_t>(k)] == p) continue;
        const std::int32_t target = merged_rank(table, width, kept.data(), n_kept, &p, 1);
        const int high = std::max(p, s[i]), low = std::min(p, s[i]);
        *single++ = {target, (i + k) % 2 == 0 ? 1 : -1, s[i], p, high * (high + 1) / 2 + low};
      }
    }
    // The owned ranks fill consecutive slots: stride 3 and own 1 send ranks 1, 4, 7 to slots 0, 1,
    // 2. For other ranks the pointer lands in an owned string's slot, so the loop condition below
    // must keep them from writing.
    casci_double* twice = doubles_.data() + rank / stride * nd_;
    for (int j = 1; j < electrons && rank % stride == own; ++j)
      for (int k = 0; k < j; ++k) {
        int n_kept = 0;
        for (int l = 0; l < electrons; ++l)
          if (l != k && l != j) kept[static_cast<std::size_t>(n_kept++)] = s[l];
        int wy = 0;
        for (int y = 0; y < m; ++y) {
          while (wy < n_kept && kept[static_cast<std::size_t>(wy)] < y) ++wy;
          if (wy < n_kept && kept[static_cast<std::size_t>(wy)] == y) continue;
          // x starts again from 0 for each y, so its position does too, while wy carries on with
          // the ascending y.
          int wx = 0;
          for (int x = 0; x < y; ++x) {
            while (wx < n_kept && kept[static_cast<std::size_t>(wx)] < x) ++wx;
            if (wx < n_kept && kept[static_cast<std::size_t>(wx)] == x) continue;
            // Putting u and v back gives wx = k and wy = j - 1, so the exponent below is 2k + 2j
            // and the sign +1.
            const int add[2] = {x, y};
            const std::int32_t target = merged_rank(table, width, kept.data(), n_kept, add, 2);
            // x lands at position wx, y at wy + 1 (x sits below it).
            const int sign = (k + j + wx + wy + 1) % 2 == 0 ? 1 : -1;
            *twice++ = {target, sign, s[k], s[j], x, y};
          }
        }
      }
    ++rank;
  } while (detci_next_string(s, electrons));
}

void casci_occupation_lists(int* destination, int na, int nb, int m) {
  const casci_string_tables alpha(na, m), beta(nb, m);
  int* out = destination;
  for (std::int64_t b = 0; b < beta.strings(); ++b)
    for (std::int64_t a = 0; a < alpha.strings(); ++a) {
      out = std::copy(alpha.string(a), alpha.string(a) + na, out);
      out = std::copy(beta.string(b), beta.string(b) + nb, out);
    }
}

void casci_print_vector(const double* vectors, const double* energies, int na, int nb, int m, int k,
                        double threshold) {
  const casci_dimensions d = casci_space(na, nb, m);
  // The prefix is m + 4 characters wide, as is the one of the determinant lines, so the energies
  // stand above their coefficient columns.
  std::printf("  %sE ", std::string(static_cast<std::size_t>(m), ' ').c_str());
  for (int s = 0; s < k; ++s) std::printf("%12.5lf", energies[s]);
  std::printf("\n");
  const casci_string_tables alpha(na, m), beta(nb, m);
  std::string codes(static_cast<std::size_t>(m), '0');
  for (std::int64_t b = 0; b < beta.strings(); ++b)
    for (std::int64_t a = 0; a < alpha.strings(); ++a) {
      const std::int64_t index = b * d.ca + a;
      double largest = 0;
      for (int s = 0; s < k; ++s) largest = std::max(largest, std::fabs(vectors[s * d.nt + index]));
      if (!(largest >= threshold)) continue;
      std::fill(codes.begin(), codes.end(), '0');
      for (int i = 0; i < na; ++i) codes[static_cast<std::size_t>(alpha.string(a)[i])] = 'A';
      for (int i = 0; i < nb; ++i) {
        char& c = codes[static_cast<std::size_t>(beta.string(b)[i])];
        // Relies on the alpha codes being written first: alpha {0, 1} and beta {0, 2} in four
        // orbitals give 2AB0.
        c = c == 'A' ? '2' : 'B';
      }
      std::printf(" |%s| ", codes.c_str());
      for (int s = 0; s < k; ++s) std::printf("%12.7lf", vectors[s * d.nt + index]);
      std::printf("\n");
    }
}

} // namespace molvane
