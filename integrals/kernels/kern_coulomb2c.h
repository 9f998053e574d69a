// Two-centre Coulomb integrals of fitting functions with their centre derivatives.
//
// The fit metric of density fitting is the matrix of Coulomb integrals (k|l) between fitting
// functions on two atoms. Its records are one-centre records of single fitting primitives
// (fit_records.h: p = the exponent alpha, K = 2 pi^(5/2) / alpha^(3/2), P = the atom, L = the
// shell type l, prim_a = the primitive's index in its atom block, one Hermite vector of n(l)
// doubles per spherical component). For a first record (exponent p1, K1, P1, N1 = 2l1+1 vectors
// v1) and a second (p2, K2, P2, N2 = 2l2+1 vectors v2):
//   rho = p1 p2 / (p1 + p2),  pref = sqrt(rho) K1 K2 / (2 pi^(5/2)),
//   R the Hermite cube of order l1 + l2 + order at P1 - P2 seeded with pref (-2 rho)^m F_m,
//   I_k(c1, c2) = sum_t sum_tau v1_c1[t] (-1)^|tau| v2_c2[tau] R[key(t) + key(tau) + off_k],
// off_k the cube offset of derivative component k = 1, x, y, z, xx, xy, yy, xz, yz, zz (0, 1, 41,
// 1681, 2, 42, 82, 1682, 1722, 3362). Component k is the derivative of (k|l) with respect to the
// position of the first record's atom; with respect to the second atom it is its negative for
// odd orders and equal for even ones. `order` 0, 1 or 2 gives d = 1, 4 or 10 components: the
// value first, then the derivatives up to that order. Every record pair is evaluated (no
// threshold).
//
// Primitive output: d N1 N2 doubles, element (k, c2, c1) at k N1 N2 + c2 N1 + c1, overwritten.
// Contracted output: m2 m1 sub-blocks of d N1 N2 doubles, m1 and m2 the shells of type l1 on
// atom 1 and l2 on atom 2; the sub-block of shells (s1, s2) at (s2 m1 + s1) d N1 N2 holds
//   sum over records r1, r2 of c1(s1, prim_a of r1) c2(s2, prim_a of r2) I(r1, r2),
// coefficients of set 1 of the atom blocks (shell s of type l: column first(l) + s).
//
// The sums run over the nonzero entries of the two records' vectors alone (eri_core.h): a
// solid-harmonic Gaussian expands in a handful of components of order l. The first list's
// records are summed per shell of type l1 (weighted through the Boys values when a record serves
// one shell) before the second record's coefficients are applied. One pool block per call (two
// small ones for the entry lists).
// Limits, checked once per call with a message naming the kernel (kern_limits.h): order 0..2,
// record L <= 22, l1 + l2 + order <= 40.
//
// Tests: tests/integrals/test_coulomb_libint.cpp and test_coulomb_blocks.cpp (against libint2's
// two-centre integrals to l = 7 and their first derivatives to l = 6, second derivatives against
// finite differences, same-centre derivatives, swapping the records, an extended-precision
// reference at l = 8).
#pragma once

#include "integrals/kernels/pair_list.h"

namespace molvane {

struct basis_atom_block; // chem/basis.h

// The offsets of the ten derivative components 1, x, y, z, xx, xy, yy, xz, yz, zz in the cube.
inline constexpr int hermite_deriv_offsets[10] = {0, 1, 41, 1681, 2, 42, 82, 1682, 1722, 3362};

void kern_coulomb2c_prim_deriv(double* out, const prim_pair_record& first,
                               const prim_pair_record& second, int order, int N1, int N2);

void kern_coulomb2c_deriv(double* out, const prim_pair_record* list1, const prim_pair_record* list2,
                          const basis_atom_block& block1, const basis_atom_block& block2,
                          int count1, int count2, int order, int l1, int l2);

} // namespace molvane
