// Couplings of a CAS vector (casci_space.h) with the determinants in which one active electron
// has moved to an external orbital: the first class of the multireference CI.
//
// Orbitals: o inactive (0 .. o-1), m active (o .. o+m-1, numbered 0 .. m-1 in the strings), nv
// external (o+m .. o+m+nv-1, external v is orbital o + m + v). h packed symmetric and the
// integrals pair-packed (casci_kernels.h) over all o + m + nv orbitals; the one-electron
// operator h carries whatever the inactive orbitals add (the caller's choice).
//
// gvfa(K, v) at K nv + v, K = (alpha rank) + C(m, Na-1) (beta rank) over the reduced
// determinants with one active alpha electron fewer: sum_I c(I) <K + v|H|I>, where the
// determinant K + v has the external alpha orbital after the active alpha orbitals (and the
// alpha creators before the beta ones). gvfb likewise with K = (alpha rank) + C(m, Na) (beta
// rank) and the external beta orbital after the active beta orbitals. The three kinds of
// coupling, for the moved electron q at position i of its string (N electrons of that spin):
//   q -> v                          (-1)^(N+i+1) h(q, v)
//   y, x (positions k < j) -> p, v  (-1)^(N+k+j+l+1) [(py|vx) - (px|vy)], p at position l of
//                                   the remaining N-2 orbitals (p may be y or x)
//   q -> v with r -> t of the other spin (removal position j, t at position l of the rest;
//                                   t may be r)   (-1)^(N+j+i+l+1) (tr|vq)
//
// Collective: node 0 passes the arrays (gvfa, gvfb cleared or holding sums to add to); the
// other nodes ignore them. Node 0 broadcasts c (NT doubles), h and the integrals; determinant I
// goes to node I mod nodes; both arrays are summed onto node 0. With print >= 2 node 0 alone
// lists every determinant ("%3d: |alpha|beta|", orbitals 1-based) and every coupling it
// evaluates for it (the other nodes print nothing).
// Tests: tests/correlation/test_detci_sigma.cpp (against Slater-Condon matrix elements with
// explicitly built external determinants; 1, 2 and 3 processes).
#pragma once

namespace molvane {

void mrci_external_couplings(double* gvfa, double* gvfb, const double* c, const double* h,
                             const double* v, int o, int na, int nb, int m, int nv, int print = 0);

} // namespace molvane
