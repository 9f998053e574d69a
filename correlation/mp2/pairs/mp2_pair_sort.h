// The pair block record of the pair-sorted MP2 and its out-of-core sort by orbital pair.
//
// Pair block record (one per node, in the node's own store; byte offsets):
//   0  int64 B  blocks          8  int64 V  values          16 int32 M  values of the largest block
//   20 int32 S  shells          24 int32 first[S + 1] (first[S] = N)
//   then int32 blocks[no^2] and int32 values[no^2] per orbital pair (key i no + j),
//   then the block stream: an 8-byte tag, 32-bit word 0 = (l << 16) | k (two shells),
//   word 1 = (i << 16) | j (the orbital pair), followed by n_l n_k doubles (mu i | nu j) with
//   mu of shell l outer and nu of shell k inner. eri_transform_mo_pairs writes this layout.
//   A key's words are its blocks (one tag each) plus its values.
//
// mp2_sort_pair_integrals(out, in, scratch, no) reorders this node's record `in` into the new
// record `out` (same size and header, counts of this node) in ascending key order, the blocks of
// one key in their input order, with bounded memory (not collective):
//   R = max(min(B + V, 65536), largest key) doubles per read, W = 4 Pmax per write (Pmax the
//   largest key's words), one block buffer; group size g = 4 when no^2 <= 16, else the smallest
//   power of two from 8 up with 4 g >= no^2;
//   pass 1 streams the input once per first-level group of g keys and appends that group's
//   blocks; every refinement pass splits each group of more than four keys into halves through
//   the scratch record (Pmax g doubles, created and freed here) and the halves into quarters
//   back in place; groups of at most four keys are finally ordered in memory.
// With the print word SORT (`$control print=sort`) node 0 traces its sort: "Noo=%d, nomin=%d,
// g=%d", the group starts, "kl1=", "no1=", "kl2=", "kl4=" lines, "ijkl=%2d,%2d,%2d,%2d" per
// moved block (k, l, j, i) and " %2d %2d %2d %2d %12.8lf" per integral of the final ordering.
//
// mp2_pair_distribute(out, in, no) (collective) gathers the sorted records `in` of all nodes
// into `out` (created here) for the energy step: node d receives, for every i with
// i mod nodes = d in ascending order and every j = 0 .. no-1, the blocks of key (i, j) of all
// nodes (node 0's first) and then, when j != i, those of key (j, i). Per-key word counts are
// exchanged first; each block moves point to point, one (source, destination) pair at a time.
// The header of `out` holds this node's totals and the per-key counts summed over all nodes.
//
// Tests: tests/correlation/test_mp2_pairs.cpp (synthetic records: no = 1, 4 and 10, a block
// larger than the rest of a read, the order of keys and of blocks within a key, the gathered
// layout, on 1, 2 and 3 processes).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {

struct mp2_pair_header {
  std::int64_t blocks = 0, values = 0;
  std::int32_t largest = 0, shells = 0;
  std::vector<std::int32_t> first;                  // shells + 1
  std::vector<std::int32_t> key_blocks, key_values; // no^2 each
  std::int64_t bytes() const {
    return 28 + 4 * std::int64_t{shells} + 8 * std::int64_t(key_blocks.size());
  }
  std::int64_t key_words(std::int64_t key) const {
    return std::int64_t{key_blocks[key]} + key_values[key];
  }
};

mp2_pair_header mp2_pair_header_read(std::string_view record, int no);
void mp2_pair_header_write(std::string_view record, const mp2_pair_header& header);

// The shells, orbital pair and value count of a block tag.
struct mp2_pair_tag {
  int k, l, i, j;
};
mp2_pair_tag mp2_pair_tag_of(double word);
double mp2_pair_tag_word(const mp2_pair_tag& tag);

void mp2_sort_pair_integrals(std::string_view out, std::string_view in, std::string_view scratch,
                             int no);

void mp2_pair_distribute(std::string_view out, std::string_view in, int no);

} // namespace molvane
