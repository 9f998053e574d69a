// Density-fitted MP2 energy of a closed-shell reference with every three-index integral in
// memory, and the transformation of those integrals to orbital pairs.
//
// B: element (P(m, n), q) at P(m, n) M + q (N basis functions, M fitting functions, P the packed
// pair index); Vinv the packed inverse fit metric; orbitals N x N, orbital k at k N.
//
// incore_ri3c_mo_transform(T, B, Cocc, Cvirt, N, nocc, nvirt, M): T[(i nvirt + a) M + q] =
//   (q| a i) = sum_mn Cvirt(m, a) B_q(m, n) Cocc(n, i), so orbital i's block is M x nvirt.
// incore_rimp2_energy(B, Vinv, C, e, E, N, no, M): with the first no orbitals occupied and the
//   other nv = N - no virtual, (ia|jb) ~ sum_pq (ia|p) Vinv_pq (q|jb); prints for every pair
//   j <= i (i outer) "E(%2d,%2d) = %10.7lf\n" with j, i and
//   e_ij = sum_ab K_ab (4 K_ab - 2 K_ba) / (e_i + e_j - e_a - e_b), halved when i = j,
//   K_ab = (ia|jb); then "E2 = %10.7lf\n" with their sum, which E receives (the closed-shell MP2
//   energy with every electron correlated). Timer "RI-MP2 Energy".
//
// Tests: tests/incore/test_incore_rimp2.cpp (against a dense MP2 of the fitted integrals, one
// occupied orbital, no virtual orbital).
#pragma once

namespace molvane {

void incore_ri3c_mo_transform(double* T, const double* B, const double* Cocc, const double* Cvirt,
                              int n, int nocc, int nvirt, int m);
void incore_rimp2_energy(const double* B, const double* Vinv, const double* C, const double* e,
                         double* E, int n, int no, int m);

} // namespace molvane
