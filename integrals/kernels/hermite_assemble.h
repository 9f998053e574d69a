// Hermite assembly of Cartesian pair products.
//
// A Cartesian component pair x_A^ix y_A^iy z_A^iz (primitive on A) times x_B^jx y_B^jy z_B^jz
// (primitive on B) is a finite sum of Hermite Gaussians Lambda_t(x) Lambda_u(y) Lambda_v(z) at
// the pair's product centre. These routines write that sum, and the sums of derivatives and
// operator products of the pair, as packed Hermite vectors: the coefficient of (t, u, v) in an
// output block is a sum of products X[t] Y[u] Z[v] of one-dimensional table entries
// (tables_1d.h), one table per axis, each already positioned at the pair's powers, so that
// X[t] = E(ix, jx, t) of the x table and so on. The entries up to i + j + k are read, with k the
// member's derivative order, relying on the zero tails of the tables.
//
// Common arguments: out receives `blocks` consecutive packed vectors of n doubles (n = n(L) of
// the pair record, n(L) >= n(lx + ly + lz + k)); all are cleared first. inverse is the inverse
// table of cart_tables(); lx = ix + jx, ly = iy + jy, lz = iz + jz. The loops visit
// t = 0..lx+k, u = 0..ly+k, v = 0..lz+k with t + u + v <= lx + ly + lz + k, and add the block
// values at the component's position inverse[t + 23u + 529v].
//
// Table kinds: E (Hermite coefficients); dA, dB, dA2, dB2, dAdB, dA2dB, dAdB2, dA3dB, dA2dB2,
// dAdB3 (its derivative tables with respect to the centres); Ei, Ej (E read one step further
// along i or j: the product times x_A or x_B); Pi, Pj, Qi, Qj (dA and dB read so).
//
// Block orders:
//   grad (6):   dAx, dAy, dAz, dBx, dBy, dBz of the product.
//   hess (21):  A with A (xx, xy, yy, xz, yz, zz), B with B (same), B row by A column
//               (BxAx, BxAy, BxAz, ByAx, ..., BzAz).
//   comp (5):   the product, the scalar product of the gradients grad_A . grad_B, and the z,
//               x, y components of the vector product grad_A x grad_B.
//   comp_grad (30): block 6q + d is derivative d (grad order) of quantity q (comp order);
//               with null dA2 tables blocks 12..29 stay zero and dB2 is not read.
//   comp_hess (42): the hess blocks of the product, then those of the scalar product.
//   field (3):  x, y, z of (B - A) x r times the product, r measured from the origin.
//   cross (3):  x, y, z of grad_A x grad_B.
//   field2 (9): the blocks T_rc at 3r + c, times 0.25, of the magnetic second-order operator.
#pragma once

#include <cstdint>

namespace molvane {

// One table kind for the three axes, each pointer positioned at the pair's powers.
struct e1d_axes {
  const double* x;
  const double* y;
  const double* z;
};

// The two centres of a pair.
struct pair_centres {
  double A[3];
  double B[3];
};

void hermite_assemble(double* out, e1d_axes E, const std::int32_t* inverse, int lx, int ly, int lz,
                      int n);
void hermite_assemble_grad(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB,
                           const std::int32_t* inverse, int lx, int ly, int lz, int n);
void hermite_assemble_hess(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dA2,
                           e1d_axes dB2, e1d_axes dAdB, const std::int32_t* inverse, int lx, int ly,
                           int lz, int n);
void hermite_assemble_comp(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dAdB,
                           const std::int32_t* inverse, int lx, int ly, int lz, int n);
void hermite_assemble_comp_grad(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dA2,
                                e1d_axes dAdB, e1d_axes dB2, e1d_axes dA2dB, e1d_axes dAdB2,
                                const std::int32_t* inverse, int lx, int ly, int lz, int n);
void hermite_assemble_comp_hess(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dA2,
                                e1d_axes dAdB, e1d_axes dB2, e1d_axes dA2dB, e1d_axes dAdB2,
                                e1d_axes dA3dB, e1d_axes dA2dB2, e1d_axes dAdB3,
                                const std::int32_t* inverse, int lx, int ly, int lz, int n);
void hermite_assemble_field(double* out, e1d_axes E, e1d_axes Ei, const std::int32_t* inverse,
                            const pair_centres& centres, int lx, int ly, int lz, int n);
void hermite_assemble_cross(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB,
                            const std::int32_t* inverse, int lx, int ly, int lz, int n);
void hermite_assemble_field2(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes Ei,
                             e1d_axes Ej, e1d_axes Pi, e1d_axes Pj, e1d_axes Qi, e1d_axes Qj,
                             const std::int32_t* inverse, const pair_centres& centres, int lx,
                             int ly, int lz, int n);

} // namespace molvane
