// Householder row pass, row reduction and blocked back-transformation.
#include "linalg/householder_kernels.h"

#include "linalg/elem.h"
#include "linalg/gemm_core.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cmath>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define MOLVANE_HOUSEHOLDER_AVX2 1
#endif

namespace molvane::householder {

namespace {

using i64 = std::int64_t;

// A row whose couplings below the sub-diagonal have a norm of at most this
// fraction of its diagonal or sub-diagonal element is left without
// reflection: dropping them moves no eigenvalue by more than about 1.4e-15
// of the matrix norm.
constexpr double skip_ratio = 1e-30;

} // namespace

void row_pass(double* row, int len, const double* pu, const double* py, const double* u,
              double* y) {
  const int i = len - 1;
  if (pu && !u) {
    const double a = pu[i], b = py[i];
    for (int j = 0; j < len; ++j) row[j] += a * py[j] + b * pu[j];
    return;
  }
  if (!u) return;
  const double ui = u[i];
  double dot = 0.0;
  int j = 0;
  if (pu) {
    const double a = pu[i], b = py[i];
#ifdef MOLVANE_HOUSEHOLDER_AVX2
    const __m256d va = _mm256_set1_pd(a), vb = _mm256_set1_pd(b), vu = _mm256_set1_pd(ui);
    __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
    for (; j + 8 <= i; j += 8) {
      __m256d r0 = _mm256_loadu_pd(row + j), r1 = _mm256_loadu_pd(row + j + 4);
      r0 = _mm256_fmadd_pd(va, _mm256_loadu_pd(py + j), r0);
      r1 = _mm256_fmadd_pd(va, _mm256_loadu_pd(py + j + 4), r1);
      r0 = _mm256_fmadd_pd(vb, _mm256_loadu_pd(pu + j), r0);
      r1 = _mm256_fmadd_pd(vb, _mm256_loadu_pd(pu + j + 4), r1);
      _mm256_storeu_pd(row + j, r0);
      _mm256_storeu_pd(row + j + 4, r1);
      acc0 = _mm256_fmadd_pd(r0, _mm256_loadu_pd(u + j), acc0);
      acc1 = _mm256_fmadd_pd(r1, _mm256_loadu_pd(u + j + 4), acc1);
      _mm256_storeu_pd(y + j, _mm256_fmadd_pd(vu, r0, _mm256_loadu_pd(y + j)));
      _mm256_storeu_pd(y + j + 4, _mm256_fmadd_pd(vu, r1, _mm256_loadu_pd(y + j + 4)));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(acc0, acc1));
    dot = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#endif
    for (; j < i; ++j) {
      const double r = row[j] + (a * py[j] + b * pu[j]);
      row[j] = r;
      dot += r * u[j];
      y[j] += ui * r;
    }
    row[i] += a * py[i] + b * pu[i];
  } else {
#ifdef MOLVANE_HOUSEHOLDER_AVX2
    const __m256d vu = _mm256_set1_pd(ui);
    __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
    for (; j + 8 <= i; j += 8) {
      const __m256d r0 = _mm256_loadu_pd(row + j), r1 = _mm256_loadu_pd(row + j + 4);
      acc0 = _mm256_fmadd_pd(r0, _mm256_loadu_pd(u + j), acc0);
      acc1 = _mm256_fmadd_pd(r1, _mm256_loadu_pd(u + j + 4), acc1);
      _mm256_storeu_pd(y + j, _mm256_fmadd_pd(vu, r0, _mm256_loadu_pd(y + j)));
      _mm256_storeu_pd(y + j + 4, _mm256_fmadd_pd(vu, r1, _mm256_loadu_pd(y + j + 4)));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(acc0, acc1));
    dot = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#endif
    for (; j < i; ++j) {
      dot += row[j] * u[j];
      y[j] += ui * row[j];
    }
  }
  y[i] += dot + row[i] * ui;
}

namespace {

// With E = row[d-1] and c the squared norm of row[0..d-2]: f = |E| +
// sqrt(c + |E|^2), g = f times E's phase, u = m (row[0..d-2], g) with m =
// sqrt(2 / (c + f^2)), and the new off-diagonal element is E - g.
template <class T> bool reduce(T* row, int d, double& diag, T& off) {
  const double c = elem::dot_re(row, row, d - 1);
  const double D = elem::real(row[d]);
  const T E = row[d - 1];
  const double absE = elem::abs(E);
  diag = D;
  off = E;
  if (c <= skip_ratio * std::max(D * D, absE * absE)) {
    elem::fill(row, T(0.0), d);
    return false;
  }
  const double sigma = std::sqrt(c + absE * absE);
  const double f = absE + sigma;
  const T g = elem::phase(E, absE) * f;
  off = E - g;
  const double m = std::sqrt(2.0 / (c + f * f));
  row[d - 1] = g;
  elem::scale(row, m, d);
  return true;
}

} // namespace

bool reduce_row(double* row, int d, double& diag, double& off) {
  return reduce(row, d, diag, off);
}

bool reduce_row(cdouble* row, int d, double& diag, cdouble& off) {
  return reduce(row, d, diag, off);
}

void apply_block(const double* rows, int b, int nb, double* V, int n, int m) {
  const int r_block = std::min(b + nb - 1, n); // components 0..r_block-1 are touched

  mem_array<double> y(static_cast<i64>(r_block) * nb + 1);
  mem_array<double> wg(static_cast<i64>(nb) * (m + nb));
  mem_array<double> w2(static_cast<i64>(nb) * m);
  mem_array<double> t(static_cast<i64>(nb) * nb);

  // The block's reflections as columns.
  for (int j = 0; j < nb; ++j) {
    const double* u = rows + (packed_slot(b + j, 0) - packed_slot(b, 0));
    double* yj = y.data() + static_cast<i64>(j) * r_block;
    for (int s = 0; s < r_block; ++s) yj[s] = s < b + j ? u[s] : 0.0;
  }
  // W = Y^T V and G = Y^T Y.
  double* W = wg.data();
  double* G = wg.data() + static_cast<i64>(nb) * m;
  vec_fill(wg.data(), 0.0, wg.size());
  const gemm::operand yt{y.data(), nb, r_block, -1};
  gemm::multiply(W, nb, yt, 0, {V, n, m, 1}, 0, nb, r_block, m, 1.0);
  gemm::multiply(G, nb, yt, 0, {y.data(), r_block, nb, 1}, 0, nb, r_block, nb, 1.0);

  // T of the forward product H_b ... H_{b+nb-1} = I - Y T Y^T (unit tau).
  vec_fill(t.data(), 0.0, t.size());
  for (int j = 0; j < nb; ++j) {
    t[static_cast<i64>(j) * nb + j] = 1.0;
    for (int i = 0; i < j; ++i) {
      double s = 0.0;
      for (int l = i; l < j; ++l)
        s += t[static_cast<i64>(l) * nb + i] * G[static_cast<i64>(j) * nb + l];
      t[static_cast<i64>(j) * nb + i] = -s;
    }
  }
  // V := (I - Y T^T Y^T) V = H_{b+nb-1} ... H_b V.
  vec_fill(w2.data(), 0.0, w2.size());
  gemm::multiply(w2.data(), nb, {t.data(), nb, nb, -1}, 0, {W, nb, m, 1}, 0, nb, nb, m, 1.0);
  gemm::multiply(V, n, {y.data(), r_block, nb, 1}, 0, {w2.data(), nb, m, 1}, 0, r_block, nb, m,
                 -1.0);
}

} // namespace molvane::householder
