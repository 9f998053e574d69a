// The register-blocked product at the heart of the real matrix multiplies.
//
// Operands in any storage mode are copied ("packed") into micro-panels: MR
// rows of A or NR columns of B, interleaved along the inner dimension, so
// that the micro-kernel streams both from cache and keeps an MR x NR tile of
// C in registers. Every element of C receives the depth chunks in order and,
// within a chunk, its products in order, so results do not depend on how the
// caller splits rows and columns.
#pragma once

#include "linalg/storage.h"

#include <cstdint>

namespace molvane::gemm {

inline constexpr int MR = 8;    // rows of a micro-panel of A
inline constexpr int NR = 6;    // columns of a micro-panel of B
inline constexpr int KC = 256;  // depth of one packed chunk
inline constexpr int MC = 128;  // rows of A packed at a time
inline constexpr int NC = 3072; // columns of B packed at a time

// A read-only matrix operand: element (r, c) of a rows x cols matrix stored
// in `mode` (linalg/storage.h). Modes outside the table read as zero.
struct operand {
  const double* data;
  int rows;
  int cols;
  storage_mode mode;
};

// The transpose of an operand: the same data, dimensions exchanged, mode
// negated (a packed symmetric matrix is its own transpose).
inline operand transposed(const operand& a) {
  return {a.data, a.cols, a.rows, -a.mode};
}

// Doubles needed by pack_a / pack_b for nr rows (nc columns) and depth kc.
inline std::int64_t packed_a_size(int nr, int kc) {
  return static_cast<std::int64_t>((nr + MR - 1) / MR) * MR * kc;
}
inline std::int64_t packed_b_size(int nc, int kc) {
  return static_cast<std::int64_t>((nc + NR - 1) / NR) * NR * kc;
}

// Packs rows r0..r0+nr-1 and columns p0..p0+kc-1 of A, times alpha, into
// micro-panels of MR rows (the last one padded with zeros).
void pack_a(const operand& a, int r0, int nr, int p0, int kc, double alpha, double* dst);
// Packs rows p0..p0+kc-1 and columns c0..c0+nc-1 of B into micro-panels of
// NR columns (the last one padded with zeros).
void pack_b(const operand& b, int p0, int kc, int c0, int nc, double* dst);
// C(nr x nc, column-major, leading dimension ldc) += packed A * packed B.
void macro_kernel(const double* pa, const double* pb, int nr, int nc, int kc, double* c,
                  std::int64_t ldc);

// C(n x m, column-major, leading dimension ldc) += alpha * A(a_row0.., :) *
// B(:, b_col0..) over the inner dimension k, with the process-wide packing
// buffers (not re-entrant).
void multiply(double* c, std::int64_t ldc, const operand& a, int a_row0, const operand& b,
              int b_col0, int n, int k, int m, double alpha);

} // namespace molvane::gemm
