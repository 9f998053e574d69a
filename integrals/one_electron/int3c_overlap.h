// Density fitting in the overlap metric: three-centre overlap integrals
//   (mu nu | k)_S = integral mu(r) nu(r) k(r) dr
// of two orbital functions and one fitting function (int3c_coulomb.h for the functions, the
// arrays and the frame), the electron counts n_i = Tr(D_i S) of the densities, matrices
// M_i = sum_k c_i,k (mu nu | k)_S + lambda_i S (one multiplier lambda_i per coefficient vector)
// and the nuclear gradient of
//   E = sum_i [ sum_k c_i,k b_i,k(D_i) + lambda_i Tr(D_i S) ].
//
// Arrays (node 0 only): `count` packed densities or matrices (P apart); `count` fit vectors or
// coefficient vectors (Nfit apart); `count` electron counts or multipliers; the gradient, 3 atoms
// doubles. Fit vectors and counts are written (every entry); matrices and the gradient are added
// to. The counts and the overlap in the matrices are those of the primitive pairs that pass the
// threshold (pair_list.h), so they equal Tr(D S) to about the threshold.
//
// Collective: every node calls with the same bases, count and threshold; timers
// "Overlap-type Integrals" (vectors, matrices) and "Overlap-type Gradient".
//
// Tests: tests/integrals/test_int3c_overlap.cpp (the closed form of three s Gaussians, the
// counts against Tr(D S), the two directions adjoint with the multipliers, the gradient against
// finite differences and its translational invariance, on 1, 2 and 3 processes).
#pragma once

#include "chem/basis.h"

namespace molvane {

void int3c_overlap_fit_rhs(const basis_record& basis, const basis_record& fit,
                           const double* densities, double* out, double* electrons, int count,
                           double threshold);

void int3c_overlap_fit_matrix(const basis_record& basis, const basis_record& fit, double* matrices,
                              const double* coefficients, const double* multipliers, int count,
                              double threshold);

void int3c_overlap_fit_gradient(const basis_record& basis, const basis_record& fit,
                                double* gradient, const double* densities,
                                const double* coefficients, const double* multipliers, int count,
                                double threshold);

} // namespace molvane
