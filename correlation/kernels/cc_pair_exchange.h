// Pair-block exchange kernels: a doubles record keeps the pair block (i, j) in row i and the
// block (j, i) in row j, usually on another node; these kernels bring the two blocks together
// and combine each with the transpose of its partner. They run under the cost class
// "vvoo   terms" and the label "Xbaji", and are the only named kernels that move blocks point
// to point: for each pair, in the order i = 0 .. o-1, j = 0 .. i, the owner of row i sends
// its block first and then receives, the owner of row j receives first and then sends; nodes
// that own neither row skip the pair. Blocks move one at a time; four block buffers.
//
// Notation as in cc_named.h: Z[i][j][b][a] is element (a, b) of block j of row i, Z_ij that
// block as a matrix.
//
// cc_term_Xbaji(Z, o, v, flag)        Z_ij := a Z_ij + b (old Z_ji)^T for every pair i, j, with
//                                     (a, b) = (1/2, 1/2) for flag 0 (afterwards Z_ij = Z_ji^T;
//                                     the callers' use after cc_term_XabcdYcdij, whose blocks
//                                     i > j it fills) and (0, 1) for any other flag (the two
//                                     blocks of every pair exchanged with transposition).
// cc_term_Xbaji_u(Z, o, v)            same-spin antisymmetrisation: with D = Z_ij - Z_ji (old
//                                     blocks), Z_ij := (D - D^T) / 4; afterwards Z_ji = -Z_ij =
//                                     Z_ij^T, every diagonal block zero; idempotent.
// cc_term_Xbaji_ab_u(Z, X, beta, alpha, nI, nJ, nR, nS)
//                                     mixed spin: Z[i][j][y][x] := alpha X[j][i][x][y]
//                                     + beta Z[i][j][y][x], i < nI, j < nJ, x < nS, y < nR; Z has
//                                     nI rows of nJ blocks nS x nR, X nJ rows of nI blocks
//                                     nR x nS; beta = 0 leaves Z unread. Note beta before alpha.
//                                     Only the owner of the X row sends, only the owner of the Z
//                                     row receives.
//
// Tests: tests/correlation/test_cc_pair_exchange.cpp (against the formulas, the flags applied
// twice, idempotence, v = 1; on 1, 2 and 3 processes).
#pragma once

#include <string_view>

namespace molvane {

using rec_name = std::string_view;

void cc_term_Xbaji(rec_name Z, int o, int v, int flag);
void cc_term_Xbaji_u(rec_name Z, int o, int v);
void cc_term_Xbaji_ab_u(rec_name Z, rec_name X, double beta, double alpha, int nI, int nJ, int nR,
                        int nS);

} // namespace molvane
