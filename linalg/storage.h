// Matrix storage forms and block transfer.
//
// Every matrix routine takes its operands as flat arrays of doubles (or of
// complex numbers) together with a storage-mode code:
//
//   0   packed symmetric (packed Hermitian for complex routines), order n;
//   2   packed antisymmetric: M(r, c) = S(c, r) for r <= c, -S(r, c) for r > c;
//  -2   packed antisymmetric with the signs exchanged;
//   1   dense column-major: M(r, c) at c*rows + r;
//  -1   dense row-major: M(r, c) at r*cols + c (for complex matrices read as
//       the conjugate transpose: M(r, c) = conj(stored value)).
//
// A packed symmetric matrix (`packed_matrix`) of order n holds n(n+1)/2
// doubles, the lower triangle by rows: element (i, j), j <= i, in slot
// i(i+1)/2 + j; row i of the triangle is one contiguous run of i+1 doubles.
// A packed Hermitian matrix uses the same slots with complex elements; slot
// (i, k), k <= i, holds M(k, i), the element above the diagonal.
#pragma once

#include "linalg/vec.h"

#include <cstdint>

namespace molvane {

using storage_mode = int;
inline constexpr storage_mode mode_packed = 0;
inline constexpr storage_mode mode_dense = 1;
inline constexpr storage_mode mode_transposed = -1;
inline constexpr storage_mode mode_antisymmetric = 2;

// Size of a packed matrix of order n and the slot of (i, j), j <= i.
constexpr std::int64_t packed_size(std::int64_t n) {
  return n * (n + 1) / 2;
}
constexpr std::int64_t packed_slot(std::int64_t i, std::int64_t j) {
  return i * (i + 1) / 2 + j;
}

// Copies the block of rows row0..row0+nrows-1 and columns col0..col0+ncols-1
// of the rows x cols matrix M (in `mode`) into the dense column-major work
// block B (leading dimension nrows) when `get` is non-zero, or B back into M
// when it is zero (M is not written by a get). For packed modes a put writes
// each slot once per pass; where the block holds both (r, c) and (c, r), the
// element below the block's diagonal is the one that stays. A mode outside
// the table copies nothing.
void block_get_put(double* M, double* B, int rows, int cols, storage_mode mode, int row0, int col0,
                   int nrows, int ncols, int get);

// The same for complex M and B, modes 1, -1 (conjugating in both directions)
// and 0 (packed Hermitian). For a diagonal block (row0 = col0, nrows = ncols)
// a put keeps the elements on and above the diagonal.
void block_get_put_complex(cdouble* M, cdouble* B, int rows, int cols, storage_mode mode, int row0,
                           int col0, int nrows, int ncols, int get);

// Get only, into B with leading dimension ld >= nrows; rows nrows..ld-1 of
// each of the ncols block columns are set to zero.
void block_get_put_padded(const double* M, double* B, int rows, int cols, storage_mode mode,
                          int row0, int col0, int nrows, int ncols, int ld);

// Row segments of a column-major matrix to and from a row-major buffer. `offsets` holds count + 1
// non-decreasing row numbers; S = offsets[count] is the leading dimension of the matrix (its row
// count) and n its column count. For every row r of every segment (offsets[s] <= r <
// offsets[s + 1]) and column c < n:
//   to_rows != 0: buffer[r n + c] := matrix[c S + r]
//   to_rows == 0: matrix[c S + r] := buffer[r n + c]
// The buffer position depends on the row number only, so the buffer spans n S doubles; rows
// outside every segment are neither read nor written. With the shells' first functions as
// segments it turns MO-major coefficient columns into function-major rows (the stored-integral
// transformations) and back.
void block_rows_gather(double* matrix, double* buffer, const int* offsets, int count, int n,
                       int to_rows);

} // namespace molvane
