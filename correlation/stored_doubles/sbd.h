// Spin-blocked doubles on the stored integrals: the pair records, record kernels and closed-shell
// contribution kernels of the doubles methods that work straight from the stored two-electron
// integral record (CCD_OLD, CID_OLD), without the MO transformation of the correlation framework.
//
// Counts: n functions, Nc frozen core, no active occupied, nv virtual orbitals (occupied k is MO
// Nc + k, virtual a is MO Nc + no + a of the coefficient record, MO m at m n). Pair record: the
// row-cyclic record of dist_record.h with no rows of no blocks of nv x nv (alloc_dist_record(name,
// nv, nv, no, no, slots)): element [i][j][x][y] (y fastest) is block j of row i; row i lives on
// node i mod nodes; slot t after t local parts. Every size and offset is 64-bit. Closed-shell
// records (i, a of the first electron, alpha; j, b of the second, beta):
//   Rvovopq [i][j][a][b] = (ai|bj)     Rvvoopq [i][j][a][b] = (ab|ji)
//   Roooopq [i][j][k][l] = (ki|lj)     (no x no blocks)
//   Tvovopq t_ij^ab of the alpha-beta pair; Gvovopq the residual, its layout.
// Rvovo, T and G satisfy X[i][j][a][b] = X[j][i][b][a]; the same-spin amplitude is t_ij^ab -
// t_ij^ba and is never stored.
//
// Kernels (collective: every node calls with the same arguments; factors are node 0's):
//   sbd_alloc(X, no, nv, slots)          the pair record (an existing one must match in size).
//   sbd_axpy(Z, X, a, b, sz, sx, no, nv, adapt)
//                                        Z := a Z + b X~, X~ = X or, adapt, 2X - X^T per block;
//                                        a = 0 never reads Z, b = 0 never reads X; Z always
//                                        written.
//   sbd_dot(X, Y, &S, &O, sx, sy, no, nv)
//                                        S = 1/4 sum (X - X^T)(Y - Y^T), O = sum X Y over every
//                                        block; node 0 only (others untouched). Closed-shell full
//                                        product 2S + O.
//   sbd_denominators(Z, X, e, a, b, Nc, no, nv, mode)
//                                        Z := a Z + b X/D (mode -1) or a Z + b D X (otherwise),
//                                        D = e_a + e_b - e_i - e_j from node 0's record e (no + nv
//                                        values from index Nc); a = 0 never reads Z.
//   sbd_symmetrize_pairs(X, no, nv)      block [j][i] := transpose of [i][j] for i > j.
//   sbd_transform_aibj(vovo, vvoo, oooo, nono, nnoo, C, n, Nc, no, nv)
//                                        the pair records from the half-transformed ones of
//                                        sint_transform_second (full "nono": [j][k][nu][mu] =
//                                        (mu k|nu j); pair "nnoo": packed (mu nu|k j)); vvoo and
//                                        oooo may be empty (then nnoo is not read).
//   sbd_term_ijkl(G, T, oooo, no, nv)    G_ij^ab += sum_kl <ij|kl> t_kl^ab (G created if absent).
//   sbd_term_acik(G, T, vvoo, vovo, no, nv)
//                                        G_ij^ab += X(i,j)^ab + X(j,i)^ba, X(i,j)^ab = sum_kc
//                                        [(2t_ik^ac - t_ik^ca)(bj|ck) - t_ik^ac (bc|jk)
//                                        - t_ik^cb (ac|jk)].
//   sbd_term_abcd(G, T, integrals, C, A, D, F, Nc, no, nv, n)
//                                        G_ij^ab += sum_cd (ac|bd) t_ij^cd for i >= j, in the AO
//                                        basis: A[i][j] = C_v t_ij C_v^T (row-cyclic, created and
//                                        freed here), batches of noo pairs gathered on node 0 into
//                                        D, F = K(D) by sint_contract_vovo, sent back over A, then
//                                        G[i][j] += C_v^T F C_v. noo = min(max(m, 1), no(no+1)/2)
//                                        with m the capacity query of sint_contract_vovo; node 0
//                                        prints " noo=%2d\n" and holds D and F (no other node
//                                        creates them). The blocks i < j are left for
//                                        sbd_symmetrize_pairs.
//   The coupled-cluster intermediates and terms (closed shell):
//   sbd_cc_oooo(Q, R, T, no, nv)         Q[i][l][j][k] = sum_ab (aj|bk) t_il^ab (created if
//   absent). sbd_cc_vovo(Qpp, Qp, R, T, Qoo, Qvv, no, nv)
//                                        Qpp[i][k][c][b] = sum_jd [(dj|bk) - 1/2 (bj|dk)]
//                                        (2t_ij^cd - t_ij^dc); Qp[i][k][c][b] = sum_jd (bj|dk)
//                                        t_ij^dc; node 0's Qoo[i][k] = sum_jab [(aj|bk) - 1/2
//                                        (bj|ak)] t_ji^ab and Qvv[c][b] = sum_ijd [(dj|bi) -
//                                        1/2 (bj|di)] t_ji^dc (master records no^2 and nv^2).
//   sbd_cc_term_oooo(G, T, Q, no, nv)    G_ij^ab += sum_kl Q[i][j][k][l] t_kl^ab.
//   sbd_cc_term_vovo(G, T, Qpp, Qp, Qoo, Qvv, no, nv)
//                                        the remaining quadratic terms (sbd.cpp).
//
// Drivers (sbd_run.cpp): ccd_old_run and cid_old_run, closed shell on the records above with DIIS
// over four slots (TpqK, GpqK), unrestricted on the pp, qq and pq records and kernels of
// sbd_open.h without DIIS, with the dispatcher's keyword entries. Both print the header, the
// second-order block " E2aa = ..." and per pass " Iteration %2d:\n" and the " Eaa = ..." block;
// CID_OLD also the " diis:" weights and " T0  = ..."; both " Total Energy = %16.10lf\n". The energy
// functional of a pass is E = (<R|T> + <G|T>)/(1 + <T|T>), then G -= E T; converged when |G| <=
// threshold. A non-finite energy or residual norm stops with a message naming the method. The
// closed-shell CID_OLD then forms its relaxed density with the kernels of sbd_density.h.
//
// Tests: tests/correlation/test_sbd.cpp (kernel cases; the water energies against psi4's CID and
// the spin-orbital CCD, closed and run unrestricted; the particle ladder in batches of three and
// of one against one batch, closed and unrestricted; an unrestricted run in the pool a first run
// needed; 1, 2 and 3 processes); tests/correlation/test_sbd_open.cpp (the open-shell kernels);
// tests/e2e/test_stored_doubles.py (the keywords end to end, the methyl radical unrestricted,
// the stops).
#pragma once

#include <string_view>

namespace molvane {

using sbd_name = std::string_view;

void sbd_alloc(sbd_name X, int no, int nv, int slots);
void sbd_axpy(sbd_name Z, sbd_name X, double a, double b, int slot_z, int slot_x, int no, int nv,
              int adapt);
void sbd_dot(sbd_name X, sbd_name Y, double* same, double* opposite, int slot_x, int slot_y, int no,
             int nv);
void sbd_denominators(sbd_name Z, sbd_name X, sbd_name energies, double a, double b, int Nc, int no,
                      int nv, int mode);
void sbd_symmetrize_pairs(sbd_name X, int no, int nv);
void sbd_transform_aibj(sbd_name vovo, sbd_name vvoo, sbd_name oooo, sbd_name nono, sbd_name nnoo,
                        sbd_name mos, int n, int Nc, int no, int nv);
void sbd_term_ijkl(sbd_name G, sbd_name T, sbd_name oooo, int no, int nv);
void sbd_term_acik(sbd_name G, sbd_name T, sbd_name vvoo, sbd_name vovo, int no, int nv);
void sbd_term_abcd(sbd_name G, sbd_name T, sbd_name integrals, sbd_name mos, sbd_name A, sbd_name D,
                   sbd_name F, int Nc, int no, int nv, int n);

void sbd_cc_oooo(sbd_name Q, sbd_name R, sbd_name T, int no, int nv);
void sbd_cc_vovo(sbd_name R, sbd_name T, sbd_name Qpp, sbd_name Qp, sbd_name Qoo, sbd_name Qvv,
                 int no, int nv);
void sbd_cc_term_oooo(sbd_name G, sbd_name T, sbd_name Q, int no, int nv);
void sbd_cc_term_vovo(sbd_name G, sbd_name T, sbd_name Qpp, sbd_name Qp, sbd_name Qoo, sbd_name Qvv,
                      int no, int nv);

// The drivers. Counts: Nc frozen core, Noa, Nob active occupied, n functions; a closed shell
// (restrict set, Noa = Nob) or an unrestricted reference (restrict 0; a restricted open shell
// stops); limit >= 1 iterations; threshold on the residual norm. energy: node 0's total,
// increased by the correlation energy.
struct sbd_run_args {
  std::string_view integrals{"VNNNN"}, Ca{"Ca"}, Cb{"Cb"}, ea{"ea"}, eb{"eb"};
  // CID_OLD's closed-shell density: the one-particle record (its MO correlation part, then the
  // relaxed alpha density of cphf_zvector_stored), the relaxed and energy-weighted densities.
  std::string_view Da{"Da"}, D{"D"}, W{"W"};
  int Nc = 0, Noa = 0, Nob = 0, n = 0, restrict = 1, limit = 48;
  // CID_OLD, closed shell: density 1 forms the relaxed density after the energy (sbd_density.h:
  // the density blocks, the Lagrangian, cphf_zvector_stored with response_threshold); gradient 1
  // refuses amplitudes that did not converge and leaves the AO two-particle density in the
  // integral record.
  int density = 0, gradient = 0;

  double threshold = 1e-6, response_threshold = 1e-9;
};
void ccd_old_run(const sbd_run_args& args, double* energy);
void cid_old_run(const sbd_run_args& args, double* energy);

// The dispatcher's entries: the settings re-read, the run on its records, node 0 writes "Energy"
// (the total) and "Ec" (the correlation energy); the closed-shell CID_OLD leaves its relaxed
// density in "D" and "W" (and the relaxed alpha density in "Da") and, with a gradient, the
// two-particle density in VNNNN.
void ccd_old_run(std::string_view keyword);
void cid_old_run(std::string_view keyword);

} // namespace molvane
