// Magnetic shielding tensors of a closed-shell, non-relativistic density-fitted Kohn-Sham wave
// function at the nuclei and at further points, with field-dependent (London) basis functions.
//
// sigma = diamagnetic + paramagnetic term at each point: the ground density D = 2 C_o C_o^T
// with the second-order operator of int1e_nmr_diamagnetic_sums, and the first-order densities
// M_k (k = x, y, z, packed antisymmetric) with the operator of int1e_nmr_paramagnetic_sums.
// The first-order orbitals come from one uncoupled step (no kernel, as for a pure functional
// where the first-order density of an imaginary perturbation has no Coulomb or
// exchange-correlation response):
//   OO_k = -C_o^T S1_k C_o,  VO_k = (C_v^T F1_k C_o - C_v^T S1_k C_o diag(e_o)) / (e_a - e_i),
//   M_k  = -2 C_o OO_k C_o^T + 2 C_v VO_k C_o^T - 2 C_o VO_k^T C_v^T,
// S1, F1 the field derivatives of pol_magnetic_matrices (resp_polarizability.h).
//
// Input group `nmr` (node 0): `standard` reference shieldings (ppm) by atomic number from Z = 1
// (up to 99), `points` Cartesian coordinates of additional points in Angstrom (up to 10000
// points; a count that is not a multiple of 3 is refused). Printed in ppm (atomic units times
// 10^6/c^2, c = 137.0359895).
//
// Tests: tests/properties/test_nmr_shielding.cpp, tests/e2e/test_nmr.py.
#pragma once

#include <span>

namespace molvane {

inline constexpr double nmr_ppm = 53.25136196900172; // 10^6 / c^2
inline constexpr int nmr_max_points = 10000;
inline constexpr int nmr_references = 100; // atomic numbers 0 .. 99; entry 0 stays 0

// Collective, after the Kohn-Sham SCF (records `Ca`, `ea`, `fa`): na doubly occupied
// orbitals, the integral threshold. Prints the three blocks of tensors and the shifts.
void nmr_shielding(int na, double threshold);

// Node 0: prints the tensors (9 doubles per point, atomic units; row r of a point's block holds
// t[r], t[3 + r], t[6 + r]) of the `atoms` nuclei (atomic numbers z) and then of the further
// points, with isotropic and principal values and axes; stores the isotropic values (ppm).
// With `reference` (nmr_references doubles) the shift lines of the atoms follow; an atom
// beyond the table gets none.
void nmr_print_tensors(std::span<const double> tensors, std::span<double> isotropic,
                       const double* reference, std::span<const int> z, int atoms, int points);

} // namespace molvane
