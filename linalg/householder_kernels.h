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

// Applies reflections b .. b+nb-1 to the locally held components of n
// vectors. rows: the reflections' leading parts, row b+j (b+j doubles) at
// rows + offset_of(j) where the rows follow one another; Vloc: the owned
// components (r_local x n, column-major), owned component s being global
// component first + s*stride. combine(buffer, count) must add up the partial
// sums of all holders (nothing for a single holder).
void apply_block(const double* rows, int b, int nb, double* Vloc, int r_local, int n, int first,
                 int stride, void (*combine)(double*, std::int64_t));

} // namespace molvane::householder
