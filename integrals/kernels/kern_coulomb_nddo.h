// The semi-empirical two-centre Coulomb kernel with derivatives with respect to the separation.
//
// The model's charge distributions are lists of primitive-pair records (pair_lists_nddo.h), every
// record of a list with the L of its first record and one Hermite vector of n(L) doubles per
// component pair (a of them in the first list, b in the second). For records r1, r2:
//   rho = p1 p2 / (p1 + p2),  pref = sqrt(rho) K1 K2 / (2 pi^(5/2)),
// the pair is skipped when threshold > |pref| (a pair exactly at the threshold is evaluated),
// otherwise, with the cube R of order c + L1 + L2 at P1 - P2,
//   value(k; u, w) = sum_t sum_tau u[t] (-1)^|tau| w[tau] R[key(t) + key(tau) + off_k],
// off_k the cube offsets of the Cartesian derivatives of exactly order c (order 0: 0; order 1:
// x, y, z = 1, 41, 1681; order 2: xx, xy, yy, xz, yz, zz = 2, 42, 82, 1682, 1722, 3362): the
// derivatives with respect to the position of the first distribution.
// out[k a b + j a + i] (s = (c+1)(c+2)/2 components, cleared) = sum over record pairs of
// value(k; vector i of r1, vector j of r2).
//
// The outer loop runs over the shorter list (the second when N1 > N2, otherwise the first): the
// accumulators of the outer record collect the contractions with every inner record and meet
// its vectors once. The callers' vectors are not modified. One pool block per call.
// A point charge is the record p = 1e8, K = 2 pi, L = 0 with one vector 1.0.
// Limits, checked once per call with a message (kern_limits.h): c in 0..2, L1, L2 <= 22,
// c + L1 + L2 <= 40.
//
// Tests: tests/integrals/test_nddo_kernels.cpp (both loop schemes for every order, the
// screening equality, the point-charge record against the nuclear attraction, derivatives
// against finite differences of the separation).
#pragma once

#include "integrals/kernels/pair_list.h"

namespace molvane {

// The cube offsets of the derivative components of exactly order c (six per order).
inline constexpr int hermite_order_offsets[3][6] = {
    {0, 0, 0, 0, 0, 0}, {1, 41, 1681, 0, 0, 0}, {2, 42, 82, 1682, 1722, 3362}};

void kern_coulomb_hermite_nddo(double* out, const prim_pair_record* list1,
                               const prim_pair_record* list2, int N1, int N2, int a, int b, int c,
                               double threshold);

} // namespace molvane
