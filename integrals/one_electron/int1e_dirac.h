// Four-component (Dirac-Coulomb) one-electron matrices without the nuclear potential, in the
// spinor basis of spinor.h, and their nuclear derivatives.
//
// A shell of angular momentum l with real functions at f .. f + 2l gives the spinor functions
// 2f .. 2f + 4l + 1: the 2l of j = l - 1/2, then the 2l + 2 of j = l + 1/2. Every shell carries
// four contractions over its primitives (the basis coefficient sets): 1 large j-, 2 small j-
// (stored divided by c), 3 large j+, 4 small j+. With c = 137.0359895 and T = -1/2 nabla^2:
//   metric          S~ = S^LL + 1/2 T^SS
//   kinetic type    T~ = c (T^LS + T^SL) - 2c^2 T^SS
// (the same factors as the combined forms of int1e_rel.h).
//
// Kernels (atom A first, B second; complex 2n_A x 2n_B blocks, leading dimension 2n_A, cleared
// first; derivative kernels write the x, y, z blocks one after another, derivatives with respect
// to centre A only):
//   int1e_kern_dirac_metric        S^LL and 1/2 T^SS
//   int1e_kern_dirac_kinetic       T^LS, T^SL, T^SS (L of A with S of B, S of A with L of B, ...)
//   int1e_kern_dirac_metric_grad   their derivatives, likewise _kinetic_grad
// The real spherical blocks of a (primitive pair, LB, LA) are built once, turned into spinor
// blocks once (spinor_pair_transform) and added to every shell pair with the product of the
// coefficients of the row's and the column's j.
//
// Drivers (packed complex Hermitian matrices of dimension 2N, P2 = 2N (2N + 1) / 2 elements):
//   int1e_dirac_terms        out = S~ (written whole)
//   int1e_dirac_terms_b      out = T~
//   int1e_dirac_terms_guess  out = C^T S~ C of dimension 2K, C block-diagonal by atom: atom a's
//                            first 2k_a columns of its real 2n_a x 2n_a atomic vectors
//                            (k_a = min_count, guess offset basis.min_offset[a])
//   int1e_dirac_gradient     gradient += 2 Re sum conj(W) dS~/dR over the packed triangle of
//                            the off-diagonal atom blocks (pairs j < i; diagonal pairs carry
//                            nothing)
//   int1e_dirac_gradient_b   gradient += 2 Re sum conj(D) dT~/dR, likewise
//
// Collective: every node calls with the same arguments (timers "One-Electron Integrals" and
// "One-Electron Gradient"); the work runs on node 0 alone and only node 0's arrays are read or
// written.
//
// Tests: tests/integrals/test_int1e_dirac.cpp (against the scalar-relativistic matrices with
// equal j columns, Hermiticity, zero small components, s shells, finite differences, 1 to 3
// processes).
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/spinor.h"

namespace molvane {

void int1e_kern_dirac_metric(const double* ca, const double* cb, const basis_atom_block& a,
                             const basis_atom_block& b, cdouble* S, cdouble* T, double threshold);
void int1e_kern_dirac_kinetic(const double* ca, const double* cb, const basis_atom_block& a,
                              const basis_atom_block& b, cdouble* LS, cdouble* SL, cdouble* SS,
                              double threshold);
void int1e_kern_dirac_metric_grad(const double* ca, const double* cb, const basis_atom_block& a,
                                  const basis_atom_block& b, cdouble* S, cdouble* T,
                                  double threshold);
void int1e_kern_dirac_kinetic_grad(const double* ca, const double* cb, const basis_atom_block& a,
                                   const basis_atom_block& b, cdouble* LS, cdouble* SL, cdouble* SS,
                                   double threshold);

void int1e_dirac_terms(const basis_record& basis, cdouble* out, double threshold);
void int1e_dirac_terms_b(const basis_record& basis, cdouble* out, double threshold);
void int1e_dirac_terms_guess(const basis_record& basis, cdouble* out, double threshold);
void int1e_dirac_gradient(const basis_record& basis, const cdouble* W, double* gradient,
                          double threshold);
void int1e_dirac_gradient_b(const basis_record& basis, const cdouble* D, double* gradient,
                            double threshold);

} // namespace molvane
