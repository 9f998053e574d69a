// Whole one-electron matrices of a basis, and their derivatives contracted at once.
//
// Each driver calls an atom-pair kernel of int1e_kernels.h for every pair of atoms (atom j as
// the first centre, atom i >= j as the second) and places the blocks into matrices or
// contracts them with density-type matrices, so that no derivative matrix is formed for a
// contraction. The threshold is passed to the kernels unchanged.
//
// Storage (linalg/storage.h): packed symmetric matrices of order N (P = N(N+1)/2 doubles),
// packed antisymmetric ones of the same size (element (r, c), r <= c, stored as is), dense
// column-major with the stated leading dimension; several matrices of one call lie P apart.
// Gradient: x, y, z per atom. Packed Hessian: the lower triangle over the 3A coordinates,
// coordinate 3 atom + axis. Dipole derivatives: 3 x 3A, (component e, coordinate 3 atom + d)
// at e 3A + 3 atom + d.
//
// Collective: every node calls every driver (except the two fit drivers) with the same
// arguments, since each starts its timer (a barrier) and stops it. They compute on node 0 alone
// and write only there; the arrays of the other nodes are neither read nor written.
// int1e_overlap_gradient is the exception: it deals atoms over the nodes and sums the
// gradient onto node 0. Matrices are written whole (added to only where said).
//
// Checked against psi4 (S, T, dipoles), a quadrature of the contracted functions (second
// moments, magnetic components), finite differences and translational invariance
// (tests/integrals/test_one_electron*.cpp).
#pragma once

#include "chem/basis.h"

namespace molvane {

// ---- Matrices ("One-Electron Integrals") ---------------------------------------------------

// Packed overlap S and kinetic energy T.
void int1e_overlap(const basis_record& basis, double* S, double threshold);
void int1e_kinetic(const basis_record& basis, double* T, double threshold);
// Dense N1 x N2 overlap between the first basis (rows, leading dimension N1) and the second
// (columns); both bases describe one molecule and the second gives the positions.
void int1e_overlap_dual(const basis_record& basis, const basis_record& second, double* out,
                        double threshold);
// Packed K x K overlap of the guess orbitals: M_j^T S_ji M_i with M_a the first k_a columns of
// the atom's orbital matrix (the atom block's `vectors`, n_a x n_a column-major, k_a =
// `min_count`), placed at the offsets `min_offset`; K = `min_total`.
void int1e_overlap_guess(const basis_record& basis, double* out, double threshold);
// Three packed antisymmetric matrices x, y, z: (R_nu - R_mu) x <mu| r |nu> / 2 and the
// kinetic-type analogue (int1e_kernels.h), the first-order London-orbital terms.
void int1e_overlap_components(const basis_record& basis, double* out, double threshold);
void int1e_kinetic_components(const basis_record& basis, double* out, double threshold);
// Three packed matrices <mu| x |nu>, <mu| y |nu>, <mu| z |nu> about the origin.
void int1e_multipoles(const basis_record& basis, double* out, double threshold);
// The same over the guess orbitals: three packed K x K matrices.
void int1e_multipoles_guess(const basis_record& basis, double* out, double threshold);
// Six packed matrices xx, yy, zz, xy, xz, yz about the origin.
void int1e_second_moments(const basis_record& basis, double* out, double threshold);

// ---- Gradient contractions ("One-Electron Gradient"); the gradient is added to ---------------

// gradient += d/dR sum_{mu nu} D_mu,nu S_mu,nu (D packed symmetric), and the same with T.
void int1e_overlap_deriv_contract(const basis_record& basis, const double* D, double* gradient,
                                  double threshold);
void int1e_kinetic_deriv_contract(const basis_record& basis, const double* D, double* gradient,
                                  double threshold);

// gradient += d/dR sum_{mu P} W_mu,P <mu|P> for the dense N1 x N2 W (leading dimension N1)
// over the first basis (mu) and the second (P), as int1e_overlap_dual places them.
void int1e_overlap_dual_deriv_contract(const basis_record& basis, const basis_record& second,
                                       const double* W, double* gradient, double threshold);

// "Overlap-type Gradient", distributed: gradient += d/dR sum_{mu nu} (X Y^T)_mu,nu S_mu,nu
// (= half the derivative of sum (X Y^T + Y X^T) S) for dense N x a matrices X and Y (leading
// dimension N), read on node 0 and broadcast; atom j is handled by node j mod nodes and the
// gradients are summed onto node 0.
void int1e_overlap_gradient(const basis_record& basis, const double* X, const double* Y,
                            double* gradient, int a, double threshold);

// ---- Derivative matrices ("One-Electron 1st Derivatives") -----------------------------------

// 3 na packed matrices, matrix 3 (atom - a0) + d the derivative with respect to coordinate d
// of atom a0 <= atom < a0 + na (cleared, then filled; on-site blocks stay zero).
void int1e_overlap_deriv_matrices(const basis_record& basis, int a0, int na, double* out,
                                  double threshold);
void int1e_kinetic_deriv_matrices(const basis_record& basis, int a0, int na, double* out,
                                  double threshold);

// ---- Dipole derivatives and second derivatives ("One-Electron 2nd Derivatives") -------------

// out (3 x 3A, cleared first) = the derivatives of sum D_mu,nu <mu| r_e |nu>, r from the origin.
void int1e_2nd_derivatives(const basis_record& basis, const double* D, double* out,
                           double threshold);
// gradient += d/dR sum_e sum F_e,mu,nu <mu| r_e |nu> for three packed matrices F (P apart).
void int1e_2nd_derivatives_b(const basis_record& basis, const double* F, double* gradient,
                             double threshold);
// Packed Hessian += second derivatives of sum D_mu,nu S_mu,nu, and of sum D_mu,nu T_mu,nu.
void int1e_2nd_derivatives_c(const basis_record& basis, const double* D, double* hessian,
                             double threshold);
void int1e_2nd_derivatives_d(const basis_record& basis, const double* D, double* hessian,
                             double threshold);

// ---- Fit functions (node 0 only, no timer, not collective) ----------------------------------

// 4 x N doubles: the integral of every function, then its x, y and z dipoles about the origin.
void int1e_fit_dipoles(const basis_record& basis, double* out);
// N doubles: the integral of every function (zero for L > 0).
void int1e_fit_charges(const basis_record& basis, double* out);

} // namespace molvane
