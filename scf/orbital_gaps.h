// Orbital-energy gap operations on blocks of orbital pairs: the diagonal
// (zeroth-order) orbital Hessian e2[i] - e1[k] of the rotation from orbital
// k to orbital i, its products and its inverse.
//
// Pair block: nk * ni doubles, element (k, i) at k ni + i (e1 index outer).
// Packed pair block of one set: element (j, k), k <= j, at j(j+1)/2 + k,
// gap e[j] - e[k]. X and Y may be the same array. A count of zero or less
// does nothing. Serial; no record, message or output.
// Tests: tests/scf/test_scf_orbital_steps.cpp.
#pragma once

namespace molvane {

// X given: Y += (e2[i] - e1[k]) X; X null: Y := e2[i] - e1[k].
void gap_mult(double* Y, const double* X, const double* e1, const double* e2, int nk, int ni);
// Y := X / (shift + e2[i] - e1[k]).
void gap_divide(double* Y, const double* X, const double* e1, const double* e2, double shift,
                int nk, int ni);
// X given: Y[p] += (e[j] - e[k]) X[p]; X null: Y[p] := e[j] - e[k].
void gap_mult_packed(double* Y, const double* X, const double* e, int n);
// Y += (shift + e2[i] - e1[k]) X.
void gap_mult_shifted(double* Y, const double* X, const double* e1, const double* e2, double shift,
                      int nk, int ni);
// Y[p] -= (e[j] + e[k]) / 2 X[p].
void energy_mean_mult_packed(double* Y, const double* e, const double* X, int n);

} // namespace molvane
