// Density-type contraction kernels: the three-virtual, three-occupied and four-occupied
// intermediates of the coupled-cluster densities ("ci.Qvvvo", "ci.Qvooo", "ci.Qoooo") built from
// doubles and singles, and outer products of singles with Fock-like matrices; closed-shell
// forms and open-shell (_u) forms with one count per index. No timers of their own.
//
// Notation, factors and patterns as in cc_terms.h (slowest index first; "a, b", "x", "none";
// local, to owner). Closed-shell shapes: doubles X[j][i][b][a], vvvo Z[i][c][b][a], vooo
// Z[i][k][j][a], oooo Z[i][j][k][l], singles Y[i][a]. In the pattern to owner every node adds
// the contributions of its own operand rows to each result row, in increasing row order, and
// the row is summed onto its owner, which writes it.
//
// cc_term_vvoo_vo_to_vvvo_r2(Z, X, Y, a, b, No, Nv, mode)     a, b; to owner
//   mode 1: Z[i][k][s][r] = b Z + a sum_j Y[j][r] X[j][i][k][s]; mode -1: the same into
//   Z[i][k][r][s] (k, r, s virtual); only block i of each X row is read; b = 0 leaves nothing of
//   the stored row, NaN included. With room in every pool for the whole X, X is gathered once
//   and each node forms its own rows by products (local; nothing summed over the nodes)
// cc_term_vvoo_vo_to_vooo_d1(Z, X, Y, x, No, Nv)              x; to owner
//   Z[i][k][j][p] += x sum_c X[j][i][c][p] Y[k][c]; only block i of each X row is read
// cc_term_vvoo_vo_to_vooo_d2(Z, X, Y, x, No, Nv)              x; to owner
//   Z[i][j][g][p] += x sum_c X[g][j][c][p] Y[i][c]
// cc_term_vvoo_vo_to_vooo_u(Z, X, Y, x, B, R, A, Bk)          x; to owner
//   Z[i][j][q] += x sum_k X[j][q][k] Y[i][k]; Z: R rows of B blocks of A R values q; X: B rows
//   of A R x Bk ([q][k], k fastest); Y[i][k]: Bk x R
// cc_term_voo_vo_u(Z, X, Y, x, A, R, Bc, Cc)                  x; local
//   Z[i][j][r] += x sum_k X[i][r][k] Y[j][k]; Z: R rows [A][Bc R]; X: R rows [Bc R][Cc];
//   Y[j][k]: Cc x A
// cc_term_vvoo_vo_to_oooo(Z, X, Y1, Y2, No, Nv, flag)         none; local
//   Z[i][j][l][k] = sum_{p,q} X[i][j][q][p] (Y1[k][p] Y2[l][q] + f Y2[k][p] Y1[l][q]), f = 1
//   when flag != 0, else 0
// cc_term_vvoo_vo_to_oooo_u(Z, X, Y1, Y2, B, R, A, Bb)        none; local
//   Z[i][j][l][k] = sum_{p,q} Y1[k][p] X[i][j][q][p] Y2[l][q]; X: R rows of B blocks [Bb][A];
//   Y1[k][p]: A x B; Y2[l][q]: Bb x R; Z: R rows of B blocks [R][B]
// cc_term_oooo_vo_to_vooo(Z, X, Y, x, No, Nv)                 x; local
//   Z[e][i][l][c] += x sum_k Y[k][c] (2X[e][i][l][k] - X[e][i][k][l]); X oooo
// cc_term_oooo_vo_to_vooo_u(Z, X, Y, x, B, R, A)              x; local
//   Z[d][i][l][c] += x sum_k Y[k][c] X[d][i][l][k]; Z: R rows of B blocks [R][A]; X: R rows of
//   B blocks [R][B]; Y[k][c]: A x B
// cc_term_oo_vo_to_vooo(Z, T, M, x, No, Nv, mM, form)         x; local
//   M^ = M, or M^T when mM = -1 (node 0 transposes it before the broadcast); form -1:
//   Z[i][k][l][p] += x T[i][p] M^[k][l]; any other form: Z[i][j][l][p] += x T[j][p] M^[i][l]
// cc_term_oo_vo_to_vooo_u(Z, T, M, x, B, R, S, form)          x; local
//   Z: R rows of B blocks [R][S]; T[j][p]: S x B; M[i][l]: R x R; form -1: Z[i][j][l][p] +=
//   x T[i][p] M[j][l], which needs B = R (other counts stop the run naming the kernel and the
//   counts, instead of reading outside T and M); any other form: Z[i][j][l][p] += x T[j][p] M[i][l]
// cc_term_vv_vo_to_vvvo(Z, M, T, x, No, Nv, mM, mode)         x; local
//   M^ = M or M^T (mM = -1, on node 0 before the broadcast); mode 1: Z[i][j][s][p] +=
//   x M^[j][p] T[i][s]; mode -1: Z[i][j][p][s] += x M^[j][p] T[i][s]
// cc_term_vv_vo_to_vvvo_u(Z, M, T, x, B, N, C2, mM, mode)     x; local
//   as the closed form with Z: B rows of N blocks of N C2, M: N x N, T[i][s]: C2 x B; p < N,
//   s < C2
//
// Storage: one row of the result, one row or block of the operand and the master-only operands
// (with room, cc_term_vvoo_vo_to_vvvo_r2 also the whole X and one No x Nv^2 work matrix).
//
// Tests: tests/correlation/test_cc_density.cpp (every kernel and switch of its callers against
// a plain loop of its formula, on 1, 2 and 3 processes; the refused shape).
#pragma once

#include <string_view>

namespace molvane {

using rec_name = std::string_view;

void cc_term_vvoo_vo_to_vvvo_r2(rec_name Z, rec_name X, rec_name Y, double a, double b, int No,
                                int Nv, int mode);
void cc_term_vvoo_vo_to_vooo_d1(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv);
void cc_term_vvoo_vo_to_vooo_d2(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv);
void cc_term_vvoo_vo_to_vooo_u(rec_name Z, rec_name X, rec_name Y, double x, int B, int R, int A,
                               int Bk);
void cc_term_voo_vo_u(rec_name Z, rec_name X, rec_name Y, double x, int A, int R, int Bc, int Cc);
void cc_term_vvoo_vo_to_oooo(rec_name Z, rec_name X, rec_name Y1, rec_name Y2, int No, int Nv,
                             int flag);
void cc_term_vvoo_vo_to_oooo_u(rec_name Z, rec_name X, rec_name Y1, rec_name Y2, int B, int R,
                               int A, int Bb);
void cc_term_oooo_vo_to_vooo(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv);
void cc_term_oooo_vo_to_vooo_u(rec_name Z, rec_name X, rec_name Y, double x, int B, int R, int A);
void cc_term_oo_vo_to_vooo(rec_name Z, rec_name T, rec_name M, double x, int No, int Nv, int mM,
                           int form);
void cc_term_oo_vo_to_vooo_u(rec_name Z, rec_name T, rec_name M, double x, int B, int R, int S,
                             int form);
void cc_term_vv_vo_to_vvvo(rec_name Z, rec_name M, rec_name T, double x, int No, int Nv, int mM,
                           int mode);
void cc_term_vv_vo_to_vvvo_u(rec_name Z, rec_name M, rec_name T, double x, int B, int N, int C2,
                             int mM, int mode);

} // namespace molvane
