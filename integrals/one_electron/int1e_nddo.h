// One-electron integrals between two single shells given as primitive lists: the overlap with
// its first or second derivatives, the overlap with the first and second moments, and the
// kinetic energy with its first or second derivatives. The NDDO model calls them on the
// Gaussian expansions of its Slater-type valence shells.
//
// Arguments: out, centre A, centre B (bohr), exponents of A and B, contraction coefficients of
// A and B (used as given: the primitives are the plain Gaussians of the block builders,
// integrals/one_electron/int1e_blocks.h), counts n_A, n_B >= 1, l_A, l_B <= 9, the derivative
// order (kernels that take one), the threshold. A primitive pair is skipped when
// a b |A - B|^2 / (a + b) exceeds -ln(threshold) (50 when the threshold is 0 or less).
//
// Output: components one after another, each a (2 l_A + 1) x (2 l_B + 1) spherical block with
// the A index fastest (spherical order of sph_transform):
//   int1e_kern_nddo_overlap   order 0: S; 1: dS/dA_x, dS/dA_y, dS/dA_z; any other order:
//                             d2S/dA_d dA_e for de = xx, xy, yy, xz, yz, zz
//   int1e_kern_nddo_overlap_b S, X, Y, Z, XX, YY, ZZ, XY, XZ, YZ (moments of r - A)
//   int1e_kern_nddo_kinetic   as the overlap, for T = <A| -1/2 nabla^2 |B>
// Derivatives are with respect to the coordinates of A.
//
// Exact to rounding (the one-dimensional tables of the atom-pair kernels); tests:
// tests/integrals/test_int1e_nddo.cpp (libint2 on normalised shells, differences of order 0
// for the derivatives, the cut-off).
#pragma once

namespace molvane {

void int1e_kern_nddo_overlap(double* out, const double* A, const double* B, const double* ea,
                             const double* eb, const double* ca, const double* cb, int na, int nb,
                             int la, int lb, int order, double threshold);
void int1e_kern_nddo_overlap_b(double* out, const double* A, const double* B, const double* ea,
                               const double* eb, const double* ca, const double* cb, int na, int nb,
                               int la, int lb, double threshold);
void int1e_kern_nddo_kinetic(double* out, const double* A, const double* B, const double* ea,
                             const double* eb, const double* ca, const double* cb, int na, int nb,
                             int la, int lb, int order, double threshold);

} // namespace molvane
