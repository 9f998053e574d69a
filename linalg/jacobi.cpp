// Jacobi diagonalisation and the ordering of eigenpairs.
#include "linalg/jacobi.h"

#include "linalg/elem.h"
#include "linalg/storage.h"

#include <cmath>

namespace molvane {

namespace {

using i64 = std::int64_t;

// Element (r, c) of a packed symmetric matrix.
inline double& at(double* A, i64 r, i64 c) {
  return r >= c ? A[packed_slot(r, c)] : A[packed_slot(c, r)];
}

// Element M(r, c) of a packed Hermitian matrix (slot (i, k), k <= i, holds
// M(k, i)).
inline cdouble get_h(const cdouble* A, i64 r, i64 c) {
  return r <= c ? A[packed_slot(c, r)] : std::conj(A[packed_slot(r, c)]);
}
inline void set_h(cdouble* A, i64 r, i64 c, cdouble v) {
  if (r <= c)
    A[packed_slot(c, r)] = v;
  else
    A[packed_slot(r, c)] = std::conj(v);
}

// ---- One Jacobi sweep, per element type ----------------------------------

// The off-diagonal size at the start of a sweep: its root-mean-square
// modulus, the threshold an element must pass to be rotated away, and
// whether the matrix counts as diagonal.
struct sweep_size {
  double rms;
  double threshold;
  bool converged;
};

// Real: elements above the rms are rotated away; diagonal once the rms is at
// most 1e-14 of the rms diagonal element.
sweep_size measure(const double* A, const double*, int n) {
  double off = 0.0, dsq = 0.0;
  for (int i = 0; i < n; ++i) {
    const double* row = A + packed_slot(i, 0);
    off += vec_dot(row, row, i);
    dsq += row[i] * row[i];
  }
  const double tau = std::sqrt(2.0 * off / (double(n) * n));
  return {tau, tau, 1e-14 * std::sqrt(dsq / n) >= tau};
}

// Hermitian: elements whose |a|^2 reaches the mean square are rotated away;
// diagonal once the mean square is at most 1e-28 of the mean square
// eigenvalue.
sweep_size measure(const cdouble* A, const double* e, int n) {
  double off = 0.0;
  for (int i = 0; i < n; ++i)
    off += vec_dot_complex_real(A + packed_slot(i, 0), A + packed_slot(i, 0), i);
  const double tau2 = off / (double(n) * n / 2.0);
  return {std::sqrt(tau2), tau2, 1e-28 * vec_dot(e, e, n) / n >= tau2};
}

// Removes element (q, p) when it passes the threshold: rotates A and the
// vectors p and q (ld components), updates e[p] and e[q].
void remove_element(double* A, double* V, double* e, int p, int q, int n, int ld,
                    double threshold) {
  double& aqp = A[packed_slot(q, p)];
  if (!(std::fabs(aqp) > threshold)) return;
  double s, c;
  jacobi_rotation(e[p], e[q], aqp, s, c);
  packed_rotate(A, p, q, s, c, n);
  aqp = 0.0;
  vec_rotate(V + static_cast<i64>(p) * ld, V + static_cast<i64>(q) * ld, s, c, ld);
}

void remove_element(cdouble* A, cdouble* V, double* e, int p, int q, int n, int ld,
                    double threshold) {
  const cdouble a = A[packed_slot(q, p)];
  const double r = std::abs(a);
  if (!(r * r >= threshold) || r == 0.0) return;
  // A phase rotation makes the element real, then a real rotation removes it.
  const double c1 = std::sqrt((std::fabs(a.real()) / r + 1.0) / 2.0);
  double s1, rr;
  if (a.real() > 0.0) {
    s1 = -a.imag() / (2.0 * c1 * r);
    rr = r;
  } else {
    s1 = a.imag() / (2.0 * c1 * r);
    rr = -r;
  }
  double s2, c2;
  double ep = e[p], eq = e[q];
  jacobi_rotation(ep, eq, rr, s2, c2);
  e[p] = ep;
  e[q] = eq;
  const double pa = c1 * s2, pb = c1 * c2, pc = s1 * s2, pd = s1 * c2;
  packed_rotate_complex(A, p, q, pa, pb, pc, pd, n);
  A[packed_slot(q, p)] = 0.0;
  vec_rotate_complex_pair(V + static_cast<i64>(p) * ld, V + static_cast<i64>(q) * ld, pa, pb, pc,
                          pd, ld);
}

// Cyclic Jacobi: at most 50 sweeps over the pairs p < q, column by column.
// The vectors are then ordered by eigen_sort (mode 1) read as doubles, which
// for complex vectors makes the first largest real or imaginary part
// positive.
template <class T> void jacobi_sweeps(T* A, T* V, double* e, int n, int ld, std::FILE* progress) {
  if (n <= 0) return;
  if (ld == 0) {
    elem::fill(V, T(0.0), static_cast<i64>(n) * n);
    for (i64 i = 0; i < n; ++i) V[i * n + i] = 1.0;
    ld = n;
  }
  for (int i = 0; i < n; ++i) e[i] = elem::real(A[packed_slot(i, i)]);
  for (int sweep = 0; sweep < 50; ++sweep) {
    const sweep_size size = measure(A, e, n);
    if (progress) std::fprintf(progress, "iter = %2d, aaij = %18.14lf\n", sweep, size.rms);
    if (size.converged) break;
    for (int q = 0; q < n; ++q)
      for (int p = 0; p < q; ++p) remove_element(A, V, e, p, q, n, ld, size.threshold);
  }
  eigen_sort(elem::doubles(V), e, elem::width<T> * ld, n, 1);
}

// Phase rule (each vector's first component of largest modulus made real
// and positive), then a selection sort; complex vectors are sorted in modes
// 1 and -1 only.
template <class T> void sort_eigenpairs(T* V, double* e, int ld, int n, int mode) {
  for (int k = 0; k < n; ++k) {
    T* v = V + static_cast<i64>(k) * ld;
    const T z = v[elem::argmax_abs(v, ld)];
    const double r = elem::abs(z);
    if (r > 0.0) elem::scale(v, elem::conj(elem::phase(z, r)), ld);
  }
  if (elem::is_complex<T> && mode != 1 && mode != -1) return;
  const auto size = [&](int j, int i) { return elem::abs(V[static_cast<i64>(j) * ld + i]); };
  for (int i = 0; i + 1 < n; ++i) {
    int c = i;
    for (int j = i + 1; j < n; ++j) {
      bool better = false;
      switch (mode) {
      case 1:
        better = e[j] < e[c];
        break;
      case -1:
        better = e[j] > e[c];
        break;
      case -2:
        better = std::fabs(e[j]) > std::fabs(e[c]);
        break;
      case 0:
        better = size(j, i) > size(c, i);
        break;
      default:
        break;
      }
      if (better) c = j;
    }
    if (c != i) {
      std::swap(e[i], e[c]);
      vec_swap(elem::doubles(V + static_cast<i64>(i) * ld),
               elem::doubles(V + static_cast<i64>(c) * ld), elem::width<T> * static_cast<i64>(ld));
    }
  }
}

} // namespace

void jacobi_rotation(double& a_pp, double& a_qq, double a_pq, double& s, double& c) {
  const double alpha = 2.0 * a_pq, beta = a_pp - a_qq;
  const double delta = std::sqrt(alpha * alpha + beta * beta);
  c = std::sqrt((std::fabs(beta) / delta + 1.0) / 2.0);
  s = beta > 0.0 ? a_pq / (c * delta) : -a_pq / (c * delta);
  const double g = s * (alpha * c - beta * s);
  a_pp += g;
  a_qq -= g;
}

void packed_rotate(double* A, int p, int q, double s, double c, int n) {
  const double app = at(A, p, p), aqq = at(A, q, q), aqp = at(A, q, p);
  for (int k = 0; k < n; ++k) {
    if (k == p || k == q) continue;
    double& apk = at(A, p, k);
    double& aqk = at(A, q, k);
    const double x = apk, y = aqk;
    apk = c * x + s * y;
    aqk = c * y - s * x;
  }
  at(A, p, p) = c * c * app + 2.0 * c * s * aqp + s * s * aqq;
  at(A, q, q) = c * c * aqq - 2.0 * c * s * aqp + s * s * app;
  at(A, q, p) = (c * c - s * s) * aqp + c * s * (aqq - app);
}

void packed_rotate_complex(cdouble* A, int p, int q, double a, double b, double c, double d,
                           int n) {
  const cdouble upp(b, -d), uqp(a, c), uqq(b, d), upq(-a, c);
  // Columns p and q of A U for the other rows; the rows follow by symmetry.
  for (int k = 0; k < n; ++k) {
    if (k == p || k == q) continue;
    const cdouble akp = get_h(A, k, p), akq = get_h(A, k, q);
    set_h(A, k, p, akp * upp + akq * uqp);
    set_h(A, k, q, akp * upq + akq * uqq);
  }
  // The 2 x 2 block U^H [app apq; aqp aqq] U.
  const cdouble app = get_h(A, p, p).real(), aqq = get_h(A, q, q).real();
  const cdouble apq = get_h(A, p, q), aqp = std::conj(apq);
  const cdouble bpp = app * upp + apq * uqp, bqp = aqp * upp + aqq * uqp; // column p of A U
  const cdouble bpq = app * upq + apq * uqq, bqq = aqp * upq + aqq * uqq; // column q of A U
  const double npp = (std::conj(upp) * bpp + std::conj(uqp) * bqp).real();
  const double nqq = (std::conj(upq) * bpq + std::conj(uqq) * bqq).real();
  const cdouble npq = std::conj(upp) * bpq + std::conj(uqp) * bqq;
  A[packed_slot(p, p)] = npp;
  A[packed_slot(q, q)] = nqq;
  set_h(A, p, q, npq);
}

void jacobi(double* A, double* V, double* e, int n, int ld) {
  jacobi_sweeps(A, V, e, n, ld, nullptr);
}

void jacobi_hermitian(cdouble* A, cdouble* V, double* e, int n, int ld, std::FILE* progress) {
  jacobi_sweeps(A, V, e, n, ld, progress);
}

void eigen_sort(double* V, double* e, int ld, int n, int mode) {
  sort_eigenpairs(V, e, ld, n, mode);
}

void eigen_sort_complex(cdouble* V, double* e, int ld, int n, int mode) {
  sort_eigenpairs(V, e, ld, n, mode);
}

void packed_swap(double* A, int i, int j, int n) {
  if (i == j) return;
  std::swap(A[packed_slot(i, i)], A[packed_slot(j, j)]);
  for (int k = 0; k < n; ++k)
    if (k != i && k != j) std::swap(at(A, i, k), at(A, j, k));
}

void packed_profile_reorder(double* A, int n) {
  int h = 0;
  for (int i = 0; i + 1 < n; ++i) {
    int r = n - 1;
    for (; r > h + i; --r) {
      if (at(A, r, i) == 0.0) continue;
      int j = r - 1;
      while (j > h + i && at(A, j, i) != 0.0) --j;
      if (j <= h + i) break;
      packed_swap(A, j, r, n);
    }
    // The next column scans below the rows this one filled; never above its
    // own diagonal.
    h = std::max(r - i - 1, -1);
  }
}

} // namespace molvane
