// Vector kernels. Complex arrays are worked on as arrays of doubles (real,
// imaginary), which the standard allows for std::complex<double>, and with
// the arithmetic written out so that no library special-casing of infinities
// slows the inner loops.
#include "linalg/vec.h"

#include <cmath>
#include <cstring>

namespace molvane {

namespace {

double* dbl(cdouble* z) {
  return reinterpret_cast<double*>(z);
}
const double* dbl(const cdouble* z) {
  return reinterpret_cast<const double*>(z);
}

} // namespace

// ---- Arithmetic kernels ---------------------------------------------------

void vec_axpy(double* y, const double* x, double a, std::int64_t n) {
  if (n <= 0) return;
  std::int64_t i = 0;
  for (const std::int64_t r = n % 4; i < r; ++i) y[i] += a * x[i];
  for (; i < n; i += 4) {
    y[i] += a * x[i];
    y[i + 1] += a * x[i + 1];
    y[i + 2] += a * x[i + 2];
    y[i + 3] += a * x[i + 3];
  }
}

void vec_axpy_complex(cdouble* y, const cdouble* x, double re, double im, std::int64_t n) {
  if (n <= 0) return;
  double* yd = dbl(y);
  const double* xd = dbl(x);
  for (std::int64_t i = 0; i < 2 * n; i += 2) {
    const double xr = xd[i], xi = xd[i + 1];
    yd[i] += re * xr - im * xi;
    yd[i + 1] += re * xi + im * xr;
  }
}

void vec_axpy_real_complex(cdouble* z, const cdouble* w, double a, std::int64_t n) {
  if (n <= 0) return;
  vec_axpy(dbl(z), dbl(w), a, 2 * n);
}

void vec_axpy_strided(double* y, const double* x, double a, std::int64_t n, std::int64_t sy,
                      std::int64_t sx) {
  for (std::int64_t i = 0; i < n; ++i) y[i * sy] += a * x[i * sx];
}

void vec_fill(double* x, double value, std::int64_t n) {
  if (n <= 0) return;
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (std::int64_t i = 0; i < n; ++i) std::memcpy(x + i, &bits, sizeof bits);
}

void vec_fill_complex(cdouble* z, double re, double im, std::int64_t n) {
  if (n <= 0) return;
  double* zd = dbl(z);
  for (std::int64_t i = 0; i < 2 * n; i += 2) {
    zd[i] = re;
    zd[i + 1] = im;
  }
}

void vec_copy(double* dst, const double* src, std::int64_t n) {
  if (n <= 0 || dst == src) return;
  std::memmove(dst, src, static_cast<std::size_t>(n) * sizeof(double));
}

void vec_copy_complex(cdouble* dst, const cdouble* src, std::int64_t n) {
  if (n <= 0) return;
  vec_copy(dbl(dst), dbl(src), 2 * n);
}

void vec_real_to_complex(cdouble* z, const double* x, std::int64_t n) {
  // Element i of z covers doubles 2i and 2i+1, at or beyond x[i]: going down,
  // every x value is read before its place is overwritten.
  double* zd = dbl(z);
  for (std::int64_t i = n - 1; i >= 0; --i) {
    const double v = x[i];
    zd[2 * i + 1] = 0.0;
    zd[2 * i] = v;
  }
}

void vec_complex_real_part(double* x, const cdouble* z, std::int64_t n) {
  const double* zd = dbl(z);
  for (std::int64_t i = 0; i < n; ++i) x[i] = zd[2 * i];
}

void vec_conj_complex(cdouble* z, std::int64_t n) {
  double* zd = dbl(z);
  for (std::int64_t i = 0; i < n; ++i) zd[2 * i + 1] = -zd[2 * i + 1];
}

void vec_div_shifted(double* y, const double* x, const double* z, double a, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) y[i] = x[i] / (a + z[i]);
}

void vec_mul(double* z, const double* x, const double* y, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) z[i] = x[i] * y[i];
}

void vec_mul_real_complex(cdouble* z, const cdouble* w, const double* x, std::int64_t n) {
  double* zd = dbl(z);
  const double* wd = dbl(w);
  for (std::int64_t i = 0; i < n; ++i) {
    zd[2 * i] = x[i] * wd[2 * i];
    zd[2 * i + 1] = x[i] * wd[2 * i + 1];
  }
}

void vec_scale(double* x, double a, std::int64_t n) {
  if (n <= 0) return;
  if (a == 0.0) {
    std::memset(x, 0, static_cast<std::size_t>(n) * sizeof(double));
    return;
  }
  for (std::int64_t i = 0; i < n; ++i) x[i] *= a;
}

void vec_scale_complex(cdouble* z, double re, double im, std::int64_t n) {
  if (n <= 0) return;
  if (re == 0.0 && im == 0.0) {
    vec_scale(dbl(z), 0.0, 2 * n);
    return;
  }
  if (re == 1.0 && im == 0.0) return;
  double* zd = dbl(z);
  for (std::int64_t i = 0; i < 2 * n; i += 2) {
    const double zr = zd[i], zi = zd[i + 1];
    zd[i] = re * zr - im * zi;
    zd[i + 1] = re * zi + im * zr;
  }
}

void vec_swap(double* x, double* y, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    const double t = x[i];
    x[i] = y[i];
    y[i] = t;
  }
}

double vec_sum(const double* x, std::int64_t n) {
  double s = 0.0;
  for (std::int64_t i = 0; i < n; ++i) s += x[i];
  return s;
}

double vec_dot(const double* x, const double* y, std::int64_t n) {
  double s = 0.0;
  if (n <= 0) return s;
  std::int64_t i = 0;
  for (const std::int64_t r = n % 4; i < r; ++i) s += x[i] * y[i];
  for (; i < n; i += 4)
    s += x[i] * y[i] + x[i + 1] * y[i + 1] + x[i + 2] * y[i + 2] + x[i + 3] * y[i + 3];
  return s;
}

cdouble vec_dot_complex(const cdouble* x, const cdouble* y, std::int64_t n) {
  double sr = 0.0, si = 0.0;
  if (n <= 0) return {sr, si};
  const double* xd = dbl(x);
  const double* yd = dbl(y);
  std::int64_t i = 0;
  for (const std::int64_t r = n % 4; i < r; ++i) {
    const double* a = xd + 2 * i;
    const double* b = yd + 2 * i;
    sr += a[0] * b[0] + a[1] * b[1];
    si += a[0] * b[1] - a[1] * b[0];
  }
  for (; i < n; i += 4) {
    const double* a = xd + 2 * i;
    const double* b = yd + 2 * i;
    sr += (a[0] * b[0] + a[1] * b[1]) + (a[2] * b[2] + a[3] * b[3]) + (a[4] * b[4] + a[5] * b[5]) +
          (a[6] * b[6] + a[7] * b[7]);
    si += (a[0] * b[1] - a[1] * b[0]) + (a[2] * b[3] - a[3] * b[2]) + (a[4] * b[5] - a[5] * b[4]) +
          (a[6] * b[7] - a[7] * b[6]);
  }
  return {sr, si};
}

double vec_dot_complex_real(const cdouble* x, const cdouble* y, std::int64_t n) {
  double s = 0.0;
  if (n <= 0) return s;
  const double* a = dbl(x);
  const double* b = dbl(y);
  std::int64_t i = 0;
  for (const std::int64_t r = n % 4; i < r; ++i)
    s += a[2 * i] * b[2 * i] + a[2 * i + 1] * b[2 * i + 1];
  for (; i < n; i += 4) {
    const std::int64_t j = 2 * i;
    s += (a[j] * b[j] + a[j + 1] * b[j + 1]) + (a[j + 2] * b[j + 2] + a[j + 3] * b[j + 3]) +
         (a[j + 4] * b[j + 4] + a[j + 5] * b[j + 5]) + (a[j + 6] * b[j + 6] + a[j + 7] * b[j + 7]);
  }
  return s;
}

cdouble vec_dot_real_complex(const double* x, const cdouble* z, std::int64_t n) {
  double sr = 0.0, si = 0.0;
  if (n <= 0) return {sr, si};
  const double* b = dbl(z);
  std::int64_t i = 0;
  for (const std::int64_t r = n % 4; i < r; ++i) {
    sr += x[i] * b[2 * i];
    si += x[i] * b[2 * i + 1];
  }
  for (; i < n; i += 4) {
    const double* w = b + 2 * i;
    sr += x[i] * w[0] + x[i + 1] * w[2] + x[i + 2] * w[4] + x[i + 3] * w[6];
    si += x[i] * w[1] + x[i + 1] * w[3] + x[i + 2] * w[5] + x[i + 3] * w[7];
  }
  return {sr, si};
}

void vec_gather(double* dst, const double* src, const int* index, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) dst[i] = src[index[i]];
}

void vec_rotate(double* x, double* y, double s, double c, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    const double xi = x[i], yi = y[i];
    x[i] = c * xi + s * yi;
    y[i] = c * yi - s * xi;
  }
}

void vec_rotate_complex(cdouble* x, cdouble* y, double s_re, double s_im, double c_re, double c_im,
                        std::int64_t n) {
  double* xd = dbl(x);
  double* yd = dbl(y);
  for (std::int64_t i = 0; i < 2 * n; i += 2) {
    const double xr = xd[i], xi = xd[i + 1], yr = yd[i], yi = yd[i + 1];
    // x := c x + s y
    xd[i] = (c_re * xr - c_im * xi) + (s_re * yr - s_im * yi);
    xd[i + 1] = (c_re * xi + c_im * xr) + (s_re * yi + s_im * yr);
    // y := c y - conj(s) x
    yd[i] = (c_re * yr - c_im * yi) - (s_re * xr + s_im * xi);
    yd[i + 1] = (c_re * yi + c_im * yr) - (s_re * xi - s_im * xr);
  }
}

void vec_rotate_complex_pair(cdouble* x, cdouble* y, double a, double b, double c, double d,
                             std::int64_t n) {
  double* xd = dbl(x);
  double* yd = dbl(y);
  for (std::int64_t i = 0; i < 2 * n; i += 2) {
    const double xr = xd[i], xi = xd[i + 1], yr = yd[i], yi = yd[i + 1];
    // x := (b - i d) x + (a + i c) y
    xd[i] = (b * xr + d * xi) + (a * yr - c * yi);
    xd[i + 1] = (b * xi - d * xr) + (a * yi + c * yr);
    // y := (b + i d) y - (a - i c) x
    yd[i] = (b * yr - d * yi) - (a * xr + c * xi);
    yd[i + 1] = (b * yi + d * yr) - (a * xi - c * xr);
  }
}

// ---- Searches and selections ---------------------------------------------

double vec_max_abs(const double* x, std::int64_t n) {
  double m = 0.0;
  for (std::int64_t i = 0; i < n; ++i) m = std::fabs(x[i]) > m ? std::fabs(x[i]) : m;
  return m;
}

double vec_max_abs_complex(const cdouble* z, std::int64_t n) {
  const double* zd = dbl(z);
  double m = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double a = std::hypot(zd[2 * i], zd[2 * i + 1]);
    if (a > m) m = a;
  }
  return m;
}

std::int64_t vec_argmax_abs(const double* x, std::int64_t n) {
  return vec_argmax_abs_strided(x, n, 1);
}

std::int64_t vec_argmax_abs_complex(const cdouble* z, std::int64_t n) {
  const double* zd = dbl(z);
  std::int64_t k = 0;
  double m = -1.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double a = zd[2 * i] * zd[2 * i] + zd[2 * i + 1] * zd[2 * i + 1];
    if (a > m) {
      m = a;
      k = i;
    }
  }
  return k;
}

std::int64_t vec_argmax_abs_strided(const double* x, std::int64_t n, std::int64_t stride) {
  std::int64_t k = 0;
  double m = -1.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double a = std::fabs(x[i * stride]);
    if (a > m) {
      m = a;
      k = i;
    }
  }
  return k;
}

std::int64_t vec_argmax(const double* x, std::int64_t n) {
  std::int64_t k = 0;
  for (std::int64_t i = 1; i < n; ++i)
    if (x[i] > x[k]) k = i;
  return k;
}

std::int64_t vec_argmin(const double* x, std::int64_t n) {
  std::int64_t k = 0;
  for (std::int64_t i = 1; i < n; ++i)
    if (x[i] < x[k]) k = i;
  return k;
}

std::int64_t vec_find(const double* x, double v, std::int64_t n) {
  if (n <= 0) return 0;
  for (std::int64_t i = 0; i < n; ++i)
    if (x[i] == v) return i;
  return n;
}

std::int64_t vec_count_ge(const double* x, double v, std::int64_t n) {
  std::int64_t c = 0;
  for (std::int64_t i = 0; i < n; ++i) c += x[i] >= v;
  return c;
}

namespace {

// Shared insertion of the two selections: `better(v, slot)` says whether v
// goes before the value in the slot.
template <class Better>
int select_k(const double* x, double* best, int* index, std::int64_t count, int k, Better better) {
  for (int p = 0; p < k; ++p) index[p] = -1;
  int filled = 0;
  for (std::int64_t j = 0; j < count; ++j) {
    int p = 0;
    while (p < filled && !better(x[j], best[p])) ++p;
    if (p >= k) continue;
    for (int q = filled < k ? filled : k - 1; q > p; --q) {
      best[q] = best[q - 1];
      index[q] = index[q - 1];
    }
    best[p] = x[j];
    index[p] = static_cast<int>(j);
    if (filled < k) ++filled;
  }
  return filled;
}

} // namespace

int vec_select_smallest(const double* x, double* best, int* index, std::int64_t count, int k) {
  return select_k(x, best, index, count, k, [](double v, double b) { return v < b; });
}

int vec_select_largest_abs(const double* x, double* best, int* index, std::int64_t count, int k) {
  return select_k(x, best, index, count, k,
                  [](double v, double b) { return std::fabs(v) > std::fabs(b); });
}

void vec_sort_index_desc(const double* x, int* index, int n) {
  for (int i = 0; i < n; ++i) index[i] = i;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (x[index[j]] > x[index[i]]) {
        const int t = index[i];
        index[i] = index[j];
        index[j] = t;
      }
}

// ---- Integer and segment utilities ---------------------------------------

void ivec_fill(int* v, int value, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) v[i] = value;
}

void ivec_copy(int* dst, const int* src, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) dst[i] = src[i];
}

std::int64_t ivec_nonzero_index(const int* flags, int* out, std::int64_t n) {
  std::int64_t c = 0;
  for (std::int64_t j = 0; j < n; ++j)
    if (flags[j] != 0) out[c++] = static_cast<int>(j);
  return c;
}

std::int64_t ivec_find_all(const int* values, int* out, int key, std::int64_t n) {
  std::int64_t c = 0;
  for (std::int64_t j = 0; j < n; ++j)
    if (values[j] == key) out[c++] = static_cast<int>(j);
  return c;
}

std::int64_t segment_size_sum(const int* off, const int* list, std::int64_t n) {
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < n && list[i] >= 0; ++i) total += off[list[i] + 1] - off[list[i]];
  return total;
}

std::int64_t segment_size_max(const int* off, const int* list, std::int64_t n) {
  std::int64_t m = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const int s = list ? list[i] : static_cast<int>(i);
    if (s < 0) break;
    if (off[s + 1] - off[s] > m) m = off[s + 1] - off[s];
  }
  return m;
}

namespace {

// Walks the listed segments in list order: f(position in the segmented
// vector, consecutive position).
template <class F> void for_segments(const int* off, const int* list, std::int64_t n, F f) {
  std::int64_t t = 0;
  for (std::int64_t i = 0; i < n && list[i] >= 0; ++i)
    for (int p = off[list[i]]; p < off[list[i] + 1]; ++p) f(p, t++);
}

} // namespace

void segment_scatter(double* dst, const double* src, const int* off, const int* list,
                     std::int64_t n) {
  for_segments(off, list, n, [&](int p, std::int64_t t) { dst[p] = src[t]; });
}

void segment_scatter_complex(cdouble* dst, const cdouble* src, const int* off, const int* list,
                             std::int64_t n) {
  for_segments(off, list, n, [&](int p, std::int64_t t) { dst[p] = src[t]; });
}

void segment_gather(double* dst, const double* src, const int* off, const int* list,
                    std::int64_t n) {
  for_segments(off, list, n, [&](int p, std::int64_t t) { dst[t] = src[p]; });
}

void segment_axpy_scatter(double* y, const double* x, const int* off, const int* list, double a,
                          std::int64_t n) {
  for_segments(off, list, n, [&](int p, std::int64_t t) { y[p] += a * x[t]; });
}

void segment_axpy_gather(double* y, const double* x, const int* off, const int* list, double a,
                         std::int64_t n) {
  for_segments(off, list, n, [&](int p, std::int64_t t) { y[t] += a * x[p]; });
}

} // namespace molvane
