// The connected-triples energy of the fourth-order and coupled-cluster methods on the closed-shell
// records, with every derivative of that energy the response and density steps need.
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

} // namespace molvane
