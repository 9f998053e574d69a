// The density-fitted MP2 energy with the occupied block of its unrelaxed density: what the MP2
// on model-potential orbitals (mp2/stored/mp2df_run.h) needs for its parameter derivatives.
//
// Records: Ra (Rb), (m|vo) records of the alpha (beta) orbitals (scf/ri_transform.h, row o of
// Nc + No' rows on node o mod nodes, Nv x M, element (a, m) at a M + m), rows Nc .. Nc+No'-1
// correlated; the metric record's V^-1/2 block (as in rimp2_energy.h); the orbital energies ea
// (eb) of N values. B_i = V^-1/2 R_i is formed by each row's node and then copied to every node
// (No' Nv M doubles per spin), K_ij = B_i B_j^T = (ai|bj), D = e_i + e_j - e_a - e_b.
//
// rimp2_pair_densities(Ra, Rb, metric, ea, eb, e2, Pa, Pb, nc, na, nb, n, nfit, closed)
// (collective); every node sums the pairs of the orbitals j it owns, the sums go onto node 0:
//   closed (Rb, eb, Pb unused): t = K/D, u = 2t - t^T; e2[0] = E2 = sum_ij <K_ij, u_ij>,
//     Pa(i, k) = -sum_j <t_ij, u_kj> (the density of one spin: half of dE2/dF_ik);
//   open: per spin s, w = (K - K^T)/D over pairs of that spin, e2[1] (alpha), e2[2] (beta)
//     = 1/2 sum <K_ij, w_ij>, P_s(i, k) = -1/2 sum_j <w_ij, w_kj>; opposite spin
//     K'(a, b') = (ai|b'J), t' = K'/D, e2[3] = sum_{i,J} <K', t'>, Pa(i, k) -= sum_J <t'_iJ,
//     t'_kJ>, Pb(J, L) -= sum_i <t'_iJ, t'_iL>; e2[0] their sum.
//   P_s = dE2/dF_s on the correlated occupied block (No' x No', row-major) in the F_s-
//   semicanonical orbitals. A zero or positive denominator is not checked here (callers run
//   mp2_check_gap first).
//
// Tests: tests/e2e/test_mp2df.py (E2 against rimp2_run's, closed and unrestricted; the
// derivatives built from P against central differences).
#pragma once

#include <string_view>
#include <vector>

namespace molvane {

void rimp2_pair_densities(std::string_view Ra, std::string_view Rb, std::string_view metric,
                          std::string_view ea, std::string_view eb, double e2[4],
                          std::vector<double>& Pa, std::vector<double>& Pb, int nc, int na, int nb,
                          int n, int nfit, bool closed);

} // namespace molvane
