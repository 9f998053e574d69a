// Whole-record algebra of the distributed correlation records (correlation/records/
// dist_record.h): orbital-energy denominators, diagonal densities, slot combinations of vector
// sets, dot products between records and slots, and four single routines.
//
// Every routine is called by all nodes with the same arguments. Kind "master": node 0 does the
// work on master-only records and the others return at once (no messages). Kind "rows": every
// node runs over the rows it owns, one store call per row read or written, with one or two rows
// in pool memory at a time; collective. Slot numbers count from 0. Records of doubles blocks
// ("vvoo") hold t(a,b,i,j) at b Nv + a of block i of row j (No rows of No blocks of Nv x Nv);
// "voo" records hold element a of block j of row i (No rows of No blocks of Nv); orbital-energy
// vectors are master-only records of one double per orbital, read on node 0 and broadcast.
// Coefficients and factors that steer a row loop are node 0's (broadcast before the loop).
//
// ---- Denominators: Z := a Z + b X / D (s < 0) or Z := a Z + b X D (s >= 0), element-wise.
// a = 0 does not read Z (it may hold anything, NaN included). An orbital energy that is not
// finite (or above 1e300 in magnitude) stops the run naming the orbital, a zero D of a division
// naming the element's orbitals (1-based within their spaces), instead of writing infinities
// into the amplitudes.
//   apply_denominators_o      master  D = -d[i], d a master-only vector of n values
//   apply_denominators_vo     master  D = e_v[a] - e_o[i] for (a, i) at i Nv + a
//   apply_denominators_voo    rows    D = e_v[a] - e_o[j] - e_o[i], element a of block j of row i
//   apply_denominators_vvoo   rows    D = e_v[a] + e_v[b] - e_o[i] - e_o[j]
//   apply_denominators_vvoo_u rows    D = e_v1[a] + e_v2[b] - e_o1[i] - e_o2[j]: a fastest (Nv1),
//                                     b (Nv2), block i (No1), row j (No2)
//
// ---- Diagonal densities. The factors exchange their roles here: D := b D + a (contributions),
// for both the occupied diagonal D_o and the virtual diagonal D_v (master-only vectors); b = 0
// does not read the stored vectors. Each element contributes f: D_o[i] -= f, D_v[a] += f (and
// D_o[j] -= f, D_v[b] += f for four-index records).
//   rec_diag_density_vo      master              f = a X(a,i) Y(a,i)
//   rec_diag_density_vvoo    rows, '+' to node 0 f = a X(a,b,i,j) (Y(a,b,i,j) - Y(b,a,i,j)/2)
//   rec_diag_density_vvoo_u  rows, '+' to node 0 f = a X Y, into D_o1[i], D_o2[j], D_v1[a],
//                            D_v2[b]; one record named for both occupied (or both virtual)
//                            vectors is read once and receives both parts.
//
// ---- Slot combinations: Z[t] := x Z[t] + sum_k c[k] X[u+k], k < m. A zero c[k] is skipped
// without reading X; x = 0 does not read Z. m = 1, x = 0, c = {1} copies a slot; m = 0, x = 0
// clears; m = 0, x != 0 scales. Z and X may be the same record.
//   combine_vector_set_vo      master  slots of P Q doubles
//   combine_vector_set_vvoo    rows    No rows of No Nv^2; spin != 0 adds 2 X - X^T of every
//                                      Nv x Nv block in place of X
//   combine_vector_set_vvoo_u  rows    R rows of B P Q
//   combine_vector_set_voo     rows    No rows of No Nv
//
// ---- Dot products of X slots u+k (k < m) with the Y slot w, into v[k], valid on node 0 (v may
// be null on the other nodes).
//   dot_records_o      master  v[k] += <X[u+k], Y[w]> over n
//   dot_records_vo     master  v[k] = 2 <X[u+k], Y[w]> over P Q
//   dot_records_voo    rows    v[k] += sum_i <X[u+k]_i, W_i>, W(a,j,i) = 2 Y(a,j,i) - Y(a,i,j);
//                              every Y row is broadcast from its owner
//   dot_records_vvoo   rows    v[k] = sum over blocks of <X[u+k], 2 Y[w] - Y[w]^T> (transpose
//                              within each Nv x Nv block); <X, X> for pair-symmetric X
//   dot_records_vvoo_u rows    v[k] = <X[u+k], Y[w]> over R rows of B P Q
//
// ---- Single routines.
//   rec_mask_pair_domains(X, domains, No, Nv)  rows: `domains` is a master-only record of int32,
//     No^2 counts n_ij (pair (i,j) at i No + j), then per pair a list of Nv virtual indices (pair
//     (i,j) at No^2 + Nv (i No + j)) of which the first n_ij count; block i of row j of X keeps
//     (p, q) with p and q both in the pair's list and is zeroed elsewhere. A count or index out
//     of range stops the run.
//   rec_copy_pair_subblocks(X, Y, B, P, R, Q, dir)  rows: X has R rows of B blocks P x P, Y R
//     rows of R blocks Q x Q (Q <= P, R <= B); dir > 0 copies the leading Q x Q corner of the
//     first R blocks of each X row into Y; dir <= 0 puts the Y blocks into those corners, the
//     rest of X unchanged.
//   rec_trace(X, result, n)  collective: the trace of node 0's n x n record, in *result on every
//     node.
//   rec_symmetrize(X, n)  master: X := (X + X^T) / 2.
//
// Tests: tests/correlation/test_rec_algebra.cpp, every routine against a plain loop of
// its formula on random records, on 1, 2 and 3 processes, with the results of the runs on more
// processes checked against those of one process to 1e-12.
#pragma once

#include <string_view>

namespace molvane {

using rec_name = std::string_view;

void apply_denominators_o(rec_name Z, rec_name X, rec_name d, double a, double b, int n, int s);
void apply_denominators_vo(rec_name Z, rec_name X, rec_name e_o, rec_name e_v, double a, double b,
                           int No, int Nv, int s);
void apply_denominators_voo(rec_name Z, rec_name X, rec_name e_o, rec_name e_v, double a, double b,
                            int No, int Nv, int s);
void apply_denominators_vvoo(rec_name Z, rec_name X, rec_name e_o, rec_name e_v, double a, double b,
                             int No, int Nv, int s);
void apply_denominators_vvoo_u(rec_name Z, rec_name X, rec_name e_o1, rec_name e_o2, rec_name e_v1,
                               rec_name e_v2, double a, double b, int No1, int No2, int Nv1,
                               int Nv2, int s);

void rec_diag_density_vo(rec_name X, rec_name Y, rec_name D_o, rec_name D_v, double a, double b,
                         int No, int Nv);
void rec_diag_density_vvoo(rec_name X, rec_name Y, rec_name D_o, rec_name D_v, double a, double b,
                           int No, int Nv);
void rec_diag_density_vvoo_u(rec_name X, rec_name Y, rec_name D_o1, rec_name D_o2, rec_name D_v1,
                             rec_name D_v2, double a, double b, int No1, int No2, int Nv1, int Nv2);

void combine_vector_set_vo(rec_name Z, rec_name X, const double* c, double x, int t, int u, int m,
                           int P, int Q);
void combine_vector_set_vvoo(rec_name Z, rec_name X, const double* c, double x, int t, int u, int m,
                             int No, int Nv, int spin);
void combine_vector_set_vvoo_u(rec_name Z, rec_name X, const double* c, double x, int t, int u,
                               int m, int B, int R, int P, int Q);
void combine_vector_set_voo(rec_name Z, rec_name X, const double* c, double x, int t, int u, int m,
                            int No, int Nv);

void dot_records_o(rec_name X, rec_name Y, double* v, int u, int w, int m, int n);
void dot_records_vo(rec_name X, rec_name Y, double* v, int u, int w, int m, int P, int Q);
void dot_records_voo(rec_name X, rec_name Y, double* v, int u, int w, int m, int No, int Nv);
void dot_records_vvoo(rec_name X, rec_name Y, double* v, int u, int w, int m, int No, int Nv);
void dot_records_vvoo_u(rec_name X, rec_name Y, double* v, int u, int w, int m, int B, int R, int P,
                        int Q);

void rec_mask_pair_domains(rec_name X, rec_name domains, int No, int Nv);
void rec_copy_pair_subblocks(rec_name X, rec_name Y, int B, int P, int R, int Q, int dir);
void rec_trace(rec_name X, double* result, int n);
void rec_symmetrize(rec_name X, int n);

} // namespace molvane
