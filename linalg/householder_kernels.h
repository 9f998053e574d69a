// Kernels shared by the serial and the distributed Householder routines.
//
// The reduction defers every two-sided update A_d += u y^T + y u^T to the
// next step, where it is applied to each row in the same pass that forms the
// next matrix-vector product: every step then reads and writes the remaining
// triangle once. The back-transformation applies the reflections in blocks
// (compact WY form, I - Y T^T Y^T for H_last ... H_first) with the register-
// blocked multiply.
#pragma once

#include "linalg/vec.h"

#include <cstdint>

namespace molvane::householder {

// Reflections per block of the back-transformation.
inline constexpr int block = 64;
// Rows per block of the reduction: its matrix-vector products are summed per block of rows and
// the blocks' sums added exactly, and the blocks are dealt to the nodes, so that the reduction
// gives the same bits on any number of nodes.
inline constexpr int row_block = 32;

// Row i of the packed triangle (len = i + 1 doubles): when pu is given,
// row += pu[i] py + py[i] pu (the deferred update); then, when u is given,
// y[i] += row . u[0..i] and y[0..i-1] += u[i] row[0..i-1].
void row_pass(double* row, int len, const double* pu, const double* py, const double* u, double* y);

// Reduces row d (d doubles before the diagonal element D = row[d]) in place
// into the Householder vector u, or clears it. Sets diag = D and off = the
// new off-diagonal element. Returns whether a reflection was formed.
bool reduce_row(double* row, int d, double& diag, double& off);
// The same for a row of a packed Hermitian matrix (u^H u = 2): off is
// complex, its modulus the tridiagonal element and its phase the one the
// back-transformation applies (the row's own element when nothing is
// reflected).
bool reduce_row(cdouble* row, int d, double& diag, cdouble& off);

// V := H_{b+nb-1} ... H_b V for m vectors of n components (vector k at k*n). rows: the
// reflections' leading parts, row b+j (b+j doubles) after row b+j-1. Each vector's result does
// not depend on m or on the other vectors.
void apply_block(const double* rows, int b, int nb, double* V, int n, int m);

} // namespace molvane::householder
