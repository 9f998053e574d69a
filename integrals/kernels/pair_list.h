// Primitive-pair records and the basic pair-list builder.
//
// A record stands for the product of one primitive Gaussian on centre A (exponent a) with one
// on centre B (exponent b), reduced by the Gaussian product theorem to one Gaussian with
// exponent p = a + b at P = (aA + bB)/p with the prefactor
//   K = 2 pi^(5/2) exp(-(ab/p) |AB|^2) / p^(3/2),
// and room for the Hermite vectors of that product. Every Hermite vector of a record holds
// n(L) = (L+1)(L+2)(L+3)/6 doubles in the packed order; K / (2 pi) times entry 0 of a vector is
// the integral over space of what it expands.
//
// A list is a contiguous array of records followed by one end record, whose `herm` points one
// past the last double of the list's workspace. The records and then the workspace are two
// blocks of the memory pool taken in that order, so that mem_free(list) releases both.
#pragma once

#include <cstdint>

namespace molvane {

struct basis_atom_block; // control/basis.h

struct prim_pair_record {
  double p;            // exponent sum a + b
  double K;            // 2 pi^(5/2) exp(-(ab/p)|AB|^2) / p^(3/2)
  double P[3];         // product centre
  std::int32_t L;      // order of the pair's Hermite expansion
  std::int32_t prim_a; // primitive index within block A
  std::int32_t prim_b; // primitive index within block B
  double* herm;        // first set of Hermite vectors
  double* herm2;       // second set; equal to herm when the list has none
};

// What the builder reads of an atom's basis block: its distinct exponents, coefficient set 1
// (row per primitive, shell index fastest: entry (i, s) at i * shells + s) and the largest L of
// the shells that use each primitive.
struct pair_basis_block {
  int primitives;
  int shells;
  const double* exponents;    // [primitives]
  const double* coefficients; // [primitives][shells]
  const std::int32_t* max_l;  // [primitives]
};

// Square distance at or below which two centres count as one.
inline constexpr double pair_same_centre = 1e-16;
// Pairs with (ab/p)|AB|^2 above this are dropped whatever the threshold.
inline constexpr double pair_exponent_cutoff = 40;

// Builds the list of primitive pairs of blocks A and B (B's primitive the slow index, A's the
// fast one, in block order). A pair is dropped when (ab/p)|AB|^2 > 40, or when
// threshold > |K cA cB| (cX the largest |coefficient| of the primitive's row) and the centres
// are distinct; pairs on one centre pass that test always. Each record gets
// L = max_l(A primitive) + max_l(B primitive) + extra_l and `vectors` zeroed Hermite vectors of
// n(L) doubles (and as many again in `herm2` when second_set is nonzero, right after `herm`).
// With no pair left, *list_out is null, *count_out is 0 and no pool memory is kept; otherwise
// the caller releases the list with mem_free.
void pair_list_build(prim_pair_record** list_out, int* count_out, const double centre_a[3],
                     const double centre_b[3], const pair_basis_block& block_a,
                     const pair_basis_block& block_b, int extra_l, int vectors, int second_set,
                     double threshold);

// The same for two atom blocks of a Basis record (set-1 coefficients).
pair_basis_block pair_basis_block_of(const basis_atom_block& block);
void pair_list_build(prim_pair_record** list_out, int* count_out, const double centre_a[3],
                     const double centre_b[3], const basis_atom_block& block_a,
                     const basis_atom_block& block_b, int extra_l, int vectors, int second_set,
                     double threshold);

} // namespace molvane
