// Adding second-derivative blocks of two- and three-centre quantities to a packed Hessian.
//
// Second-derivative drivers compute only the independent blocks; the rest follow from
// translational invariance (the derivative with respect to the last centre is minus the sum of
// the others). H is the packed lower triangle over the 3 * atoms coordinates, element (r, c),
// r >= c, at r (r + 1)/2 + c. A centre is given by the index of its x coordinate (3 * atom).
// A symmetric 3 x 3 block is six doubles xx, xy, yy, xz, yz, zz; a full block X nine, X[i][j]
// at 3i + j.
#pragma once

namespace molvane {

// Two centres a and b: adds h (second derivative with respect to the first centre twice) to
// both diagonal blocks and subtracts it from the cross block (all nine elements), so every row
// sum of H in each Cartesian direction stays unchanged. (Centres in either order; a = b adds
// nothing in total.)
void hess_add_2c(double* H, const double h[6], int a, int b);

// Three centres a, b, c (any order, equal indices allowed): v holds AA (six), BB (six) and X
// (nine, X[i][j] = d2/dB_i dA_j). With d/dC = -(d/dA + d/dB) the blocks are
//   (A,A) AA, (B,B) BB, (B,A) X, (C,A) -(AA + X), (C,B) -(BB + X^T), (C,C) AA + BB + X + X^T.
// A cross block between centres u and v lands in the lower triangle (transposed when u < v);
// when u = v it is added with its transpose to the diagonal block.
void hess_add_3c(double* H, const double v[21], int a, int b, int c);

} // namespace molvane
