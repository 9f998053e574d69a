// Matrix-vector products, rank-two updates and small whole-matrix operations
// on packed and dense matrices, real and complex. Stateless, no allocation,
// one node.
//
// Storage modes as in linalg/storage.h: 0 packed symmetric (real) or packed
// Hermitian (complex) of order rows; 1 dense column-major rows x cols; -1
// dense with contiguous rows of length cols. A dense flag selects a dense
// n x n column-major matrix (non-zero) or a packed one (zero).
//
// Products and updates first scale the target by beta (beta = 0 clears it,
// NaN included); the rank-two updates skip that step when beta is exactly 1.
#pragma once

#include "linalg/storage.h"
#include "linalg/vec.h"

namespace molvane {

// y := beta*y + alpha*M*x.
void mat_vec(const double* M, const double* x, double* y, int rows, int cols, storage_mode mode,
             double alpha, double beta);
// y := beta*y + alpha*M*x for complex M (mode 0: packed Hermitian; mode -1:
// y[i] += alpha * sum_k conj(row i[k]) x[k]).
void mat_vec_complex(const cdouble* M, const cdouble* x, cdouble* y, int rows, int cols,
                     storage_mode mode, cdouble alpha, double beta);
// Mode 0: A := beta*A + (alpha/2)(x y^T + y x^T), packed; modes 1 and -1:
// A := beta*A + alpha*x y^T. Other modes change nothing.
void sym_rank2_update(double* A, const double* x, const double* y, int rows, int cols,
                      storage_mode mode, double alpha, double beta);
// Mode 0: packed Hermitian M := beta*M + (alpha/2)(x y^H + y x^H); mode 1:
// column i := beta*column i + alpha*conj(y[i])*x; mode -1: row i := beta*row i
// + alpha*conj(x[i])*y.
void mat_rank2_update_complex(cdouble* A, const cdouble* x, const cdouble* y, int rows, int cols,
                              storage_mode mode, cdouble alpha, double beta);

// Dense square P := a*P + b*Q^T; P and Q may be the same array; a = 0 does
// not read P.
void mat_add_transpose(double* P, const double* Q, double a, double b, int n);
// Complex: P := a*P + b*Q^H (real a and b), same rules.
void mat_add_transpose_complex(cdouble* P, const cdouble* Q, double a, double b, int n);
// tr(A) without B; tr(A B) for a packed symmetric A and a packed or dense B;
// 0 for a dense A with a B.
double mat_trace_product(const double* A, const double* B, int n, int a_dense, int b_dense);
// Re tr(A B) for two packed Hermitian matrices.
double mat_trace_product_complex(const cdouble* A, const cdouble* B, int n);
void mat_add_diagonal(double* A, const double* v, double a, int n, int dense); // A(i,i) += a v[i]
void mat_shift_diagonal(double* A, double a, int n, int dense);                // A(i,i) += a
void mat_scale_diagonal(double* A, double a, int n);                           // packed A(i,i) *= a
void mat_scale_outer(double* A, const double* v, int n); // packed A(i,j) *= v[i] v[j]
// dense != 0: dense A += a*(full symmetric matrix of packed B);
// dense == 0: packed A(i,j) += (a/2)(B(i,j) + B(j,i)) from dense B.
void mat_add_symmetrized(double* A, const double* B, double a, int n, int dense);
// Mode 0: packed A of order count, A(i,j) *= v[i] + v[j]; mode 1: block i of
// len elements scaled by v[i]; mode -1: element t of every block by v[t].
void mat_scale_by_vector(double* A, const double* v, int len, int count, storage_mode mode);
// Vector k of len components scaled by 1/sqrt|e[k]| (type 1),
// (1/|e[k]|)^(1/4) (type 2) or e[k] (any other type).
void mat_scale_vectors(double* V, const double* e, int len, int count, int type);
// Packed A(j,k) *= -1/(sqrt(e[k]^2 e[j]) + sqrt(e[j]^2 e[k])): the divided
// difference of x^(-1/2) between eigenvalues e[j] and e[k].
void mat_scale_invsqrt_differences(double* A, const double* e, int n);
// C(row0+r, col0+c) += a*B(r, c); C column-major with leading dimension ld,
// B rows x cols column-major.
void mat_add_block(double* C, const double* B, double a, int ld, int row0, int col0, int rows,
                   int cols);
void mat_add_block_complex(cdouble* C, const cdouble* B, double a, int ld, int row0, int col0,
                           int rows, int cols);
// B(r, c) += a*C(row0+r, col0+c), complex.
void mat_get_block_complex(const cdouble* C, cdouble* B, double a, int ld, int row0, int col0,
                           int rows, int cols);
// T(oa+p, ob+q, oc+r) += a*B(p, q, r) with T(p, q, r) at p + da(q + db r) and
// B(p, q, r) at p + na(q + nb r) (layout 1) or p + na(r + nc q) (otherwise).
void mat_add_block3(double* T, const double* B, double a, int da, int db, int oa, int ob, int oc,
                    int na, int nb, int nc, int layout);

} // namespace molvane
