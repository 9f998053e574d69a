// Tridiagonal eigensolver: bisection on Sturm counts and inverse iteration.
//
// Bisection runs several eigenvalues at once, one per lane of a short array,
// so that the divisions of independent Sturm sequences overlap; every lane
// performs exactly the operations of a bisection of its own eigenvalue.
//
// Clusters: an eigenvalue joins the cluster of its predecessor when the gap
// is below 1e-3 of the predecessor's magnitude or below 1e-5 of the block's
// scale. The absolute part keeps (near-)degenerate eigenvalues close to zero
// together, whose inverse-iteration vectors would otherwise come out
// non-orthogonal. Every vector gets at least two inverse-iteration steps.
#include "linalg/tridiag.h"

#include "linalg/vec.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__AVX2__)
#include <immintrin.h>
#define MOLVANE_STURM_AVX2 1
#endif

namespace molvane {

namespace {

using i64 = std::int64_t;

constexpr int lanes = 16;
constexpr int max_halvings = 128;
constexpr int max_passes = 25;
constexpr double cluster_relative = 1e-3;
constexpr double cluster_absolute = 1e-5;

// Gershgorin interval of the block.
void gershgorin(const double* d, const double* t, int L, double& lo, double& hi) {
  lo = d[0] - std::fabs(t[1]);
  hi = d[0] + std::fabs(t[1]);
  for (int i = 1; i < L; ++i) {
    const double r = std::fabs(t[i]) + (i < L - 1 ? std::fabs(t[i + 1]) : 0.0);
    lo = std::min(lo, d[i] - r);
    hi = std::max(hi, d[i] + r);
  }
}

// Sturm counts of all lanes: below[j] = the number of negative pivots of
// T - x[j] I (q_0 = d_0 - x, q_l = d_l - x - t_l^2 / q_(l-1), a previous
// pivot of exactly zero giving -1e200).
void sturm_counts(const double* d, const double* t2, int L, const double* x, double* below) {
#ifdef MOLVANE_STURM_AVX2
  static_assert(lanes == 16);
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0),
                huge = _mm256_set1_pd(-1e200);
  __m256d x0 = _mm256_loadu_pd(x), x1 = _mm256_loadu_pd(x + 4), x2 = _mm256_loadu_pd(x + 8),
          x3 = _mm256_loadu_pd(x + 12);
  const __m256d d0 = _mm256_set1_pd(d[0]);
  __m256d q0 = _mm256_sub_pd(d0, x0), q1 = _mm256_sub_pd(d0, x1), q2 = _mm256_sub_pd(d0, x2),
          q3 = _mm256_sub_pd(d0, x3);
  const auto negative = [&](__m256d q) {
    return _mm256_and_pd(_mm256_cmp_pd(q, zero, _CMP_LT_OQ), one);
  };
  __m256d c0 = negative(q0), c1 = negative(q1), c2 = negative(q2), c3 = negative(q3);
  const auto step = [&](__m256d q, __m256d xv, __m256d dl, __m256d tl) {
    const __m256d next = _mm256_sub_pd(_mm256_sub_pd(dl, xv), _mm256_div_pd(tl, q));
    return _mm256_blendv_pd(next, huge, _mm256_cmp_pd(q, zero, _CMP_EQ_OQ));
  };
  for (int l = 1; l < L; ++l) {
    const __m256d dl = _mm256_set1_pd(d[l]), tl = _mm256_set1_pd(t2[l]);
    q0 = step(q0, x0, dl, tl);
    q1 = step(q1, x1, dl, tl);
    q2 = step(q2, x2, dl, tl);
    q3 = step(q3, x3, dl, tl);
    c0 = _mm256_add_pd(c0, negative(q0));
    c1 = _mm256_add_pd(c1, negative(q1));
    c2 = _mm256_add_pd(c2, negative(q2));
    c3 = _mm256_add_pd(c3, negative(q3));
  }
  _mm256_storeu_pd(below, c0);
  _mm256_storeu_pd(below + 4, c1);
  _mm256_storeu_pd(below + 8, c2);
  _mm256_storeu_pd(below + 12, c3);
#else
  double q[lanes];
  for (int j = 0; j < lanes; ++j) {
    q[j] = d[0] - x[j];
    below[j] = q[j] < 0.0 ? 1.0 : 0.0;
  }
  for (int l = 1; l < L; ++l) {
    const double dl = d[l], tl = t2[l];
    for (int j = 0; j < lanes; ++j) {
      q[j] = q[j] == 0.0 ? -1e200 : (dl - x[j]) - tl / q[j];
      below[j] += q[j] < 0.0 ? 1.0 : 0.0;
    }
  }
#endif
}

// Eigenvalues number ks[0..count-1] of the block (L >= 2) into out; t2 holds
// the squared couplings t[i]^2 at index i.
void bisect_lanes(const double* d, const double* t2, int L, double glo, double ghi, const int* ks,
                  int count, double* out) {
  double lo[lanes], hi[lanes], x[lanes], below[lanes], result[lanes];
  bool done[lanes];
  for (int j = 0; j < lanes; ++j) {
    lo[j] = glo;
    hi[j] = ghi;
    done[j] = j >= count;
    result[j] = 0.0;
  }
  for (int it = 0; it < max_halvings; ++it) {
    bool active = false;
    for (int j = 0; j < lanes; ++j) {
      x[j] = (lo[j] + hi[j]) / 2;
      if (done[j]) continue;
      if ((std::fabs(hi[j]) + std::fabs(lo[j])) * 1e-15 >= std::fabs(hi[j] - lo[j])) {
        done[j] = true;
        result[j] = x[j];
      } else {
        active = true;
      }
    }
    if (!active) break;
    sturm_counts(d, t2, L, x, below);
    for (int j = 0; j < lanes; ++j) {
      if (done[j]) continue;
      if (ks[j] < below[j])
        hi[j] = x[j];
      else
        lo[j] = x[j];
    }
  }
  for (int j = 0; j < count; ++j) out[j] = done[j] ? result[j] : x[j];
}

// All L eigenvalues of the block into e.
void bisect_block(const double* d, const double* t, int L, double* e) {
  if (L == 1) {
    e[0] = d[0];
    return;
  }
  double lo, hi;
  gershgorin(d, t, L, lo, hi);
  mem_array<double> t2(L);
  t2[0] = 0.0;
  for (int i = 1; i < L; ++i) t2[i] = t[i] * t[i];
  int ks[lanes];
  for (int k0 = 0; k0 < L; k0 += lanes) {
    const int count = std::min(lanes, L - k0);
    for (int j = 0; j < lanes; ++j) ks[j] = k0 + std::min(j, count - 1);
    bisect_lanes(d, t2.data(), L, lo, hi, ks, count, e + k0);
  }
}

// Solve with caller-provided work (rho, mu: L doubles each).
void shifted_solve(const double* d, const double* t, double* x, double shift, int L, double* rho,
                   double* mu) {
  const auto reciprocal = [](double p) { return p == 0.0 ? 1e25 : 1.0 / p; };
  rho[0] = reciprocal(d[0] - shift);
  for (int i = 1; i < L; ++i) {
    mu[i] = t[i] * rho[i - 1];
    rho[i] = reciprocal(d[i] - shift - mu[i] * t[i]);
  }
  for (int i = 1; i < L; ++i) x[i] -= mu[i] * x[i - 1];
  for (int i = 0; i < L; ++i) x[i] *= rho[i];
  for (int i = L - 1; i >= 1; --i) x[i - 1] -= mu[i] * x[i];
}

// Removes from v its components along the `count` orthonormal vectors at
// V0, V0 + ld, ... (twice, for stability) and normalises it. Returns false
// when nothing is left.
bool orthonormalize_against(double* v, const double* V0, int count, i64 ld, int L) {
  for (int sweep = 0; sweep < (count > 0 ? 2 : 0); ++sweep)
    for (int k = 0; k < count; ++k) vec_axpy(v, V0 + k * ld, -vec_dot(v, V0 + k * ld, L), L);
  const double s = vec_dot(v, v, L);
  if (!(s > 1e-280)) return false;
  vec_scale(v, std::sqrt(1.0 / s), L);
  return true;
}

} // namespace

double eigen_tridiag_bisect(const double* d, const double* t, int L, int k) {
  if (L == 1) return d[0];
  double lo, hi, out;
  gershgorin(d, t, L, lo, hi);
  mem_array<double> t2(L);
  t2[0] = 0.0;
  for (int i = 1; i < L; ++i) t2[i] = t[i] * t[i];
  int ks[lanes];
  for (int& v : ks) v = k;
  bisect_lanes(d, t2.data(), L, lo, hi, ks, 1, &out);
  return out;
}

void tridiag_shifted_solve(const double* d, const double* t, double* x, const double* b,
                           double shift, int L) {
  if (L <= 0) return;
  if (x != b) vec_copy(x, b, L);
  mem_array<double> work(2 * static_cast<i64>(L));
  shifted_solve(d, t, x, shift, L, work.data(), work.data() + L);
}

double eigen_tridiag_residual(const double* d, const double* t, const double* v, double lambda,
                              int L) {
  double g = 1e-30, worst = 0.0;
  for (int i = 0; i < L; ++i) {
    g = std::max(g, std::fabs(d[i]));
    if (i >= 1) g = std::max(g, std::fabs(t[i]));
    double r = (d[i] - lambda) * v[i];
    if (i >= 1) r += t[i] * v[i - 1];
    if (i + 1 < L) r += t[i + 1] * v[i + 1];
    worst = std::max(worst, std::fabs(r));
  }
  return worst / (L * g);
}

void eigen_tridiag_vectors(const double* d, const double* t, const double* lambda, double* V0,
                           int L, int m, i64 ld) {
  if (L <= 0 || m <= 0) return;
  if (L == 1) {
    V0[0] = 1.0;
    return;
  }
  const double pi = std::numbers::pi;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < L; ++j) V0[i * ld + j] = std::cos(j * pi * i / (L - 1));
  double dmax = 0.0, tmax = 0.0;
  for (int j = 0; j < L; ++j) dmax = std::max(dmax, std::fabs(d[j]));
  for (int j = 1; j < L; ++j) tmax = std::max(tmax, std::fabs(t[j]));
  // A block of zeros (the zero matrix, or zero rows between two splits): every vector is an
  // eigenvector, and inverse iteration has nothing to solve with (the shift would be 0).
  if (dmax + tmax == 0.0) {
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < L; ++j) V0[i * ld + j] = i == j ? 1.0 : 0.0;
    return;
  }
  const double eps = 2e-14 * (dmax + tmax);

  mem_array<double> work(2 * static_cast<i64>(L));
  for (int pass = 0; pass < max_passes; ++pass) {
    double worst = 0.0;
    for (int j = 0; j < m; ++j) {
      double* v = V0 + j * ld;
      // A start vector that lies in the span of the earlier ones is replaced
      // by unit vectors until one is independent.
      for (int unit = 0; !orthonormalize_against(v, V0, j, ld, L) && unit < L; ++unit) {
        vec_fill(v, 0.0, L);
        v[(j + unit) % L] = 1.0;
      }
      shifted_solve(d, t, v, lambda[j] - eps, L, work.data(), work.data() + L);
      for (int unit = 0; !orthonormalize_against(v, V0, j, ld, L) && unit < L; ++unit) {
        vec_fill(v, 0.0, L);
        v[(j + unit) % L] = 1.0;
      }
      worst = std::max(worst, eigen_tridiag_residual(d, t, v, lambda[j], L));
    }
    if (pass >= 1 && worst <= 2e-14) break;
  }
}

void eigen_tridiagonal(const double* d, const double* t, double* e, double* V, int n) {
  if (n <= 0) return;
  vec_fill(V, 0.0, static_cast<i64>(n) * n);
  for (int s = 0; s < n;) {
    int i = s + 1;
    while (i < n && std::fabs(t[i]) >= 1e-12 * (std::fabs(d[i]) + std::fabs(d[i - 1]))) ++i;
    const int L = i - s;
    bisect_block(d + s, t + s, L, e + s);
    double dmax = 0.0, tmax = 0.0;
    for (int j = s; j < i; ++j) dmax = std::max(dmax, std::fabs(d[j]));
    for (int j = s + 1; j < i; ++j) tmax = std::max(tmax, std::fabs(t[j]));
    const double floor = cluster_absolute * (dmax + tmax);
    for (int j0 = s; j0 < i;) {
      int j1 = j0 + 1;
      // Equal values always share a cluster (also in a block of zeros, where the width is 0).
      while (j1 < i &&
             (e[j1] == e[j1 - 1] ||
              e[j1] < e[j1 - 1] + std::max(cluster_relative * std::fabs(e[j1 - 1]), floor)))
        ++j1;
      eigen_tridiag_vectors(d + s, t + s, e + j0, V + static_cast<i64>(j0) * n + s, L, j1 - j0, n);
      j0 = j1;
    }
    s = i;
  }
}

} // namespace molvane
