// Atomic partition weights: the share of a grid point that belongs to the atom owning its
// radial shell, so that the overlapping atomic grids add up to one molecular integral.
//
// At a point of a radial shell with neighbour list B_0 .. B_(n-1) (dft/grid/grid_points.h) and
// the owner at position o, every neighbour gets a spherical-atom density rho_i and
//   P_i = rho_i^(4/3),   S = sum_i P_i,   weight := weight P_o / S   (0 when S <= 0).
// Two sources of rho_i:
//   grid_partition_weight      the atomic solutions in the atom blocks of the orbital basis:
//                              rho_i = sum_j occ_j phi_j^2 over the occupied atomic orbitals,
//                              phi_j = sum_k C(j, mu_k) value_k over the neighbour's listed
//                              functions; floored, P_i = max(rho_i, 1e-12)^(4/3).
//   grid_partition_weight_fit  a fitted density over the fitting basis (the atoms' fitted
//                              densities `atomic_d`): rho_i = sum_k d_(mu_k) value_k over the
//                              neighbour's listed functions, which may be negative; P_i =
//                              F(rho_i)^(4/3) with the positive regularised density F of
//                              xc_spin_variables at the scale 1e-7.
// So a single neighbour leaves the weight unchanged, and neighbours whose densities are all at
// the floor share the point equally (1/n each).
//
// Derivatives (fitted variant): with g_i = dP_i/dR_(B_i) = (4/3)(P_i/F_i) F'_i d rho_i/dR and
// d rho_i/dR = -sum_k d grad chi_k, the type-1 gradient array holds, for every neighbour
// including the owner, the derivative of weight P_o / S through S alone (P_o and the point held
// fixed): grad[3i + a] = -(w'/S) g_i,a with w' = weight P_o / S. The type-2 array (dense 3n x 3n,
// row 3i + a, column 3j + b) holds the second derivatives of the same quantity on and below the
// block diagonal only:
//   block (i, j), j < i:  e g_i g_j^T                       (all nine elements)
//   block (i, i):         d H_i + e g_i g_i^T               (lower triangle with the diagonal)
// with d = -w'/S, e = 2 w'/S^2 and H_i = P''(rho) drho drho^T + P'(rho) d^2 rho_i/dR dR,
// d^2 rho_i/dR_a dR_b = sum_k d d_ab chi_k. The upper triangle is not written. Callers apply the
// translation rule (the owner's entries minus the sum of the others') themselves.
//
// The point's basis values are those of dft/grid/basis_values.h: the active function list
// `functions`, the per-neighbour offsets `starts` (n + 1) and the values at `stride` numbers per
// function (1, 4, 10 or 20); only the value, and for the derivative types the first (and second)
// derivatives, are read. Type 1 needs stride >= 4, type 2 stride >= 10.
//
// Checked in tests/dft/test_xc_integration.cpp: the single neighbour, the mirror plane of two
// equal atoms, the equal shares at the floors, the lower block triangle of type 2, and both
// derivative arrays against central differences of weight P_o / S; the gradient of the
// atomic-solution variant in tests/dft/test_xc_gradient.cpp.
#pragma once

#include "chem/basis.h"

namespace molvane {

// Multiplies `weight` by the owner's share from the atomic solutions of `basis` (the orbital
// basis whose atom blocks hold `vectors` (orbital j contiguous, nf per orbital) and
// `occupations`). `neighbours` is the shell's neighbour list, n its length, o the owner's position.
// With `gradient` (3n doubles, stride >= 4) also the derivatives through the sum:
// gradient[3i + a] = -(w' / S) dP_i/dR(i, a), w' the new weight, 0 for a density at the floor;
// the owner's entries are what the translation rule replaces.
// Atom blocks of four > 1 hold spinor solutions and are not read here (callers refuse them).
void grid_partition_weight(double& weight, const basis_record& basis, const double* values,
                           int stride, const int* neighbours, const int* starts,
                           const int* functions, int n, int o, double* gradient = nullptr);

// Derivative arrays of grid_partition_weight_fit.
enum class partition_derivatives : int { none = 0, gradient = 1, hessian = 2 };

// Multiplies `weight` by the owner's share from the fitted density `coefficients` (one per fit
// function, global index). With `type` gradient or hessian also writes `gradient` (3n) and with
// hessian `hessian` (the lower block triangle of 3n x 3n); both may be null for type none.
void grid_partition_weight_fit(double& weight, const double* coefficients, const double* values,
                               int stride, const int* starts, const int* functions, int n, int o,
                               double* gradient, double* hessian,
                               partition_derivatives type = partition_derivatives::none);

} // namespace molvane
