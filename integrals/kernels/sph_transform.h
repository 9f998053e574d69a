// Cartesian-to-spherical transforms of one vector or one two-index block, l = 0..9.
//
// Spherical components of order l come in the order m = 0, +1, -1, +2, -2, ..., +l, -l
// (l = 1: z, x, y). Component m is sqrt(2l+1) times the Racah-normalised real regular solid
// harmonic without Condon-Shortley phase:
//   S_l0  = r^l P_l(z/r),
//   S_l+m = sqrt(2 (l-m)! / (l+m)!) r^(l-m) P_l^(m)(z/r) Re (x + iy)^m,
//   S_l-m = the same with Im (x + iy)^m,                               m = 1..l,
// P_l the Legendre polynomial and P_l^(m) its m-th derivative, r^2 expanded into monomials.
// This is the convention of the solid harmonics at points (dft/solid_harmonics.h): the mean of
// the square of every component over the unit sphere is 1. For example
//   l = 1:  sqrt(3) z, sqrt(3) x, sqrt(3) y
//   l = 2:  sqrt(5) (zz - (xx + yy)/2), sqrt(15) xz, sqrt(15) yz, sqrt(15)/2 (xx - yy),
//           sqrt(15) xy.
// Cartesian vectors of order l hold the (l+1)(l+2)/2 monomials in the packed order of
// packed_order.h restricted to order l (l = 2: xx, yy, zz, xy, xz, yz).
//
// C[l][m][k] is sqrt(2l+1) times the coefficient of Cartesian monomial k in S_lm. The
// coefficients are worked out from the rule above in extended precision on first use and
// rounded once to double.
#pragma once

namespace molvane {

inline constexpr int sph_max_l = 9;

// direction 0: spherical[m] = sum_k C[l][m][k] cartesian[k] (2l+1 values written);
// any other direction: cartesian[k] = sum_m C[l][m][k] spherical[m], the transpose (not the
// inverse: the r^2-containing part of a Cartesian vector does not come back).
// Outputs are overwritten; l outside 0..9 writes nothing.
void sph_transform(double* cartesian, double* spherical, int l, int direction);

// Both indices of a block: Cartesian (j, k) at j + ncA k, ncX = (lX+1)(lX+2)/2; spherical
// (i, m) at i + (2la+1) m. Direction 0: spherical = C_la cartesian C_lb^T; otherwise
// cartesian = C_la^T spherical C_lb. la, lb in 0..9 (otherwise nothing is written).
// Reentrant: the intermediate block lives on the stack.
void sph_transform_block(double* cartesian, double* spherical, int la, int lb, int direction);

} // namespace molvane
