// Row strips of a matrix product with the bits of mat_mult_serial (see the header for the
// layout and the argument).
#include "linalg/mult_strips.h"

#include "linalg/gemm_core.h"
#include "linalg/mult.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;
using gemm::operand;

bool packed_mode(storage_mode mode) {
  return mode == 0 || mode == 2 || mode == -2;
}

i64 stored_size(int rows, int cols, storage_mode mode) {
  return packed_mode(mode) ? packed_size(cols) : i64{rows} * cols;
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

mult_rows mat_mult_strip(int n, storage_mode modeC, int node, int nodes) {
  if (n < 1 || nodes < 1) return {};
  const int tile = gemm::MR;
  // The boundary before node t, in rows, cut at a multiple of the tile.
  const auto bound = [&](int t) {
    if (t <= 0) return 0;
    if (t >= nodes) return n;
    const double share = static_cast<double>(t) / nodes;
    // A packed row's work grows with its number: rows 0..r-1 hold r (r + 1) / 2 slots.
    const double rows = packed_mode(modeC) ? n * std::sqrt(share) : n * share;
    const int cut = static_cast<int>(std::lround(rows / tile)) * tile;
    return std::clamp(cut, 0, n);
  };
  const int first = bound(node), last = bound(node + 1);
  return {first, std::max(0, last - first)};
}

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

mult_strip_space::mult_strip_space(std::initializer_list<std::int64_t> sizes) {
  if (static_cast<int>(sizes.size()) > most)
    mp_fatal("mult_strip_space: %d regions (at most %d)", static_cast<int>(sizes.size()), most);
  // Whole 64-byte lines per region.
  const auto lines = [](i64 doubles) { return (std::max<i64>(doubles, 0) + 7) / 8 * 8; };
  i64 total = 0;
  for (const i64 size : sizes) total += lines(size);
  double* base = mp_nodes() > 1 ? mp_host_area(total) : nullptr;
  shared_ = base != nullptr;
  active_ = shared_ || mp_master();
  if (!active_) return;
  if (!shared_) {
    own_ = mem_alloc(mem_bytes(std::max<i64>(total, 1), sizeof(double)));
    base = static_cast<double*>(own_);
  }
  int i = 0;
  for (const i64 size : sizes) {
    region_[i++] = base;
    base += lines(size);
  }
}

mult_strip_space::~mult_strip_space() {
  if (own_ != nullptr) mem_free(own_);
}

mult_rows mult_strip_space::rows(int n, storage_mode modeC) const {
  return shared_ ? mat_mult_strip(n, modeC, mp_node(), mp_nodes()) : mult_rows{0, n};
}

void mult_strip_space::fence() const {
  if (shared_) mp_host_area_fence();
}

void mat_mult_strips(const double* A, const double* B, double* C, int n, int k, int m,
                     storage_mode modeA, storage_mode modeB, storage_mode modeC, double alpha,
                     double beta) {
  if (n < 1 || m < 1) return;
  // Without a product node 0 only scales C.
  if (alpha == 0.0 || k < 1 || mp_nodes() == 1) {
    if (mp_master()) mat_mult_serial(A, B, C, n, k, m, modeA, modeB, modeC, alpha, beta);
    return;
  }
  const i64 sa = stored_size(n, k, modeA), sb = stored_size(k, m, modeB),
            sc = stored_size(n, m, modeC);
  const mult_strip_space space({sa, sb, sc});
  const bool master = mp_master();
  if (!space.shared()) {
    if (master) mat_mult_serial(A, B, C, n, k, m, modeA, modeB, modeC, alpha, beta);
    return;
  }
  if (master) {
    vec_copy(space[0], A, sa);
    vec_copy(space[1], B, sb);
    if (beta != 0.0) vec_copy(space[2], C, sc);
  }
  space.fence();
  mat_mult_rows(space[0], space[1], space[2], n, k, m, modeA, modeB, modeC, alpha, beta,
                space.rows(n, modeC));
  space.fence();
  if (master) vec_copy(C, space[2], sc);
}

} // namespace molvane
