// The step kernels of the AO-to-MO integral transformation (motrans.h): Fock blocks on node 0
// and the row kernels that turn one index of a row-cyclic integral record at a time.
//
// Coefficients: the MO record holds one column of n doubles per MO, MO k at element n k; a step
// takes the cnt columns first .. first + cnt - 1 (C_s, n x cnt, column-major). A pair is the
// packed AO pair mu(mu+1)/2 + nu (mu >= nu), P = n(n+1)/2 of them.
//
// Master kernels (node 0 computes and writes, the other nodes return at once, no messages):
//   motrans_fock_half(out, F, C, n, first, cnt)      out (n x cnt) = F C_s, F packed symmetric
//   motrans_mo_block(out, in, C, n, first, cnt, d)   out (cnt x d) = C_s^T in, in read as n x d
//   motrans_diagonal(out, in, m)                     out (m) = diagonal of the m x m record in
//   motrans_t1_dressed_mos(out, C, t1, n, nc, no, nv)  out (n x n) = C with the columns of the
//       T1-dressed orbitals: occupied C_i + sum_a t(a, i) C_a, virtual C_a - sum_i t(a, i) C_i
//       (o the no columns from nc, v the nv columns from nc + no, t1 the nv x no singles with
//       t(a, i) at i nv + a); every other column copied. With these orbitals the (vo|vo)
//       integrals are the T1-similarity-transformed (ai|bj) of coupled-cluster theory
//
// Row kernels, collective. Records are row-cyclic (correlation/records/dist_record.h): row r on
// node r mod nodes at local slot r div nodes, rows of in and out with one index on one node, so
// no row moves. Node 0 reads C_s and broadcasts it; every node then walks its own rows r < rows,
// reads the input row whole, multiplies block by block (mat_mult_serial) and writes the output
// row whole at the same slot. Row layouts, slowest index first:
//   motrans_rows_block_index(out, in, C, n, first, cnt, rows)
//       in  [lambda][pair]          (n P)       out [q][pair] = sum_lambda in[lambda][pair]
//       C_s(lambda, q)
//   motrans_rows_pair_outer(out, in, C, n, first, m, cnt, rows)
//       in  [k][pair]               (m P)       out [q][k][mu] = sum_nu in[k][mu nu] C_s(nu, q)
//   motrans_rows_pair_inner(out, in, C, n, first, cnt, m, rows)
//       in  [k][pair]               (m P)       out [k][q][mu] = sum_nu in[k][mu nu] C_s(nu, q)
//   motrans_rows_dense_second(out, in, C, n, first, cnt, m, rows)
//       in  [k][lambda][mu]         (m n^2)     out [k][q][mu] = sum_lambda in[k][lambda][mu]
//       C_s(lambda, q)
//   motrans_rows_first_index(out, in, C, n, first, cnt, m, k, rows)
//       in  [t][s][mu]              (k m n)     out [t][s][q] = sum_mu C_s(mu, q) in[t][s][mu]
//   motrans_rows_first_index_u(out, in, C, n, first, cnt, m, k, rows, mode)
//       in  [t][s][mu]              (k m n)     out [t][s][q] as motrans_rows_first_index; mode
//       -1 (same-spin records, cnt = m, else the run stops naming the two counts) makes every
//       out block X (cnt x m) X - X^T before the row is written
//   motrans_rows_exchange_sub(out, in, C, n, first, cnt, p, k, rows)
//       in  [t][r][mu]              (k cnt n)   out [t][s][r] -= sum_mu in[t][r][mu] C_s(mu, s),
//       s < p; out is read, changed and written back row by row (the exchange partner of a
//       same-spin record whose exchanged indices come from another half-transformed record)
// The mirrors of the row kernels, for the density back-transformation (motrans_density.h). G is
// a density in the layout of the forward kernel's out, `in` the forward kernel's input record:
//   motrans_lagr_<kernel>(G, in, W, n, first, ...counts as the forward kernel..., rows)
//       W(mu, q) += sum over every other index of in[..mu..] G[..q..], W the n x n master-only
//       record (column k at k n) and q the columns first .. first + cnt - 1; every node adds its
//       rows into an n x cnt block from zeros, the blocks are summed onto node 0, which adds them
//       to W. The packed input of pair_outer and pair_inner stands for its full symmetric block;
//       block_index sums the packed pairs of G with the diagonal halved and twice the rest (every
//       ordered pair).
//   motrans_back_<kernel>(G, out, C, n, first, ...counts..., rows, accumulate)
//       out[..mu..] (+)= sum_q C_s(mu, q) G[..q..] in the layout of the forward kernel's input
//       (the adjoint: <forward(in), G> = <in, back(G)>, a packed block as its full symmetric
//       matrix, so a packed result is 1/2 (X C_s^T + C_s X^T)); accumulate 0 sets the row,
//       1 adds to the row as it was. The mirrors of motrans_rows_exchange_sub, with the counts of
//       the forward step: motrans_lagr_exchange_sub(G, in, W, n, first, cnt, p, k, rows) W
//       columns first .. first + p - 1 -= sum in_t G_t (n x cnt times cnt x p), and
//       motrans_back_exchange_sub(G, out, C, n, first, cnt, p, k, rows) out_t -= C_s G_t^T, always
//       added to the row as it was.
// A node that owns no row still takes part in the broadcast. Work arrays (one input row, one
// output row, C_s and, for the pair kernels, an n x cnt block) come from the pool, which stops
// the run with its message when they do not fit.
// Conversions and one-particle steps of the active-space CI front end (corr_front_ci.h):
//   motrans_pack_square(out, in, m), motrans_unpack_square(out, in, m)   node 0: an m x m
//       column-major matrix to packed form (its lower triangle) and back (symmetric);
//   motrans_rows_to_packed4(out, in, m)   collective: the row-cyclic m^4 record `in` (row i =
//       [k][j][l], l fastest: (ij|kl), the layout of Roooo over m orbitals) into node 0's array
//       of (ij|kl) over packed pairs ij >= kl at ij(ij+1)/2 + kl (each node fills the canonical
//       elements of its rows, the arrays are summed onto node 0);
//   motrans_packed4_to_rows(in, out, m)   collective: the reverse, node 0's packed array
//       broadcast and every local row i of `out` written whole, [k][j][l] = (ij|kl);
//   motrans_fock_density_half(out, A, B, x, n, first, cnt)   node 0: columns first ..
//       first + cnt - 1 of the n-row record out := x A B (A n x cnt, B cnt x cnt);
//   motrans_density_to_ao(out, C, D, alpha, beta, n, first, cnt)   node 0: packed out :=
//       beta out + alpha C_s D C_s^T (D cnt x cnt, symmetrised); beta 0 does not read out.
//
// Tests: tests/correlation/test_motrans.cpp (every record of the transformations against a naive
// four-index transformation; the MP2 energy against psi4; each mirror kernel as the adjoint and
// the coefficient derivative of its forward kernel), on 1, 2 and 3 processes.
#pragma once

#include <string_view>

namespace molvane {

void motrans_fock_half(std::string_view out, std::string_view fock, std::string_view mos, int n,
                       int first, int cnt);
void motrans_mo_block(std::string_view out, std::string_view in, std::string_view mos, int n,
                      int first, int cnt, int d);
void motrans_diagonal(std::string_view out, std::string_view in, int m);
void motrans_t1_dressed_mos(std::string_view out, std::string_view mos, std::string_view t1, int n,
                            int nc, int no, int nv);

void motrans_rows_block_index(std::string_view out, std::string_view in, std::string_view mos,
                              int n, int first, int cnt, int rows);
void motrans_rows_pair_outer(std::string_view out, std::string_view in, std::string_view mos, int n,
                             int first, int m, int cnt, int rows);
void motrans_rows_pair_inner(std::string_view out, std::string_view in, std::string_view mos, int n,
                             int first, int cnt, int m, int rows);
void motrans_rows_dense_second(std::string_view out, std::string_view in, std::string_view mos,
                               int n, int first, int cnt, int m, int rows);
void motrans_rows_first_index(std::string_view out, std::string_view in, std::string_view mos,
                              int n, int first, int cnt, int m, int k, int rows);
void motrans_rows_first_index_u(std::string_view out, std::string_view in, std::string_view mos,
                                int n, int first, int cnt, int m, int k, int rows, int mode);
void motrans_rows_exchange_sub(std::string_view out, std::string_view in, std::string_view mos,
                               int n, int first, int cnt, int p, int k, int rows);

void motrans_lagr_exchange_sub(std::string_view G, std::string_view in, std::string_view W, int n,
                               int first, int cnt, int p, int k, int rows);
void motrans_back_exchange_sub(std::string_view G, std::string_view out, std::string_view mos,
                               int n, int first, int cnt, int p, int k, int rows);
void motrans_lagr_first_index(std::string_view G, std::string_view in, std::string_view W, int n,
                              int first, int cnt, int m, int k, int rows);
void motrans_back_first_index(std::string_view G, std::string_view out, std::string_view mos, int n,
                              int first, int cnt, int m, int k, int rows, int accumulate);
void motrans_lagr_pair_outer(std::string_view G, std::string_view in, std::string_view W, int n,
                             int first, int m, int cnt, int rows);
void motrans_back_pair_outer(std::string_view G, std::string_view out, std::string_view mos, int n,
                             int first, int m, int cnt, int rows, int accumulate);
void motrans_lagr_pair_inner(std::string_view G, std::string_view in, std::string_view W, int n,
                             int first, int cnt, int m, int rows);
void motrans_back_pair_inner(std::string_view G, std::string_view out, std::string_view mos, int n,
                             int first, int cnt, int m, int rows, int accumulate);
void motrans_lagr_dense_second(std::string_view G, std::string_view in, std::string_view W, int n,
                               int first, int cnt, int m, int rows);
void motrans_back_dense_second(std::string_view G, std::string_view out, std::string_view mos,
                               int n, int first, int cnt, int m, int rows, int accumulate);
void motrans_lagr_block_index(std::string_view G, std::string_view in, std::string_view W, int n,
                              int first, int cnt, int rows);
void motrans_back_block_index(std::string_view G, std::string_view out, std::string_view mos, int n,
                              int first, int cnt, int rows, int accumulate);

void motrans_pack_square(std::string_view out, std::string_view in, int m);
void motrans_unpack_square(std::string_view out, std::string_view in, int m);
void motrans_rows_to_packed4(std::string_view out, std::string_view in, int m);
void motrans_packed4_to_rows(std::string_view in, std::string_view out, int m);
void motrans_fock_density_half(std::string_view out, std::string_view A, std::string_view B,
                               double x, int n, int first, int cnt);
void motrans_density_to_ao(std::string_view out, std::string_view mos, std::string_view D,
                           double alpha, double beta, int n, int first, int cnt);

} // namespace molvane
