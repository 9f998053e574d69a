// Two-electron integrals transformed to pairs of occupied orbitals without storing AO integrals,
// and the weighted contraction of a stored integral record with freshly computed integrals.
//
// eri_transform_mo_pairs writes, for every shell pair (a >= b) of the atom pairs the plan gives
// this node and every ordered pair (i, j) of occupied orbitals, the exchange-type block
//   K^ij_{mu nu} = (mu i | nu j) = sum_{gamma delta} C_{gamma i} C_{delta j} (mu gamma | nu delta)
// (mu in a, nu in b). Per shell pair the integrals (b d' | a c') of every shell pair (a, c'),
// (b, d') with non-empty primitive lists and Q(a c') Q(b d') above the threshold are computed,
// their d' index contracted at once with the orbitals (eri_mo_transform_first) into a half-
// transformed array (mu c | nu j) over all functions c, which eri_mo_transform_second then turns
// into (mu i | nu j) shell by shell.
//
// The record (one per node, made by the caller with room for its blocks, e.g.
// eri_mo_pairs_bytes of the predicted counts):
//   0   int64 B   blocks of this node          8  int64 V   values of this node
//   16  int32 M   nmax^2, the largest shell-pair block (nmax the largest shell)
//   20  int32 S   shells                       24 int32 first[S + 1] (first[S] = N)
//   then int32 blocks[O^2] and int32 values[O^2] per ordered occupied pair, index i O + j,
//   then the blocks: one 8-byte word of two 32-bit halves, (a << 16) | b and (i << 16) | j,
//   followed by n_a n_b doubles (mu i | nu j), mu of shell a outer, nu of shell b inner.
// A block is written only when its largest |value| is above the threshold; both (i, j) and
// (j, i) are stored. The header is written with zero counts first and with the final counts at
// the end; this node's entries of the block and value counters grow by its totals (the caller
// sums them over the nodes). Not collective: the plan (node of atom pair p >= q at
// p (p + 1) / 2 + q) decides what each node computes; a node with no pair writes a header with
// zero counts. Primitive pairs are screened at threshold / (8 Qmax Cmax), Cmax the largest
// |orbital coefficient|.
//
// Faults stopped with a message: more than 65,535 shells or occupied orbitals (16-bit fields of
// the block words), a plan or estimate array of the wrong length, and a block that would not fit
// in the record (checked before every write, naming the record and the counts).
//
// eri_stored_contract reads this node's stored two-electron record (the unique layout of
// eri_record.h), recomputes every block's integrals (primitive pairs at threshold / 1024, lists
// rebuilt only when a block's atom pairs change) and returns
//   sum over stored elements of w(i, j, k, l) * stored value * integral,
// w the unique-record weight, summed over the nodes (every node gets the total). Collective.
// Timer "Two-Electron Gradient".
//
// eri_mo_transform_first / _second are the two quarter transformations (plain loops of axpys
// over r orbitals):
//   first:  half[o + r (k + c2 (j + n i))] += sum_{l < c} I[l + c (j + n (k + c2 i))] C[l r + o]
//           for i < c3, j < n, k < c2, o < r;
//   second: out[(a r + o2) r + o1] += sum_{k < n} C[k r + o2] H[(a n + k) r + o1]
//           for a < c2 c, o2, o1 < r.
// The second reads the slice the first filled with its shell as the second shell (its n is the
// first's c2, its c the first's n).
//
// Tests: tests/integrals/test_eri_mo_pairs.cpp (water and ethanol blocks against a dense
// contraction of the libint2 tensor, random orbitals, one occupied orbital, the header counts,
// a node without pairs, 1 / 2 / 3 processes the same set of blocks, the record room check, the
// stored contraction against a dense sum, r = 1 as dot products).
#pragma once

#include "chem/basis.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace molvane {

// Byte offset of the first block for S shells and O occupied orbitals.
inline std::int64_t eri_mo_pairs_data_offset(int shells, int occupied) {
  return 24 + 4 * (std::int64_t{shells} + 1) + 8 * std::int64_t{occupied} * occupied;
}
// Record bytes for `blocks` blocks of `values` doubles in all: 8 (S + 2 O^2 + 5 + B + V).
inline std::int64_t eri_mo_pairs_bytes(int shells, int occupied, std::int64_t blocks,
                                       std::int64_t values) {
  return 8 * (std::int64_t{shells} + 2 * std::int64_t{occupied} * occupied + 5 + blocks + values);
}

// `occupied`: N x O, orbital index fastest. `Q`: packed shell-pair estimates, S (S + 1) / 2.
// `plan`: A (A + 1) / 2 node indices. `block_counts`, `value_counts`: one entry per node.
void eri_transform_mo_pairs(std::string_view record, const basis_record& basis,
                            std::span<const double> occupied, int occupied_count,
                            std::span<const double> Q, std::span<const std::int32_t> plan,
                            std::span<std::int64_t> block_counts,
                            std::span<std::int64_t> value_counts, double threshold);

double eri_stored_contract(std::string_view record, const basis_record& basis, double threshold);

void eri_mo_transform_first(double* half, const double* block, const double* coefficients, int c,
                            int n, int c2, int c3, int r);
void eri_mo_transform_second(double* out, const double* half, const double* coefficients, int c,
                             int n, int c2, int r);

} // namespace molvane
