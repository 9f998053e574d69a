// Screened pair lists of two atoms for the electron-repulsion, three-index and magnetic drivers.
//
// Records are prim_pair_record (pair_list.h). For a candidate pair (primitive i of A, exponent
// a; primitive j of B, exponent b):
//   p = a + b, v = ab |AB|^2 / p, K = 2 pi^(5/2) exp(-v) / (p sqrt p), P = (a A + b B) / p;
//   cut = -ln(threshold) for threshold > 0, otherwise 50;
//   exponent test: v <= cut; size test: threshold <= |w K| with the builder's weight w;
//   one-centre pair: |AB|^2 <= 1e-16.
// Every builder keeps only pairs whose weight w is nonzero (so that the fillers' normalisation
// never divides by zero, whatever the threshold); exp is evaluated only for pairs that pass the
// exponent test.
//
//   builder                    weight w                                  one-centre pairs
//   pair_lists_by_contraction  cA cB of the two shells (zero: not listed) size-tested
//   pair_list_shell            mA mB, largest |c| over shells of la / lb  always kept
//   pair_lists_by_shell        as pair_list_shell, per (lA, lB)           always kept
//   pair_lists_rihf            signed largest c of each primitive's row   size-tested
//
// Record order is B's primitive outer, A's inner. The builders write p, K, P, L, prim_a, prim_b
// and herm (never herm2). One pool block holds the records (sized for the worst case), one the
// Hermite vectors of all records, given out as consecutive slices in record order and not
// cleared (the fillers of pair_fill.h overwrite them):
//   by_contraction: L = l(iA) + l(jB) + extra_l, slice vectors (2l(iA)+1)(2l(jB)+1) n(L);
//   shell, by_shell: L = la + lb + extra_l, slice vectors (2la+1)(2lb+1) n(L);
//   rihf: L = maxl(i) + maxl(j), slice fA fB n(L) with f = (l+1)^2 when the primitive's lowest l
//     is 0, else 2l+1.
// The caller releases everything with mem_free of the first block (the starts array of
// by_contraction, otherwise the record block).
//
// Tests: tests/integrals/test_pair_lists.cpp (cut-off values, the exponent and size boundaries,
// one-centre rules, zero coefficients, empty results, record and slice layout).
#pragma once

#include "integrals/kernels/pair_list.h"

#include <cstdint>

namespace molvane {

// The exponent cut-off of a threshold: -ln(threshold), or 50 when threshold <= 0.
double pair_screen_cut(double threshold);

// One list per contracted shell pair: list k = jB nA + iA (nA, nB the shell counts) holds the
// records from starts[k] to starts[k+1], counts[k] of them; lists by jB outer, iA inner. The
// end record after the last list gets herm = end of the vector block. With every pair screened
// out the lists are empty (all starts equal to the record block).
void pair_lists_by_contraction(prim_pair_record*** starts_out, int** counts_out,
                               const basis_atom_block& block_a, const basis_atom_block& block_b,
                               const double centre_a[3], const double centre_b[3], int extra_l,
                               int vectors, double threshold);

// Pool bytes pair_lists_by_contraction keeps at most for these blocks, whatever the centres and
// the threshold (every pair with nonzero coefficients listed).
std::int64_t pair_lists_by_contraction_room(const basis_atom_block& block_a,
                                            const basis_atom_block& block_b, int extra_l,
                                            int vectors);

// One list for shell types (la, lb): every pair with nonzero coefficients in some shell of type
// la on A and lb on B. Empty: *list_out null, *count_out 0, nothing kept. The end record is not
// written.
void pair_list_shell(prim_pair_record** list_out, int* count_out, const basis_atom_block& block_a,
                     const basis_atom_block& block_b, const double centre_a[3],
                     const double centre_b[3], int la, int lb, int extra_l, int vectors,
                     double threshold);

// The lists of pair_list_shell for every lB = 0..lmax_B (outer), lA = 0..lmax_A in one record
// block: lists_out[lB 10 + lA], counts_out[lB 10 + lA] (arrays of 100). An empty list points
// at the start of the next one. With no record at all, lists_out[0] is null and nothing is kept.
void pair_lists_by_shell(prim_pair_record** lists_out, int* counts_out,
                         const basis_atom_block& block_a, const basis_atom_block& block_b,
                         const double centre_a[3], const double centre_b[3], int extra_l,
                         int vectors, double threshold);

// All primitive pairs of two atoms for the in-core RI path, filled and normalised here: per
// record the values vectors of every (lA', lB') from the primitives' lowest to largest l (lB'
// outer), at the record's n(L); weight the signed largest coefficients mA mB. Note the centres
// before the blocks.
void pair_lists_rihf(prim_pair_record** list_out, int* count_out, const double centre_a[3],
                     const double centre_b[3], const basis_atom_block& block_a,
                     const basis_atom_block& block_b, double threshold);

} // namespace molvane
