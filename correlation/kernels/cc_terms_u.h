// Open-shell contraction kernels without timers of their own: the spin-block counterparts of
// cc_terms.h. Each takes one count per index instead of (No, Nv), so that one kernel serves the
// alpha-alpha, beta-beta and mixed blocks of the unrestricted methods, and none spin-adapts.
//
// Notation, factors ("a, b", "x", "none") and patterns (local, to master, to owner) as in
// cc_terms.h: arrays slowest index first, a row-cyclic record X[row][block][slow][fast], a
// master-only matrix M[slow][fast]. The counts name every extent; a pair index written t is a
// whole block taken in its stored order.
//
// cc_term_vvoo_vo_to_vo_u(X, Y, Z, a, b, B, R, P, Q, mode)        a, b; to master
//   X: R rows of B blocks [Q][P]; Y[k][q] Q x R; Z[j][p] P x B
//   Z[j][p] = sum_{k,q} X^[k][j][q][p] Y[k][q]; mode -1: blocks stored [P][Q], X^ transposed
// cc_term_vvoo_vo_to_vo_u2(X, Y, Z, a, b, B, R, P, Q, mode)       a, b; to master
//   Y[j][p] P x B; Z[i][q] Q x R; Z[i][q] = sum_{j,p} X^[i][j][q][p] Y[j][p]; mode -1: blocks
//   stored [P][Q]
// cc_term_vvvo_vo_u(Z, X, Y, x, A, R, Bd, G)                      x; local
//   Z: R rows of A blocks of Bd G; X: R rows of Bd blocks of Bd G; Y[j][k] Bd x A
//   Z[i][j][t] += x sum_k X[i][k][t] Y[j][k]
// cc_term_vvvo_vo_u2(Z, X, Y, x, B, R, A, Bd)                     x; to owner
//   Z: R rows of B blocks [Bd][A]; X: B rows of Bd blocks [A][Bd]; Y[i][k] Bd x R
//   Z[i][j][r][c] += x sum_k X[j][k][c][r] Y[i][k]
// cc_term_vvoo_vo_to_vvvo_u(Z, X, Y, a, b, G, R, D, E)            a, b; local
//   X: R rows of G blocks of D E; Z: R rows of D blocks of D E; Y[k][n] G rows of D
//   Z[i][n][t] = sum_k X[i][k][t] Y[k][n]
// cc_term_vvoo_vo_to_vvvo_u2(Z, X, Y, a, b, G, R, D, E, N, mode)  a, b; local
//   X: R rows [G][E][N]; Z: R rows of N blocks [E][D]; Y[k][p] D x G
//   Z[m][i][q][p] = sum_k Y[k][p] X[m][k][q][i]; mode -1 stores it at Z[m][i][p][q]
// cc_term_vvvo_vo_t_u(Z, X, Y, B, R, C2, A, Bk, mode)             none; local
//   X: R rows [C2][A][Bk]; Y[j][k] Bk x B; Z: R rows of B blocks [A][C2]
//   Z[i][j][a][c] = sum_k X^[i][c][a][k] Y[j][k]; mode -1: X stored [C2][Bk][A]
// cc_term_vvvo_vo_sym_u(Z, X, Y, O, R, V1, V2, V3, mode)          none; local
//   X: R rows of V1 blocks [V2][V3] (mode 1) or [V3][V2] (mode -1); Y[i][c] V3 x O; Z: R rows
//   of O blocks [V2][V1]; Z[j][i][q][p] = sum_c X[j][p][q][c] Y[i][c] (mode -1: X[j][p][c][q])
// cc_term_vooo_vo_u(Z, X, Y, x, B, R, A, Bb)                      x; local
//   Z: R rows of B blocks [Bb][A]; X: R rows of B blocks [R][A]; Y[k][q] R rows of Bb
//   Z[i][j][q][p] += x sum_k X[i][j][k][p] Y[k][q]
// cc_term_vooo_vo_u2(Z, X, Y, x, B, R, A, Bb)                     x; to owner
//   Z: R rows of B blocks [Bb][A]; X: B rows of R blocks [B][Bb]; Y[k][p] A x B
//   Z[i][j][q][p] += x sum_k Y[k][p] X[j][i][k][q]
// cc_term_vvoo_vo_to_vooo_u2(Z, X, Y, x, b, B, R, A, Bb)          x; local
//   X: R rows of B blocks [Bb][A]; Y[k][q] Bb x R; Z: R rows of B blocks [R][A]
//   Z[f][i][k][p] += x sum_q X[f][i][q][p] Y[k][q]; b != 0 adds to the stored rows, b = 0
//   starts from zero (b is a switch, not a scale)
// cc_term_oooo_vo_vo_u(Z, X, Y1, Y2, x, B, R, C2, C3)             x; to owner
//   Z: R rows of B blocks [C3][C2]; X: R rows [B][R][B]; Y1[l][p] C2 x B; Y2[j][q] C3 x R
//   Z[i][k][q][p] += x sum_{j,l} X[j][l][i][k] Y1[l][p] Y2[j][q]
// cc_term_vvoo_oo_j_u(Z, X, M, x, A, R, Bb, G)                    x; local
//   R rows of A blocks of Bb G; M[k][j] A x A; Z[i][k][t] += x sum_j X[i][j][t] M[k][j]
// cc_term_vvoo_oo_i_u(Z, X, M, x, A, R, Bb, G)                    x; to owner
//   R rows of A Bb G; M[i][j] R x R; Z[i][t] += x sum_j M[i][j] X[j][t]
// cc_term_vvoo_vv_b_u(Z, X, M, x, A, R, Bb, G, mode)              x; local
//   R rows [A G][Bb]; M Bb x Bb; Z[i][t][p] += x sum_q M^[p][q] X[i][t][q]; M^ = M (mode 1)
//   or M^T (mode -1)
// cc_term_vvoo_vv_a_u(Z, X, M, x, B, R, A, Bb, mode)              x; local
//   R rows of B blocks [Bb][A]; M Bb x Bb; Z[i][j][q][p] += x sum_r X[i][j][r][p] M^[q][r]
// cc_term_vooo_vo_to_oo_u(X, Y, Z, a, b, B, R, S, mode)           a, b; to master
//   X: R rows of B blocks [R][S]; Y[j][q] S x B; Z R x R
//   Z'[i][r] = sum_{j,q} X[i][j][r][q] Y[j][q]; Z[i][r] = b Z[i][r] + a Z'[i][r] (mode >= 0)
//   or Z[r][i] = b Z[r][i] + a Z'[i][r] (mode < 0); node 0 adds b times the stored matrix
//   after the sum
// cc_term_vooo_vo_to_oooo_u(Z, X, Y, x, A, R, Bb)                 none (x scales); local
//   X: R rows [A R][Bb]; Y[k][c] A rows of Bb; Z: R rows [A R][A]
//   Z[i][t][k] = x sum_c Y[k][c] X[i][t][c]
// cc_term_vooo_vo_to_oooo_u2(Z, X, Y, x, B, R, A)                 x; to owner
//   Z: R rows of B blocks [R][B]; X: B rows of R blocks [B][A]; Y[l][c] A x R
//   Z[i][j][l][k] += x sum_c X[j][i][k][c] Y[l][c]
// cc_term_vooo_oo_to_vo_u(X, M, Z, x, B, R, S)                    x; to master
//   X: R rows of B blocks [R][S]; M[i][k] R x R; Z[j][c] S x B
//   Z[j][c] += x sum_{i,k} X[i][j][k][c] M[i][k]
// cc_term_vvvo_vv_to_vo_u(X, M, Z, x, B, N, A)                    x; to master
//   X: B rows of N blocks [A][N]; M N x N (transposed on node 0 before the broadcast);
//   Z[i][r] A x B; Z[i][r] += x sum_{j,c} X[i][j][r][c] M[c][j]
// cc_term_vo_vo_to_vvoo_u(Z, T, U, a, b, B, R, C2, C3, mode)      a, b; local
//   Z: R rows of B blocks; T[j][r] C2 x B; U[i][s] C3 x R
//   mode > 0: Z[i][j][s][r] = T[j][r] U[i][s]; mode 0 (C2 = C3): Z[i][j][s][r] = T[j][r] U[i][s]
//   - T[j][s] U[i][r]; mode < 0: Z[i][j][r][s] = -T[j][r] U[i][s] (block stored C3 fastest)
// cc_term_vooo_trace_to_vo_u(X, Z, a, b, B, R, G)                 a, b; to master
//   X: R rows of B blocks [R][G]; Z[i][p] G x B; Z[i][p] = sum_f X[f][i][f][p]
// cc_term_vvoo_trace_to_vv_u(X, Z, a, b, G, B)                    a, b; to master
//   X: B rows of G blocks [B][G]; Z G x G; Z[q][p] = sum_f X[f][q][f][p]
// cc_term_vvoo_diag_to_oo_u(X, Z, a, b, B, R)                     a, b; to master
//   X: R rows of B blocks [R][B]; Z[i][l] R x R; Z[i][l] = sum_j X[i][j][l][j]
//
// An empty spin block (a count 0) leaves the loops empty: a master-only result is still
// prepared, summed and written by node 0 (b Z stays), and no row is written.
//
// Tests: tests/correlation/test_cc_terms_u.cpp, every kernel, mode and factor form of its
// callers against a plain loop of its formula on blocks with four different counts, the
// closed-shell shapes against the closed-shell kernels, the empty spin blocks; on 1, 2 and 3
// processes.
#pragma once

#include <string_view>

namespace molvane {

using rec_name = std::string_view;

void cc_term_vvoo_vo_to_vo_u(rec_name X, rec_name Y, rec_name Z, double a, double b, int B, int R,
                             int P, int Q, int mode);
void cc_term_vvoo_vo_to_vo_u2(rec_name X, rec_name Y, rec_name Z, double a, double b, int B, int R,
                              int P, int Q, int mode);
void cc_term_vvvo_vo_u(rec_name Z, rec_name X, rec_name Y, double x, int A, int R, int Bd, int G);
void cc_term_vvvo_vo_u2(rec_name Z, rec_name X, rec_name Y, double x, int B, int R, int A, int Bd);
void cc_term_vvoo_vo_to_vvvo_u(rec_name Z, rec_name X, rec_name Y, double a, double b, int G, int R,
                               int D, int E);
void cc_term_vvoo_vo_to_vvvo_u2(rec_name Z, rec_name X, rec_name Y, double a, double b, int G,
                                int R, int D, int E, int N, int mode);
void cc_term_vvvo_vo_t_u(rec_name Z, rec_name X, rec_name Y, int B, int R, int C2, int A, int Bk,
                         int mode);
void cc_term_vvvo_vo_sym_u(rec_name Z, rec_name X, rec_name Y, int O, int R, int V1, int V2, int V3,
                           int mode);
void cc_term_vooo_vo_u(rec_name Z, rec_name X, rec_name Y, double x, int B, int R, int A, int Bb);
void cc_term_vooo_vo_u2(rec_name Z, rec_name X, rec_name Y, double x, int B, int R, int A, int Bb);
void cc_term_vvoo_vo_to_vooo_u2(rec_name Z, rec_name X, rec_name Y, double x, double b, int B,
                                int R, int A, int Bb);
void cc_term_oooo_vo_vo_u(rec_name Z, rec_name X, rec_name Y1, rec_name Y2, double x, int B, int R,
                          int C2, int C3);
void cc_term_vvoo_oo_j_u(rec_name Z, rec_name X, rec_name M, double x, int A, int R, int Bb, int G);
void cc_term_vvoo_oo_i_u(rec_name Z, rec_name X, rec_name M, double x, int A, int R, int Bb, int G);
void cc_term_vvoo_vv_b_u(rec_name Z, rec_name X, rec_name M, double x, int A, int R, int Bb, int G,
                         int mode);
void cc_term_vvoo_vv_a_u(rec_name Z, rec_name X, rec_name M, double x, int B, int R, int A, int Bb,
                         int mode);
void cc_term_vooo_vo_to_oo_u(rec_name X, rec_name Y, rec_name Z, double a, double b, int B, int R,
                             int S, int mode);
void cc_term_vooo_vo_to_oooo_u(rec_name Z, rec_name X, rec_name Y, double x, int A, int R, int Bb);
void cc_term_vooo_vo_to_oooo_u2(rec_name Z, rec_name X, rec_name Y, double x, int B, int R, int A);
void cc_term_vooo_oo_to_vo_u(rec_name X, rec_name M, rec_name Z, double x, int B, int R, int S);
void cc_term_vvvo_vv_to_vo_u(rec_name X, rec_name M, rec_name Z, double x, int B, int N, int A);
void cc_term_vo_vo_to_vvoo_u(rec_name Z, rec_name T, rec_name U, double a, double b, int B, int R,
                             int C2, int C3, int mode);
void cc_term_vooo_trace_to_vo_u(rec_name X, rec_name Z, double a, double b, int B, int R, int G);
void cc_term_vvoo_trace_to_vv_u(rec_name X, rec_name Z, double a, double b, int G, int B);
void cc_term_vvoo_diag_to_oo_u(rec_name X, rec_name Z, double a, double b, int B, int R);

} // namespace molvane
