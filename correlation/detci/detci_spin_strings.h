// The spin strings of an excitation-class CI space (detci_layout.h) as the string-driven product
// (detci_sigma_strings.h) and densities (detci_density_strings.h) read them: every string of one
// spin by level, with its occupation, its sort parity and its single replacements
// E_ij |I> = sign |J> (i = j included), and the copy of a vector into the two string matrices.
//
// Matrices. Alpha-major C[Ia][Ib] holds, per block (ka, kb) at that block's offset, row Ia (rank
// within level ka) of NTb(kb) beta strings; beta-major C[Ib][Ia] likewise with the spins
// exchanged. Their elements carry the sort parities of both strings, so that they are the
// coefficients of the ascending determinants.
// Tests: tests/correlation/test_detci_sigma.cpp, tests/correlation/test_detci_solve.cpp.
#pragma once

#include "correlation/ci/detci_strings.h"
#include "correlation/detci/detci_layout.h"

#include <cstdint>
#include <vector>

namespace molvane {

// E_ij |I> = sign |J>: J by level and rank within it, the orbital pair as i m + j (i the
// creator, j the annihilator) and as the index of the unordered pair (casci_pair).
struct detci_string_move {
  std::int32_t rank;
  std::int32_t ij, pair;
  std::int8_t level;
  std::int8_t sign;
};

// The strings of one spin at levels 0 .. top (the space's levels and, where it reaches, one
// more for the intermediates of the same-spin doubles), with their occupations, sort parities
// and single replacements. A string of a space level keeps the moves to levels up to top; one
// of the level above the space keeps those back into the space. Stops the run when the strings
// of one spin do not fit 32-bit ranks.
struct detci_spin_strings {
  int occupied = 0, m = 0, space_top = 0, top = 0;
  std::vector<std::int64_t> count, start; // per level
  std::vector<char> occ;                  // m per string, by global index start[level] + rank
  std::vector<signed char> parity;
  std::vector<std::int64_t> first; // moves of string g at first[g] .. first[g + 1]
  std::vector<detci_string_move> moves;

  detci_spin_strings(int n_occ, int orbitals, int n);

  std::int64_t global(int level, std::int64_t rank) const {
    return start[static_cast<std::size_t>(level)] + rank;
  }
  int level_of(std::int64_t g) const {
    int k = 0;
    while (k < top && start[static_cast<std::size_t>(k + 1)] <= g) ++k;
    return k;
  }
  // The strings of the space's levels (those below the intermediates).
  std::int64_t listed() const {
    return start[static_cast<std::size_t>(space_top)] + count[static_cast<std::size_t>(space_top)];
  }
  const char* occupation(std::int64_t g) const { return occ.data() + g * m; }
  const detci_string_move* moves_begin(std::int64_t g) const {
    return moves.data() + first[static_cast<std::size_t>(g)];
  }
  const detci_string_move* moves_end(std::int64_t g) const {
    return moves.data() + first[static_cast<std::size_t>(g + 1)];
  }
};

// Calls f(index, ka, kb, ra, rb, at_a, at_b) for every element of the vector in vector order:
// its index, levels, string ranks and its places in the alpha-major and beta-major matrices.
template <class F>
void detci_for_each_element(const detci_layout& lay, const detci_spin_strings& alpha,
                            const detci_spin_strings& beta, F&& f) {
  const int na = lay.na, nb = lay.nb, m = lay.m;
  for (int level = 0; level <= lay.n; ++level)
    for (int kb = 0; kb <= level; ++kb) {
      const int ka = level - kb;
      if (ka > alpha.space_top || kb > beta.space_top) continue;
      const std::int64_t nta = lay.nta(ka), ntb = lay.ntb(kb);
      if (nta == 0 || ntb == 0) continue;
      const std::int64_t pa = binomial(m - na, ka), pb = binomial(m - nb, kb);
      const std::int64_t ha = nta / pa, hb = ntb / pb;
      const std::int64_t base = lay.block_offset(ka, kb);
      std::int64_t index = base;
      for (std::int64_t h_b = 0; h_b < hb; ++h_b)
        for (std::int64_t h_a = 0; h_a < ha; ++h_a)
          for (std::int64_t p_b = 0; p_b < pb; ++p_b)
            for (std::int64_t p_a = 0; p_a < pa; ++p_a) {
              const std::int64_t ra = h_a * pa + p_a, rb = h_b * pb + p_b;
              f(index++, ka, kb, ra, rb, base + ra * ntb + rb, base + rb * nta + ra);
            }
    }
}

// The vector c (NK doubles, vector order) into the alpha-major matrix ca and the beta-major
// matrix cb (NK doubles each), the sort parities applied.
void detci_string_matrices(double* ca, double* cb, const double* c, const detci_layout& lay,
                           const detci_spin_strings& alpha, const detci_spin_strings& beta);

// A single replacement of a string of the space filed under its orbital pair: string `from` to
// string `to` (global indices) with its sign.
struct detci_pair_move {
  std::int32_t from, to;
  int sign;
};
using detci_pair_lists = std::vector<std::vector<detci_pair_move>>;

// The replacements within the space (target level at most n) of every string of the space's
// levels, by orbital pair i m + j (m m lists), each list by ascending level of `from`.
detci_pair_lists detci_moves_by_pair(const detci_spin_strings& str, int n);

// The orbital pairs of node `node`, the longest list first to the least loaded node by the
// lengths of the lists (the same choice on every node), in the order dealt; empty lists skipped.
std::vector<int> detci_pairs_of_node(const detci_pair_lists& by_pair, int nodes, int node);

// Calls f(begin, end, from_level, to_level) for each run of a pair's list whose strings `from`
// share one level (the strings `to` then share one too).
template <class F>
void detci_pair_groups(const std::vector<detci_pair_move>& list, const detci_spin_strings& str,
                       F&& f) {
  for (std::size_t begin = 0; begin < list.size();) {
    const int from_level = str.level_of(list[begin].from);
    const std::int64_t past = str.start[static_cast<std::size_t>(from_level)] +
                              str.count[static_cast<std::size_t>(from_level)];
    std::size_t end = begin;
    while (end < list.size() && list[end].from < past) ++end;
    f(begin, end, from_level, str.level_of(list[begin].to));
    begin = end;
  }
}

// The strings of both spins of the space (na, nb, m, n) and their moves by orbital pair, listed
// once for the products and densities of one space (the same on every node, without messages).
struct detci_string_space {
  detci_layout lay;
  detci_spin_strings alpha, beta;
  detci_pair_lists alpha_pairs, beta_pairs;
  detci_string_space(int na, int nb, int m, int n);
};

} // namespace molvane
