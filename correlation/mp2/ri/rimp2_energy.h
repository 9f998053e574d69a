// The density-fitted MP2 (RI-MP2) pair kernels: the energy, the three-index amplitude density
// that the gradient needs, the diagonal of the unrelaxed MP2 density and the fit-metric term.
//
// Records: R, an (m|vo) record of one spin (scf/ri_transform.h, distributed by rows: row i on node
// i mod nodes at slot i div nodes) of Nc + No' rows, row i the Nv x M array R_i[a][m] = (m|a i)
// (m fastest); rows Nc .. Nc + No' - 1 are correlated. V the fit metric (its V^-1/2 block of the
// metric record is used: V^-1 = V^-1/2 V^-1/2), B_i = V^-1/2 R_i, K_ij = B_i^T B_j = (ai|bj),
// Delta = e_i + e_j - e_a - e_b. Energies e: N values, occupied first (core included), then
// virtual.
//
// rimp2_energy_closed(R, P, Q, metric, packed, e, p, E2, nc, no, nv, nfit): closed shell, every
//   ordered pair (i, j) of correlated orbitals: with t = K/Delta, u = (K - K^T)/Delta and
//   T = t + u = (2K - K^T)/Delta,
//     E2 = sum_ij sum_ab K(a,b) T(a,b);
//     the amplitude density P_j = 4 V^-1 sum_(i,a) R_i[a] T_ij(a,b) = dE2/dR_j (core rows zero);
//     p (node 0, N doubles, entries Nc .. N-1 written): occupied p_i -= sum (t^2 + u^2/2) over
//       both places of i in the pairs, virtual p_a += the same;
//     packed (node 0, M(M+1)/2, replaced) = -1/2 sum_(i,a) P_i[a] (V^-1 R_i[a])^T (symmetric),
//       the metric part of dE2.
//   Q (scratch, B_i rows) is created after P and freed at the end (the newest record).
// rimp2_energy_open(Ro, R, P, Q, metric, packed, eo, e, p, Eos, Ess, nc, noo, no, nvo, nv, nfit,
//   accumulate): one spin of an unrestricted reference ("o" the other spin, whose rows Ro pair
//   with this spin's rows for the opposite-spin terms): Eos = 1/2 sum |(a'I|bj)|^2 / Delta over
//   the other spin's I, a' and this spin's j, b; Ess = 1/2 sum_(k,j) sum_ab K (K - K^T)/Delta
//   over this spin's pairs; P_j = 2 V^-1 [sum_(I,a') Ro_I[a'] t + sum_(k,a) R_k[a] w] with
//   t = K'/Delta, w = (K - K^T)/Delta; the diagonals of this spin (p_j -= t^2 + w^2/2 summed,
//   p_b += the same); packed gains (accumulate) or is replaced by -1/2 sum P_i[a] (V^-1 R_i[a])^T.
//   Called for alpha (accumulate 0) and then beta (1), Eos(alpha) + Eos(beta) is the opposite-spin
//   energy and each Ess the same-spin energy of its spin.
// The energies and diagonals on node 0. Collective: row j's B_j is broadcast from its owner for
// every j in ascending order, the Nv x M sums of P_j go onto row j's owner, every node takes part
// whether or not it holds rows.
//
// Tests: tests/correlation/test_rimp2.cpp (against dense references from random rows on 1 to 3
// processes: energies, P as the derivative of E2, the diagonals, the metric term).
#pragma once

#include <string_view>

namespace molvane {

void rimp2_energy_closed(std::string_view R, std::string_view P, std::string_view Q,
                         std::string_view metric, std::string_view packed, std::string_view e,
                         std::string_view p, double* E2, int nc, int no, int nv, int nfit);

void rimp2_energy_open(std::string_view Ro, std::string_view R, std::string_view P,
                       std::string_view Q, std::string_view metric, std::string_view packed,
                       std::string_view eo, std::string_view e, std::string_view p, double* Eos,
                       double* Ess, int nc, int noo, int no, int nvo, int nv, int nfit,
                       int accumulate);

} // namespace molvane
