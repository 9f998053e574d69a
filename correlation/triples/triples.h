// The connected-triples energy of the fourth-order and coupled-cluster methods on the closed-shell
// and the spin-blocked open-shell records, with every derivative of that energy the response and
// density steps need.
//
// Records (row-cyclic over the occupied index i unless said otherwise, each row slowest first):
//   doubles T      row i: T(i,j,a,b) as [j][a][b]       (ci.Tvvoo, ci.Avvoo)
//   vvvo R3        row i: R3(i,a,b,c) as [a][b][c]      (ci.Rvvvo)
//   vooo R1        row i: R1(i,j,l,a) as [j][l][a]      (ci.Rvooo)
//   vvoo R2        row i: R2(i,j,a,b) as [j][a][b]      (ci.Rvvoo)
//   singles t1     node 0: t1(i,a) at i Nv + a          (ci.Tvo)
//   eo, ev         node 0: the active occupied and virtual orbital energies
// The outputs have the shapes of the matching inputs; do and dv are node-0 vectors of No and Nv.
// The caller allocates every record; the entry points overwrite their outputs completely.
//
// The triples are (i, j, k) with j < i and any k; per triple
//   W0(a,b,c) = - sum_d R3(j,d,b,c) T(k,i,a,d) - sum_d T(k,i,d,c) R3(j,d,b,a)
//               + sum_d R3(i,d,b,c) T(k,j,a,d) + sum_d T(k,j,d,c) R3(i,d,b,a)
//               + sum_d [T(i,j,d,c) - T(i,j,c,d)] R3(k,d,a,b)
//               - sum_l [R1(i,j,l,c) - R1(j,i,l,c)] T(k,l,a,b)
//               + sum_l T(j,l,b,c) R1(i,k,l,a) + sum_l R1(k,i,l,c) T(j,l,b,a)
//               - sum_l T(i,l,b,c) R1(j,k,l,a) - sum_l R1(k,j,l,c) T(i,l,b,a),
//   W(a,b,c)  = W0(a,b,c) - W0(a,c,b),   U(a,b,c) = W(a,b,c) - W(c,b,a) - W(b,a,c),
//   D = 1 / (eo(i) + eo(j) + eo(k) - ev(a) - ev(b) - ev(c)),
//   E = sum over triples and a, b, c of D W^2 + (1/9) D U^2.
//
// triples_energy_r(R3, R1, T, eo, ev, P3, P1, G, do, dv, &E, No, Nv), collective: E on node 0;
//   P3 = dE/dR3, P1 = dE/dR1 entry by entry, G(x,y,a,b) = (2 dE/dT(x,y,a,b) + dE/dT(x,y,b,a)) / 3
//   (not pair-symmetric: the caller symmetrises it), do = dE/deo, dv = dE/dev.
//   No < 2 gives E = 0 and zero outputs. MP4SDTQ, CCD4ST, CCSD4T#1 and CCSD4T#2 take their
//   triples from it.
// triples_energy_ccsd4t_r(R2, R3, R1, t1, T, eo, ev, P2, P3, P1, Y1, G, do, dv, &Et, &Es, No, Nv):
//   the same with the singles intermediate
//     W'0(a,b,c) = t1(i,b) R2(j,k,c,a) + t1(j,c) R2(k,i,a,b) + t1(k,a) R2(i,j,b,c),
//     W'(a,b,c) = W'0(a,b,c) - W'0(a,c,b),
//   Et the energy above, Es = sum D W W' + (1/9) D U U' (U' from W' as U from W); the outputs are
//   the derivatives of Et + Es: P2 = dE/dR2, Y1 = (1/2) dE/dt1, P3, P1, G, do, dv as above.
//
// Open shells (A the spin of the same-spin pair, B the other; the layouts of triples_kernels.h):
// triples_energy_u(R3aa, R3ab, R3ba, R1aa, R1ab, R1ba, Taa, Tab, Tba, eoA, eoB, evA, evB,
//   P3aa, P3ab, P3ba, P1aa, P1ab, P1ba, Yaa, Yab, Yba, doA, doB, dvA, dvB, &Esame, &Emixed, NoA,
//   NoB, NvA, NvB): the same-spin triples i > j > k of spin A and the mixed ones (i > j of spin A,
//   any k of spin B). Same spin: W = (1/2) A3[W0] (A3 the signed sum over the six orders of a,
//   b, c) with
//     W0(a,b,c) = sum_d [R3aa(j,d,c,b) Taa(k,i,a,d) + R3aa(i,d,c,b) Taa(j,k,a,d)
//                        + R3aa(k,d,c,b) Taa(i,j,a,d)]
//               - sum_l [R1aa(i,j,l,c) Taa(k,l,a,b) + R1aa(k,i,l,c) Taa(j,l,a,b)
//                        + R1aa(j,k,l,c) Taa(i,l,a,b)],
//   Esame = sum D W^2 / 6. Mixed (a the B virtual): Emixed = sum D W^2 / 2 with
//     W(a,b,c) = sum_d R3aa(j,d,c,b) Tab(k,i,a,d) - sum_d R3aa(i,d,c,b) Tab(k,j,a,d)
//              + sum_l Taa(j,l,b,c) R1ba(i,k,l,a) - sum_l Taa(i,l,b,c) R1ba(j,k,l,a)
//              + X(c,b) - X(b,c),
//     X(p,q) = sum_d R3ab(k,d,a,p) Taa(i,j,q,d) + sum_d R3ba(j,d,p,a) Tab(k,i,d,q)
//            - sum_d R3ba(i,d,p,a) Tab(k,j,d,q) - sum_l R1aa(i,j,l,p) Tab(k,l,a,q)
//            + sum_l R1ab(k,i,l,p) Tba(j,l,q,a) - sum_l R1ab(k,j,l,p) Tba(i,l,q,a).
//   The outputs are ADDED TO (never cleared: create them zero for a fresh start), so that the
//   mirrored call (bb, ba, ab records in the places of aa, ab, ba, the B vectors in the places of
//   the A ones) accumulates into the same mixed records: Yaa += 4 dE/dTaa, every other output
//   += dE/d(its input), do and dv += dE/de. The energies are those of the call alone.
// triples_energy_ccsd4t_u(R2aa, R2ab, R3aa, R3ab, R3ba, R1aa, R1ab, R1ba, t1A, t1B, Taa, Tab,
//   Tba, eoA, eoB, evA, evB, P2aa, P2ab, P3aa, P3ab, P3ba, P1aa, P1ab, P1ba, Y1A, Y1B, Yaa, Yab,
//   Yba, doA, doB, dvA, dvB, &Es_same, &Es_mixed, &Esame, &Emixed, NoA, NoB, NvA, NvB): with the
//   singles intermediates
//     same spin W' = sum over (x; y, z) in {(i; j, k), (j; k, i), (k; i, j)} of
//                    t1A(x,a) R2aa(y,z,b,c) + t1A(x,b) R2aa(y,z,c,a) + t1A(x,c) R2aa(y,z,a,b),
//     mixed W' = t1B(k,a) R2aa(i,j,b,c) + t1A(i,b) R2ab(k,j,a,c) - t1A(i,c) R2ab(k,j,a,b)
//              + t1A(j,c) R2ab(k,i,a,b) - t1A(j,b) R2ab(k,i,a,c),
//   the singles parts Es = sum D W W' / 6 (same spin) and / 2 (mixed); the outputs add the
//   derivatives of all four energies, P2aa += dE/dR2aa, P2ab += (1/4) dE/dR2ab, Y1 += dE/dt1.
//
// A reference with an active virtual orbital at or below an active occupied one stops (the fatal
// stop, every node) with a message naming the connected triples and both energies before any
// triple is formed.
#pragma once

#include <string_view>

namespace molvane {

void triples_energy_r(std::string_view R3, std::string_view R1, std::string_view T,
                      std::string_view eo, std::string_view ev, std::string_view P3,
                      std::string_view P1, std::string_view G, std::string_view d_o,
                      std::string_view d_v, double* E, int No, int Nv);

void triples_energy_ccsd4t_r(std::string_view R2, std::string_view R3, std::string_view R1,
                             std::string_view t1, std::string_view T, std::string_view eo,
                             std::string_view ev, std::string_view P2, std::string_view P3,
                             std::string_view P1, std::string_view Y1, std::string_view G,
                             std::string_view d_o, std::string_view d_v, double* E_triples,
                             double* E_singles, int No, int Nv);

void triples_energy_u(std::string_view R3aa, std::string_view R3ab, std::string_view R3ba,
                      std::string_view R1aa, std::string_view R1ab, std::string_view R1ba,
                      std::string_view Taa, std::string_view Tab, std::string_view Tba,
                      std::string_view eoA, std::string_view eoB, std::string_view evA,
                      std::string_view evB, std::string_view P3aa, std::string_view P3ab,
                      std::string_view P3ba, std::string_view P1aa, std::string_view P1ab,
                      std::string_view P1ba, std::string_view Yaa, std::string_view Yab,
                      std::string_view Yba, std::string_view doA, std::string_view doB,
                      std::string_view dvA, std::string_view dvB, double* E_same, double* E_mixed,
                      int NoA, int NoB, int NvA, int NvB);

void triples_energy_ccsd4t_u(std::string_view R2aa, std::string_view R2ab, std::string_view R3aa,
                             std::string_view R3ab, std::string_view R3ba, std::string_view R1aa,
                             std::string_view R1ab, std::string_view R1ba, std::string_view t1A,
                             std::string_view t1B, std::string_view Taa, std::string_view Tab,
                             std::string_view Tba, std::string_view eoA, std::string_view eoB,
                             std::string_view evA, std::string_view evB, std::string_view P2aa,
                             std::string_view P2ab, std::string_view P3aa, std::string_view P3ab,
                             std::string_view P3ba, std::string_view P1aa, std::string_view P1ab,
                             std::string_view P1ba, std::string_view Y1A, std::string_view Y1B,
                             std::string_view Yaa, std::string_view Yab, std::string_view Yba,
                             std::string_view doA, std::string_view doB, std::string_view dvA,
                             std::string_view dvB, double* Es_same, double* Es_mixed,
                             double* E_same, double* E_mixed, int NoA, int NoB, int NvA, int NvB);

} // namespace molvane
