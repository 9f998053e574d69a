// Eigenvalues and eigenvectors of a real symmetric tridiagonal matrix.
//
// The matrix (diagonal d[0..n-1], off-diagonal t[1..n-1], t[i] coupling rows
// i-1 and i; t[0] unused) is split into unreduced blocks at negligible
// couplings. Every eigenvalue of a block is found by bisection on Sturm
// counts; close eigenvalues are grouped into clusters whose eigenvectors are
// found together by inverse iteration with re-orthonormalisation inside the
// cluster. One node, scratch from the memory pool.
#pragma once

#include <cstdint>

namespace molvane {

// Eigenvalues into e (ascending within each block, blocks in row order) and
// eigenvectors into V (n x n, vector k at k*n, zero outside its block).
void eigen_tridiagonal(const double* d, const double* t, double* e, double* V, int n);

// Eigenvalue number k (0 = smallest) of the unreduced block of order L at d, t.
double eigen_tridiag_bisect(const double* d, const double* t, int L, int k);

// The m eigenvectors of the block for the cluster values lambda[0..m-1];
// vector j (L components) is written to V0 + j*ld.
void eigen_tridiag_vectors(const double* d, const double* t, const double* lambda, double* V0,
                           int L, int m, std::int64_t ld);

// Solves (T - shift I) x = b for the block by LU factorisation without
// pivoting (a zero pivot counts as 1e-25); x and b may be the same array.
void tridiag_shifted_solve(const double* d, const double* t, double* x, const double* b,
                           double shift, int L);

// max_i |((T - lambda I) v)_i| / (L g), g the largest of 1e-30 and the |d_i|
// and |t_i| of the block.
double eigen_tridiag_residual(const double* d, const double* t, const double* v, double lambda,
                              int L);

} // namespace molvane
