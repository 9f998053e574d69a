// Fitting-function records: the functions of one fitting atom as one-centre records.
//
// A fitting function is a real solid-harmonic Gaussian S_lm(r - C) exp(-alpha |r - C|^2) on the
// fitting atom C (spherical components in the order of sph_transform.h). Its Hermite expansion
// in Hermite Gaussians Lambda_k of exponent alpha at C has pure order l:
//   S_lm(r - C) exp(-alpha |r - C|^2) = (2 alpha)^-l sum_k C_l[m][k] Lambda_k,
// k over the Cartesian components of order l. A record in the prim_pair_record layout holding
// that expansion lets the pair kernels treat a fitting function like a pair of primitives:
//   p = alpha, P = C, L as stated per builder, prim_a = the primitive's index in the atom block
//   (not written by fit_prim_records_build), herm = its vectors; prim_b and herm2 unwritten;
//   K = 2 pi^(5/2) / alpha^(3/2) for the list builders, K = 1 for fit_prim_records_build.
// The vector of component m is zero but for its order-l block (the (l+1)(l+2)/2 entries from
// packed position n(l-1)), which holds f C_l[m][k], the back transform (sph_transform
// direction 1) of the unit vector with value f at m:
//   fit_shell_records_fill, fit_records_fill:  f = (1/(2 alpha))^l (l products by 0.5/alpha)
//   fit_shell_lists_contracted_fill:          f = c (1/(2 alpha))^l, c the set-1 coefficient
//                                             of the primitive in the list's shell
//   fit_prim_records_build:                   f = alpha^(-3/2) (1/(2 alpha))^l
//
// Each builder takes one record block and one vector block from the pool (shapes below) and
// gives the records consecutive slices of the vector block in record
// order; the end record after the last one gets herm = the end of the vector block. No record
// is screened (a fitting function has no partner). The caller releases everything with
// mem_free of the first block named per builder. The fillers assume vectors = 1 and
// extra_l = 0: each writes 2l+1 vectors of n(l) doubles per record.
//
// Tests: tests/integrals/test_fit_records.cpp (the telling vectors of l = 0 and 1, the
// selections and list shapes, the expansion against S_lm exp(-alpha r^2) at points to l = 4).
#pragma once

#include "integrals/kernels/pair_list.h"

namespace molvane {

struct basis_atom_block; // chem/basis.h

// One list of primitive records per angular momentum l = 0..lmax of the atom: list l runs from
// lists_out[l] to lists_out[l+1] with counts_out[l] records, the primitives (in block order)
// whose largest |set-1 coefficient| over the shells of type l is nonzero; L = l and
// vectors (2l+1) vectors of n(l). lists_out has lmax + 2 entries, counts_out lmax + 1; one
// record block of (lmax+1) primitives + 1 records, released by mem_free(lists_out[0]).
void fit_shell_records_build(prim_pair_record** lists_out, int* counts_out,
                             const basis_atom_block& block, const double centre[3], int vectors);
void fit_shell_records_fill(prim_pair_record* const* lists, const int* counts,
                            const basis_atom_block& block);

// The list of fit_shell_records_build for one l only (primitives + 1 records). An l that no
// primitive carries gives count 0; the record block is allocated all the same.
void fit_records_build(prim_pair_record** list_out, int* count_out, const basis_atom_block& block,
                       const double centre[3], int l, int vectors);
void fit_records_fill(prim_pair_record* list, int count, const basis_atom_block& block, int l);

// One list per contracted shell s (block order): from (*starts_out)[s] to (*starts_out)[s+1],
// (*counts_out)[s] records, the primitives whose set-1 coefficient in s is not 0.0; L = l(s),
// vectors (2l(s)+1) vectors of n(l(s) + extra_l). Pool blocks in this order: the starts array
// (shells + 1 pointers), the record block (nonzero set-1 coefficients + 1 records), the counts
// (shells int32), the vectors; mem_free(*starts_out) releases them.
void fit_shell_lists_contracted(prim_pair_record*** starts_out, int** counts_out,
                                const basis_atom_block& block, const double centre[3], int extra_l,
                                int vectors);
void fit_shell_lists_contracted_fill(prim_pair_record* const* starts,
                                     const basis_atom_block& block);

// One record per primitive q (block order), built and filled: L_q = its largest l; f_q vectors
// of n(L_q), for l' from its lowest to its largest l and m = 0..2l', with f_q = (L_q+1)^2 when
// its lowest l is 0 and 2L_q+1 otherwise; K = 1 and the factor alpha^(-3/2) in the vectors.
// Two pool blocks (records, then vectors); mem_free(*list_out) releases both.
void fit_prim_records_build(prim_pair_record** list_out, const double centre[3],
                            const basis_atom_block& block);

} // namespace molvane
