// The density, Lagrangian and back-transformation kernels of CID_OLD (sbd.h for the pair records
// and the counts): the closed-shell two-particle density blocks of the normalised CI vector, their
// way back to the AO basis with the orbital Lagrangian on the way, and the occupied-occupied
// density blocks of the unrestricted mode (sbd_open.h for its records).
//
// Normalisation: with S = T / (1 + <T|T>) the closed-shell CID energy is
//   E = 2 tr(D f) + sum P_oooo R_oooo + sum P_vovo R_vovo + sum P_vvoo R_vvoo + E_ladder,
// every sum over all elements of the pair records (Roooopq, Rvovopq, Rvvoopq of sbd.h), D the
// alpha one-particle density of doubles_one_particle_density(S, T) and E_ladder = sum_ij <C_v S~_ij
// C_v^T, K(C_v T_ij C_v^T)>, S~ = 2S - S^T, K(M)[mu][nu] = sum (mu lambda|nu sigma)
// M[lambda][sigma]. The Lagrangian Y is half of dE/dC of that sum at fixed densities (n x n,
// element (mu, p) at p n + mu, the columns of the core orbitals zero), the convention of
// cphf_zvector_stored.
//
// Kernels (collective; record names; node 0 alone holds Y, a master-only record):
//   sbd_density_oooo(S, T, P, no, nv): P[j][l][i][k] := sum_ab S~_ik^ab T_jl^ab, S~ = 2S - S^T per
//     block (P created if absent; rows j, blocks l, no x no).
//   sbd_density_vovo(S, T, Pvvoo, Pvovo, no, nv): with S~ = 4S - 2S^T and T~ = T - T^T / 2 per
//     block and X(i, j) block j of row i, over all i: Pvvoo(j, k) -= T(i, j)^T S~(i, k) + S~(i, k)
//     T(i, j)^T, Pvovo(j, k) += 2 T~(i, j)^T S~(i, k) (the virtual index of i summed, those of j
//     and k kept: [a][b] of block (j, k) pairs with (aj|bk)); then every Pvvoo block := (P +
//     P^T) / 2 (only the symmetric part meets the (vv|oo) integrals).
//     The caller sets both beforehand (the driver: Pvovo = 2 (2S - S^T), Pvvoo = 0).
//   sbd_density_backtransform(Pvovo, Pvvoo, Poooo, Pnono, Pnnoo, Rnono, Rnnoo, C, Y, n, Nc, no,
//     nv): Pnono (created, the layout of the full record of sint_transform_second: row j, block k,
//     [nu][mu]) := C_v Pvovo_jk C_v^T + C_o Poooo_jk C_o^T; Pnnoo (created, the pair layout,
//     packed) := the symmetric part of C_v Pvvoo_jk C_v^T; Y := the derivative of the three block
//     sums in the orbitals of the last transformation step (sbd_transform_aibj) from Rnono and
//     Rnnoo, written on node 0 (occupied and virtual columns; the rest zero). Pvvoo, Poooo (with
//     Pnnoo, Rnnoo) may be empty names.
//   sbd_lagrangian_occupied(Pnono, Pnnoo, nnnj, Y, n, Nc, no): Y(lambda, k) gains sum (mu
//     lambda|nu j) Pnono_jk[nu][mu] + sum over ordered pairs (mu nu|lambda j) Pnnoo_jk(mu nu), the
//     derivative in the orbitals of the second quarter step, which is half that of both occupied
//     steps (the closed-shell densities are symmetric under the exchange of the two electrons);
//     nnnj the first quarter of sint_transform_nnnj.
//   sbd_lagrangian_abcd(S, T, integrals, C, Y, A, D, F, Nc, no, nv, n): Y's virtual columns gain
//     dE_ladder/dC_v / 2 = sum_(k >= l) w_kl (F_kl C_v S~_kl^T + F_kl^T C_v S~_kl), F_kl = K(C_v
//     T_kl C_v^T) from the batches of sbd_term_abcd (A, D, F as there), w_kl = 2 for k > l, 1 for
//     k = l (S proportional to T, as S = T / (1 + <T|T>) is).
//   sbd_density_to_nnnj(Pnono, Pnnoo, nnnj, C, n, Nc, no): nnnj := the half-back-transformed
//     density in the first quarter's layout, per row j and function nu the packed block
//     (X C_o^T + C_o X^T) / 2 of X(mu, k) = Pnono_jk[nu][mu], plus sum_k C_o(lambda, k)
//     Pnnoo_jk in block lambda: sint_backtransform_density then adds the derivative of the
//     block sums in the stored integral values.
//   sbd_density_abcd(S, T, integrals, C, A, D, Nc, no, nv, n): the stored values gain dE_ladder/dv
//     (corr_pair_density_to_stored on the AO pair records A = C_v T_ij C_v^T and D = C_v S_ij
//     C_v^T, j <= i, created and freed here).
//   sbd_density_oooo_u(Ss, Sm, Ts, Tm, Ps, Pm, ou, os, vu, vs), the rows of spin s (sbd_open.h):
//     Ps[j][l][i][k] := 1/2 sum_ab S_ik^ab T_jl^ab over the same-spin records, Pm[j][L][i][K] :=
//     sum_aB S_iK^aB T_jL^aB over the mixed ones (both created, rows os; blocks os x os and ou of
//     os x ou).
//
// Tests: tests/correlation/test_sbd_density.cpp (every kernel against dense formulas on a small
// random case; the water densities against the CID energy; 1, 2 and 3 processes);
// tests/e2e/test_stored_doubles.py (the CID_OLD gradient against CID's and central differences).
#pragma once

#include "correlation/stored_doubles/sbd.h"

namespace molvane {

void sbd_density_oooo(sbd_name S, sbd_name T, sbd_name P, int no, int nv);
void sbd_density_vovo(sbd_name S, sbd_name T, sbd_name Pvvoo, sbd_name Pvovo, int no, int nv);
void sbd_density_backtransform(sbd_name Pvovo, sbd_name Pvvoo, sbd_name Poooo, sbd_name Pnono,
                               sbd_name Pnnoo, sbd_name Rnono, sbd_name Rnnoo, sbd_name mos,
                               sbd_name Y, int n, int Nc, int no, int nv);
void sbd_lagrangian_occupied(sbd_name Pnono, sbd_name Pnnoo, sbd_name nnnj, sbd_name Y, int n,
                             int Nc, int no);
void sbd_lagrangian_abcd(sbd_name S, sbd_name T, sbd_name integrals, sbd_name mos, sbd_name Y,
                         sbd_name A, sbd_name D, sbd_name F, int Nc, int no, int nv, int n);
void sbd_density_to_nnnj(sbd_name Pnono, sbd_name Pnnoo, sbd_name nnnj, sbd_name mos, int n, int Nc,
                         int no);
void sbd_density_abcd(sbd_name S, sbd_name T, sbd_name integrals, sbd_name mos, sbd_name A,
                      sbd_name D, int Nc, int no, int nv, int n);
void sbd_density_oooo_u(sbd_name Ss, sbd_name Sm, sbd_name Ts, sbd_name Tm, sbd_name Ps,
                        sbd_name Pm, int ou, int os, int vu, int vs);

} // namespace molvane
