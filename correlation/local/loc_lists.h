// Sorted index lists of the local methods and the moves of numbers between dense blocks and
// packed matrices that they describe.
//
// An index list is ascending distinct int32 values with a separate count; list tables keep
// `stride` slots per row (row r at r stride), and a row shorter than its stride ends with -1
// where the routine says so. A segment list names segments (atoms or shells) of an offset table
// first[] (first[s] .. first[s + 1] - 1 are the functions of segment s); the functions of a list
// are its segments' ranges concatenated in list order, and a block over a list uses that local
// numbering. Packed symmetric matrices hold the lower triangle by rows ((r, c), r >= c, at
// r (r + 1) / 2 + c); dense blocks are column-major with the stated number of rows.
//
// Lists:
//   index_list_union(out, a, b, count, na, nb): merge of two ascending lists, a value in both
//     written once; *count the length.
//   loc_significant_lists(M, lists, counts, n, t): row i lists every k with |M_ik| >= t
//     (ascending, k = i included when it qualifies); a row shorter than n ends with -1.
//   loc_segment_overlap_lists(S, first, lists, counts, ns, t): segment i lists every segment j
//     with sum over the block of S^2 >= t^2 (stride ns, no terminator).
//   loc_block_orbital_union(out, out_counts, nbr, nbr_counts, members, member_counts, U, D,
//     rows): row r lists, ascending, every value that is a neighbour (table of stride U) of a
//     member of row r (table of stride D); a member itself only when it is its own neighbour.
//   loc_expand_block_lists(lists, counts, owned, W, No, nown), collective: rows 0 .. nown - 1
//     hold the lists of the owned orbitals (ascending); each moves to the row of its orbital,
//     other rows become empty, then lists and counts are summed over the nodes and broadcast.
//   loc_print_domains(lists, counts, width, rows): per row " '%s'" with width characters, '*'
//     at every member; prints on the calling node and flushes.
// Packed matrices:
//   loc_packed_submatrix_indices(M, out, list, n): out(p, q) = M(l_p, l_q), packed.
//   loc_packed_submatrix_segments(M, out, first, segs, ns): the same over the functions.
//   loc_dense_submatrix_indices(M, ld, out, list, n): out (n x n, dense) = M(l_p, l_q) of a dense
//     M (leading dimension ld), copied by runs of consecutive list values.
//   loc_rect_submatrix_segments(M, out, first, rows, cols, nr, nc): dense (functions of rows) x
//     (functions of cols) from the symmetric M.
//   loc_gather_vector_segments(v, out, first, segs, ns): the vector's entries over the functions.
//   loc_packed_add_segments(full, block, first, segs, ns): full(r, c) += block(p, q).
//   loc_packed_add_rect_sym(full, B, first, rows, cols, nr, nc): full += B + B^T (a diagonal
//     element gets twice its value).
//   loc_gather_packed_lists(M, pointers, lists, counts, n, mode): rows consecutive from
//     pointers[0]; pointers[i] := the start of row i; mode > 0 copies M(i, list_i[k]) into the
//     buffer, mode <= 0 copies the buffer back (an element listed in rows i and k keeps the
//     value of the later row).
// Blocks on two lists (values matched by walking both sorted lists):
//   loc_columns_add_indices(dest, src, dl, sl, rows, dc, sc): dest(:, p) += src(:, q) for every
//     value at position p of dl and q of sl.
//   loc_columns_add_segments(dest, src, first, dl, sl, rows, dc, sc): the same with the function
//     ranges of the common segments.
//   loc_block_add_indices(dest, src, dl, sl, dc, sc, x): dest(p, q) += x src(p', q') for every
//     pair of common values (square blocks dc x dc and sc x sc).
//   loc_block_add_segments(dest, src, first, dl, sl, dc, sc, x): the same over the functions of
//     common segments.
// Nothing is checked: lists are trusted to be ascending and within their strides.
//
// Tests: tests/correlation/test_loc_lists.cpp.
#pragma once

#include <cstdint>

namespace molvane {

void index_list_union(int* out, const int* a, const int* b, int* count, int na, int nb);
void loc_significant_lists(const double* M, int* lists, int* counts, int n, double t);
void loc_segment_overlap_lists(const double* S, const int* first, int* lists, int* counts, int ns,
                               double t);
void loc_block_orbital_union(int* out, int* out_counts, const int* neighbours,
                             const int* neighbour_counts, const int* members,
                             const int* member_counts, int U, int D, int rows);
void loc_expand_block_lists(int* lists, int* counts, const int* owned, int W, int No, int nown);
void loc_print_domains(const int* lists, const int* counts, int width, int rows);

void loc_packed_submatrix_indices(const double* M, double* out, const int* list, int n);
void loc_packed_submatrix_segments(const double* M, double* out, const int* first,
                                   const int* segments, int ns);
void loc_dense_submatrix_indices(const double* M, std::int64_t ld, double* out, const int* list,
                                 int n);
void loc_rect_submatrix_segments(const double* M, double* out, const int* first,
                                 const int* row_segments, const int* column_segments, int nr,
                                 int nc);
void loc_gather_vector_segments(const double* v, double* out, const int* first, const int* segments,
                                int ns);
void loc_packed_add_segments(double* full, const double* block, const int* first,
                             const int* segments, int ns);
void loc_packed_add_rect_sym(double* full, const double* B, const int* first,
                             const int* row_segments, const int* column_segments, int nr, int nc);
void loc_gather_packed_lists(double* M, double** pointers, const int* lists, const int* counts,
                             int n, int mode);

void loc_columns_add_indices(double* dest, const double* src, const int* dest_list,
                             const int* src_list, int rows, int dest_count, int src_count);
void loc_columns_add_segments(double* dest, const double* src, const int* first,
                              const int* dest_segments, const int* src_segments, int rows,
                              int dest_count, int src_count);
void loc_block_add_indices(double* dest, const double* src, const int* dest_list,
                           const int* src_list, int dest_count, int src_count, double x);
void loc_block_add_segments(double* dest, const double* src, const int* first,
                            const int* dest_segments, const int* src_segments, int dest_count,
                            int src_count, double x);

} // namespace molvane
