// Text printers of matrices in the storage forms of linalg/storage.h. They
// write to standard output on the calling node (callers call them on node 0)
// and change nothing. One output line per matrix row i = 0..n-1.
//
// Layout argument of the real printers: 0 packed lower triangle (row i has
// columns 0..i), c > 0 column-major with n rows and c columns, c < 0
// row-major with |c| columns.
#pragma once

#include "linalg/vec.h"

namespace molvane {

// Each element as " %*.*lf" in 13 characters, with 10 decimals for values
// below 10 in magnitude, one fewer per further decade, down to 1; values
// below 1e-9 in magnitude print as zero.
void print_matrix(const double* A, int n, int layout);
// "(%12.8lf,%12.8lf)" per element; cols != 0 column-major with n rows,
// cols = 0 the packed Hermitian triangle (element M(i, j) of slot (i, j)).
void print_matrix_complex(const cdouble* Z, int n, int cols);
// " %3d" per element; cols != 0 column-major with n rows, 0 packed triangle.
void print_matrix_int(const int* M, int n, int cols);
// "|", a blank or "*" per element (|x| above the threshold), "|", then the
// running counts " n=%d,%d\n" of elements above and at or below it.
void print_matrix_map(const double* A, double threshold, int n, int layout);
// One character per column, "*" for a non-zero flag and "." for zero;
// flags column-major with `rows` rows.
void print_flag_map(const int* flags, int rows, int cols);

} // namespace molvane
