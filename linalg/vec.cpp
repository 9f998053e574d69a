// Vector kernels. The real and complex forms of an operation share one
// template; complex arithmetic is written out (linalg/elem.h) so that no
// library special-casing of infinities slows the inner loops, and complex
// arrays may also be worked on as arrays of doubles (real, imaginary), which
// the standard allows for std::complex<double>.
#include "linalg/vec.h"

#include "linalg/elem.h"

#include <cmath>
#include <cstring>

namespace molvane {

namespace {

using i64 = std::int64_t;

// Element i of the complex array shows up as doubles 2i (real) and 2i + 1 (imaginary), so callers
// that hand this view to a double kernel must pass 2 * n as the count.
double* dbl(cdouble* z) {
  return reinterpret_cast<double*>(z);
}
const double* dbl(const cdouble* z) {
  return reinterpret_cast<const double*>(z);
}

// There is no shortcut for a = 0, unlike in scale: each x[i] is still multiplied and added, so a
// NaN in x reaches y whatever the factor.
template <class T> void axpy(T* y, const T* x, T a, i64 n) {
  for (i64 i = 0; i < n; ++i) y[i] += elem::mul(a, x[i]);
}

template <class T> void fill(T* x, T value, i64 n) {
  for (i64 i = 0; i < n; ++i) x[i] = value;
}

// a = 0 clears (NaN and infinities included), a = 1 leaves x untouched.
template <class T> void scale(T* x, T a, i64 n) {
  // This must come before the memset below, where a negative n would turn into a huge unsigned
  // byte count.
  if (n <= 0) return;
  // A factor of -0.0 compares equal to zero and clears too. For a complex factor both parts must
  // be zero, so (0, 1) goes on to the loop.
  if (a == T(0.0)) {
    std::memset(static_cast<void*>(x), 0, static_cast<std::size_t>(n) * sizeof(T));
    return;
  }
  // The exact comparison means that only a factor of precisely one skips the loop; a value one
  // rounding step away still multiplies each element.
  if (a == T(1.0)) return;
  for (i64 i = 0; i < n; ++i) x[i] = elem::mul(a, x[i]);
}

// Sum of term(x[i], y[i]), by 4: the n mod 4 leading terms one by one, then
// each group's four-term sum added to the running total.
template <class S, class X, class Y, class Term>
S dot_by4(const X* x, const Y* y, i64 n, Term term) {
  S s{};
  if (n <= 0) return s;
  i64 i = 0;
  // Taking the odd elements first leaves a multiple of four, so the grouped loop ends exactly at n
  // and needs no tail. With n = 10, r is 2: elements 0 and 1 go singly, then groups start at 2 and
  // 6.
  for (const i64 r = n % 4; i < r; ++i) s += term(x[i], y[i]);
  // The four terms are summed before they touch s. Splitting this into four additions to s would
  // round differently and change results in the last digits.
  for (; i < n; i += 4)
    s += term(x[i], y[i]) + term(x[i + 1], y[i + 1]) + term(x[i + 2], y[i + 2]) +
         term(x[i + 3], y[i + 3]);
  return s;
}

// Old values on the right: x := c' x + s y, y := c y - conj(s) x, where c'
// is c, or conj(c) for the pair form.
template <bool ConjC, class T> void rotate(T* x, T* y, T s, T c, i64 n) {
  for (i64 i = 0; i < n; ++i) {
    // Both old values are saved because each output needs both of them. With real s = 1 and c = 0,
    // the pair x = 3, y = 5 becomes x = 5, y = -3; using the new x in the second line would give
    // -5.
    const T xi = x[i], yi = y[i];
    x[i] = (ConjC ? elem::conj_mul(c, xi) : elem::mul(c, xi)) + elem::mul(s, yi);
    y[i] = elem::mul(c, yi) - elem::conj_mul(s, xi);
  }
}

} // namespace

// ---- Arithmetic kernels ---------------------------------------------------

void vec_axpy(double* y, const double* x, double a, std::int64_t n) {
  axpy(y, x, a, n);
}

void vec_axpy_complex(cdouble* y, const cdouble* x, double re, double im, std::int64_t n) {
  axpy(y, x, cdouble(re, im), n);
}

void vec_axpy_real_complex(cdouble* z, const cdouble* w, double a, std::int64_t n) {
  if (n <= 0) return;
  // A real factor acts on real and imaginary parts independently, so the complex update is a plain
  // real axpy over twice as many doubles.
  vec_axpy(dbl(z), dbl(w), a, 2 * n);
}

void vec_axpy_strided(double* y, const double* x, double a, std::int64_t n, std::int64_t sy,
                      std::int64_t sx) {
  // Strides count elements, not bytes, so a walk of n = 3 with sy = 4 updates y[0], y[4] and y[8].
  for (std::int64_t i = 0; i < n; ++i) y[i * sy] += a * x[i * sx];
}

void vec_fill(double* x, double value, std::int64_t n) {
  fill(x, value, n);
}

void vec_fill_complex(cdouble* z, double re, double im, std::int64_t n) {
  fill(z, cdouble(re, im), n);
}

void vec_copy(double* dst, const double* src, std::int64_t n) {
  if (n <= 0 || dst == src) return;
  // memmove lets the two ranges overlap, which memcpy would not allow.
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
  // With a shared start and n = 3, x[2] goes to doubles 4 and 5, then x[1] to 2 and 3, then x[0]
  // to 0 and 1. Going up instead, the first step would write 0.0 over x[1] before it was read.
  for (std::int64_t i = n - 1; i >= 0; --i) {
    const double v = x[i];
    zd[2 * i + 1] = 0.0;
    zd[2 * i] = v;
  }
}

void vec_complex_real_part(double* x, const cdouble* z, std::int64_t n) {
  const double* zd = dbl(z);
  // Step i writes double i, while later steps read from double 2i + 2 onwards, so a shared start
  // loses no real part that is still needed.
  for (std::int64_t i = 0; i < n; ++i) x[i] = zd[2 * i];
}

void vec_conj_complex(cdouble* z, std::int64_t n) {
  double* zd = dbl(z);
  for (std::int64_t i = 0; i < n; ++i) zd[2 * i + 1] = -zd[2 * i + 1];
}

void vec_div_shifted(double* y, const double* x, const double* z, double a, std::int64_t n) {
  // The divisor is not tested, so a + z[i] = 0 gives an infinity or NaN; callers choose a to keep
  // it away from zero if they need finite results.
  for (std::int64_t i = 0; i < n; ++i) y[i] = x[i] / (a + z[i]);
}

namespace {

// z[i] = x[i]*w[i], x real.
template <class T> void mul_real(T* z, const T* w, const double* x, i64 n) {
  for (i64 i = 0; i < n; ++i) z[i] = elem::real_mul(x[i], w[i]);
}

} // namespace

void vec_mul(double* z, const double* x, const double* y, std::int64_t n) {
  // The arguments are swapped on purpose of the template's order: y takes the place of w, and x is
  // the real factor.
  mul_real(z, y, x, n);
}

void vec_mul_real_complex(cdouble* z, const cdouble* w, const double* x, std::int64_t n) {
  mul_real(z, w, x, n);
}

void vec_scale(double* x, double a, std::int64_t n) {
  scale(x, a, n);
}

void vec_scale_complex(cdouble* z, double re, double im, std::int64_t n) {
  scale(z, cdouble(re, im), n);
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
  // This adds strictly one by one, so its rounding can differ from the groups of four used by the
  // dot products.
  for (std::int64_t i = 0; i < n; ++i) s += x[i];
  return s;
}

double vec_dot(const double* x, const double* y, std::int64_t n) {
  return dot_by4<double>(x, y, n, [](double a, double b) { return elem::conj_mul(a, b); });
}

cdouble vec_dot_complex(const cdouble* x, const cdouble* y, std::int64_t n) {
  return dot_by4<cdouble>(x, y, n, [](cdouble a, cdouble b) { return elem::conj_mul(a, b); });
}

// The terms are added in the same grouped order as in vec_dot_complex, but only their real parts
// are accumulated.
double vec_dot_complex_real(const cdouble* x, const cdouble* y, std::int64_t n) {
  return dot_by4<double>(x, y, n, [](cdouble a, cdouble b) { return elem::conj_mul(a, b).real(); });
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
  // The grouping repeats that of dot_by4, with separate real and imaginary totals. For n = 5,
  // element 0 goes alone and the group starts at i = 1 with w = b + 2; even offsets in w are real
  // parts, odd ones imaginary.
  for (; i < n; i += 4) {
    const double* w = b + 2 * i;
    sr += x[i] * w[0] + x[i + 1] * w[2] + x[i + 2] * w[4] + x[i + 3] * w[6];
    si += x[i] * w[1] + x[i + 1] * w[3] + x[i + 2] * w[5] + x[i + 3] * w[7];
  }
  return {sr, si};
}

void vec_gather(double* dst, const double* src, const int* index, std::int64_t n) {
  // Indices are not range-checked, and dst should not overlap src, since an early write could
  // replace a value that a later index still reads.
  for (std::int64_t i = 0; i < n; ++i) dst[i] = src[index[i]];
}

void vec_rotate(double* x, double* y, double s, double c, std::int64_t n) {
  rotate<false>(x, y, s, c, n);
}

void vec_rotate_complex(cdouble* x, cdouble* y, double s_re, double s_im, double c_re, double c_im,
                        std::int64_t n) {
  rotate<false>(x, y, cdouble(s_re, s_im), cdouble(c_re, c_im), n);
}

// The parameters pair up crosswise: a and c form the template's s, b and d its c. The rotation
// preserves length when the squares of all four add up to 1.
void vec_rotate_complex_pair(cdouble* x, cdouble* y, double a, double b, double c, double d,
                             std::int64_t n) {
  // x := (b - i d) x + (a + i c) y, y := (b + i d) y - (a - i c) x.
  rotate<true>(x, y, cdouble(a, c), cdouble(b, d), n);
}

// ---- Searches and selections ---------------------------------------------

namespace {

// The largest size(x[i]) (0 for none), and the first index where it is taken
// (sizes compared with >, so NaN is passed over).
template <class T, class Size> double max_size(const T* x, i64 n, Size size) {
  double m = 0.0;
  for (i64 i = 0; i < n; ++i) {
    const double a = size(x[i]);
    if (a > m) m = a;
  }
  return m;
}
template <class T, class Size> i64 argmax_size(const T* x, i64 n, i64 stride, Size size) {
  i64 k = 0;
  // Starting below any possible size lets a zero count as a find: for NaN, 0, 0 the result is 1.
  // If no size compares greater, as when all are NaN, index 0 is returned.
  double m = -1.0;
  for (i64 i = 0; i < n; ++i) {
    const double a = size(x[i * stride]);
    if (a > m) {
      m = a;
      k = i;
    }
  }
  return k;
}

double modulus(double x) {
  return std::fabs(x);
}
double modulus(cdouble z) {
  return std::hypot(z.real(), z.imag());
}

} // namespace

double vec_max_abs(const double* x, std::int64_t n) {
  return max_size(x, n, [](double v) { return modulus(v); });
}

double vec_max_abs_complex(const cdouble* z, std::int64_t n) {
  return max_size(z, n, [](cdouble v) { return modulus(v); });
}

std::int64_t vec_argmax_abs(const double* x, std::int64_t n) {
  return vec_argmax_abs_strided(x, n, 1);
}

std::int64_t vec_argmax_abs_complex(const cdouble* z, std::int64_t n) {
  // Squared moduli rank elements like the moduli do, as long as the squares neither overflow nor
  // underflow, and avoid a hypot per element.
  return argmax_size(z, n, 1, [](cdouble v) { return v.real() * v.real() + v.imag() * v.imag(); });
}

std::int64_t vec_argmax_abs_strided(const double* x, std::int64_t n, std::int64_t stride) {
  return argmax_size(x, n, stride, [](double v) { return modulus(v); });
}

std::int64_t vec_argmax(const double* x, std::int64_t n) {
  std::int64_t k = 0;
  // The search starts from x[0] itself, so a NaN there stays selected because comparisons with it
  // fail; a later NaN is passed over.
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
  // Without this, a negative n would be returned as the "not found" value.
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
  // Only index is preset; slots of best beyond the returned count are left unwritten, so callers
  // must go by the count or by index -1.
  for (int p = 0; p < k; ++p) index[p] = -1;
  int filled = 0;
  for (std::int64_t j = 0; j < count; ++j) {
    int p = 0;
    while (p < filled && !better(x[j], best[p])) ++p;
    // The value is beaten by k kept ones, or ties with the last. This also rejects everything when
    // k is 0 or less.
    if (p >= k) continue;
    // While there is room the list grows by one; once full, the shift overwrites slot k - 1 and
    // drops the worst entry. Keeping the 2 smallest of 5, 2, 4: best goes from 5 to 2, 5, and then
    // 4 lands in slot 1, leaving 2, 4 with indices 1, 2.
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
  // After step i, index[i] refers to the largest value among the positions from i on. The work
  // grows with the square of n, so this suits short lists.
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

// out needs room for as many entries as there are nonzero flags, up to n, and positions must fit
// in an int.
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
  // The bound is tested before list[i] is read, so a full list needs no end mark. With off = 0, 3,
  // 5, 9 and list = 2, 0, -1 the sum is 4 + 3 = 7.
  for (std::int64_t i = 0; i < n && list[i] >= 0; ++i) total += off[list[i] + 1] - off[list[i]];
  return total;
}

std::int64_t segment_size_max(const int* off, const int* list, std::int64_t n) {
  std::int64_t m = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const int s = list ? list[i] : static_cast<int>(i);
    // Only a given list can hold a negative entry; with a null list s is simply i.
    if (s < 0) break;
    if (off[s + 1] - off[s] > m) m = off[s + 1] - off[s];
  }
  return m;
}

namespace {

// Walks the listed segments in list order: f(position in the segmented
// vector, consecutive position).
template <class F> void for_segments(const int* off, const int* list, std::int64_t n, F f) {
  // t runs on across segments while p jumps. With off = 0, 3, 5, 9 and list = 2, 0, p takes 5 to 8
  // for t = 0 to 3, then 0 to 2 for t = 4 to 6. Here n counts list entries, not elements;
  // segment_size_sum gives the number of elements visited.
  std::int64_t t = 0;
  for (std::int64_t i = 0; i < n && list[i] >= 0; ++i)
    for (int p = off[list[i]]; p < off[list[i] + 1]; ++p) f(p, t++);
}

template <class T> void scatter(T* dst, const T* src, const int* off, const int* list, i64 n) {
  // Positions outside the listed segments keep their old values, and if a segment is listed twice
  // the later src values win.
  for_segments(off, list, n, [&](int p, i64 t) { dst[p] = src[t]; });
}

} // namespace

void segment_scatter(double* dst, const double* src, const int* off, const int* list,
                     std::int64_t n) {
  scatter(dst, src, off, list, n);
}

void segment_scatter_complex(cdouble* dst, const cdouble* src, const int* off, const int* list,
                             std::int64_t n) {
  scatter(dst, src, off, list, n);
}

void segment_gather(double* dst, const double* src, const int* off, const int* list,
                    std::int64_t n) {
  // With the same off and list this undoes segment_scatter, provided no segment is listed twice.
  for_segments(off, list, n, [&](int p, std::int64_t t) { dst[t] = src[p]; });
}

void segment_axpy_scatter(double* y, const double* x, const int* off, const int* list, double a,
                          std::int64_t n) {
  // Unlike in segment_scatter, a segment listed twice receives both contributions, because each
  // visit adds to y[p].
  for_segments(off, list, n, [&](int p, std::int64_t t) { y[p] += a * x[t]; });
}

void segment_axpy_gather(double* y, const double* x, const int* off, const int* list, double a,
                         std::int64_t n) {
  for_segments(off, list, n, [&](int p, std::int64_t t) { y[t] += a * x[p]; });
}

} // namespace molvane
