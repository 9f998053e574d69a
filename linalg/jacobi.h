// Cyclic Jacobi diagonalisation of packed symmetric and Hermitian matrices,
// and the ordering and sign (phase) rule of eigenpairs.
//
// The Jacobi routines overwrite the packed matrix (its off-diagonal part
// becomes small, its diagonal the unsorted eigenvalues). Vectors: n vectors
// of ld components, vector k at k*ld; ld = 0 starts from the identity with
// ld = n, ld > 0 rotates the caller's vectors.
#pragma once

#include "linalg/vec.h"

#include <cstdio>

namespace molvane {

// Real symmetric: at most 50 sweeps, then eigen_sort mode 1.
void jacobi(double* A, double* V, double* e, int n, int ld);

// Hermitian (V complex, e real). When `progress` is given, one line
// "iter = %2d, aaij = %18.14lf\n" (sweep from 0, root-mean-square
// off-diagonal modulus) is written to it per sweep.
void jacobi_hermitian(cdouble* A, cdouble* V, double* e, int n, int ld,
                      std::FILE* progress = nullptr);

// The rotation removing a_pq: updates a_pp and a_qq in place (trace kept),
// returns s and c with c >= 1/sqrt(2).
void jacobi_rotation(double& a_pp, double& a_qq, double a_pq, double& s, double& c);

// A := R^T A R for the plane rotation on p < q under which vectors change as
// x_p := c x_p + s x_q, x_q := c x_q - s x_p.
void packed_rotate(double* A, int p, int q, double s, double c, int n);

// A := U^H A U on rows and columns p < q of a packed Hermitian A, with
// U(p,p) = b - i d, U(q,p) = a + i c, U(q,q) = b + i d, U(p,q) = -a + i c
// (the rotation of vec_rotate_complex_pair).
void packed_rotate_complex(cdouble* A, int p, int q, double a, double b, double c, double d, int n);

// Sign rule (each vector's first component of largest magnitude made
// positive), then a selection sort: mode 1 ascending, -1 descending, -2
// descending magnitude, 0 diagonal order (vector i the one with the largest
// |component i|).
void eigen_sort(double* V, double* e, int ld, int n, int mode);

// Phase rule (each vector's first component of largest modulus made real
// and positive), then mode 1 ascending, -1 descending, others keep the order.
void eigen_sort_complex(cdouble* V, double* e, int ld, int n, int mode);

// Exchanges rows and columns i < j of a packed symmetric matrix.
void packed_swap(double* A, int i, int j, int n);

// Reorders a packed symmetric matrix by packed_swap so that the non-zeros of
// each column gather directly below the profile of the previous columns.
void packed_profile_reorder(double* A, int n);

} // namespace molvane
