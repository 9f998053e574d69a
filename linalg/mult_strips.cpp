// Row strips of a matrix product with the bits of mat_mult_serial (see the header for the
// layout and the argument).
#include "linalg/mult_strips.h"

#include "linalg/gemm_core.h"
#include "linalg/mult.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;
using gemm::operand;

bool packed_mode(storage_mode mode) {
  return mode == 0 || mode == 2 || mode == -2;
}

// Rows [lo, hi) of a packed C that lie in the block of columns f..f+e-1 (lo >= f, hi <= f + e).
// Slots (i, j) with j < f are row j, column i of the product; those with f <= j <= i are row i,
// column j (mat_mult_serial's strip of the block gives the same elements these two forms).
void packed_rows_of_block(const operand& a, const operand& b, double* C, int m, storage_mode mode,
                          int f, int lo, int hi, double alpha, double* work) {
  const int w = hi - lo;
  if (f > 0) {
    block_get_put(C, work, m, m, mode, 0, lo, f, w, 1);
    gemm::multiply(work, f, a, 0, b, lo, f, a.cols, w, alpha);
    block_get_put(C, work, m, m, mode, 0, lo, f, w, 0);
  }
  // Rows lo..hi-1, columns f..hi-1: the put keeps, of (i, j) and (j, i), the one with i > j.
  block_get_put(C, work, m, m, mode, lo, f, w, hi - f, 1);
  gemm::multiply(work, w, a, lo, b, f, w, a.cols, hi - f, alpha);
  block_get_put(C, work, m, m, mode, lo, f, w, hi - f, 0);
}

} // namespace

void mat_mult_rows(const double* A, const double* B, double* C, int n, int k, int m,
                   storage_mode modeA, storage_mode modeB, storage_mode modeC, double alpha,
                   double beta, mult_rows rows) {
  const int r0 = std::max(rows.first, 0), r1 = std::min(rows.first + rows.count, n);
  if (r1 <= r0 || m < 1) return;
  const int count = r1 - r0;
  const operand a{A, n, k, modeA}, b{B, k, m, modeB};
  const bool product = alpha != 0.0 && k >= 1;
  if (modeC == 1) {
    for (int c = 0; c < m; ++c) vec_scale(C + i64{c} * n + r0, beta, count);
    if (product) gemm::multiply(C + r0, n, a, r0, b, 0, count, k, m, alpha);
  } else if (modeC == -1) {
    // Row-major C is the column-major C^T = B^T A^T: the rows are columns of C^T.
    vec_scale(C + i64{r0} * m, beta, i64{count} * m);
    if (product)
      gemm::multiply(C + i64{r0} * m, m, gemm::transposed(b), 0, gemm::transposed(a), r0, m, k,
                     count, alpha);
  } else if (packed_mode(modeC)) {
    vec_scale(C + packed_slot(r0, 0), beta, packed_slot(r1, 0) - packed_slot(r0, 0));
    if (!product) return;
    constexpr int block = mat_mult_packed_block;
    mem_array<double> work(i64{std::max(m, block)} * block);
    for (int f = r0 / block * block; f < r1; f += block)
      packed_rows_of_block(a, b, C, m, modeC, f, std::max(f, r0), std::min({f + block, r1, m}),
                           alpha, work.data());
  }
}

} // namespace molvane
