// Units and the normal-mode set-up shared by the vibrational analysis and
// the anharmonic scans (node 0 only).
//
// Masses enter in electron masses: the mass in atomic mass units times
// vib_mass_factor() = 1822.888486, the atomic mass unit in electron masses.
// Frequencies come out in hartree and print in cm^-1 with vib_wavenumbers.
#pragma once

#include <cstdint>

namespace molvane {

inline constexpr double vib_wavenumbers = 219474.6;        // cm^-1 per hartree
inline constexpr double vib_kcal = 627.5095515769344;      // kcal/mol per hartree
inline constexpr double vib_zero_eigenvalue = 1e-12;       // below it: a zero frequency
inline constexpr double vib_projected_eigenvalue = 1000.0; // eigenvalue of a rigid motion

// Electron masses per atomic mass unit.
double vib_mass_factor();

// The rigid motions of the structure xyz (3N doubles, bohr) projected out of
// the packed Cartesian Hessian h (order n = 3N, in place, P h P with P = 1 -
// sum v v^T over the orthonormal translations and rotations), then h(i, j)
// divided by sqrt(m_i m_j), where inv_sqrt_m holds 1/sqrt(m) per Cartesian
// coordinate. The mass-weighted rigid motions sqrt(m) v are null vectors of
// the result; they get the eigenvalue vib_projected_eigenvalue, so that they
// sort after every vibration and stay apart from a vibration without
// curvature (the bends of a linear all-pairs model), which keeps its zero.
// Returns the number of rigid motions: 6, 5 for a linear structure, 3 for
// one atom; the other n - (that number) eigenpairs are the vibrations.
int vib_project_and_weight(double* h, const double* xyz, const double* inv_sqrt_m, int n);

// Eigenpairs of the packed mass-weighted Hessian h (order n, consumed) by
// Jacobi sweeps; eigenvalues of magnitude below vib_zero_eigenvalue (0.22
// cm^-1) become exactly 0, and the pairs are sorted ascending with the sign
// rule of eigen_sort, so the vibrations come first, imaginary ones
// (negative eigenvalues) at the head, the rigid motions last. When
// inv_sqrt_m is given the vectors are divided by sqrt(m) component-wise
// (Cartesian displacements) before the sort, and the sign rule applies to
// those. vectors: n vectors of n components.
void vib_diagonalize(double* h, double* vectors, double* values, int n,
                     const double* inv_sqrt_m = nullptr);

} // namespace molvane
