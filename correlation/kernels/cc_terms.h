// Closed-shell contraction kernels without timers of their own: the smaller terms from which
// the CI, coupled-cluster and perturbation drivers build residuals and intermediates (the
// caller's timer covers them).
//
// Notation: arrays slowest index first. A row-cyclic record X is X[row][block][slow][fast]:
// doubles ("vvoo") T[j][i][b][a] (No rows of No blocks Nv x Nv, a fastest), "vvvo" X[i][c][b][a]
// (No rows of Nv blocks Nv x Nv), "vooo" X[i][j][k][a] (No rows of No blocks No x Nv, a
// fastest), "oooo" X[i][j][k][l]. Master-only matrices are M[slow][fast]: vo Y[i][a] (at
// i Nv + a), oo M[i][j] (at i No + j), vv M[a][b] (at a Nv + b). A repeated index absent on the
// left is summed over its whole range.
//
// Factors: "a, b" is Z := b Z + a S (b = 0 leaves Z unread, NaN included); "x" is Z += x S (Z
// always read); "none" overwrites, Z := S (Z is not read). Modes select how one block or matrix
// enters: 1 as stored, -1 transposed, -2 spin-adapted (2X - X^T of each block) where a row says
// so; a value a row does not name acts as 1.
//
// Patterns (every kernel is collective: all nodes call it with the same arguments):
//   local      node 0 reads the master-only operands and broadcasts them; each node reads,
//              computes and writes its own rows of the row-cyclic result;
//   to master  the same, the result a master-only matrix: node 0 starts from its stored or
//              scaled value, the others from zeros; each node adds its rows; '+' onto node 0,
//              which writes;
//   to owner   for every result row i in order: the owner starts from the stored row, the
//              others from zeros; each node adds the contributions of its rows of the operand;
//              '+' onto the owner of i, which writes;
//   master     node 0 alone reads, computes and writes; the other nodes return at once.
//
// Each entry: the kernel and its arguments, its factors and pattern, then its formula.
//
// cc_term_vvoo_vo_to_vo(X, Y, Z, a, b, No, Nv, mode)         a, b; to master
//   Z[i][a] = sum_{k,c} X^[k][i][c][a] Y[k][c]; X^ = X (mode 1), X[k][i][a][c] (-1),
//   2X[k][i][c][a] - X[k][i][a][c] (-2)
// cc_term_vvvo_vo(Z, X, Y, x, No, Nv)                        x; local
//   Z[i][j][b][a] += sum_c X[i][c][b][a] Y[j][c]
// cc_term_vvoo_vo_to_vvvo(Z, X, Y, a, b, No, Nv)             a, b; local
//   Z[i][c][b][a] = sum_j (2X[i][j][b][a] - X[i][j][a][b]) Y[j][c]
// cc_term_vvvo_vo_t(Z, X, Y, No, Nv, mode)                   none; local
//   Z[i][j][b][a] = sum_k X[i][a][b][k] Y[j][k]; mode -1: sum_k X[i][a][k][b] Y[j][k]; X vvvo,
//   Y vo, so k runs over the Nv virtual orbitals
// cc_term_vooo_vo(Z, X, Y, x, No, Nv)                        x; local
//   Z[i][j][b][a] += sum_k X[i][j][k][a] Y[k][b]
// cc_term_vvoo_vo_to_vooo(Z, X, Y, a, b, No, Nv, mode)       a, b; local
//   Z[i][j][k][a] = sum_c X^[i][j][c][a] Y[k][c]; X^ = 2X[i][j][c][a] - X[i][j][a][c] for
//   mode -2, X for any other mode
// cc_term_oooo_vo_vo(Z, X, Y1, Y2, x, No, Nv, flag)          x; to owner
//   Z[i][k][b][a] += sum_{j,l} X[j][l][i][k] (Y1[l][a] Y2[j][b] + f Y2[l][a] Y1[j][b]), f = 1
//   when flag != 0, else 0
// cc_term_vvoo_oo_j(Z, X, M, a, b, No, Nv, mode)             a, b; local
//   Z[i][k][b][a] = sum_j X[i][j][b][a] M^[k][j]; M^[k][j] = M[k][j] (1) or M[j][k] (-1)
// cc_term_vvoo_vv_b(Z, X, M, a, b, No, Nv, mode)             a, b; local
//   Z[i][j][b][a] = sum_c M^[a][c] X[i][j][b][c]; M^[a][c] = M[a][c] (1) or M[c][a] (-1)
// cc_term_vooo_vo_to_oo(X, Y, Z, No, Nv)                     none; to master
//   Z[r][i] = sum_{j,c} (2X[i][j][r][c] - X[j][i][r][c]) Y[j][c]
// cc_term_vooo_vo_to_oooo(Z, X, Y, x, No, Nv)                none (x scales); local
//   Z[i][l][j][k] = x sum_c Y[k][c] X[i][l][j][c]
// cc_term_vooo_oo_to_vo(X, M, Z, x, No, Nv)                  x; to master
//   Z[j][c] += sum_{i,k} (2X[i][j][k][c] - X[j][i][k][c]) M[i][k]
// cc_term_vvvo_vv_to_vo(X, M, Z, x, No, Nv)                  x; to master
//   Z[i][r] += sum_{j,c} (2X[i][j][r][c] - X[i][j][c][r]) M[c][j] (node 0 transposes M first)
// cc_term_vo_vo_to_vvoo(Z, T, U, a, b, No, Nv, mode)         a, b; local
//   Z[i][j][b][a] = T[j][a] U[i][b] + U[j][a] T[i][b]; mode -1 stores it at Z[i][j][a][b]
// cc_term_vv_vo_to_vo(Z, M, Y, x, No, Nv, mode)              x; master
//   Z[i][a] += sum_c M^[a][c] Y[i][c]; M^ as for cc_term_vvoo_vv_b
// cc_term_oo_vo_to_vo(Z, M, Y, a, b, No, Nv, mode)           a, b; master
//   Z[k][c] = sum_j Y[j][c] M^[k][j]; M^ as for cc_term_vvoo_oo_j
// cc_term_vo_vo_to_oo(Z, X, Y, a, b, No, Nv)                 a, b; master
//   Z[l][k] = sum_c X[k][c] Y[l][c]
// cc_term_vo_vo_to_vv(Z, X, Y, a, b, No, Nv)                 a, b; master
//   Z[b][a] = sum_k X[k][a] Y[k][b]
// cc_term_vooo_trace_to_vo(X, Z, No, Nv)                     none; to master
//   Z[j][c] = sum_k (2X[k][j][k][c] - X[j][k][k][c])
// cc_term_oooo_trace_to_oo(X, Z, No, mode)                   none; to master
//   mode != -1: Z[j][m] = sum_k (2X[k][j][k][m] - X[j][k][k][m]);
//   mode -1: Z[j][l] = sum_k (2X[j][k][l][k] - X[k][j][l][k])
// cc_term_vvoo_trace_to_vv(X, Z, a, b, No, Nv, mode)         a, b; to master
//   Z[b][a] = sum_i X[i][i][b][a]; mode -1: sum_i X[i][i][a][b] (node 0 transposes the stored Z
//   before scaling it and the sum before writing)
// cc_term_vvoo_trace_to_oo(X, Z, a, b, No, Nv, mode)         a, b; to master
//   Z[i][j] = sum_c X[i][j][c][c]; mode -1 adds the transposed sum: Z[j][i] = b Z[j][i]
//   + a sum_c X[i][j][c][c]
//
// Each kernel holds at most one row of each row-cyclic operand, the master-only operands and
// one work block in one pool block, and forms its products with the serial multiply.
//
// Tests: tests/correlation/test_cc_terms.cpp, every kernel, mode and factor form of its
// callers against a plain loop of its formula, on 1, 2 and 3 processes (also o = 2 on 3).
#pragma once

#include <string_view>

namespace molvane {

using rec_name = std::string_view;

void cc_term_vvoo_vo_to_vo(rec_name X, rec_name Y, rec_name Z, double a, double b, int No, int Nv,
                           int mode);
void cc_term_vvvo_vo(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv);
void cc_term_vvoo_vo_to_vvvo(rec_name Z, rec_name X, rec_name Y, double a, double b, int No,
                             int Nv);
void cc_term_vvvo_vo_t(rec_name Z, rec_name X, rec_name Y, int No, int Nv, int mode);
void cc_term_vooo_vo(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv);
void cc_term_vvoo_vo_to_vooo(rec_name Z, rec_name X, rec_name Y, double a, double b, int No, int Nv,
                             int mode);
void cc_term_oooo_vo_vo(rec_name Z, rec_name X, rec_name Y1, rec_name Y2, double x, int No, int Nv,
                        int flag);
void cc_term_vvoo_oo_j(rec_name Z, rec_name X, rec_name M, double a, double b, int No, int Nv,
                       int mode);
void cc_term_vvoo_vv_b(rec_name Z, rec_name X, rec_name M, double a, double b, int No, int Nv,
                       int mode);
void cc_term_vooo_vo_to_oo(rec_name X, rec_name Y, rec_name Z, int No, int Nv);
void cc_term_vooo_vo_to_oooo(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv);
void cc_term_vooo_oo_to_vo(rec_name X, rec_name M, rec_name Z, double x, int No, int Nv);
void cc_term_vvvo_vv_to_vo(rec_name X, rec_name M, rec_name Z, double x, int No, int Nv);
void cc_term_vo_vo_to_vvoo(rec_name Z, rec_name T, rec_name U, double a, double b, int No, int Nv,
                           int mode);
void cc_term_vv_vo_to_vo(rec_name Z, rec_name M, rec_name Y, double x, int No, int Nv, int mode);
void cc_term_oo_vo_to_vo(rec_name Z, rec_name M, rec_name Y, double a, double b, int No, int Nv,
                         int mode);
void cc_term_vo_vo_to_oo(rec_name Z, rec_name X, rec_name Y, double a, double b, int No, int Nv);
void cc_term_vo_vo_to_vv(rec_name Z, rec_name X, rec_name Y, double a, double b, int No, int Nv);
void cc_term_vooo_trace_to_vo(rec_name X, rec_name Z, int No, int Nv);
void cc_term_oooo_trace_to_oo(rec_name X, rec_name Z, int No, int mode);
void cc_term_vvoo_trace_to_vv(rec_name X, rec_name Z, double a, double b, int No, int Nv, int mode);
void cc_term_vvoo_trace_to_oo(rec_name X, rec_name Z, double a, double b, int No, int Nv, int mode);

} // namespace molvane
