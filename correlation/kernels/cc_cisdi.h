// Kernels of the density step of the ionised states after closed-shell CISD: they turn a state's
// one-hole vector y and its two-hole-one-particle record X (cc_ionised.h: row i, No blocks of Nv,
// X[i][j][a]) into oo, vo and vv master matrices and vooo, oooo and doubles-shaped records.
// The density step passes the same record for both two-hole-one-particle operands X and Y and
// the one-hole vector for y, U and V; it calls them in this order: cc_term_cisdi_rank2 (x = -1),
// cc_term_cisdi_o (2), cc_term_cisdi_vooo (-2), cc_term_cisdi_oo (-1), cc_term_cisdi_vv (1),
// cc_term_cisdi_rows (1), cc_term_cisdi_pairs (-1), cc_term_cisdi_pairs_2 (1).
//
// Notation, factors and patterns as in cc_terms.h and cc_ionised.h. W is the spin-adapted array
// W[i][j][a] = 2X[i][j][a] - X[j][i][a], built whole on every node (each row of X broadcast
// from its owner, added twice into W's row i and subtracted from block i of every row j).
// All but cc_term_cisdi_oo overwrite their result.
//
// cc_term_cisdi_vooo(Z, X, y, x, No, Nv)        none (x scales); W whole, local rows j
//   Z[j][k][l][p] = x W[j][k][p] y[l]; Z vooo
// cc_term_cisdi_oo(Z, X, Y, x, No, Nv)          x; W whole, local rows of Y, to master
//   Z[s][r] += sum_{j,c} W[r][j][c] Y[s][j][c] + sum_{i,c} W[i][r][c] Y[i][s][c]; Z oo
// cc_term_cisdi_vv(Z, X, Y, x, No, Nv)          none (x scales); W whole, local rows, to master
//   Z[b][a] = x sum_{i,k} W[i][k][a] Y[i][k][b]; Z vv
// cc_term_cisdi_o(Z, X, y, x, No, Nv)           none (x scales); local rows of X, to master
//   Z[j][c] = x sum_k y[k] (2X[k][j][c] - X[j][k][c]); Z vo
// cc_term_cisdi_rows(Z, X, Y, x, No, Nv)        none (x scales); W whole, local rows of Y and Z
//   Z[i][n][l][j] = x sum_k W[l][j][k] Y[i][n][k]; Z oooo
// cc_term_cisdi_pairs(Z, X, Y, x, No, Nv)       none (x scales); X and Y whole, local rows of Z
//   Z[i][j][q][p] = x sum_k ((2Y[k][i][p] - Y[i][k][p]) X[k][j][q]
//                            + (2Y[i][k][p] - Y[k][i][p]) X[j][k][q]); Z doubles
// cc_term_cisdi_pairs_2(Z, X, Y, x, No, Nv)     none (x scales); X and Y whole, local rows of Z
//   Z[i][j][p][q] = x sum_k (2X[k][j][q] - X[j][k][q]) (2Y[k][i][p] - Y[i][k][p]); Z doubles
// cc_term_cisdi_rank2(Z, U, V, x, n)            none (x scales); master
//   Z[s][r] = (x/2) (U[r] V[s] + V[r] U[s]); U, V master vectors of n, Z dense n x n
//
// W (or X and Y) is held whole on every node: No^2 Nv doubles per array.
//
// Tests: tests/correlation/test_cc_ionised.cpp (each kernel against a plain loop of its formula,
// 1 to 3 processes; W = X for hole-symmetric X, rank2 with U = V, the overwrite of zero
// contributions by cc_term_cisdi_vv and cc_term_cisdi_vooo).
#pragma once

#include <string_view>

namespace molvane {

using rec_name = std::string_view;

void cc_term_cisdi_vooo(rec_name Z, rec_name X, rec_name y, double x, int No, int Nv);
void cc_term_cisdi_oo(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv);
void cc_term_cisdi_vv(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv);
void cc_term_cisdi_o(rec_name Z, rec_name X, rec_name y, double x, int No, int Nv);
void cc_term_cisdi_rows(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv);
void cc_term_cisdi_pairs(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv);
void cc_term_cisdi_pairs_2(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv);
void cc_term_cisdi_rank2(rec_name Z, rec_name U, rec_name V, double x, int n);

} // namespace molvane
