// Open-shell named contraction kernels: the spin-block members of the labels of cc_named.h.
// Each runs under its label's two timers (cost class, then label), follows the calling
// convention, factor forms and patterns of cc_named.h, and differs from its closed-shell twin in
// that it takes one count per index (so that the four indices of a spin block may have
// different ranges), never spin-adapts, and takes transpositions from mode arguments (1 as
// stored, -1 transposed) that go straight into the block multiply, or from a second member
// (_u2) whose operands are arranged differently. Drivers call a kernel once per spin block of
// the result; same-spin calls pass equal counts.
//
// Notation as in cc_named.h (slowest index first; X_ki is block i of row k read as the matrix
// (p, q) = X[k][i][q][p]; op_1(B) = B, op_-1(B) = B^T, the block stored with its dimensions
// exchanged). A pair index t is two indices taken as one, stored in the same order in both
// records it joins. Ranges: i < nI and so on, as each entry says.
//
// cc_term_XabcdYcdij_u(Z, X, Y, alpha, nI, nJ, nA, nB, same)        alpha; batched rows
//   Z[j][i][b][a] += alpha w sum_{d,c} X[d][c][b][a] Y[j][i][d][c]; a, c < nA; b, d < nB;
//   same != 0: only blocks i <= j, w = 2 for i < j, 1 for i = j; same = 0: all blocks, w = 1
// cc_term_XabijYcdij_u(Z, Y, X, alpha, beta, nI, nJ, nA, nD)         beta a switch; batched
//   Z[d][c][t] (+)= alpha sum_{j,i} X[j][i][t] Y[j][i][d][c]; t < nA nD, c < nA, d < nD
// cc_term_XijklYabkl_u(Z, X, Y, alpha, nI, nJ, nA, nB)               alpha; R-l
//   Z[j][i][t] += alpha sum_{l,k} X[l][k][j][i] Y[l][k][t]; i, k < nI; j, l < nJ
// cc_term_XklijYabkl_u(Z, X, Y, alpha, nI, nJ, nA, nB)          alpha; O (Y), else R-b (X row j)
//   Z[j][i][t] += alpha sum_{l,k} X[j][i][l][k] Y[l][k][t]; i, k < nI; j, l < nJ
// cc_term_XalikYbkjl_u(Z, X, Y, alpha, nI, nJ, nK, nA, nB)           alpha; O (X, Y), else R-g
//   Z[j][i][b][a] += alpha sum_{k,l} X[k][i][l][a] Y[l][j][k][b]; k, l < nK
// cc_term_XalikYbkjl_u2(Z, X, Y, alpha, nI, nJ, nB, nA)              alpha; O (X), else R-b
//   Z[j][i][a][b] += alpha sum_{k,l} X[i][k][l][a] Y[j][l][k][b]; i, l < nI; j, k < nJ
// cc_term_XabklYabij_u(Z, X, Y, alpha, beta, nI, nJ, nA, nB)         alpha, beta; R-b (Y row j)
//   Z[j][i][k][l] = beta Z + alpha sum_t X[k][l][t] Y[j][i][t]; i, l < nI; j, k < nJ
// cc_term_XbilkYbalj_u(Z, X, Y, alpha, beta, nI, nJ, nK, nA, nC)     alpha, beta; R-b (Y row j)
//   Z[j][i][k][a] = beta Z + alpha sum_{l,b} X[k][l][i][b] Y[j][l][a][b]; b < nC; j, k < nJ;
//   l < nK
// cc_term_XbilkYbalj_u2(Z, X, Y, alpha, beta, nI, nJ, nK, nA, nC)    alpha, beta; R-b (Y row j)
//   Z[j][i][k][a] = beta Z + alpha sum_{l,b} X[l][k][i][b] Y[j][l][b][a]
// cc_term_XbjlkYabil_u(Z, X, Y, alpha, beta, nI, nJ, nL, nA, nC)     alpha, beta; R-g
//   Z[j][i][k][a] = beta Z + alpha sum_{l,b} X[k][l][j][b] Y[l][i][b][a]; j, k < nJ; l < nL
// cc_term_XacikYcbkj_u(Z, X, Y, alpha, beta, nI, nJ, nK, nA, nB, nC, mX, mY, mZ)   O (X), else
//   R-b (Y row j)
//   Z_ji := beta Z_ji + alpha sum_k op_mX(X_ki) op_mY(Y_jk) (nA x nC times nC x nB); mZ = -1
//   adds the transposed product (block stored nB x nA); Z nJ rows of nI blocks, X nK rows of
//   nI blocks, Y nJ rows of nK blocks
// cc_term_XacikYbcjk_u(... same arguments)                           alpha, beta; R-l
//   as _u with op_mY(Y_kj), Y nK rows of nJ blocks; the owner of X row k reads block j of Y
//   row k, nothing is broadcast
// cc_term_XacikYcbkj_u2(... same arguments)                    alpha, beta; O (X), else R-b
//   Z_ji := beta Z_ji + alpha sum_k op_-mX(X_ik) op_mY(Y_jk); X nI rows of nK blocks stored
//   nC x nA; the owner of X row i forms block i
// cc_term_XabckYckij_u(Z, X, Y, alpha, nI, nJ, nC, nS)               alpha; W (Y), else R-b
//   Z[j][i][t] += alpha sum_{k,c} X[k][c][t] Y[j][i][k][c]; t < nC nS; j, k < nJ
// cc_term_XabckYckij_u2(Z, X, Y, alpha, nI, nJ, nA, nB)              alpha; W (Y), else R-g
//   Z[j][i][b][a] += alpha sum_{k,c} X[k][c][a][b] Y[i][j][k][c]; b, c < nB; i, k < nI
// cc_term_XbcakYbcij_u(Z, X, Y, alpha, nI, nJ, nA, nS)    alpha, overwriting; W (Y), else R-b
//   Z[j][i][k][a] = alpha sum_t X[k][a][t] Y[j][i][t]; t < nA nS; j, k < nJ
// cc_term_XabjkYcijk_u(Z, X, Y, alpha, nJ, nI, nC, nS)      alpha; O (X, Y), else R-l
//   Z[i][c][t] += alpha sum_{k,j} X[k][j][t] Y[k][j][i][c]; t < nC nS; i, k < nI; j < nJ
// cc_term_XbcajYbcij_u(X, Y, Z, alpha, beta, nI, nJ, nA, nC)         alpha, beta; M
//   Z[i][a] = beta Z + alpha sum_{j,t} X[j][a][t] Y[j][i][t]; t < nA nC
// cc_term_XabcjYcbij_u(X, Y, Z, alpha, nI, nJ, nA, nB, nC, mode)     alpha; M
//   Z[i][a] += alpha sum_{j,c,b} X^[j][c][b][a] Y[j][i][b][c]; mode -1: X blocks stored
//   [a][b]
// cc_term_XacijYbcij_u(X, Y, Z, alpha, beta, nI, nJ, nA, nC, mode)   alpha, beta; M
//   mode 1: Z[b][a] = beta Z + alpha sum X[j][i][c][a] Y[j][i][c][b]; mode -1: X[j][i][a][c]
//   Y[j][i][b][c]
// cc_term_XbijkYbajk_u(X, Y, Z, alpha, beta, nJ, nK, nB, nA)         alpha, beta; M
//   Z[i][a] = beta Z + alpha sum_{k,j,b} X[k][j][i][b] Y[k][j][a][b]; i, k < nK
// cc_term_XbjikYabjk_u(X, Y, Z, alpha, nI, nK, nV)                   alpha; M
//   Z[i][a] += alpha sum_{k,j,b} X[k][i][j][b] Y[k][j][b][a]; a, b < nV; j, k < nK
// cc_term_XbjkiYabjk_u(X, Y, Z, alpha, nI, nK, nA, nB)               alpha; M-b (X rows)
//   Z[i][a] += alpha sum_{k,j,b} X[i][k][j][b] Y[k][j][b][a]; i, j < nI; k < nK
// cc_term_XabikYabjk_u(X, Y, Z, alpha, beta, nI, nK, nB, nA)         alpha, beta; M
//   Z[j][i] = beta Z + alpha sum_{k,t} X[k][i][t] Y[k][j][t]; t < nB nA
// cc_term_XabkiYabkj_u(X, Y, Z, alpha, beta, nK, nI, nA, nB)         alpha, beta; M-b (Y rows)
//   Z[j][i] = beta Z + alpha sum_{k,t} X[i][k][t] Y[j][k][t]
// cc_term_XajklYijkl_u(X, Y, Z, alpha, nI, nL, nA)                   alpha; M
//   Z[i][a] += alpha sum_{l,t} X[l][t][a] Y[l][t][i]; t < nI nL
// cc_term_XajklYijkl_u2(X, Y, Z, alpha, nI, nL, nA)                  alpha; M-b (Y rows)
//   Z[i][a] += alpha sum_{l,k,j} X[k][l][j][a] Y[l][k][i][j]; i, l < nI; j, k < nL; only
//   block l of each X row k is read
// cc_term_XajklYklij_u(X, Y, Z, alpha, beta, nI, nL, nA)             alpha, beta; M-b (Y rows)
//   Z[i][a] = beta Z + alpha sum_{j,k,l} X[l][k][j][a] Y[j][i][l][k]; i, k < nI; j, l < nL
// cc_term_XajklYklij_u2(X, Y, Z, alpha, beta, nI, nL, nA)            alpha, beta; M-b (Y rows)
//   Z[i][a] = beta Z + alpha sum_{j,k,l} X[l][k][j][a] Y[i][j][k][l]
//
// An empty spin block (nI = 0 or nJ = 0) leaves the loops empty: a master-only result is still
// prepared, summed and written by node 0 (beta Z stays), and no row is written.
//
// Tests: tests/correlation/test_cc_named_u.cpp, every kernel and (mode, factor form) of its
// callers against a plain loop of its formula on blocks with different counts, empty spin
// blocks, the same-spin ladder, the transposed ring product and the closed-shell shapes
// against the closed-shell kernels; on 1, 2 and 3 processes.
#pragma once

#include <string_view>

namespace molvane {

using rec_name = std::string_view;

void cc_term_XabcdYcdij_u(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA,
                          int nB, int same);
void cc_term_XabijYcdij_u(rec_name Z, rec_name Y, rec_name X, double alpha, double beta, int nI,
                          int nJ, int nA, int nD);
void cc_term_XijklYabkl_u(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA,
                          int nB);
void cc_term_XklijYabkl_u(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA,
                          int nB);
void cc_term_XalikYbkjl_u(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nK,
                          int nA, int nB);
void cc_term_XalikYbkjl_u2(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nB,
                           int nA);
void cc_term_XabklYabij_u(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI,
                          int nJ, int nA, int nB);
void cc_term_XbilkYbalj_u(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI,
                          int nJ, int nK, int nA, int nC);
void cc_term_XbilkYbalj_u2(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI,
                           int nJ, int nK, int nA, int nC);
void cc_term_XbjlkYabil_u(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI,
                          int nJ, int nL, int nA, int nC);
void cc_term_XacikYcbkj_u(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI,
                          int nJ, int nK, int nA, int nB, int nC, int mX, int mY, int mZ);
void cc_term_XacikYbcjk_u(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI,
                          int nJ, int nK, int nA, int nB, int nC, int mX, int mY, int mZ);
void cc_term_XacikYcbkj_u2(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI,
                           int nJ, int nK, int nA, int nB, int nC, int mX, int mY, int mZ);
void cc_term_XabckYckij_u(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nC,
                          int nS);
void cc_term_XabckYckij_u2(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA,
                           int nB);
void cc_term_XbcakYbcij_u(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA,
                          int nS);
void cc_term_XabjkYcijk_u(rec_name Z, rec_name X, rec_name Y, double alpha, int nJ, int nI, int nC,
                          int nS);
void cc_term_XbcajYbcij_u(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI,
                          int nJ, int nA, int nC);
void cc_term_XabcjYcbij_u(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nJ, int nA,
                          int nB, int nC, int mode);
void cc_term_XacijYbcij_u(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI,
                          int nJ, int nA, int nC, int mode);
void cc_term_XbijkYbajk_u(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nJ,
                          int nK, int nB, int nA);
void cc_term_XbjikYabjk_u(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nK, int nV);
void cc_term_XbjkiYabjk_u(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nK, int nA,
                          int nB);
void cc_term_XabikYabjk_u(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI,
                          int nK, int nB, int nA);
void cc_term_XabkiYabkj_u(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nK,
                          int nI, int nA, int nB);
void cc_term_XajklYijkl_u(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nL, int nA);
void cc_term_XajklYijkl_u2(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nL,
                           int nA);
void cc_term_XajklYklij_u(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI,
                          int nL, int nA);
void cc_term_XajklYklij_u2(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI,
                           int nL, int nA);

} // namespace molvane
