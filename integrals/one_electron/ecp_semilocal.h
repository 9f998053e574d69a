// The semi-local channels of effective core potentials: U_SL = sum_l sum_m |lm> U_l(r) <lm|
// about the potential's centre Q, for l = 0 .. lmax-1 of the centre's entry, with
//   U_l(r) = sum_j c_lj r^(n_lj - 2) exp(-a_lj r^2)   (n the power of r^2 U, any n >= 0).
// Matrix elements by radial quadrature on a fixed 64-point grid and analytic projection of every
// basis function onto the real spherical harmonics S_lm about Q (order m = 0, +1, -1, ...; unit
// mean square over the sphere, as sph_transform):
//   U(mu, nu) = sum_i sum_(l,m) P_mu(i, l, m) W(i, l, m) P_nu(i, l, m),
//   P_f(i, l, m) = mean over the sphere of radius r_i about Q of S_lm chi_f,
//   W(i, l, m) = 4 pi w_i U_l(r_i)   (terms with a r_i^2 > 40 left out).
// Radial grid: x_i = (i + 1)/65, r_i = -ln(1 - x_i^3), w_i = 3 x_i^2 / ((1 - x_i^3) 65),
// i = 0..63 (the last point at 3.09 bohr); point i belongs to node i mod nodes, so every node
// handles every centre and pair over its own points. Each node accumulates its share of the
// whole result (matrix, gradient, Hessian), summed onto node 0 in one reduction at the end; the
// density is broadcast once. The range derivative matrices are summed centre by centre (the
// blocks of all kept pairs of a centre in one reduction).
// Work arrays, in the memory pool: the projections of all functions about one centre on the own
// points, nbasis (64 / nodes + 1) lmax^2 doubles per slab; 2 slabs for the matrix, 5 for the
// gradient and range derivatives, 14 for the second derivatives. The range derivative matrices
// also stage 6 na nb doubles per kept pair (A, B) of a centre (at most 3 nbasis (nbasis + 1)).
//
// Screens: a pair (Q, A) is skipped when Q has no potential, or when, with alpha A's smallest
// exponent, f the largest coefficient of that primitive, b the smallest semi-local exponent of Q
// (c its coefficient) and h = alpha b / (alpha + b) |A - Q|^2, h > 40 or |f c exp(-h)| < 1e-15;
// an atom pair (A, B) of a centre is skipped when the estimate sum_columns M_A |W| M_B from the
// largest projection magnitudes M (|W|, so that channels of opposite sign cannot cancel it),
// summed over the nodes in one reduction per centre, is below 1e-8.
//
// Precision: a projection onto l > 0 is a sum of terms of order one divided by r^l, so it keeps
// about 1e-16 / r^l absolutely; at the first grid points (r = 3.6e-6 bohr) the l >= 2 values are
// noise, harmless under the r^n of the weights for n = 2 (the def2 potentials) but not for
// n = 0 or 1 with l >= 2.
//
// Checked (tests/integrals/test_ecp_semilocal.cpp): the sphere averages against direct
// quadrature on both sides of the small-sphere switch, the projections against Lebedev sphere
// averages of the functions (1e-11) and their derivative slabs against central differences, the
// matrix against a quadrature reference on the same radial grid (1e-10; the fixed grid's error
// against a dense one is printed), gradient, range derivative matrices and second derivatives
// against central differences (h = 1e-4), edge cases, on 1, 2 and 3 processes.
// tests/integrals/test_ecp_psi4.cpp: with the local channel, the matrices of HI and CH3I in
// def2-SVP against psi4 1.3.2 (4.2e-8); iodine's one-centre matrix against its closed form
// (4.2e-8 on the d function of exponent 0.309; diffuse projector terms of exponents 0.3 to 0.8
// are off by up to 2e-3 relative, the fixed grid ending at 3.09 bohr).
#pragma once

#include "chem/basis.h"
#include "chem/ecp.h"

#include <span>

namespace molvane {

inline constexpr int ecp_radial_points = 64;

// The own points of this node (node, nodes): radii and weights, returns their count (at most
// 64 / nodes + 1).
int ecp_radial_grid(int node, int nodes, double* radii, double* weights);

// G_m = (-2 d/ds)^m g(s) for m = 0..n (n <= 40), g the mean over the sphere of radius r about Q
// of exp(-alpha |r - A|^2), s = alpha |A - Q|^2, e = sqrt(alpha) r:
//   g = (exp(-(d - e)^2) - exp(-(d + e)^2)) / (4 e d),  d = sqrt(s).
// For e/d <= 1e-4 the sphere counts as a point: G_m of exp(-s) (relative error about
// (2 e d)^2 + e^2, growing with m: 1.4e-8 at m = 6 for d = 1, e = 5e-5). Above the switch the
// highest orders lose digits when d is small against e (1e-10 relative at m = 6 for e/d = 5) or
// e d is small (1e-8 at m = 6 just above the switch). s must be positive.
void ecp_sphere_average(double* G, double s, double e, int n);

// The pair-skip table (atoms x atoms ints, row = centre, column = atom): 1 skips the pair.
void ecp_pair_screen(std::span<const ecp_entry> entries, const basis_record& basis,
                     double threshold, int* table);

// The projections of the functions of atom A about centre Q for channels l <= top on `npts`
// radii: slab 0 out[f * npts (top+1)^2 + i (top+1)^2 + l^2 + m] for the functions f of A; with
// order 1 slabs 1, 2, 3 (each nA npts (top+1)^2 further) hold their derivatives with respect to
// A_x, A_y, A_z, with order 2 slabs 4..9 the second derivatives xx, xy, yy, xz, yz, zz (all zero
// when A is at Q: that motion enters through the other atom and the centre).
void ecp_projections(const basis_record& basis, int atom, const double Q[3], int top, int npts,
                     const double* radii, int order, double* out);

// matrix += the semi-local matrix ("ECP Integrals"). Entries: one per atom (or none); the same
// on every node. Collective.
void ecp_integrals(std::span<const ecp_entry> entries, const basis_record& basis, double* matrix);

// gradient += d/dR sum D_mu,nu U_mu,nu (functions and centres moving together; "ECP Gradient").
// Same screens, grid and estimates as ecp_integrals. Collective; D and gradient on node 0.
void ecp_gradient(std::span<const ecp_entry> entries, const basis_record& basis, const double* D,
                  double* gradient);

// out[3 (k - first) + c] += dU/dX_k,c for first <= k < first + count (3 count packed matrices
// on node 0; "ECP 1st Derivatives"). The range must lie within the atoms. Collective.
void ecp_1st_derivatives(std::span<const ecp_entry> entries, const basis_record& basis, int first,
                         int count, double* out);

// hessian += the second derivatives of sum D U (packed, order 3 atoms, node 0; "ECP 2nd
// Derivatives"). Collective.
void ecp_2nd_derivatives(std::span<const ecp_entry> entries, const basis_record& basis,
                         const double* D, double* hessian);

} // namespace molvane
