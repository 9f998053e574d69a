// The primitive lists of one fitting atom, the fitting side of the pair-fit kernels
// (kern_fit_pairs.h).
//
// For a fitting atom with np primitive exponents a_i (ascending, as in the atom block) and nvec
// vectors, two lists of records in the prim_pair_record layout, each of np records and an end
// record:
//   list 1, record i: p = a_i, K = 1, P = the atom's position, L = L_i (the largest l of the
//     shells in which primitive i has a nonzero set-1 coefficient), herm = herm2 = its nvec
//     vectors of n(L_i) doubles (vector v at v n(L_i)); prim_a, prim_b unwritten;
//   list 2, record j: K = 1, P as above, L = M_j = max over i >= j of L_i, herm = herm2 = nvec
//     vectors of n(M_j); p unwritten (0). A far-field kernel uses record j of list 2 for
//     primitives j, j+1, ... of list 1 together.
// One pool block holds both record arrays (list 2 right after list 1's end record), a second
// one all vectors (list 1's, then list 2's); each end record points one past its list's
// vectors. mem_free(list 1) releases everything.
//
// The vector of a fitting function of angular momentum l on primitive i is a_i^(-3/2) times the
// Hermite expansion of S_lm(r - P) exp(-a_i |r - P|^2) (fit_records.h): the scale factors
// f_i(l) = a_i^(-3/2) (2 a_i)^-l, f_i(0) = 1/(a_i sqrt(a_i)), each next one divided by 2 a_i.
// With K = 1 on this side, the pair kernels' prefactor sqrt(rho) K_pair then gives the Coulomb
// integral of the pair with the fitting function.
//
// Fit-space vectors (the build's coefficients, the fill's output): nvec vectors of nF doubles,
// nF the spherical functions of the atom by shell, 2l+1 components of a shell in the order of
// sph_transform.h. Shell l <= 9 (kern_limits.h; checked).
//
// Tests: tests/integrals/test_fit_records.cpp (shapes, the telling vectors, adjointness of build
// and fill); test_fit_libint.cpp (the path through kern_coulomb_fit against libint2).
#pragma once

#include "integrals/kernels/pair_list.h"

namespace molvane {

struct basis_atom_block; // chem/basis.h

// Builds both lists (list2_out may be null: list 2 is built but not returned) and sets
// *count_out = np. Every vector is 0.0, unless `coefficients` (nvec x nF) is given: then list-1
// record i's vector v is sum over shells s with c = set-1 coefficient of i in s nonzero of
// c f_i(l_s) times the back-transformed fit coefficients of s (sph_transform direction 1, into
// the order-l_s block), and list-2 record j's vector the sum of list-1 vectors i >= j.
void fit_prim_lists_build(prim_pair_record** list1_out, prim_pair_record** list2_out,
                          int* count_out, const double position[3], const basis_atom_block& block,
                          const double* coefficients, int nvec);

// Turns result vectors (herm2) on the lists into fit-space values: out (nvec x nF) is cleared;
// with list 2 given, list-2 record j's first n(L_i) entries of each vector are first added into
// list-1 record i's for every j <= i (list 1 is changed in place); then each list-1 vector is
// transformed to spherical components per order (direction 0) and added, times c f_i(l_s), into
// the values of every shell s with c != 0. The transpose of the build's coefficient step:
// <build(x), y> = <x, fill(y)> over the list-1 vectors when list 2 is left out.
void fit_prim_lists_fill(const prim_pair_record* list1, const prim_pair_record* list2,
                         const basis_atom_block& block, double* out, int nvec);

} // namespace molvane
