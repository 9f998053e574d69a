// Packing and the MR x NR micro-kernel of the real matrix multiply.
//
// With AVX2 and FMA the micro-kernel holds the 8 x 6 tile of C in twelve
// four-lane registers and adds one fused multiply-add per element and depth
// step; the generic build uses the same tile shape in plain C++ (separate
// multiply and add). Either way the order of the operations per element is
// fixed, so a build gives the same results on every run.
#include "linalg/gemm_core.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define MOLVANE_GEMM_AVX2 1
#endif

namespace molvane::gemm {

namespace {

using i64 = std::int64_t;

inline double element(const operand& a, i64 r, i64 c) {
  switch (a.mode) {
  case 1:
    return a.data[c * a.rows + r];
  case -1:
    return a.data[r * a.cols + c];
  case 0:
    return r >= c ? a.data[packed_slot(r, c)] : a.data[packed_slot(c, r)];
  case 2:
    return r <= c ? a.data[packed_slot(c, r)] : -a.data[packed_slot(r, c)];
  case -2:
    return r <= c ? -a.data[packed_slot(c, r)] : a.data[packed_slot(r, c)];
  default:
    return 0.0;
  }
}

// Adds the MR x NR tile t (column-major, leading dimension MR) to the nr x nc
// corner of C.
inline void add_partial_tile(const double* t, int nr, int nc, double* c, i64 ldc) {
  for (int j = 0; j < nc; ++j)
    for (int i = 0; i < nr; ++i) c[j * ldc + i] += t[j * MR + i];
}

#ifdef MOLVANE_GEMM_AVX2

// C tile += A micro-panel * B micro-panel; C is written through `c` with
// leading dimension ldc (a full tile).
inline void micro_kernel(int kc, const double* a, const double* b, double* c, i64 ldc) {
  // The tile of C is read only after the depth loop: its lines are asked for now, so that a C
  // far out of cache arrives while the tile is formed.
  for (int j = 0; j < NR; ++j) {
    _mm_prefetch(reinterpret_cast<const char*>(c + j * ldc), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c + j * ldc + MR - 1), _MM_HINT_T0);
  }
  __m256d c00 = _mm256_setzero_pd(), c01 = _mm256_setzero_pd();
  __m256d c10 = _mm256_setzero_pd(), c11 = _mm256_setzero_pd();
  __m256d c20 = _mm256_setzero_pd(), c21 = _mm256_setzero_pd();
  __m256d c30 = _mm256_setzero_pd(), c31 = _mm256_setzero_pd();
  __m256d c40 = _mm256_setzero_pd(), c41 = _mm256_setzero_pd();
  __m256d c50 = _mm256_setzero_pd(), c51 = _mm256_setzero_pd();
  for (int p = 0; p < kc; ++p) {
    const __m256d a0 = _mm256_load_pd(a);
    const __m256d a1 = _mm256_load_pd(a + 4);
    __m256d bj = _mm256_broadcast_sd(b);
    c00 = _mm256_fmadd_pd(a0, bj, c00);
    c01 = _mm256_fmadd_pd(a1, bj, c01);
    bj = _mm256_broadcast_sd(b + 1);
    c10 = _mm256_fmadd_pd(a0, bj, c10);
    c11 = _mm256_fmadd_pd(a1, bj, c11);
    bj = _mm256_broadcast_sd(b + 2);
    c20 = _mm256_fmadd_pd(a0, bj, c20);
    c21 = _mm256_fmadd_pd(a1, bj, c21);
    bj = _mm256_broadcast_sd(b + 3);
    c30 = _mm256_fmadd_pd(a0, bj, c30);
    c31 = _mm256_fmadd_pd(a1, bj, c31);
    bj = _mm256_broadcast_sd(b + 4);
    c40 = _mm256_fmadd_pd(a0, bj, c40);
    c41 = _mm256_fmadd_pd(a1, bj, c41);
    bj = _mm256_broadcast_sd(b + 5);
    c50 = _mm256_fmadd_pd(a0, bj, c50);
    c51 = _mm256_fmadd_pd(a1, bj, c51);
    a += MR;
    b += NR;
  }
  auto store = [&](double* col, __m256d lo, __m256d hi) {
    _mm256_storeu_pd(col, _mm256_add_pd(_mm256_loadu_pd(col), lo));
    _mm256_storeu_pd(col + 4, _mm256_add_pd(_mm256_loadu_pd(col + 4), hi));
  };
  store(c, c00, c01);
  store(c + ldc, c10, c11);
  store(c + 2 * ldc, c20, c21);
  store(c + 3 * ldc, c30, c31);
  store(c + 4 * ldc, c40, c41);
  store(c + 5 * ldc, c50, c51);
}

#else

inline void micro_kernel(int kc, const double* a, const double* b, double* c, i64 ldc) {
  double t[NR][MR] = {};
  for (int p = 0; p < kc; ++p) {
    for (int j = 0; j < NR; ++j) {
      const double bj = b[j];
      for (int i = 0; i < MR; ++i) t[j][i] += a[i] * bj;
    }
    a += MR;
    b += NR;
  }
  for (int j = 0; j < NR; ++j)
    for (int i = 0; i < MR; ++i) c[j * ldc + i] += t[j][i];
}

#endif

// The process-wide packing buffers (allocated once, 64-byte aligned).
struct buffers {
  double* a;
  double* b;
};

buffers& work_buffers() {
  static const buffers bufs = [] {
    auto alloc = [](i64 n) {
      const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(double);
      return static_cast<double*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
    };
    return buffers{alloc(packed_a_size(MC, KC)), alloc(packed_b_size(NC, KC))};
  }();
  return const_cast<buffers&>(bufs);
}

} // namespace

void pack_a(const operand& a, int r0, int nr, int p0, int kc, double alpha, double* dst) {
  if (a.mode == 1 && nr % MR == 0) {
    // Column by column: each column's nr rows are one contiguous run of the matrix.
    for (int p = 0; p < kc; ++p) {
      const double* s = a.data + (p0 + p) * static_cast<i64>(a.rows) + r0;
      for (int i0 = 0; i0 < nr; i0 += MR) {
        double* d = dst + static_cast<i64>(i0) * kc + p * MR;
        for (int i = 0; i < MR; ++i) d[i] = alpha * s[i0 + i];
      }
    }
    return;
  }
  for (int i0 = 0; i0 < nr; i0 += MR) {
    const int h = std::min(MR, nr - i0);
    double* d = dst + static_cast<i64>(i0) * kc;
    if (h < MR) std::memset(d, 0, sizeof(double) * MR * kc);
    const i64 r = r0 + i0;
    if (a.mode == 1) {
      for (int p = 0; p < kc; ++p) {
        const double* s = a.data + (p0 + p) * static_cast<i64>(a.rows) + r;
        for (int i = 0; i < h; ++i) d[p * MR + i] = alpha * s[i];
      }
    } else if (a.mode == -1) {
      for (int i = 0; i < h; ++i) {
        const double* s = a.data + (r + i) * a.cols + p0;
        for (int p = 0; p < kc; ++p) d[p * MR + i] = alpha * s[p];
      }
    } else {
      for (int p = 0; p < kc; ++p)
        for (int i = 0; i < h; ++i) d[p * MR + i] = alpha * element(a, r + i, p0 + p);
    }
  }
}

void pack_b(const operand& b, int p0, int kc, int c0, int nc, double* dst) {
  for (int j0 = 0; j0 < nc; j0 += NR) {
    const int w = std::min(NR, nc - j0);
    double* d = dst + static_cast<i64>(j0) * kc;
    if (w < NR) std::memset(d, 0, sizeof(double) * NR * kc);
    const i64 c = c0 + j0;
    if (b.mode == 1) {
      for (int j = 0; j < w; ++j) {
        const double* s = b.data + (c + j) * b.rows + p0;
        for (int p = 0; p < kc; ++p) d[p * NR + j] = s[p];
      }
    } else if (b.mode == -1) {
      for (int p = 0; p < kc; ++p) {
        const double* s = b.data + (p0 + p) * static_cast<i64>(b.cols) + c;
        for (int j = 0; j < w; ++j) d[p * NR + j] = s[j];
      }
    } else {
      for (int p = 0; p < kc; ++p)
        for (int j = 0; j < w; ++j) d[p * NR + j] = element(b, p0 + p, c + j);
    }
  }
}

void macro_kernel(const double* pa, const double* pb, int nr, int nc, int kc, double* c, i64 ldc) {
  alignas(64) double tile[MR * NR];
  for (int j0 = 0; j0 < nc; j0 += NR) {
    const int w = std::min(NR, nc - j0);
    const double* b = pb + static_cast<i64>(j0) * kc;
    for (int i0 = 0; i0 < nr; i0 += MR) {
      const int h = std::min(MR, nr - i0);
      const double* a = pa + static_cast<i64>(i0) * kc;
      double* ct = c + j0 * ldc + i0;
      if (h == MR && w == NR) {
        micro_kernel(kc, a, b, ct, ldc);
      } else {
        std::memset(tile, 0, sizeof tile);
        micro_kernel(kc, a, b, tile, MR);
        add_partial_tile(tile, h, w, ct, ldc);
      }
    }
  }
}

void multiply(double* c, i64 ldc, const operand& a, int a_row0, const operand& b, int b_col0, int n,
              int k, int m, double alpha) {
  if (n <= 0 || k <= 0 || m <= 0) return;
  buffers& buf = work_buffers();
  for (int jc = 0; jc < m; jc += NC) {
    const int nc = std::min(NC, m - jc);
    for (int pc = 0; pc < k; pc += KC) {
      const int kc = std::min(KC, k - pc);
      pack_b(b, pc, kc, b_col0 + jc, nc, buf.b);
      for (int ic = 0; ic < n; ic += MC) {
        const int mc = std::min(MC, n - ic);
        pack_a(a, a_row0 + ic, mc, pc, kc, alpha, buf.a);
        macro_kernel(buf.a, buf.b, mc, nc, kc, c + jc * ldc + ic, ldc);
      }
    }
  }
}

} // namespace molvane::gemm
