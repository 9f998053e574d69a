// Pair lists of the semi-empirical model: its shells are short Gaussian expansions of Slater
// functions (n exponents already scaled by the Slater exponent, n coefficients; all 2l+1
// functions of a shell share them), given as plain arrays instead of atom blocks.
//
// pair_list_nddo: the primitive pairs of one shell on A (la) and one on B (lb), B's Gaussian
// outer and A's inner. With p = a + b, v = ab |AB|^2 / p and cut = -ln(threshold) (50 when the
// threshold is not positive), a pair is dropped when v > cut, and, with
// K = 2 pi^(5/2) exp(-v) / (p sqrt p), when |cA cB K| < threshold; there is no one-centre
// exception, and a pair of zero weight cA cB is never kept (its normalisation would divide by
// zero at a threshold of 0 or below). Kept records get p, K, P = (aA + bB)/p,
// L = la + lb + extra_l, prim_a, prim_b and a slice of `vectors` (2la+1)(2lb+1) n(L) doubles of
// one vector block (not cleared); the end record's herm is the end of the block. No pair: null
// list, count 0, nothing kept. herm2 is not written.
//
// pair_hermite_nddo / pair_hermite_nddo_grad fill the records of such a list (built with
// (extra_l, vectors) = (0, 1) or (1, 7)) as the coefficient-product fillers of pair_fill.h do for
// the values and grad variants: the product vectors of every component pair (and the six centre
// derivatives), s = the square root of their largest self-repulsion, the vectors multiplied by
// c / (s |c|) and K by s |c|, c = cA[prim_a] cB[prim_b].
//
// pair_hermite_nddo_b: every pair of two shells on one atom, built and filled in one call: nA nB
// records (B outer, A inner) and an end record, K = 2 pi^(5/2) / (p sqrt p), P = the centre,
// L = la + lb, one vector of n(L) per component pair holding the product expansion times
// cA_i cB_j; no screening and no normalisation.
//
// All take their blocks from the pool; the caller releases them with mem_free of the record
// block. Shells l <= 9 (checked with a message, kern_limits.h).
//
// Tests: tests/integrals/test_nddo_kernels.cpp (screening, zero weights, the one-centre
// records of l = 0 and (1, 0), the normalisation and the two fillers' value vectors).
#pragma once

#include "integrals/kernels/pair_list.h"

namespace molvane {

void pair_list_nddo(prim_pair_record** list_out, int* count_out, const double centre_a[3],
                    const double centre_b[3], const double* exponents_a, const double* exponents_b,
                    const double* coefficients_a, const double* coefficients_b, int nA, int nB,
                    int la, int lb, int extra_l, int vectors, double threshold);

void pair_hermite_nddo(prim_pair_record* list, const double centre_a[3], const double centre_b[3],
                       const double* exponents_a, const double* exponents_b,
                       const double* coefficients_a, const double* coefficients_b, int la, int lb,
                       int count);
void pair_hermite_nddo_grad(prim_pair_record* list, const double centre_a[3],
                            const double centre_b[3], const double* exponents_a,
                            const double* exponents_b, const double* coefficients_a,
                            const double* coefficients_b, int la, int lb, int count);

void pair_hermite_nddo_b(prim_pair_record** list_out, const double centre[3],
                         const double* exponents_a, const double* exponents_b,
                         const double* coefficients_a, const double* coefficients_b, int nA, int nB,
                         int la, int lb);

} // namespace molvane
