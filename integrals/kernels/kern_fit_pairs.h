// Pair-list kernels against the primitives of one fitting atom and against other pair lists.
//
// Density fitting couples the records of an orbital pair list (pair_list.h; L per record) with
// the primitive lists of one fitting atom (fit_atom_lists.h): list 1, one record per primitive
// in ascending exponent order (exponent in p, largest l in L, vectors at herm = herm2), and
// list 2, whose record j stands for primitives j, j+1, ... together; the atom's centre C is P
// of list 1's first record, K of fitting records is not used.
//
// For a pair record (p, K, P, L) and fitting primitive j (exponent v):
//   rho = p v / (p + v),  R^2 = |P - C|^2,  x = rho R^2,  cutoff = -ln(threshold).
// Coulomb type, primitives j visited in ascending order for each pair record:
//   near field (x < cutoff): w[m] = sqrt(rho) K (-2 rho)^m F_m(x), m = 0..L + L_j, list-1 record
//     j;
//   far field (x >= cutoff): w[0] = K sqrt(pi) / (2R), w[m+1] = -(2m+1) w[m] / R^2, m up to
//     L + L'_j with L'_j of list-2 record j; list-2 record j; then the visit ends (the far-field
//     form does not depend on the exponent, so one record serves all remaining primitives).
// Overlap type (list 1 only, no far field; x >= cutoff ends the visit):
//   w[0] = (v/(p+v))^(3/2) exp(-x) sqrt(p) p K / (2 pi), w[m] = -2 rho w[m-1].
// Then the cube R of order L + L_f at P - C (hermite_cube.h) and the table calls of
// integrals/generated/hermite_kernels.h, the fitting side always carrying the sign
// (-1)^(t+u+v) of its components. With K = 1 and the factor a^(-3/2) in the fitting vectors,
// sqrt(rho) K_pair makes these the Coulomb (overlap) integrals of the pair with the fitting
// functions. At a threshold of 1e-10 the far field changes integrals of normalised functions by
// about the threshold (below 1e-9 in the tests).
//
// Limits, checked once per call (kern_limits.h): threshold below 1 (0 or below: infinite cutoff,
// every primitive in the near field); L <= 22 on both sides; L + L_f <= 40. The fitting
// kernels stop with a message otherwise, so that a pair on the fitting centre (R = 0) never
// enters the far-field formula. Each call takes one pool block (Boys values, cube, scratch
// vectors) and releases it. Input vectors are bit for bit unchanged on return. With two or more
// vectors the Coulomb-type directions contract every visit through one table of cube entries
// (hermite_table.h), a matrix product over the vectors, with the bits of one call per vector.
//
// Tests: tests/integrals/test_kern_fit_pairs.cpp (far field against near field, the switch at
// x = cutoff, adjointness of the two directions, many vectors against one at a time, derivative
// contractions against finite differences, the overlap of three Gaussians, the pair-pair kernels
// against kern_coulomb_hermite with the screening equality, the threshold and order refusals);
// test_fit_libint.cpp (three-index integrals against libint2 and, for l = 8, an
// extended-precision reference).
#pragma once

#include "integrals/kernels/pair_list.h"

namespace molvane {

// Pair densities to fit vectors: for each vector v, fitting record f's output herm2_v (n(L_f))
// += (-1)^|k_f| sum_k pair.herm_v[k] R[k_f + k] (list-2 outputs for far-field visits; the lists'
// fill step distributes them, fit_prim_lists_fill).
void kern_coulomb_fit(const prim_pair_record* fit1, const prim_pair_record* fit2,
                      const prim_pair_record* pairs, int nfit, int npairs, int nvec,
                      double threshold);

// Fit coefficients to pair potentials: pair.herm2_v (n(L)) += sum_kf (-1)^|kf| f.herm_v[kf]
// R[k + kf]. With `zero` each pair record's nvec n(L) output doubles are cleared before its
// first primitive, otherwise added to.
void kern_coulomb_fit_deriv(const prim_pair_record* pairs, const prim_pair_record* fit1,
                            const prim_pair_record* fit2, int npairs, int nfit, int nvec, bool zero,
                            double threshold);

// Derivative contraction: out[i] (nc doubles, cleared) += sum over pair records, fitting
// records, k < nf of the Coulomb integral of pair vector k nc + i with fit vector k (herm). The
// pair vectors are nf groups of nc component vectors.
void kern_coulomb_fit_grad(const prim_pair_record* fit1, const prim_pair_record* fit2,
                           const prim_pair_record* pairs, double* out, int nfit, int npairs, int nf,
                           int nc, double threshold);

// First derivatives onto the fitting side: pair vector v is six blocks of n(L) (A_x, A_y, A_z,
// B_x, B_y, B_z derivatives of the density); scratch b = the fitting-side contraction of block
// b (as kern_coulomb_fit, sign included); then, with m = n(L_f) and the fitting record's herm2,
//   vectors s v + o1 .. + 2  += scratch 0..2,   vectors s v + o2 .. + 2  += scratch 3..5,
//   vectors s v + o3 .. + 2  -= scratch 0..2 and -= scratch 3..5 (the fitting centre's share).
void kern_coulomb_fit_1st(const prim_pair_record* fit1, const prim_pair_record* fit2,
                          const prim_pair_record* pairs, int nfit, int npairs, int nvec, int o1,
                          int o2, int o3, int s, double threshold);

// Overlap-type twins of kern_coulomb_fit, kern_coulomb_fit_deriv and kern_coulomb_fit_grad over
// list 1 only.
void kern_overlap_hermite(const prim_pair_record* fit, const prim_pair_record* pairs, int nfit,
                          int npairs, int nvec, double threshold);
void kern_overlap_hermite_b(const prim_pair_record* pairs, const prim_pair_record* fit, int npairs,
                            int nfit, int nvec, bool zero, double threshold);
void kern_overlap_hermite_grad(const prim_pair_record* fit, const prim_pair_record* pairs,
                               double* out, int nfit, int npairs, int nf, int nc, double threshold);

// Which outputs the Coulomb-matrix kernels of two pair lists fill: list A's alone, or both.
enum class pair_sides { first_only, both };

// Coulomb matrix of two pair lists, both built with a second set (inputs at herm, outputs at
// herm2). For each record b of B (outer) and a of A, rho = p_a p_b/(p_a + p_b),
// pref = sqrt(rho) K_a K_b / (2 pi^(5/2)); the record pair is skipped when threshold > |pref|
// (a pair exactly at the threshold is evaluated); cube at P_a - P_b; for each vector v
//   a.herm2_v += the potential of b.herm_v at a,
//   and with pair_sides::both  b.herm2_v += the potential of a.herm_v at b.
// Nothing happens when a list is empty; B's inputs are bit for bit unchanged on return. The
// two lists must not share records (B's vectors are negated in their odd orders while A is
// visited).
// The two names serve the Coulomb build and the three-index fit; they behave alike.
void kern_coulomb_matrix_pairs(const prim_pair_record* list_a, const prim_pair_record* list_b,
                               int count_a, int count_b, int nvec, pair_sides sides,
                               double threshold);
void kern_ri3c_pairs_fit(const prim_pair_record* list_a, const prim_pair_record* list_b,
                         int count_a, int count_b, int nvec, pair_sides sides, double threshold);

} // namespace molvane
