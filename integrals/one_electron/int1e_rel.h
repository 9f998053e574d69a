// Scalar-relativistic one-electron matrices (Hamiltonian code four = 1) from the four
// coefficient-set combinations of int1e_rel_kernels.h, and their derivatives.
//
// With c = rel_light_speed() (chem/basis.h) and phi1, phi2 the set-1 and set-2 contractions of a
// function:
//   metric          S~ = S11 + 1/2 T22
//   kinetic type    T~ = c (T21 + T12) - c^2 T22
//   dipoles         D~_x = <phi1| x |phi1> + 1/4 sum_k <d_k phi2| x |d_k phi2>, about the origin
// `mode` 1 is the combined form above; any other value the separated form:
//   int1e_rel_terms       two packed matrices: S11, then 1/2 T22 (P further on)
//   int1e_rel_terms_dual  two dense N_A x N_B matrices: S11, then 1/2 T22
//   int1e_rel_terms_b     one dense N x N coupling matrix M(k, l) = c <phi1_k| T |phi2_l>
//                         (column-major; the -c^2 T22 part is left to the caller, as -2c^2
//                         times the second metric matrix)
//   int1e_rel_terms_c     six packed matrices: the set-1 x, y, z dipoles, then the three
//                         1/2-scaled kinetic-type moments
// Derivatives (atom pairs j < i; diagonal pairs contribute nothing):
//   int1e_rel_gradient    gradient += d/dR sum D S~ (mode 1, D packed); separated:
//                         d/dR [sum D0 S11 + sum D1 (1/2 T22)] with D1 the second packed matrix
//   int1e_rel_gradient_b  gradient += d/dR sum D T~ (mode 1, D packed); separated:
//                         2c sum_kl M(k, l) d<phi1_k| T |phi2_l>, M dense N x N
//   int1e_rel_1st_derivatives, _b   3 count packed matrices (cleared first): matrix
//                         3 (a - first) + d the derivative of S~ (of T~) with respect to
//                         coordinate d of atom a, first <= a < first + count
//   int1e_rel_2nd_derivatives, _b   packed Hessian += second derivatives of sum D S~ (sum D T~),
//                         separated forms as for the gradients
//   int1e_rel_dipole_derivatives  out (3 x 3A, cleared first) = the derivatives of sum D D~_e
//                         (the combined dipoles, D packed), layout as int1e_2nd_derivatives
// The first-derivative matrices are the derivatives of exactly the matrices of int1e_rel_terms
// and int1e_rel_terms_b (weights 1/2 and -c^2 on T22), so that the analytic second derivatives
// that use them agree with the gradient and Hessian drivers.
//
// Storage as int1e_drivers.h (packed P = N(N+1)/2, dense column-major, gradient x, y, z per
// atom, packed Hessian over 3A coordinates). Output matrices are written whole; gradients and
// Hessians are added to.
//
// Collective: every node calls with the same arguments (each driver starts and stops its timer:
// "One-Electron Integrals", "One-Electron Gradient", "One-Electron 1st Derivatives",
// "One-Electron 2nd Derivatives"); the work runs on node 0 alone and only node 0's arrays are
// read or written. The basis is read with two coefficient sets; without set 2 the metric is S
// and the kinetic-type matrix zero.
//
// Tests: tests/integrals/test_int1e_rel.cpp (against the plain kernels over the two
// contractions, mode identities, translation, finite differences, 1 to 3 processes).
#pragma once

#include "chem/basis.h"

namespace molvane {

void int1e_rel_terms(const basis_record& basis, double* out, int mode, double threshold);
void int1e_rel_terms_dual(const basis_record& basis_a, const basis_record& basis_b, double* out,
                          int mode, double threshold);
void int1e_rel_terms_b(const basis_record& basis, double* out, int mode, double threshold);
void int1e_rel_terms_c(const basis_record& basis, double* out, int mode, double threshold);

void int1e_rel_gradient(const basis_record& basis, const double* D, double* gradient, int mode,
                        double threshold);
void int1e_rel_gradient_b(const basis_record& basis, const double* D, double* gradient, int mode,
                          double threshold);

void int1e_rel_1st_derivatives(const basis_record& basis, int first, int count, double* out,
                               double threshold);
void int1e_rel_1st_derivatives_b(const basis_record& basis, int first, int count, double* out,
                                 double threshold);

void int1e_rel_dipole_derivatives(const basis_record& basis, const double* D, double* out,
                                  double threshold);

void int1e_rel_2nd_derivatives(const basis_record& basis, const double* D, double* hessian,
                               int mode, double threshold);
void int1e_rel_2nd_derivatives_b(const basis_record& basis, const double* D, double* hessian,
                                 int mode, double threshold);

} // namespace molvane
