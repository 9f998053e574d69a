// Matrix multiply. The real products run on the packed micro-kernel of
// gemm_core; the complex and mixed ones on 32 x 32 blocks and dot-product
// kernels.
//
// The distributed product deals panels of at most 512 along the inner
// dimension from node 0 to all nodes; every node adds its panel's
// contribution to a strip of at most 64 columns of C, and the strips are
// summed onto node 0, which holds beta*C plus its own contribution.
#include "linalg/mult.h"

#include "linalg/elem.h"
#include "linalg/gemm_core.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace molvane {

namespace {

using i64 = std::int64_t;
using gemm::operand;

constexpr int strip_width = mat_mult_packed_block; // columns of C formed and summed at a time
constexpr int panel_limit = 512;                   // inner-dimension length of a panel
constexpr std::int64_t serial_work = std::int64_t{1} << 26; // products below: node 0 alone
constexpr int complex_block = 32;                           // block size of the complex products

bool packed_mode(storage_mode mode) {
  return mode == 0 || mode == 2 || mode == -2;
}

i64 stored_size(int n, int m, storage_mode mode) {
  return packed_mode(mode) ? packed_size(m) : static_cast<i64>(n) * m;
}

// C (n x m, in modeC) += alpha*A*B for C already scaled by beta.
void serial_product(const operand& a, const operand& b, double* C, int n, int k, int m,
                    storage_mode modeC, double alpha) {
  if (modeC == 1) {
    gemm::multiply(C, n, a, 0, b, 0, n, k, m, alpha);
  } else if (modeC == -1) {
    // Row-major C is the column-major C^T = B^T A^T.
    gemm::multiply(C, m, gemm::transposed(b), 0, gemm::transposed(a), 0, m, k, n, alpha);
  } else if (packed_mode(modeC)) {
    // Strips of columns F..F+E-1, rows 0..F+E-1: the blocks on and above the
    // diagonal; the put keeps, within the diagonal block, the elements below
    // its diagonal.
    mem_array<double> strip(static_cast<i64>(m) * strip_width);
    for (int f = 0; f < m; f += strip_width) {
      const int e = std::min(strip_width, m - f), r = f + e;
      block_get_put(C, strip.data(), m, m, modeC, 0, f, r, e, 1);
      gemm::multiply(strip.data(), r, a, 0, b, f, r, k, e, alpha);
      block_get_put(C, strip.data(), m, m, modeC, 0, f, r, e, 0);
    }
  }
}

// The panel path of mat_mult, on every node.
void panel_product(const double* A, const double* B, double* C, int n, int k, int m,
                   storage_mode modeA, storage_mode modeB, storage_mode modeC, double alpha,
                   double beta) {
  const int nodes = mp_nodes(), me = mp_node();
  const bool master = mp_master();
  const int q = (k + nodes - 1) / nodes;
  const int chunks = (q + panel_limit - 1) / panel_limit;
  const int P = (q + chunks - 1) / chunks;
  const bool packed_c = packed_mode(modeC);
  const int n_pad = static_cast<int>(gemm::packed_a_size(n, 1));

  mem_array<double> panel_a(static_cast<i64>(P) * n), panel_b(static_cast<i64>(P) * m);
  mem_array<double> packed_a(static_cast<i64>(n_pad) * P);
  mem_array<double> packed_b(gemm::packed_b_size(strip_width, P));
  mem_array<double> strip(static_cast<i64>(n) * strip_width);

  bool first = true;
  for (int o = 0; o < k;) {
    // Deal: nodes 1, 2, ..., nodes-1 in turn, then node 0 keeps a panel.
    int depth = 0;
    for (int turn = 1; turn <= nodes; ++turn) {
      const int target = turn % nodes;
      const int d = std::clamp(k - o, 0, P);
      if (master) {
        if (d > 0) {
          block_get_put(const_cast<double*>(A), panel_a.data(), k, n, -modeA, o, 0, d, n, 1);
          block_get_put(const_cast<double*>(B), panel_b.data(), k, m, modeB, o, 0, d, m, 1);
        }
        if (target != 0) {
          mp(panel_a.data(), static_cast<i64>(d) * n, mp_double, target, 's');
          mp(panel_b.data(), static_cast<i64>(d) * m, mp_double, target, 's');
        } else {
          depth = d;
        }
      } else if (target == me) {
        mp(panel_a.data(), static_cast<i64>(d) * n, mp_double, 0, 'r');
        mp(panel_b.data(), static_cast<i64>(d) * m, mp_double, 0, 'r');
        depth = d;
      }
      o += P;
    }

    // This node's panel: A rows along the depth, packed once per cycle.
    const operand pa{panel_a.data(), n, depth, -1};
    const operand pb{panel_b.data(), depth, m, 1};
    for (int pc = 0; pc < depth; pc += gemm::KC)
      gemm::pack_a(pa, 0, n, pc, std::min(gemm::KC, depth - pc), alpha,
                   packed_a.data() + static_cast<i64>(n_pad) * pc);

    for (int f = 0; f < m; f += strip_width) {
      const int e = std::min(strip_width, m - f);
      const int rows = packed_c ? f + e : n;
      const i64 size = static_cast<i64>(rows) * e;
      if (master && !(first && beta == 0.0)) {
        block_get_put(C, strip.data(), n, m, modeC, 0, f, rows, e, 1);
        if (first && beta != 1.0) vec_scale(strip.data(), beta, size);
      } else {
        vec_fill(strip.data(), 0.0, size);
      }
      for (int pc = 0; pc < depth; pc += gemm::KC) {
        const int kc = std::min(gemm::KC, depth - pc);
        gemm::pack_b(pb, pc, kc, f, e, packed_b.data());
        gemm::macro_kernel(packed_a.data() + static_cast<i64>(n_pad) * pc, packed_b.data(), rows, e,
                           kc, strip.data(), rows);
      }
      mp(strip.data(), size, mp_double, 0, '+');
      if (master) block_get_put(C, strip.data(), n, m, modeC, 0, f, rows, e, 0);
    }
    first = false;
  }
}

} // namespace

void mat_mult(const double* A, const double* B, double* C, int n, int k, int m, storage_mode modeA,
              storage_mode modeB, storage_mode modeC, double alpha, double beta) {
  if (k <= 0) {
    if (mp_master() && n > 0 && m > 0) vec_scale(C, beta, stored_size(n, m, modeC));
    return;
  }
  if (n < 1 || m < 1) return;
  // Stopped without a message: no caller asks the timer for a value.
  const timed_step timing("Matrix Multiply");
  const i64 work = static_cast<i64>(n) * k * m;
  const i64 elements = static_cast<i64>(k) * (n + m) + static_cast<i64>(n) * m;
  // Node 0 alone for products of few operations per element moved, and for small ones: below
  // about 2^26 multiply-adds (an SCF's orbital-sized products up to a few hundred functions)
  // dealing the panels and summing the strips costs the other nodes more than the product saves
  // (caffeine/def2-SVP, 260 functions, 4 processes: 1.2 s of distributed products against 0.1 s
  // on node 0).
  if (work / elements < 16 || work < serial_work) {
    if (mp_master()) mat_mult_serial(A, B, C, n, k, m, modeA, modeB, modeC, alpha, beta);
  } else if (alpha == 0.0) {
    if (mp_master()) vec_scale(C, beta, stored_size(n, m, modeC));
  } else {
    panel_product(A, B, C, n, k, m, modeA, modeB, modeC, alpha, beta);
  }
}

void mat_mult_serial(const double* A, const double* B, double* C, int n, int k, int m,
                     storage_mode modeA, storage_mode modeB, storage_mode modeC, double alpha,
                     double beta) {
  if (n < 1 || m < 1) return;
  vec_scale(C, beta, stored_size(n, m, modeC));
  if (alpha == 0.0 || k < 1) return;
  serial_product({A, n, k, modeA}, {B, k, m, modeB}, C, n, k, m, modeC, alpha);
}

namespace {

// Rows in groups, for each group all columns, inside that the group's rows:
// one group of A columns is reused across every B column.
template <int Group, class TA, class TB, class TC, class Dot>
void dot_kernel(const TA* a, const TB* b, TC* c, int rows, int depth, int cols, Dot dot) {
  for (int g = 0; g < rows; g += Group) {
    const int end = std::min(rows, g + Group);
    for (int j = 0; j < cols; ++j)
      for (int i = g; i < end; ++i)
        c[static_cast<i64>(j) * rows + i] +=
            dot(a + static_cast<i64>(i) * depth, b + static_cast<i64>(j) * depth, depth);
  }
}

// The dot product of the element types (sum conj(x) y).
const auto any_dot = [](const auto* x, const auto* y, int d) { return elem::dot(x, y, d); };

void get_block(double* M, double* B, int rows, int cols, storage_mode mode, int row0, int col0,
               int nrows, int ncols) {
  block_get_put(M, B, rows, cols, mode, row0, col0, nrows, ncols, 1);
}
void get_block(cdouble* M, cdouble* B, int rows, int cols, storage_mode mode, int row0, int col0,
               int nrows, int ncols) {
  block_get_put_complex(M, B, rows, cols, mode, row0, col0, nrows, ncols, 1);
}

// C += alpha*A*B for complex B and C (C already scaled by beta) and A of
// element type TA, on 32 x 32 blocks: the A blocks, transposed (conjugated
// when complex), are scaled by alpha; each C block takes the sums over the
// inner blocks from the dot-product kernel.
template <class TA>
void complex_product(const TA* A, const cdouble* B, cdouble* C, int n, int k, int m,
                     storage_mode modeA, storage_mode modeB, storage_mode modeC, TA alpha) {
  constexpr int bs = complex_block;
  alignas(32) static TA a_block[bs * bs];
  alignas(32) static cdouble b_block[bs * bs], c_block[bs * bs];
  auto* a = const_cast<TA*>(A);
  auto* b = const_cast<cdouble*>(B);
  const bool packed = packed_mode(modeC);
  for (int f = 0; f < m; f += bs) {
    const int e = std::min(bs, m - f);
    for (int g = 0; g < n && !(packed && g > f); g += bs) {
      const int h = std::min(bs, n - g);
      block_get_put_complex(C, c_block, n, m, modeC, g, f, h, e, 1);
      for (int p = 0; p < k; p += bs) {
        const int r = std::min(bs, k - p);
        get_block(a, a_block, k, n, -modeA, p, g, r, h);
        elem::scale(a_block, alpha, static_cast<i64>(r) * h);
        get_block(b, b_block, k, m, modeB, p, f, r, e);
        dot_kernel<16>(a_block, b_block, c_block, h, r, e, any_dot);
      }
      block_get_put_complex(C, c_block, n, m, modeC, g, f, h, e, 0);
    }
  }
}

} // namespace

void mat_mult_complex(const cdouble* A, const cdouble* B, cdouble* C, int n, int k, int m,
                      storage_mode modeA, storage_mode modeB, storage_mode modeC, cdouble alpha,
                      cdouble beta) {
  if (n < 1 || m < 1) return;
  // A mode -1 C is stored conjugated, so its stored values are scaled by
  // conj(beta) to form beta*C.
  vec_scale_complex(C, beta.real(), modeC == -1 ? -beta.imag() : beta.imag(),
                    stored_size(n, m, modeC));
  if ((alpha.real() == 0.0 && alpha.imag() == 0.0) || k < 1) return;
  complex_product(A, B, C, n, k, m, modeA, modeB, modeC, alpha);
}

void mat_mult_mixed(const double* A, const cdouble* B, cdouble* C, int n, int k, int m,
                    storage_mode modeA, storage_mode modeB, storage_mode modeC, double alpha,
                    double beta) {
  if (n < 1 || m < 1) return;
  vec_scale_complex(C, beta, 0.0, stored_size(n, m, modeC));
  if (alpha == 0.0 || k < 1) return;
  complex_product(A, B, C, n, k, m, modeA, modeB, modeC, alpha);
}

void mult_panel(const double* panel_a, const double* panel_b, double* c_block, int rows, int depth,
                int cols) {
  gemm::multiply(c_block, rows, {panel_a, rows, depth, -1}, 0, {panel_b, depth, cols, 1}, 0, rows,
                 depth, cols, 1.0);
}

double dot_sse2(const double* x, const double* y, int count) {
#if defined(__SSE2__)
  __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd();
  for (int t = 0; t < count; t += 4) {
    s0 = _mm_add_pd(s0, _mm_mul_pd(_mm_load_pd(x + t), _mm_load_pd(y + t)));
    s1 = _mm_add_pd(s1, _mm_mul_pd(_mm_load_pd(x + t + 2), _mm_load_pd(y + t + 2)));
  }
  alignas(16) double l0[2], l1[2];
  _mm_store_pd(l0, s0);
  _mm_store_pd(l1, s1);
  return (l0[0] + l1[0]) + (l0[1] + l1[1]);
#else
  double a0 = 0, a1 = 0, b0 = 0, b1 = 0;
  for (int t = 0; t < count; t += 4) {
    a0 += x[t] * y[t];
    a1 += x[t + 1] * y[t + 1];
    b0 += x[t + 2] * y[t + 2];
    b1 += x[t + 3] * y[t + 3];
  }
  return (a0 + b0) + (a1 + b1);
#endif
}

void mat_mult_kernel(const double* a, const double* b, double* c, int rows, int depth, int cols) {
  dot_kernel<8>(a, b, c, rows, depth, cols, dot_sse2);
}

void mat_mult_kernel_plain(const double* a, const double* b, double* c, int rows, int depth,
                           int cols) {
  dot_kernel<16>(a, b, c, rows, depth, cols, any_dot);
}

void mat_mult_kernel_complex(const cdouble* a, const cdouble* b, cdouble* c, int rows, int depth,
                             int cols) {
  dot_kernel<16>(a, b, c, rows, depth, cols, any_dot);
}

void mat_mult_kernel_mixed(const double* a, const cdouble* b, cdouble* c, int rows, int depth,
                           int cols) {
  dot_kernel<16>(a, b, c, rows, depth, cols, any_dot);
}

} // namespace molvane
