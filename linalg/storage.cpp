// Block transfer between matrices in any storage mode and dense work blocks.
//
// Packed blocks move in two passes over contiguous runs of the triangle:
// pass 1 takes, for every block column c, the elements with r <= c (a run of
// packed row c); pass 2 takes, for every block row r, the elements with c < r
// (a run of packed row r). The antisymmetric modes negate one of the passes,
// the packed Hermitian mode conjugates pass 2.
#include "linalg/storage.h"

#include "linalg/elem.h"

#include <algorithm>
#include <cstring>

namespace molvane {

namespace {

// Element copy with an optional sign change or conjugation.
enum class conv { none, negate, conjugate };

template <class T> T convert(T v, conv k) {
  switch (k) {
  case conv::negate:
    return -v;
  case conv::conjugate:
    return elem::conj(v);
  default:
    return v;
  }
}

template <class T> void copy_run(T* dst, const T* src, std::int64_t n, conv k) {
  if (k == conv::none) {
    std::memmove(dst, src, static_cast<std::size_t>(n) * sizeof(T));
    return;
  }
  for (std::int64_t i = 0; i < n; ++i) dst[i] = convert(src[i], k);
}

// Strided copies between a row of M (contiguous) and a row of B (stride ldb).
template <class T> void row_to_block(T* b, std::int64_t ldb, const T* m, int n, conv k) {
  for (int i = 0; i < n; ++i) b[i * ldb] = convert(m[i], k);
}
template <class T> void block_to_row(T* m, const T* b, std::int64_t ldb, int n, conv k) {
  for (int i = 0; i < n; ++i) m[i] = convert(b[i * ldb], k);
}

// The transfer for every element type; `ldb` is the block's leading
// dimension. Complex elements conjugate in mode -1 and in pass 2 of mode 0,
// and a put into a diagonal block drops pass 2; real elements negate one
// pass in the antisymmetric modes.
template <class T>
void transfer(T* M, T* B, int rows, int cols, storage_mode mode, int row0, int col0, int nrows,
              int ncols, std::int64_t ldb, bool get) {
  constexpr bool complex_elements = elem::is_complex<T>;
  if (nrows <= 0 || ncols <= 0) return;
  if (mode == 1) {
    for (int c = 0; c < ncols; ++c) {
      T* m = M + static_cast<std::int64_t>(col0 + c) * rows + row0;
      T* b = B + c * ldb;
      if (get)
        copy_run(b, m, nrows, conv::none);
      else
        copy_run(m, b, nrows, conv::none);
    }
    return;
  }
  if (mode == -1) {
    const conv k = complex_elements ? conv::conjugate : conv::none;
    for (int r = 0; r < nrows; ++r) {
      T* m = M + static_cast<std::int64_t>(row0 + r) * cols + col0;
      if (get)
        row_to_block(B + r, ldb, m, ncols, k);
      else
        block_to_row(m, B + r, ldb, ncols, k);
    }
    return;
  }
  conv pass1 = conv::none, pass2 = conv::none;
  if (complex_elements) {
    if (mode != 0) return;
    pass2 = conv::conjugate;
  } else if (mode == 2) {
    pass2 = conv::negate;
  } else if (mode == -2) {
    pass1 = conv::negate;
  } else if (mode != 0) {
    return;
  }
  // Pass 1: block column c, rows r <= c.
  for (int c = col0; c < col0 + ncols; ++c) {
    const int rend = std::min(row0 + nrows, c + 1);
    if (rend <= row0) continue;
    T* m = M + packed_slot(c, row0);
    T* b = B + (c - col0) * ldb;
    if (get)
      copy_run(b, m, rend - row0, pass1);
    else
      copy_run(m, b, rend - row0, pass1);
  }
  if (!get && complex_elements && row0 == col0 && nrows == ncols) return;
  // Pass 2: block row r, columns c < r.
  for (int r = row0; r < row0 + nrows; ++r) {
    const int cend = std::min(col0 + ncols, r);
    if (cend <= col0) continue;
    T* m = M + packed_slot(r, col0);
    T* b = B + (r - row0);
    if (get)
      row_to_block(b, ldb, m, cend - col0, pass2);
    else
      block_to_row(m, b, ldb, cend - col0, pass2);
  }
}

} // namespace

void block_get_put(double* M, double* B, int rows, int cols, storage_mode mode, int row0, int col0,
                   int nrows, int ncols, int get) {
  transfer(M, B, rows, cols, mode, row0, col0, nrows, ncols, nrows, get != 0);
}

void block_get_put_complex(cdouble* M, cdouble* B, int rows, int cols, storage_mode mode, int row0,
                           int col0, int nrows, int ncols, int get) {
  transfer(M, B, rows, cols, mode, row0, col0, nrows, ncols, nrows, get != 0);
}

void block_get_put_padded(const double* M, double* B, int rows, int cols, storage_mode mode,
                          int row0, int col0, int nrows, int ncols, int ld) {
  if (ncols <= 0) return;
  transfer(const_cast<double*>(M), B, rows, cols, mode, row0, col0, nrows, ncols, ld, true);
  const int first = std::max(nrows, 0);
  if (ld > first)
    for (int c = 0; c < ncols; ++c)
      vec_fill(B + static_cast<std::int64_t>(c) * ld + first, 0.0, ld - first);
}

void block_rows_gather(double* matrix, double* buffer, const int* offsets, int count, int n,
                       int to_rows) {
  if (count <= 0 || n <= 0) return;
  const std::int64_t S = offsets[count];
  for (int s = 0; s < count; ++s)
    for (std::int64_t r = offsets[s]; r < offsets[s + 1]; ++r) {
      double* row = buffer + r * n;
      if (to_rows)
        for (int c = 0; c < n; ++c) row[c] = matrix[c * S + r];
      else
        for (int c = 0; c < n; ++c) matrix[c * S + r] = row[c];
    }
}

} // namespace molvane
