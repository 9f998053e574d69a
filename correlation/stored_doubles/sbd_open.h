// The open-shell (unrestricted) kernels of the spin-blocked doubles: the alpha-alpha (pp),
// beta-beta (qq) and alpha-beta (pq) records of CCD_OLD and CID_OLD on an unrestricted reference.
//
// Lower-case occupied i, j, k, l and virtual a, b, c, d are alpha orbitals, capitals beta;
// <pq||rs> = <pq|rs> - <pq|sr>, <pq|rs> = (pr|qs). Every record is row-cyclic (dist_record.h):
// row r on node r mod nodes at slot r div nodes, a row one block per second occupied index, a
// block its two inner indices with the last fastest. Counts noa, nob, nva, nvb as in sbd.h.
//
//   record                  rows   blocks      block        element
//   Roooopp                 i      j (noa)     noa x noa    [i][j][k][l] = <kl||ij>
//   Rooooqq                 I      J (nob)     nob x nob    [I][J][K][L] = <KL||IJ>
//   Roooopq                 J      i (noa)     nob x noa    [J][i][L][k] = (ki|LJ) = <kL|iJ>
//   Rvovopp                 i      j           nva x nva    [i][j][a][b] = <ab||ij>
//   Rvovoqq                 I      J           nvb x nvb    [I][J][A][B] = <AB||IJ>
//   Rvovopq                 J      i           nvb x nva    [J][i][B][a] = (ai|BJ) = <aB|iJ>
//   Rvvoopp                 i      j           nva x nva    [i][j][a][b] = (ab|ij) - (ai|bj)
//   Rvvooqq                 I      J           nvb x nvb    [I][J][A][B] = (AB|IJ) - (AI|BJ)
//   Rvvoopq                 J      I (nob)     nva x nva    [J][I][a][b] = (ab|IJ)
//   Rvvooqp                 i      j (noa)     nvb x nvb    [i][j][A][B] = (AB|ij)
//   T/G vovo pp, qq, pq     as the Rvovo record of the suffix: t_ij^ab, t_IJ^AB (both
//                           antisymmetric in each pair) and [J][i][B][a] = t_iJ^aB
//   Anonopp, -qq, -pq       as T, blocks n x n: the pair blocks in the basis functions
//   Qvovopp                 i      k (noa)     nva x nva    [i][k][c][b] = 1/4 [sum_jd <db||jk>
//                                                             t_ij^cd + sum_JD (bk|DJ) t_iJ^cD]
//   Qvovoqq                 I      K (nob)     nvb x nvb    [I][K][E][B] = 1/4 [sum_JD <DB||JK>
//                                                             t_IJ^ED + sum_kd (dk|BK) t_kI^dE]
//   Qvovopq                 I      k (noa)     nvb x nva    [I][k][E][b] = 1/4 [sum_jd <db||jk>
//                                                             t_jI^dE + sum_JD (bk|DJ) t_IJ^ED]
//   Qvovoqp                 i      K (nob)     nva x nvb    [i][K][c][B] = 1/4 [sum_kd (dk|BK)
//                                                             t_ik^cd + sum_JD <DB||JK> t_iJ^cD]
//   Qvovop                  i      k (noa)     nvb x nvb    [i][k][E][B] = 1/4 sum_Jd
//                                                             (dk|BJ) t_iJ^dE
//   Qvovoq                  I      J (nob)     nva x nva    [I][J][c][b] = 1/4 sum_kD
//                                                             (bk|DJ) t_kI^cD
// The hole-hole intermediates stay with the rows of the (vo|vo) record that forms them: node
// k's Qoooopp holds [i][l][s][k'] = W_il,jk' = 1/2 sum_ab <ab||jk'> t_il^ab for every i, l and
// its own alpha rows j (slot s); Qooooqq the same in beta; Qoooopq [J][l][s][k'] = W_lJ,k'K =
// sum_aB <aB|k'K> t_lJ^aB for every J, l and its own beta rows K (slot s). Their sizes differ
// from node to node.
//
// Kernels (collective; record names, counts; a set of three names in the order pp, qq, pq;
// factors broadcast from node 0):
//   sbd_transform_aibj_u(...)   the ten integral records above (created here, in the order
//       Roooopp, Rooooqq, Roooopq, Rvovopp, Rvovoqq, Rvovopq, Rvvoopp, Rvvooqp, Rvvooqq,
//       Rvvoopq) from the first quarters of both spins (sint_transform_nnnj of "Ca" from Nc over
//       noa MOs and of "Cb" over nob MOs).
//   sbd_denominators_u(Z, X, ea, eb, Nc, noa, nob, nva, nvb, mode, a, b)
//       Z := a Z + b X / D (mode -1) or a Z + b D X, D = e_a + e_b - e_i - e_j with each
//       index's own spin; creates a missing Z; a = 0 never reads Z.
//   sbd_axpy_u(Z, X, a, b, counts)          Z := a Z + b X on every block (creates a missing Z).
//   sbd_dot_u(X, Y, &aa, &bb, &ab, counts)  1/4 <X|Y> over pp, over qq, <X|Y> over pq, on
//       node 0 (the others untouched).
//   sbd_term_ijkl_u(G, T, oooo pp, qq, pq, counts)
//       G_ij^ab += 1/2 sum_kl <ij||kl> t_kl^ab (pp, qq), G_iJ^aB += sum_kL <iJ|kL> t_kL^aB.
//   sbd_term_acik_u(G, T, Rvvoopp, Rvvooqq, Rvvoopq, Rvvooqp, Rvovopq, counts)
//       the ring P(ij)P(ab) sum_kc <kb||cj> t_ik^ac over both spins of k, c in every block.
//   sbd_term_abcd_u(G, T, integrals, Ca, Cb, A pp, A qq, A pq, D, F, Nc, counts, n)
//       G_ij^ab += sum_cd (ac|bd) t_ij^cd in every block through the stored AO integrals
//       (sbd_ao_ladder): the pairs j < i of pp, of qq, then every (J, i) of pq, batches of
//       min(max(m, 1), max(noa, nob)^2) pairs ("noo=%d\n"); D and F on node 0 only.
//   sbd_cc_oooo_u(Qoooo pp, qq, pq, Rvovo, T, counts)   the hole-hole intermediates.
//   sbd_cc_vovo_u(the six Qvovo, Rvovo, T, counts)      the ring intermediates.
//   sbd_cc_term_oooo_u(G, T, Qoooo pp, qq, pq, counts)
//       G_ij^ab += 1/2 sum_kl W_ij,kl t_kl^ab (pp, qq), G_iJ^aB += sum_kL W_iJ,kL t_kL^aB.
//   sbd_cc_term_vovo_u(G, T, the six Qvovo, counts)
//       the remaining quadratic terms of CCD (sbd_open_cc.cpp), the disconnected tau t among
//       them (tau the CCD energy expression of T; the driver's - E T removes it at
//       convergence).
//
// The twins by the spin of the rows (CID_OLD's unrestricted mode): the alpha-beta block is kept
// twice, Xvovoqp by alpha rows i ([i][J][a][B] = the element of (i, J, a, B)) and Xvovopq by beta
// rows as above; a kernel works on the rows of one spin s with counts (ou, os, vu, vs) of the
// other spin and of s: "same" records (rows and blocks of s, vs x vs), "mixed" ones (rows of s,
// blocks of the other spin, vs x vu). Integral rows of spin s (sbd_transform_aibj_u2): oooo
// same [i][j][k][l] = <kl||ij>, mixed [i][J][k][L] = (ki|LJ); vovo same <ab||ij>, mixed
// [i][J][a][B] = (ai|BJ); vvoo same (ab|ij) - (ai|bj), mixed [i][j][A][B] = (AB|ij) (the other
// spin's virtuals).
//   sbd_transform_aibj_u2(oooo same, mixed, vovo same, mixed, vvoo same, mixed, first quarter
//       of s, C other, C row, n, Nc, ou, os, vu, vs)   creates and forms the six records.
//   sbd_denominators_u2(Z same, mixed, X same, mixed, e other, e row, Nc, counts, mode, a, b),
//   sbd_axpy_u2(Z same, mixed, X same, mixed, a, b, counts),
//   sbd_dot_u2(X same, mixed, Y same, mixed, &same, &mixed, counts)   1/4 <X|Y> over the same
//       block, 1/2 <X|Y> over the mixed one (the two mixed halves add up to its dot).
//   sbd_term_ijkl_u2(G same, mixed, T same, mixed, oooo same, mixed, counts).
//   sbd_term_acik_u2(G same, mixed, T other same, T same, T mixed, vvoo same of the other spin,
//       vvoo same, vvoo mixed of rows s, vvoo mixed of rows of the other spin, vovo mixed,
//       counts): the ring of the rows of s.
//   sbd_term_abcd_u2(G, G other ordering, T, integrals, C block spin, C row spin, A, D, F, Nc,
//       block occupied, row occupied, block virtual, row virtual, n, same): the ladder of one
//       block, the same-spin pairs j < r (batches of at most no(no - 1)/2, and G_jr gets the
//       transpose of G_rj's share) or every pair (at most the product of the occupied counts;
//       the other ordering gets the transpose).
//
// Tests: tests/correlation/test_sbd_open.cpp (every kernel against the spin-orbital formulas on
// random records, the transformation against dense integrals), test_sbd.cpp (the energies of
// the drivers, the ladder in batches).
#pragma once

#include "correlation/stored_doubles/sbd.h"

namespace molvane {

// The names of a record's three spin blocks.
struct sbd_spin_names {
  sbd_name pp, qq, pq;
};

void sbd_transform_aibj_u(sbd_name oooopp, sbd_name ooooqq, sbd_name oooopq, sbd_name vovopp,
                          sbd_name vovoqq, sbd_name vovopq, sbd_name vvoopp, sbd_name vvooqq,
                          sbd_name vvoopq, sbd_name vvooqp, sbd_name nnnop, sbd_name nnnoq,
                          sbd_name Ca, sbd_name Cb, int n, int Nc, int noa, int nob, int nva,
                          int nvb);
void sbd_denominators_u(const sbd_spin_names& Z, const sbd_spin_names& X, sbd_name ea, sbd_name eb,
                        int Nc, int noa, int nob, int nva, int nvb, int mode, double a, double b);
void sbd_axpy_u(const sbd_spin_names& Z, const sbd_spin_names& X, double a, double b, int noa,
                int nob, int nva, int nvb);
void sbd_dot_u(const sbd_spin_names& X, const sbd_spin_names& Y, double* aa, double* bb, double* ab,
               int noa, int nob, int nva, int nvb);
void sbd_term_ijkl_u(const sbd_spin_names& G, const sbd_spin_names& T, sbd_name oooopp,
                     sbd_name ooooqq, sbd_name oooopq, int noa, int nob, int nva, int nvb);
void sbd_term_acik_u(const sbd_spin_names& G, const sbd_spin_names& T, sbd_name vvoopp,
                     sbd_name vvooqq, sbd_name vvoopq, sbd_name vvooqp, sbd_name vovopq, int noa,
                     int nob, int nva, int nvb);
void sbd_term_abcd_u(const sbd_spin_names& G, const sbd_spin_names& T, sbd_name integrals,
                     sbd_name Ca, sbd_name Cb, sbd_name App, sbd_name Aqq, sbd_name Apq, sbd_name D,
                     sbd_name F, int Nc, int noa, int nob, int nva, int nvb, int n);
void sbd_cc_oooo_u(sbd_name Qpp, sbd_name Qqq, sbd_name Qpq, const sbd_spin_names& R,
                   const sbd_spin_names& T, int noa, int nob, int nva, int nvb);
void sbd_cc_vovo_u(sbd_name Qpp, sbd_name Qqq, sbd_name Qpq, sbd_name Qqp, sbd_name Qp, sbd_name Qq,
                   const sbd_spin_names& R, const sbd_spin_names& T, int noa, int nob, int nva,
                   int nvb);
void sbd_cc_term_oooo_u(const sbd_spin_names& G, const sbd_spin_names& T, sbd_name Qpp,
                        sbd_name Qqq, sbd_name Qpq, int noa, int nob, int nva, int nvb);
void sbd_cc_term_vovo_u(const sbd_spin_names& G, const sbd_spin_names& T, sbd_name Qpp,
                        sbd_name Qqq, sbd_name Qpq, sbd_name Qqp, sbd_name Qp, sbd_name Qq, int noa,
                        int nob, int nva, int nvb);

void sbd_transform_aibj_u2(sbd_name oooo_same, sbd_name oooo_mixed, sbd_name vovo_same,
                           sbd_name vovo_mixed, sbd_name vvoo_same, sbd_name vvoo_mixed,
                           sbd_name nnnj, sbd_name C_other, sbd_name C_row, int n, int Nc, int ou,
                           int os, int vu, int vs);
void sbd_denominators_u2(sbd_name Zs, sbd_name Zm, sbd_name Xs, sbd_name Xm, sbd_name e_other,
                         sbd_name e_row, int Nc, int ou, int os, int vu, int vs, int mode, double a,
                         double b);
void sbd_axpy_u2(sbd_name Zs, sbd_name Zm, sbd_name Xs, sbd_name Xm, double a, double b, int ou,
                 int os, int vu, int vs);
void sbd_dot_u2(sbd_name Xs, sbd_name Xm, sbd_name Ys, sbd_name Ym, double* same, double* mixed,
                int ou, int os, int vu, int vs);
void sbd_term_ijkl_u2(sbd_name Gs, sbd_name Gm, sbd_name Ts, sbd_name Tm, sbd_name Rs, sbd_name Rm,
                      int ou, int os, int vu, int vs);
void sbd_term_acik_u2(sbd_name Gs, sbd_name Gm, sbd_name Tu, sbd_name Ts, sbd_name Tm, sbd_name Wu,
                      sbd_name Ws, sbd_name Xs, sbd_name Xu, sbd_name Vm, int ou, int os, int vu,
                      int vs);
void sbd_term_abcd_u2(sbd_name G, sbd_name G_other, sbd_name T, sbd_name integrals,
                      sbd_name C_block, sbd_name C_row, sbd_name A, sbd_name D, sbd_name F, int Nc,
                      int no_block, int no_row, int nv_block, int nv_row, int n, int same);

} // namespace molvane
