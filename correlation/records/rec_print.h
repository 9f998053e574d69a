// Printers of the distributed correlation records: the largest amplitudes under a correlated
// energy and the block-by-block dump of a record.
//
// Orbitals print 1-based: occupied i as off + i + 1, virtual a as off + No + a + 1 (off is the
// caller's offset). Amplitudes are listed by descending |t|, equal |t| by ascending position in
// the record (so the order does not depend on the node count), up to m of them, stopping at the
// first with |t| < threshold; m is capped at the number of amplitudes.
//
//   print_top_amplitudes_o(X, off, n, m, threshold)   node 0, master-only vector of n:
//     " %2d    -> *     : %10.7lf\n" (orbital, value)
//   print_top_amplitudes_vo(X, off, No, Nv, m, threshold)   node 0, t(a,i) at i Nv + a:
//     " %2d    -> %3d     : %10.7lf\n" (i, a, t)
//   print_top_amplitudes(X, off, No, Nv, m, threshold)   collective, row-cyclic t(a,b,i,j):
//     " %2d,%2d -> %3d,%3d : %10.7lf\n" (i, j, a, b, t); each node keeps its m largest, the
//     other nodes send theirs to node 0 (count, values, positions), which merges and prints.
//   rec_print_blocks(X, P, Q, B, R)   collective: for every row r and block b, node 0 prints
//     "%s(%d,%d):\n" (name, b, r) and the block with print_matrix (P rows and Q columns,
//     column-major; the packed triangle of order P when Q <= 0); rows owned by other nodes are
//     sent to node 0.
//   rec_printf_master(format, ...)   node 0 prints the formatted text and flushes; the other
//     nodes return at once (the report lines of the drivers).
// The printers flush standard output when they are done.
//
// Tests: tests/correlation/test_rec_print.cpp (golden lines, caps, threshold, ties
// across nodes), on 1, 2 and 3 processes.
#pragma once

#include <string_view>

namespace molvane {

void print_top_amplitudes_o(std::string_view X, int off, int n, int m, double threshold);
void print_top_amplitudes_vo(std::string_view X, int off, int No, int Nv, int m, double threshold);
void print_top_amplitudes(std::string_view X, int off, int No, int Nv, int m, double threshold);
void rec_print_blocks(std::string_view X, int P, int Q, int B, int R);
__attribute__((format(printf, 1, 2))) void rec_printf_master(const char* format, ...);

} // namespace molvane
