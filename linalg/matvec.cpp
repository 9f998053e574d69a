// Matrix-vector and packed-matrix kernels. The packed products and updates
// walk the contiguous rows of the triangle: each row takes part in one dot
// product and one axpy, so nothing is unpacked.
#include "linalg/matvec.h"

#include <cmath>

namespace molvane {

namespace {

using i64 = std::int64_t;

inline i64 diag_slot(i64 i) {
  return i * (i + 3) / 2;
}

// Complex a*b written out (no library handling of infinities).
inline cdouble cmul(cdouble a, cdouble b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

} // namespace

void mat_vec(const double* M, const double* x, double* y, int rows, int cols, storage_mode mode,
             double alpha, double beta) {
  vec_scale(y, beta, rows);
  if (mode == 0) {
    for (int i = 0; i < rows; ++i) {
      const double* row = M + packed_slot(i, 0);
      y[i] += alpha * vec_dot(row, x, i + 1);
      vec_axpy(y, row, alpha * x[i], i);
    }
  } else if (mode == 1) {
    for (int c = 0; c < cols; ++c) vec_axpy(y, M + static_cast<i64>(c) * rows, alpha * x[c], rows);
  } else if (mode == -1) {
    for (int i = 0; i < rows; ++i) y[i] += alpha * vec_dot(M + static_cast<i64>(i) * cols, x, cols);
  }
}

void mat_vec_complex(const cdouble* M, const cdouble* x, cdouble* y, int rows, int cols,
                     storage_mode mode, cdouble alpha, double beta) {
  vec_scale_complex(y, beta, 0.0, rows);
  if (mode == 0) {
    for (int i = 0; i < rows; ++i) {
      const cdouble* row = M + packed_slot(i, 0);
      y[i] += cmul(alpha, vec_dot_complex(row, x, i + 1));
      const cdouble f = cmul(alpha, x[i]);
      vec_axpy_complex(y, row, f.real(), f.imag(), i);
    }
  } else if (mode == 1) {
    for (int c = 0; c < cols; ++c) {
      const cdouble f = cmul(alpha, x[c]);
      vec_axpy_complex(y, M + static_cast<i64>(c) * rows, f.real(), f.imag(), rows);
    }
  } else if (mode == -1) {
    for (int i = 0; i < rows; ++i)
      y[i] += cmul(alpha, vec_dot_complex(M + static_cast<i64>(i) * cols, x, cols));
  }
}

void sym_rank2_update(double* A, const double* x, const double* y, int rows, int cols,
                      storage_mode mode, double alpha, double beta) {
  if (mode == 0) {
    const double h = 0.5 * alpha;
    for (int i = 0; i < rows; ++i) {
      double* row = A + packed_slot(i, 0);
      if (beta != 1.0) vec_scale(row, beta, i + 1);
      vec_axpy(row, y, h * x[i], i + 1);
      vec_axpy(row, x, h * y[i], i + 1);
    }
  } else if (mode == 1) {
    for (int i = 0; i < cols; ++i) {
      double* col = A + static_cast<i64>(i) * rows;
      if (beta != 1.0) vec_scale(col, beta, rows);
      vec_axpy(col, x, alpha * y[i], rows);
    }
  } else if (mode == -1) {
    for (int i = 0; i < rows; ++i) {
      double* row = A + static_cast<i64>(i) * cols;
      if (beta != 1.0) vec_scale(row, beta, cols);
      vec_axpy(row, y, alpha * x[i], cols);
    }
  }
}

void mat_rank2_update_complex(cdouble* A, const cdouble* x, const cdouble* y, int rows, int cols,
                              storage_mode mode, cdouble alpha, double beta) {
  if (mode == 0) {
    const cdouble h = 0.5 * alpha;
    for (int i = 0; i < rows; ++i) {
      cdouble* row = A + packed_slot(i, 0);
      if (beta != 1.0) vec_scale_complex(row, beta, 0.0, i + 1);
      const cdouble fx = cmul(h, std::conj(y[i])), fy = cmul(h, std::conj(x[i]));
      vec_axpy_complex(row, x, fx.real(), fx.imag(), i + 1);
      vec_axpy_complex(row, y, fy.real(), fy.imag(), i + 1);
    }
  } else if (mode == 1) {
    for (int i = 0; i < cols; ++i) {
      cdouble* col = A + static_cast<i64>(i) * rows;
      if (beta != 1.0) vec_scale_complex(col, beta, 0.0, rows);
      const cdouble f = cmul(alpha, std::conj(y[i]));
      vec_axpy_complex(col, x, f.real(), f.imag(), rows);
    }
  } else if (mode == -1) {
    for (int i = 0; i < rows; ++i) {
      cdouble* row = A + static_cast<i64>(i) * cols;
      if (beta != 1.0) vec_scale_complex(row, beta, 0.0, cols);
      const cdouble f = cmul(alpha, std::conj(x[i]));
      vec_axpy_complex(row, y, f.real(), f.imag(), cols);
    }
  }
}

namespace {

template <class T, class Adjoint>
void add_transpose(T* P, const T* Q, double a, double b, int n, Adjoint adj) {
  for (i64 i = 0; i < n; ++i) {
    for (i64 j = 0; j < i; ++j) {
      const T qji = Q[i * n + j], qij = Q[j * n + i]; // Q(j,i), Q(i,j)
      if (a == 0.0) {
        P[j * n + i] = b * adj(qji);
        P[i * n + j] = b * adj(qij);
      } else {
        const T pij = P[j * n + i], pji = P[i * n + j];
        P[j * n + i] = a * pij + b * adj(qji);
        P[i * n + j] = a * pji + b * adj(qij);
      }
    }
    const T qii = Q[i * n + i];
    P[i * n + i] = a == 0.0 ? b * adj(qii) : a * P[i * n + i] + b * adj(qii);
  }
}

} // namespace

void mat_add_transpose(double* P, const double* Q, double a, double b, int n) {
  add_transpose(P, Q, a, b, n, [](double v) { return v; });
}

void mat_add_transpose_complex(cdouble* P, const cdouble* Q, double a, double b, int n) {
  add_transpose(P, Q, a, b, n, [](cdouble v) { return std::conj(v); });
}

double mat_trace_product(const double* A, const double* B, int n, int a_dense, int b_dense) {
  double s = 0.0;
  if (!B) {
    for (i64 i = 0; i < n; ++i) s += a_dense ? A[i * n + i] : A[diag_slot(i)];
    return s;
  }
  if (a_dense) return 0.0;
  for (i64 i = 0; i < n; ++i) {
    const double* row = A + packed_slot(i, 0);
    if (b_dense) {
      s += row[i] * B[i * n + i];
      for (i64 j = 0; j < i; ++j) s += row[j] * (B[j * n + i] + B[i * n + j]);
    } else {
      s += row[i] * B[diag_slot(i)] + 2.0 * vec_dot(row, B + packed_slot(i, 0), i);
    }
  }
  return s;
}

double mat_trace_product_complex(const cdouble* A, const cdouble* B, int n) {
  double s = 0.0;
  for (i64 i = 0; i < n; ++i) {
    const i64 r = packed_slot(i, 0);
    s +=
        2.0 * vec_dot_complex_real(A + r, B + r, i) + vec_dot_complex_real(A + r + i, B + r + i, 1);
  }
  return s;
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
    for (i64 j = 0; j <= i; ++j) row[j] *= v[i] * v[j];
  }
}

void mat_add_symmetrized(double* A, const double* B, double a, int n, int dense) {
  if (dense) {
    for (i64 i = 0; i < n; ++i)
      for (i64 j = 0; j <= i; ++j) {
        const double v = a * B[packed_slot(i, j)];
        A[j * n + i] += v;
        if (j != i) A[i * n + j] += v;
      }
  } else {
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
    double f = e[k];
    if (type == 1)
      f = 1.0 / std::sqrt(std::fabs(e[k]));
    else if (type == 2)
      f = std::sqrt(std::sqrt(1.0 / std::fabs(e[k])));
    vec_scale(V + k * len, f, len);
  }
}

void mat_scale_invsqrt_differences(double* A, const double* e, int n) {
  for (i64 j = 0; j < n; ++j) {
    double* row = A + packed_slot(j, 0);
    for (i64 k = 0; k <= j; ++k)
      row[k] *= -1.0 / (std::sqrt(e[k] * e[k] * e[j]) + std::sqrt(e[j] * e[j] * e[k]));
  }
}

void mat_add_block(double* C, const double* B, double a, int ld, int row0, int col0, int rows,
                   int cols) {
  for (i64 c = 0; c < cols; ++c) vec_axpy(C + (col0 + c) * ld + row0, B + c * rows, a, rows);
}

void mat_add_block_complex(cdouble* C, const cdouble* B, double a, int ld, int row0, int col0,
                           int rows, int cols) {
  for (i64 c = 0; c < cols; ++c)
    vec_axpy_real_complex(C + (col0 + c) * ld + row0, B + c * rows, a, rows);
}

void mat_get_block_complex(const cdouble* C, cdouble* B, double a, int ld, int row0, int col0,
                           int rows, int cols) {
  for (i64 c = 0; c < cols; ++c)
    vec_axpy_real_complex(B + c * rows, C + (col0 + c) * ld + row0, a, rows);
}

void mat_add_block3(double* T, const double* B, double a, int da, int db, int oa, int ob, int oc,
                    int na, int nb, int nc, int layout) {
  for (i64 r = 0; r < nc; ++r)
    for (i64 q = 0; q < nb; ++q) {
      const double* b = B + (layout == 1 ? na * (q + nb * r) : na * (r + nc * q));
      vec_axpy(T + oa + static_cast<i64>(da) * ((ob + q) + static_cast<i64>(db) * (oc + r)), b, a,
               na);
    }
}

} // namespace molvane
