// Foster-Boys localisation: pair rotations of an orthonormal orbital set that maximise
//   F = sum_k <k|x|k>^2 + <k|y|k>^2 + <k|z|k>^2,
// the sum of the squared orbital centroids, leaving the space of the orbitals unchanged.
//
// Dipole matrices of the set: X, Y, Z packed n x n one after another (3 n(n+1)/2 doubles).
// Rotation U: n x n, vector after vector, localised k = sum_j U[k n + j] orbital j.
//
// A sweep visits l = 1 .. n-1, m = 0 .. l-1 with, summed over M = X, Y, Z,
//   B = sum (M_ll - M_mm) M_ml,   A = 1/4 sum (M_ll - M_mm)^2 - sum M_ml^2,
// skips the pair when |A| + |B| <= 1e-15, and otherwise rotates it by theta = -atan2(B, A)/4
// (vectors m := c m + s l, l := c l - s m, and the rows and columns m, l of X, Y, Z) when
// |theta| reaches the cut, which starts at the threshold t. A sweep without a rotation at a
// cut not above t ends the iteration; else the next cut is max(t/4, largest |theta|/16). At
// most 1024 sweeps. The line " localize: xx=F,F0 nij=rotations t=last cut" reports it.
// Tests: tests/scf/test_boys_localize.cpp (psi4 1.3.2's Boys functional, n = 1, the
// identity on localised orbitals, the space kept).
#pragma once

#include <string_view>

namespace molvane {

// Serial; prints the report line on the calling node. `centroids` (3 n doubles) may be null.
// Returns the final F.
double localize_rotations(double* xyz, double* U, double* centroids, double threshold, int n);

// Collective (mat_mult, timer "Localization"). Node 0 reads the n vectors from vector `first`
// of `input` (N each) and the three packed N x N dipole matrices of `dipoles` (x, y, z), forms
// the dipole matrices of the set, localises with threshold 1e-12, and writes the localised
// vectors to `output` at the position of the input vectors (and U to `rotation` unless it is
// empty). An output record with first > 0 must exist already.
void localize_orbitals(std::string_view output, std::string_view rotation, std::string_view input,
                       std::string_view dipoles, int first, int n, int nbasis);

} // namespace molvane
