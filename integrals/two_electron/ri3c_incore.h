// Derivatives of the in-memory three-index integrals and of the fit metric with respect to the
// exponents and contraction coefficients of the fitting basis, contracted with given arrays:
// the gradient pieces of the fitting-basis optimiser.
//
// Accumulator layout (both cleared by the caller, both added to): fitting atom after fitting
// atom; per atom one double per distinct exponent (exponent accumulator, `dexp`) and one per
// element of its exponent x shell coefficient matrix, row per exponent, shell fastest
// (coefficient accumulator, `dcoef`: the derivative with respect to the set-1 coefficient
// basis_atom_block::coef[0][q nc + s], which multiplies the bare primitive; the element of a
// zero coefficient, a primitive the shell does not use, stays 0). The other coefficients and
// exponents are held fixed.
//
// ri3c_incore_rihf(basis, fit, X, dexp, dcoef, threshold): the derivatives of
//   E = sum over orbital pairs a >= b and fitting functions P of X[(a(a+1)/2 + b) Nfit + P] (ab|P)
// (X in the layout of ri3c_direct_rihf's array). Orbital atom pairs are screened as there
// (pair_lists_rihf at `threshold`). Work: one block of (largest orbital atom)^2 x (largest
// fitting atom) doubles. One process only: with more it stops all of them, saying so. Timer
// "Coulomb-type Integrals".
//
// ri3c_incore_rihf_metric(fit, M, dexp, dcoef): the derivatives of
//   E = sum over all P, Q of M(P, Q) (P|Q),
// M packed symmetric over the fitting functions (fit2c_metric's layout), so every off-diagonal
// element counts twice. Work: one block of (largest fitting atom)^2 doubles. Runs on node 0;
// other nodes return at once and leave the accumulators alone.
//
// Tests: tests/integrals/test_ri3c_incore.cpp (both against central differences of the stored
// arrays of ri3c_direct_rihf and fit2c_metric in every exponent and coefficient, the doubled
// accumulators of two calls, the stop on 2 processes).
#pragma once

#include "chem/basis.h"

#include <cstdint>

namespace molvane {

// Sizes of the two accumulators of a fitting basis.
std::int64_t ri3c_incore_exponent_count(const basis_record& fit);
std::int64_t ri3c_incore_coefficient_count(const basis_record& fit);

void ri3c_incore_rihf(const basis_record& basis, const basis_record& fit, const double* X,
                      double* dexp, double* dcoef, double threshold);
void ri3c_incore_rihf_metric(const basis_record& fit, const double* M, double* dexp, double* dcoef);

} // namespace molvane
