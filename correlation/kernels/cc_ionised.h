// Contraction kernels of the ionised states after closed-shell CI and coupled cluster: a state
// with one electron removed is a one-hole vector r_i with a two-hole-one-particle array r_ij^a,
// contracted here with the closed-shell integrals, amplitudes and Fock blocks.
//
// Notation, factors ("a, b", "x", "none") and the patterns local, to master, to owner and master
// are those of cc_terms.h. The records of these kernels:
//   one-hole vector     master-only, No doubles, y[i];
//   two-hole-one-part.  ("voo") row-cyclic, shape (1, Nv, No, No): row i holds No blocks of Nv,
//                       X[i][j][a] at element j Nv + a of row i;
//   "vvo"               row-cyclic, shape (Nv, Nv, 1, No): row l one Nv x Nv block Z[l][k][p];
//   closed-shell        doubles Y[j][i][b][a], vooo X[i][j][k][a], oooo X[i][j][k][l], vvvo
//                       X[i][c][b][a], vo Y[i][a], oo M[i][j], vv M[a][b] as in cc_terms.h.
// Two patterns besides those of cc_terms.h:
//   gather          a voo operand made whole on every node, row by row in increasing order,
//                   each row broadcast from its owner;
//   accumulate all  every node holds the whole result (its own rows read from the store, the
//                   others zero), adds the contributions of its own operand rows to any row,
//                   and then, row by row in increasing order, each row is summed onto its owner,
//                   which writes it.
//
// cc_term_voo_vo_to_o(X, Y, z, a, b, No, Nv)                 a, b; to master
//   z[k] = sum_{j,c} (2X[k][j][c] - X[j][k][c]) Y[j][c]
// cc_term_o_vo_to_voo(Z, X, y, a, b, No, Nv)                 a, b; local
//   Z[i][j][c] = y[i] X[j][c]
// cc_term_vooo_o_to_voo(Z, X, y, a, b, No, Nv)               a, b; local
//   Z[i][j][c] = sum_k X[i][j][k][c] y[k]
// cc_term_vooo_voo_to_o(V, X, z, x, No, Nv)                  x; gather V, to master
//   z[r] += sum_{g,j,c} X[g][j][r][c] (2V[g][j][c] - V[j][g][c])
// cc_term_vvoo_voo_ip(V, Y, z, x, No, Nv)                    none (x scales); to master
//   z[p] = x sum_{j,k,c} (2Y[j][k][p][c] - Y[j][k][c][p]) V[j][k][c]; z has Nv elements (row j
//   of V meets row j of Y, so each node reads only its own rows of V)
// cc_term_voo_o_ip(Z, W, y, x, No, P)                        none (x scales)
//   Z[i][t] = x sum_k y[k] W[k][i][t]; W shape (P, P, No, No), Z shape (P, P, 1, No); the sum
//   over the local rows of W is summed onto node 0 and broadcast, each owner writes its rows
// cc_term_vvoo_vvoo_to_o_ip(X, Y, z, x, No, P)               x; gather of 2Y - Y^T, to master
//   z[i] += sum_{k,q,p} X[i][k][q][p] (2Y[k][q][p] - Y[k][p][q]); X shape (P, P, No, No), Y
//   shape (P, P, 1, No)
// cc_term_vo_v_to_o(X, y, z, x, No, Nv)                      x; master
//   z[r] += sum_c X[r][c] y[c]; X vo, y Nv doubles
// cc_term_vvoo_voo_to_voo(Z, X, V, No, Nv)                   fixed 1; gather V, accumulate all
//   Z[k][j][p] += sum_{i,m} V[i][m][p] X[i][m][k][j]; X oooo
// cc_term_voo_vvoo_ip(Z, Y, V, No, Nv)                       fixed 1; gather V, accumulate all
//   Z[k][j][p] += sum_{i,q} Y[i][j][q][p] (2V[k][i][q] - V[i][k][q])
// cc_term_voo_vvoo_ip_x(Z, Y, V, No, Nv)                     fixed -1; gather V, accumulate all
//   Z[k][i][p] -= sum_{j,q} Y[i][j][q][p] V[k][j][q]
// cc_term_voo_vvoo_ip_t(Z, Y, V, No, Nv)                     fixed -1; gather V, local
//   Z[h][k][p] -= sum_{i,q} Y[h][i][q][p] V[i][k][q]
// cc_term_voo_oo_ip(Z, X, M, a, b, No, Nv)                   a, b; local
//   Z[i][k][p] = sum_j X[i][j][p] M[k][j]
// cc_term_oo_voo_ip(Z, X, M, a, b, No, Nv)                   a, b; to owner
//   Z[i][t] = sum_j M[i][j] X[j][t] (t the whole row)
// cc_term_vvvo_vo_to_vv_ip(X, Y, Z, No, Nv)                  none; to master
//   Z[j][p] = sum_{i,c} (2X[i][j][c][p] - X[i][j][p][c]) Y[i][c]; X vvvo, Z Nv x Nv
// cc_term_vvvo_voo_to_vvo_ip(X, V, Z, No, Nv, flag)          none; gather V, whole result
//   flag != 0: Z[l][k][p] = sum_{j,q} (2X[j][k][q][p] (V[l][j][q] - V[j][l][q] / 2)
//                                      - X[j][k][p][q] V[l][j][q]);
//   flag 0:    Z[l][k][p] = sum_{j,q} X[j][k][p][q] V[j][l][q];
//   X vvvo, Z vvo; the whole result is summed onto node 0 and broadcast, and the owners write
//   their rows, so a row no contribution reaches becomes zero
// cc_term_vv_voo_ip(Z, X, M, a, b, No, Nv)                   a, b; local
//   Z[i][j][p] = sum_q M[p][q] X[i][j][q]
//
// The gather and accumulate-all kernels hold one or two whole voo arrays (No^2 Nv doubles each)
// on every node besides one row of the other operand; the others hold one row of each operand.
//
// Tests: tests/correlation/test_cc_ionised.cpp, every kernel and factor form of its callers
// against a plain loop of its formula on two shapes (o = 2 leaves the third process of a
// 3-process run without rows), the runs on 2 and 3 processes against one process; the reduction
// of cc_term_voo_vo_to_o on hole-symmetric X and the zeroed rows of cc_term_vvvo_voo_to_vvo_ip.
#pragma once

#include <string_view>

namespace molvane {

using rec_name = std::string_view;

void cc_term_voo_vo_to_o(rec_name X, rec_name Y, rec_name z, double a, double b, int No, int Nv);
void cc_term_o_vo_to_voo(rec_name Z, rec_name X, rec_name y, double a, double b, int No, int Nv);
void cc_term_vooo_o_to_voo(rec_name Z, rec_name X, rec_name y, double a, double b, int No, int Nv);
void cc_term_vooo_voo_to_o(rec_name V, rec_name X, rec_name z, double x, int No, int Nv);
void cc_term_vvoo_voo_ip(rec_name V, rec_name Y, rec_name z, double x, int No, int Nv);
void cc_term_voo_o_ip(rec_name Z, rec_name W, rec_name y, double x, int No, int P);
void cc_term_vvoo_vvoo_to_o_ip(rec_name X, rec_name Y, rec_name z, double x, int No, int P);
void cc_term_vo_v_to_o(rec_name X, rec_name y, rec_name z, double x, int No, int Nv);
void cc_term_vvoo_voo_to_voo(rec_name Z, rec_name X, rec_name V, int No, int Nv);
void cc_term_voo_vvoo_ip(rec_name Z, rec_name Y, rec_name V, int No, int Nv);
void cc_term_voo_vvoo_ip_x(rec_name Z, rec_name Y, rec_name V, int No, int Nv);
void cc_term_voo_vvoo_ip_t(rec_name Z, rec_name Y, rec_name V, int No, int Nv);
void cc_term_voo_oo_ip(rec_name Z, rec_name X, rec_name M, double a, double b, int No, int Nv);
void cc_term_oo_voo_ip(rec_name Z, rec_name X, rec_name M, double a, double b, int No, int Nv);
void cc_term_vvvo_vo_to_vv_ip(rec_name X, rec_name Y, rec_name Z, int No, int Nv);
void cc_term_vvvo_voo_to_vvo_ip(rec_name X, rec_name V, rec_name Z, int No, int Nv, int flag);
void cc_term_vv_voo_ip(rec_name Z, rec_name X, rec_name M, double a, double b, int No, int Nv);

} // namespace molvane
