// Density fitting of the Coulomb term: fit vectors b_k = sum_{mu nu} D_mu,nu (mu nu | k) and
// Coulomb matrices J_mu,nu = sum_k c_k (mu nu | k) over screened primitive-pair lists.
//
// (mu nu | k) is the Coulomb interaction of the product of two orbital functions with fitting
// function k (chem/basis.h: the functions with their stored normalisation, spherical
// components in the order of sph_transform.h). Both bases describe one molecule.
//
// Arrays (node 0 only): `count` packed symmetric N x N densities or matrices one after another
// (P = N(N+1)/2 apart; with components, matrix (i, c) at (components i + c) P); `count` fit
// vectors or coefficient vectors of Nfit doubles (vector i at i Nfit). The fit-vector drivers
// write every entry of their output; the caller may pass one array as densities and fit
// vectors (the densities are read before the vectors are written).
//
// Work: the atoms are dealt to the nodes and every atom pair (A, B), B <= A, meets the
// primitive lists of every fitting atom (pair_frame.h); node 0 sends strips of the densities
// out and sums the fit vectors of all nodes (vector direction), or broadcasts the coefficients
// and gathers strips of the matrices (matrix direction). Every node holds the fitting lists of
// all atoms for the whole call and one strip per matrix at a time.
//
// Collective: every node calls with the same bases, count, components and threshold; the
// timer "Coulomb-type Integrals" runs from first to last. The threshold goes to the pair-list
// builder (primitive pairs) and to the fitting kernels (the far-field switch, 0 for none;
// kern_fit_pairs.h), and must be below 1.
//
// Components (bases with a second coefficient set, basis four = 1): component 0 is the plain
// product of two functions (coefficient set 1), component 1 the scalar product of their
// gradients, components 2, 3, 4 the z, x, y components of the cross product of their
// gradients (set 2), each further component weighted by 1/4. The cross components change sign
// with the order of the two functions: their densities and matrices are packed antisymmetric
// (storage mode 2; element (r, c), r <= c, is <grad chi_r x grad chi_c>), all others packed
// symmetric. A component count other than 1, 2 or 5 stops all nodes with a message naming the
// driver and the count.
//
// Checked against libint2's three-centre integrals contracted with a density and with fit
// coefficients, the fitted Coulomb energy 1/2 b^T V^-1 b, the component identities and on 1, 2
// and 3 processes (tests/integrals/test_int3c_coulomb.cpp, test_pair_drivers_libint.cpp); the
// four-component forms against the real two-component ones with spin-free sets and for
// adjointness (test_pair_drivers_4c.cpp).
#pragma once

#include "chem/basis.h"
#include "linalg/vec.h"

namespace molvane {

// ---- Fit vectors -----------------------------------------------------------------------------

// out[i Nfit + k] = sum_{mu nu} D_i,mu,nu (mu nu | k), i < count.
void int3c_coulomb_fit_rhs(const basis_record& basis, const basis_record& fit,
                           const double* densities, double* out, int count, double threshold);

// The same with `components` densities per vector (1, 2 or 5; matrix (i, c) at
// (components i + c) P): out_i = sum over the components of D_i,c contracted with component c
// of the products (times 1/4 for c > 0); one component stands for both the product and the
// gradient part: D_i (product + 1/4 gradient product).
void int3c_coulomb_fit_rhs_comp(const basis_record& basis, const basis_record& fit,
                                const double* densities, double* out, int count, int components,
                                double threshold);

// Four-component form over the spinor basis (2N two-spinor functions, per shell of l the 2l of
// j = l - 1/2 and then the 2l + 2 of j = l + 1/2, spinor.h; basis four >= 2 with its four
// coefficient sets): density i is a packed Hermitian matrix of order 2N (P4 = N(2N+1) complex
// elements apart); out_i = the fit vector of D_i taken as both the large-component density and,
// times 1/4, the small-component one (pair_expand.h, the four-component members).
void int3c_coulomb_fit_rhs_4c(const basis_record& basis, const basis_record& fit,
                              const cdouble* densities, double* out, int count, double threshold);

// ---- Coulomb matrices ------------------------------------------------------------------------

// J_i += sum_k c_i,k (mu nu | k), i < count (packed, added to).
void int3c_coulomb_matrix(const basis_record& basis, const basis_record& fit, double* matrices,
                          const double* coefficients, int count, double threshold);

// Component form: components = 1: J_i += sum_k c_i,k ((mu nu | k) + 1/4 (grad mu . grad nu | k));
// components = 2 or 5: matrix (i, c) = sum_k c_i,k (component c of the products | k), times 1/4
// for c > 0, written over the previous contents.
void int3c_coulomb_matrix_comp(const basis_record& basis, const basis_record& fit, double* matrices,
                               const double* coefficients, int count, int components,
                               double threshold);

// Four-component form: H_i += the large-component Coulomb matrix of the fitted density plus 1/4
// of its small-component one (pair_matrix.h), packed Hermitian of order 2N, P4 apart; the
// adjoint of int3c_coulomb_fit_rhs_4c.
void int3c_coulomb_matrix_4c(const basis_record& basis, const basis_record& fit, cdouble* matrices,
                             const double* coefficients, int count, double threshold);

// Derivatives with respect to a magnetic field (London orbitals): three packed antisymmetric
// matrices per coefficient vector (matrix 3i + c, c = x, y, z, storage mode 2), added to:
// sum_k c_i,k (mu| 1/2 ((R_nu - R_mu) x r)_c |nu k), r from the origin.
void int3c_coulomb_matrix_magnetic(const basis_record& basis, const basis_record& fit,
                                   double* matrices, const double* coefficients, int count,
                                   double threshold);

} // namespace molvane
