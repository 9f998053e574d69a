// The pair-screened RI-MP2 energy (theory LEMP2_N3) on the pair-screened Hartree-Fock reference
// (rihf_le_scf.h): electron-repulsion integrals in the robust form of the stored three-index
// integrals R_ip = (m|ip) and the pair-atomic fit coefficients S_ip (ri_pair.h),
//   (ia|jb) = S_ia . R_jb + R_ia . S_jb - S_ia^T V S_jb,   V the fit metric,
// which is the density-fitted integral exactly when S is the full fit V^-1 R.
//
// ri_pair_transform_mno_to_mpo(out, mno, orbitals, a, b, c), collective: from a pair-transformed
//   record of b orbitals (ri_pair_transform_mno), the row-cyclic (m|po) record of
//   scf/ri_transform.h: row o < b (node o mod nodes, slot o div nodes) is the c x M array
//   S(p, m) = sum over the own functions j of W_j(m, o) U[a + b + p][j] (element p M + m; zero
//   outside each block's partner fits), summed onto the row's node. (m|vo): a = 0, c = N - b.
// rimp2_le_energy(records, E2, nc, no, nv, M), collective: R, S row-cyclic (m|vo) records of
//   nc + no rows of nv x M; with A_i = R_i - 1/2 V S_i, for every ordered pair (i, j) of rows
//   nc .. nc + no - 1, K(a, b) = S_ia . A_jb + A_ia . S_jb and Delta = e_i + e_j - e_a - e_b (e:
//   N energies, occupied first), t = K / Delta, u = (K(a, b) - K(b, a)) / Delta, E2 = sum K (t +
//   u) on every node. X_i = [S_i; A_i] (per virtual its M values of S, then of A) is formed once
//   into the work record A; row i's X_i is broadcast from its node, each node pairs it with its
//   own rows j <= i, held in batches as large as its pool allows (K_ji = K_ij^T: the pair (j, i)
//   is the transpose of (i, j)), the K of all of them in one product over 2M and each density sum
//   in one product; a pool that cannot hold one row beside the broadcast pair stops the run with
//   the node, what it needs and has, and the raise of memory= that holds it. With the records P, Q,
//   pmm, p named (else the energy alone): P_i = 4 sum_(j,b) (t + u)(a, b) S_jb = dE2/dR_i and Q_i =
//   4 sum (t + u) A_jb - 1/2 V P_i = dE2/dS_i (row-cyclic, core rows zero); node 0's p (N doubles,
//   entries nc .. N - 1): occupied p_i -= t^2 + u^2/2 over both places of i in the pairs, virtual
//   p_a += the same; node 0's packed pmm := -1/2 sum_(i,a) P_ia S_ia^T (symmetric part), the metric
//   part of dE2.
// rimp2_le_run(keyword), collective: the dispatcher's LEMP2_N3 after rihf_le_scf: node 0 prints
//   "\n MP2:"; under "Transformation (m|nn) -> (m|no)" (reported) Smna from the pair fit
//   (ICmnn, Cmnn) and Rmna from the integrals (IMNN, VMNN) for the Na occupied orbitals of Ca;
//   under "Transformation (m|no) -> (m|vo)" (reported) their (m|oo) and (m|vo) rows Smaa, Smva,
//   Rmaa, Rmva; under "MP2 Energy" (reported) E2 of the correlated rows (a frozen core of the
//   settings left out) with the densities Pmva, Qmva, ri.pa and PMM; node 0 adds E2 to the
//   reference energy, prints " E2 = %15.8lf\n E  = %15.8lf\n" and writes "Energy" and "Ec";
//   then the relaxed density D, Da, W and, for a gradient, the gradient densities in VMNN, Cmnn
//   and PMM (rimp2_le_relax.h); the records are freed in reverse order of creation; a gradient
//   after an unconverged response passes the gate of relax_gradient_gate.
//
// Tests: tests/correlation/test_loc_chain.cpp (the pair (m|vo) rows against the dense pair data,
// the energy with S = V^-1 R against rimp2_energy_closed; 1 to 3 processes),
// tests/e2e/test_lehf.py (LEMP2_N3 of water on 1 to 3 processes, neon against RIMP2, the
// gradient against central differences).
#pragma once

#include <string_view>

namespace molvane {

void ri_pair_transform_mno_to_mpo(std::string_view out, std::string_view mno,
                                  std::string_view orbitals, int a, int b, int c);
struct rimp2_le_energy_records {
  std::string_view R, S, P, Q, metric, pmm, e, p; // P empty: the energy alone
  std::string_view A = "Amva";                    // work record of the A_i rows
};
void rimp2_le_energy(const rimp2_le_energy_records& records, double* E2, int nc, int no, int nv,
                     int M);
void rimp2_le_run(std::string_view keyword);

} // namespace molvane
