// Matrix-vector and packed-matrix kernels. The packed products and updates
// walk the contiguous rows of the triangle: each row takes part in one dot
// product and one axpy, so nothing is unpacked.
#include "linalg/matvec.h"

#include "linalg/elem.h"

#include <cmath>

namespace molvane {

namespace {

using i64 = std::int64_t;
using elem::conj;
using elem::mul;

// Slot (i, i) closes packed row i: i(i+1)/2 elements come before the row and i before the
// diagonal. For i = 2 this gives 5, the last of six. One of i and i + 3 is even, so the division
// is exact.
inline i64 diag_slot(i64 i) {
  return i * (i + 3) / 2;
}

// y := beta*y + alpha*M*x; a packed row is M(i, 0..i) (symmetric) or, as
// slot (i, k) holds M(k, i), the conjugate of M(i, 0..i) (Hermitian).
template <class T>
void matrix_vector(const T* M, const T* x, T* y, int rows, int cols, storage_mode mode, T alpha,
                   double beta) {
  // The target is scaled before any product is added, and x is read afterwards, so x and y must
  // not overlap.
  elem::scale(y, beta, rows);
  if (mode == 0) {
    // Each stored row serves both triangles. The dot product over i + 1 elements gives y[i] the
    // lower part and the diagonal; the axpy stops at i elements, or the diagonal would count
    // twice. For i = 1, y[1] gains M(1,0)x[0] + M(1,1)x[1] and y[0] gains M(0,1)x[1].
    for (int i = 0; i < rows; ++i) {
      const T* row = M + packed_slot(i, 0);
      y[i] += mul(alpha, elem::dot(row, x, i + 1));
      elem::axpy(y, row, mul(alpha, x[i]), i);
    }
  } else if (mode == 1) {
    for (int c = 0; c < cols; ++c)
      elem::axpy(y, M + static_cast<i64>(c) * rows, mul(alpha, x[c]), rows);
  } else if (mode == -1) {
    for (int i = 0; i < rows; ++i)
      y[i] += mul(alpha, elem::dot(M + static_cast<i64>(i) * cols, x, cols));
  }
}

// Mode 0: packed row i (M(0..i, i) for Hermitian M) += h conj(y[i]) x +
// h conj(x[i]) y, in that order; modes 1 and -1: A += alpha x y^H by columns
// or by rows. Every touched run is first scaled by beta unless it is 1.
template <class T>
void rank2_update(T* A, const T* x, const T* y, int rows, int cols, storage_mode mode, T alpha,
                  double beta) {
  if (mode == 0) {
    // Both axpys below reach the diagonal, so each carries half of alpha. With alpha = 1, x[i] = 2
    // and y[i] = 3, a real diagonal element gains 3 + 3 = 6.
    const T h = 0.5 * alpha;
    for (int i = 0; i < rows; ++i) {
      T* row = A + packed_slot(i, 0);
      if (beta != 1.0) elem::scale(row, beta, i + 1);
      elem::axpy(row, x, mul(h, conj(y[i])), i + 1);
      elem::axpy(row, y, mul(h, conj(x[i])), i + 1);
    }
  } else if (mode == 1) {
    for (int i = 0; i < cols; ++i) {
      T* col = A + static_cast<i64>(i) * rows;
      if (beta != 1.0) elem::scale(col, beta, rows);
      elem::axpy(col, x, mul(alpha, conj(y[i])), rows);
    }
  } else if (mode == -1) {
    for (int i = 0; i < rows; ++i) {
      T* row = A + static_cast<i64>(i) * cols;
      if (beta != 1.0) elem::scale(row, beta, cols);
      elem::axpy(row, y, mul(alpha, conj(x[i])), cols);
    }
  }
}

} // namespace

void mat_vec(const double* M, const double* x, double* y, int rows, int cols, storage_mode mode,
             double alpha, double beta) {
  matrix_vector(M, x, y, rows, cols, mode, alpha, beta);
}

void mat_vec_complex(const cdouble* M, const cdouble* x, cdouble* y, int rows, int cols,
                     storage_mode mode, cdouble alpha, double beta) {
  matrix_vector(M, x, y, rows, cols, mode, alpha, beta);
}

// Swapping x and y in mode 0 only exchanges the two axpys, which can change the rounding but not
// the formula. Modes 1 and -1 form x y^T, where a swap would give the transpose, so they keep the
// order.
void sym_rank2_update(double* A, const double* x, const double* y, int rows, int cols,
                      storage_mode mode, double alpha, double beta) {
  // The packed update is symmetric in x and y; the real one adds the y term
  // first.
  if (mode == 0)
    rank2_update(A, y, x, rows, cols, mode, alpha, beta);
  else
    rank2_update(A, x, y, rows, cols, mode, alpha, beta);
}

void mat_rank2_update_complex(cdouble* A, const cdouble* x, const cdouble* y, int rows, int cols,
                              storage_mode mode, cdouble alpha, double beta) {
  rank2_update(A, x, y, rows, cols, mode, alpha, beta);
}

namespace {

// P := a*P + b*Q^H.
template <class T> void add_transpose(T* P, const T* Q, double a, double b, int n) {
  for (i64 i = 0; i < n; ++i) {
    for (i64 j = 0; j < i; ++j) {
      // Both elements of the pair are read before either is written, which is what lets P and Q be
      // the same array. With P = Q, a = b = 1 and real elements 2 and 5, both become 7.
      const T qji = Q[i * n + j], qij = Q[j * n + i]; // Q(j,i), Q(i,j)
      // A separate branch rather than a product with zero: 0 * NaN is NaN, so old contents of P
      // would otherwise leak into the result.
      if (a == 0.0) {
        P[j * n + i] = b * conj(qji);
        P[i * n + j] = b * conj(qij);
      } else {
        const T pij = P[j * n + i], pji = P[i * n + j];
        P[j * n + i] = a * pij + b * conj(qji);
        P[i * n + j] = a * pji + b * conj(qij);
      }
    }
    const T qii = Q[i * n + i];
    P[i * n + i] = a == 0.0 ? b * conj(qii) : a * P[i * n + i] + b * conj(qii);
  }
}

// Re tr(A B) for packed symmetric or Hermitian A and B, row by row: the
// diagonal product, then twice the real part of the row's dot product.
template <class T> double packed_trace_product(const T* A, const T* B, int n) {
  // Elements (i, j) and (j, i) contribute conjugate products, hence twice the real part. For real
  // packed A = 1, 2, 3 and B = 4, 5, 6 the sum is 4 + (18 + 2*2*5) = 42.
  double s = 0.0;
  for (i64 i = 0; i < n; ++i) {
    const T* a = A + packed_slot(i, 0);
    const T* b = B + packed_slot(i, 0);
    s += elem::real(elem::conj_mul(a[i], b[i])) + 2.0 * elem::dot_re(a, b, i);
  }
  return s;
}

// C(row0+r, col0+c) += a*B(r, c) (into_c) or B(r, c) += a*C(row0+r, col0+c).
template <class T>
void block_axpy(T* C, T* B, double a, int ld, int row0, int col0, int rows, int cols, bool into_c) {
  // B is compact, its columns rows apart, while those of C are ld apart. Only the side chosen by
  // into_c is written.
  for (i64 c = 0; c < cols; ++c) {
    T* cc = C + (col0 + c) * ld + row0;
    T* bc = B + c * rows;
    if (into_c)
      elem::axpy_real(cc, bc, a, rows);
    else
      elem::axpy_real(bc, cc, a, rows);
  }
}

} // namespace

void mat_add_transpose(double* P, const double* Q, double a, double b, int n) {
  add_transpose(P, Q, a, b, n);
}

void mat_add_transpose_complex(cdouble* P, const cdouble* Q, double a, double b, int n) {
  add_transpose(P, Q, a, b, n);
}

double mat_trace_product(const double* A, const double* B, int n, int a_dense, int b_dense) {
  double s = 0.0;
  if (!B) {
    for (i64 i = 0; i < n; ++i) s += a_dense ? A[i * n + i] : A[diag_slot(i)];
    return s;
  }
  if (a_dense) return 0.0;
  if (!b_dense) return packed_trace_product(A, B, n);
  // A dense B need not be symmetric: the one stored A(i, j) multiplies both B(i, j) and B(j, i).
  for (i64 i = 0; i < n; ++i) {
    const double* row = A + packed_slot(i, 0);
    s += row[i] * B[i * n + i];
    for (i64 j = 0; j < i; ++j) s += row[j] * (B[j * n + i] + B[i * n + j]);
  }
  return s;
}

double mat_trace_product_complex(const cdouble* A, const cdouble* B, int n) {
  return packed_trace_product(A, B, n);
}

void mat_add_diagonal(double* A, const double* v, double a, int n, int dense) {
  for (i64 i = 0; i < n; ++i) A[dense ? i * n + i : diag_slot(i)] += a * v[i];
}

void mat_shift_diagonal(double* A, double a, int n, int dense) {
  for (i64 i = 0; i < n; ++i) A[dense ? i * n + i : diag_slot(i)] += a;
}

void mat_scale_diagonal(double* A, double a, int n) {
  for (i64 i = 0; i < n; ++i) A[diag_slot(i)] *= a;
}

void mat_scale_outer(double* A, const double* v, int n) {
  for (i64 i = 0; i < n; ++i) {
    double* row = A + packed_slot(i, 0);
    // This is D A D with D = diag(v), so the matrix stays symmetric; the diagonal gets v[i]
    // squared.
    for (i64 j = 0; j <= i; ++j) row[j] *= v[i] * v[j];
  }
}

void mat_add_symmetrized(double* A, const double* B, double a, int n, int dense) {
  if (dense) {
    for (i64 i = 0; i < n; ++i)
      for (i64 j = 0; j <= i; ++j) {
        const double v = a * B[packed_slot(i, j)];
        A[j * n + i] += v;
        // The mirror element is skipped on the diagonal, which would otherwise receive v twice.
        if (j != i) A[i * n + j] += v;
      }
  } else {
    // On the diagonal both terms are B(i, i), so the half makes the total a*B(i, i).
    const double h = 0.5 * a;
    for (i64 i = 0; i < n; ++i)
      for (i64 j = 0; j <= i; ++j) A[packed_slot(i, j)] += h * (B[j * n + i] + B[i * n + j]);
  }
}

void mat_scale_by_vector(double* A, const double* v, int len, int count, storage_mode mode) {
  if (mode == 0) {
    for (i64 i = 0; i < count; ++i) {
      double* row = A + packed_slot(i, 0);
      for (i64 j = 0; j <= i; ++j) row[j] *= v[i] + v[j];
    }
  } else if (mode == 1) {
    for (i64 i = 0; i < count; ++i) vec_scale(A + i * len, v[i], len);
  } else if (mode == -1) {
    for (i64 i = 0; i < count; ++i) vec_mul(A + i * len, A + i * len, v, len);
  }
}

void mat_scale_vectors(double* V, const double* e, int len, int count, int type) {
  for (i64 k = 0; k < count; ++k) {
    // Types 1 and 2 need a non-zero e[k], as zero gives an infinite factor; the sign is dropped.
    // For e[k] = 16 the factors are 0.25 (type 1) and 0.5 (type 2).
    double f = e[k];
    if (type == 1)
      f = 1.0 / std::sqrt(std::fabs(e[k]));
    else if (type == 2)
      f = std::sqrt(std::sqrt(1.0 / std::fabs(e[k])));
    vec_scale(V + k * len, f, len);
  }
}

// The eigenvalues must be positive. No difference is formed, so equal eigenvalues cause no
// division by zero and give the derivative -1/(2 e^(3/2)). For 1 and 4 the factor is -1/(2 + 4) =
// -1/6, the same as (1/2 - 1)/(4 - 1).
void mat_scale_invsqrt_differences(double* A, const double* e, int n) {
  for (i64 j = 0; j < n; ++j) {
    double* row = A + packed_slot(j, 0);
    for (i64 k = 0; k <= j; ++k)
      row[k] *= -1.0 / (std::sqrt(e[k] * e[k] * e[j]) + std::sqrt(e[j] * e[j] * e[k]));
  }
}

void mat_add_block(double* C, const double* B, double a, int ld, int row0, int col0, int rows,
                   int cols) {
  // The cast only fits the shared template: with into_c true, B is the source and is not written.
  block_axpy(C, const_cast<double*>(B), a, ld, row0, col0, rows, cols, true);
}

void mat_add_block_complex(cdouble* C, const cdouble* B, double a, int ld, int row0, int col0,
                           int rows, int cols) {
  block_axpy(C, const_cast<cdouble*>(B), a, ld, row0, col0, rows, cols, true);
}

void mat_get_block_complex(const cdouble* C, cdouble* B, double a, int ld, int row0, int col0,
                           int rows, int cols) {
  // With into_c false the roles turn round: C is only read, so its const may be cast away.
  block_axpy(const_cast<cdouble*>(C), B, a, ld, row0, col0, rows, cols, false);
}

void mat_add_block3(double* T, const double* B, double a, int da, int db, int oa, int ob, int oc,
                    int na, int nb, int nc, int layout) {
  for (i64 r = 0; r < nc; ++r)
    for (i64 q = 0; q < nb; ++q) {
      // The first index is contiguous in both layouts, so whole runs of na elements are added.
      // With na = 2, nb = 3, nc = 4 and q = r = 1, the run starts at 2*(1 + 3) = 8 in layout 1 and
      // at 2*(1 + 4) = 10 otherwise.
      const double* b = B + (layout == 1 ? na * (q + nb * r) : na * (r + nc * q));
      vec_axpy(T + oa + static_cast<i64>(da) * ((ob + q) + static_cast<i64>(db) * (oc + r)), b, a,
               na);
    }
}

} // namespace molvane
