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
// A node that owns no row still takes part in the broadcast. Work arrays (one input row, one
// output row, C_s and, for the pair kernels, an n x cnt block) come from the pool, which stops
// the run with its message when they do not fit.
//
// Tests: tests/correlation/test_motrans.cpp (every record of the transformations against a naive
// four-index transformation; the MP2 energy against psi4), on 1, 2 and 3 processes.
#pragma once

#include <string_view>

namespace molvane {

void motrans_fock_half(std::string_view out, std::string_view fock, std::string_view mos, int n,
                       int first, int cnt);
void motrans_mo_block(std::string_view out, std::string_view in, std::string_view mos, int n,
                      int first, int cnt, int d);
void motrans_diagonal(std::string_view out, std::string_view in, int m);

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

} // namespace molvane
