// The excitation-class CI vector: determinants of m orbitals with Na alpha and Nb beta
// electrons, truncated at a total excitation level n above the reference determinant (alpha
// orbitals 0 .. Na-1, beta orbitals 0 .. Nb-1).
//
// A spin string of level k replaces k of its N occupied orbitals (the holes, a k-subset of
// 0 .. N-1) by k virtual orbitals (the particles, a k-subset of 0 .. m-N-1, numbered from the
// first virtual orbital N); there are NTs(k) = C(N, k) C(m - N, k) of them. Block (ka, kb)
// holds the determinants of an alpha string of level ka and a beta string of level kb,
// NTa(ka) NTb(kb) elements; blocks follow each other by total level K = ka + kb <= n and,
// within a level, by ascending kb. Inside a block the element of the holes and particles with
// colexicographic ranks Hb, Ha, Pb, Pa sits at
//   ((Hb C(Na, ka) + Ha) C(m - Nb, kb) + Pb) C(m - Na, ka) + Pa,
// so beta holes vary slowest and alpha particles fastest; Hb C(Na, ka) + Ha is the element's
// hole row. The element stands for the determinant whose alpha list is 0 .. Na-1 with the
// j-th smallest hole replaced in place by Na + the j-th smallest particle (the beta list
// likewise), the alpha creators in list order followed by the beta creators in list order;
// orbital_list_sort_parity gives the sign that converts it to ascending order.
//
// Counts, offsets and the vector length are 64-bit: a space whose vector cannot be held is
// refused by the pool that is asked for it, not wrapped round; one whose counts leave 62 bits
// stops in count_strings_by_level.
// Tests: tests/correlation/test_detci_layout.cpp.
#pragma once

#include "correlation/ci/detci_strings.h"

#include <cstdint>
#include <vector>

namespace molvane {

struct detci_layout {
  int na = 0, nb = 0, m = 0, n = 0;
  std::int64_t nk = 1; // vector length
  std::int64_t mt = 1; // largest block, at least 1
  // Level counts with two zeros in front: nta(k) reads 0 at k = -2 and -1, and 0 above the
  // highest level a spin can reach. Kernels read neighbouring levels without range tests.
  std::vector<std::int64_t> nta_, ntb_;
  std::vector<std::int64_t> nt;     // level totals NT(K), K = 0 .. n
  std::vector<std::int64_t> offset; // block (ka, kb) at kb (n + 1) + ka, ka + kb <= n
  std::int64_t nta(int k) const { return nta_[static_cast<std::size_t>(k + 2)]; }
  std::int64_t ntb(int k) const { return ntb_[static_cast<std::size_t>(k + 2)]; }
  std::int64_t block_offset(int ka, int kb) const {
    return offset[static_cast<std::size_t>(kb * (n + 1) + ka)];
  }
  std::int64_t block_size(int ka, int kb) const { return nta(ka) * ntb(kb); }
};

// String counts, level totals, block offsets, vector length and largest block of the space;
// the same on every node, without messages. Stops the run when a count leaves 62 bits.
detci_layout count_strings_by_level(int na, int nb, int m, int n);

// Visits the elements of block (ka, kb) in index order (the canonical walk). For every hole
// row r, `row(r)` says whether to visit it; for every visited element
//   element(index, ha, hb, pa, pb)
// gets the element's index in the block and the ascending hole and particle lists of each
// spin (ka or kb entries, holes as orbitals 0 .. N-1, particles as 0 .. m-N-1).
template <class Row, class Element>
void detci_walk_block(int na, int nb, int m, int ka, int kb, Row&& row, Element&& element) {
  if (ka > na || ka > m - na || kb > nb || kb > m - nb || ka < 0 || kb < 0) return;
  std::vector<int> buffers(static_cast<std::size_t>(2 * (ka + kb) + 8));
  int* hb = detci_first_string(buffers.data(), kb, nb);
  int* ha = detci_first_string(hb + kb + 1, ka, na);
  int* pb = detci_first_string(ha + ka + 1, kb, m - nb);
  int* pa = detci_first_string(pb + kb + 1, ka, m - na);
  const std::int64_t particles = binomial(m - na, ka) * binomial(m - nb, kb);
  std::int64_t hole_row = 0;
  do {
    detci_first_string(ha - 1, ka, na);
    do {
      if (row(hole_row)) {
        std::int64_t index = hole_row * particles;
        detci_first_string(pb - 1, kb, m - nb);
        do {
          detci_first_string(pa - 1, ka, m - na);
          do {
            element(index, static_cast<const int*>(ha), static_cast<const int*>(hb),
                    static_cast<const int*>(pa), static_cast<const int*>(pb));
            ++index;
          } while (detci_next_string(pa, ka));
        } while (detci_next_string(pb, kb));
      }
      ++hole_row;
    } while (detci_next_string(ha, ka));
  } while (detci_next_string(hb, kb));
}

// The occupation list of one spin of an element: 0 .. N-1 with hole j replaced in place by
// N + particle j; `list` receives N entries.
inline void detci_string_list(int* list, int n_occ, int k, const int* holes, const int* particles) {
  for (int p = 0; p < n_occ; ++p) list[p] = p;
  for (int j = 0; j < k; ++j) list[holes[j]] = n_occ + particles[j];
}

// Node 0 only (the other nodes return at once): for every element of the non-empty block
// (ka, kb), its alpha list followed by its beta list (Na + Nb integers) at
// destination[index (Na + Nb)].
void detci_block_occupations(int* destination, int na, int nb, int m, int ka, int kb);

} // namespace molvane
