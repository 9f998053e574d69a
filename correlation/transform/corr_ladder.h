// The particle ladder from the stored AO integrals, and the pair-block transforms that take the
// doubles amplitudes to AO pair blocks and back around it.
//
// corr_ladder_stored_integrals(out, in, integrals, n, count, triangular), collective: pair
// records of N x N blocks (N the record's function count; element (r, c) of a block at c N + r),
// pair (l, i) block l of row i, row-cyclic (row i on node i mod nodes, n blocks per row). Pairs:
// with `triangular` every (l, i) with l <= i < n (n rows), otherwise every (k, i) with k < n,
// i < count (count rows), i slowest. For every pair
//   out(l, i)[mu, nu] = sum_{lambda sigma} (mu lambda|nu sigma) in(l, i)[lambda, sigma]
// is written (not added) as block l of row i; with `triangular` its transpose also as block i of
// row l, so the diagonal pair (i, i) ends up holding the transpose of its own result. Pairs go in
// batches, as many as the smallest free pool over the nodes holds (2 N^2 doubles each, at least
// one), the pairs grouped by the owner of their row. Per batch each owner broadcasts its input
// blocks in one message, every node makes one pass over its own record (sint_contract_layout,
// which skips stored values below 1e-10), the results of each owner's pairs are summed onto it in
// one message, and the transposed blocks travel from the owner of row i to the owner of row l,
// one message per pair of nodes.
//
// Pair-block transforms, collective (node 0 reads the coefficients and broadcasts them; then each
// node works on its own rows, one block in and out at a time; U_x the N-row column-major matrix
// of `count` MO columns of record U starting at column `from`):
//   rec_transform_pair_blocks(X, Y, U, N, first, No, Nv)
//       Y[j][i] = U_v X[j][i] U_v^T (N x N) for the No rows of No blocks Nv x Nv of X,
//       U_v = Nv columns from first + No
//   rec_back_transform_pair_blocks(Z, Y, U, N, first, No, Nv)
//       Z[j][i] += U_v^T Y[j][i] U_v
//   rec_transform_pair_blocks_u(X, Y, U1, U2, N, first, B, R, P, Q)
//       X R rows of B blocks P x Q (P fastest); Y[j][i] = U1_P X[j][i] U2_Q^T, U1_P = P columns
//       of U1 from first + B, U2_Q = Q columns of U2 from first + R
//   rec_back_transform_pair_blocks_u(Z, Y, U1, U2, N, first, B, R, P, Q)
//       Z[j][i] += U1_P^T Y[j][i] U2_Q
//
// Tests: tests/correlation/test_corr_ladder.cpp (the ladder against the dense contraction of the
// unfolded integrals, triangular and rectangular; transform, AO ladder and back-transform against
// the MO ladder of ci.Rvvvv; the back-transform adds; the spin-block twins on rectangular blocks),
// on 1, 2 and 3 processes.
#pragma once

#include <string_view>

namespace molvane {

void corr_ladder_stored_integrals(std::string_view out, std::string_view in,
                                  std::string_view integrals, int n, int count, int triangular);

void rec_transform_pair_blocks(std::string_view X, std::string_view Y, std::string_view U, int N,
                               int first, int No, int Nv);
void rec_back_transform_pair_blocks(std::string_view Z, std::string_view Y, std::string_view U,
                                    int N, int first, int No, int Nv);
void rec_transform_pair_blocks_u(std::string_view X, std::string_view Y, std::string_view U1,
                                 std::string_view U2, int N, int first, int B, int R, int P, int Q);
void rec_back_transform_pair_blocks_u(std::string_view Z, std::string_view Y, std::string_view U1,
                                      std::string_view U2, int N, int first, int B, int R, int P,
                                      int Q);

} // namespace molvane
