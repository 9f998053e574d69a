// Nuclear derivatives of the fitted Coulomb term: the gradient and second derivatives of
// E = sum_i sum_k c_i,k b_i,k(D_i), b_i,k = sum_{mu nu} D_i,mu,nu (mu nu | k), with densities and
// coefficients held fixed; derivative fit vectors d b / dX; derivative Coulomb matrices
// d J(c) / dX (int3c_coulomb.h for the integrals, the arrays and the components).
//
// Every three-centre integral (mu nu | k) depends on the centres of mu (atom B), nu (atom A) and
// k; the kernels give the derivatives with respect to B and A, the fitting centre's follow by
// translational invariance (d/dk = -(d/dB + d/dA)). So every gradient increment sums to zero
// over the atoms and every row of a Hessian increment sums to zero over the atoms per direction.
//
// Arrays (node 0 only; the other nodes may pass anything):
//   gradient: 3 atoms doubles, atom X's x, y, z at 3X .. 3X + 2, added to;
//   Hessian: packed lower triangle of dimension 3 atoms, coordinate 3X + direction, added to;
//   derivative fit vectors: count 3 atoms vectors of Nfit doubles, vector (i atoms + X) 3 + d
//     (density i, atom X, direction d), written;
//   derivative matrices: for the batch of b atoms first .. first + b - 1 and n coefficient
//     vectors, 3 b n packed symmetric matrices, matrix (j b + X - first) 3 + d at that index
//     times P, added to.
//
// Plain and component forms. The names follow the program's interface, whose suffix "_b" is
// not one meaning: int3c_coulomb_fit_gradient_b, _2nd_derivatives_b and _1st_derivatives_b are
// the plain forms (the product of two functions), while int3c_coulomb_matrix_1st_derivatives_b
// is the component form and int3c_coulomb_matrix_1st_derivatives the plain one. Component forms
// take 1 or 2 components per density: one component D stands for D (product + 1/4 gradient
// product), two for D0 product + D1 1/4 gradient product (density i, component c at
// (2 i + c) P); any other count stops all nodes with a message naming the driver and the count.
// The four-component gradient takes complex spinor densities (int3c_coulomb_fit_rhs_4c).
//
// Collective: every node calls with the same bases, counts and threshold; timers
// "Coulomb-type Gradient", "Coulomb-type 2nd Derivatives", "Coulomb-type 1st Derivatives".
//
// Tests: tests/integrals/test_int3c_coulomb_deriv.cpp (every member against central
// differences of int3c_coulomb_fit_rhs / _comp / _4c and int3c_coulomb_matrix / _comp, the
// second derivatives against differences of the gradient, translational invariance, batches,
// component counts, on 1, 2 and 3 processes); test_int3c_deriv_libint.cpp (libint2's
// three-centre first derivatives contracted with D and c).
#pragma once

#include "chem/basis.h"
#include "linalg/vec.h"

namespace molvane {

// ---- Gradients (added to) ----------------------------------------------------------------------

// gradient += dE/dX, E = sum_i c_i . b(D_i) (plain product).
void int3c_coulomb_fit_gradient_b(const basis_record& basis, const basis_record& fit,
                                  double* gradient, const double* densities,
                                  const double* coefficients, int count, double threshold);

// Component form (1 or 2 components per density).
void int3c_coulomb_fit_gradient(const basis_record& basis, const basis_record& fit,
                                double* gradient, const double* densities,
                                const double* coefficients, int count, int components,
                                double threshold);

// Four-component form: E = sum_i c_i . int3c_coulomb_fit_rhs_4c(D_i).
void int3c_coulomb_fit_gradient_4c(const basis_record& basis, const basis_record& fit,
                                   double* gradient, const cdouble* densities,
                                   const double* coefficients, int count, double threshold);

// ---- Second derivatives (added to) -------------------------------------------------------------

void int3c_coulomb_fit_2nd_derivatives_b(const basis_record& basis, const basis_record& fit,
                                         double* hessian, const double* densities,
                                         const double* coefficients, int count, double threshold);
void int3c_coulomb_fit_2nd_derivatives(const basis_record& basis, const basis_record& fit,
                                       double* hessian, const double* densities,
                                       const double* coefficients, int count, int components,
                                       double threshold);

// ---- Derivative fit vectors (written) ----------------------------------------------------------

void int3c_coulomb_fit_1st_derivatives_b(const basis_record& basis, const basis_record& fit,
                                         double* out, const double* densities, int count,
                                         double threshold);
void int3c_coulomb_fit_1st_derivatives(const basis_record& basis, const basis_record& fit,
                                       double* out, const double* densities, int count,
                                       int components, double threshold);

// ---- Derivative Coulomb matrices (added to) ----------------------------------------------------

// Plain: matrices += d J(c_j) / dX for the atoms X of the batch (int3c_coulomb_matrix).
void int3c_coulomb_matrix_1st_derivatives(const basis_record& basis, const basis_record& fit,
                                          double* matrices, const double* coefficients, int first,
                                          int atoms, int count, double threshold);
// Component form (one component: d/dX of int3c_coulomb_matrix_comp with components = 1).
void int3c_coulomb_matrix_1st_derivatives_b(const basis_record& basis, const basis_record& fit,
                                            double* matrices, const double* coefficients, int first,
                                            int atoms, int count, double threshold);

} // namespace molvane
