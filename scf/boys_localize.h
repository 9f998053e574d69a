// Foster-Boys localisation: pair rotations of an orthonormal orbital set that maximise
//   F = sum_k <k|x|k>^2 + <k|y|k>^2 + <k|z|k>^2,
// the sum of the squared orbital centroids, leaving the space of the orbitals unchanged.
//
// Dipole matrices of the set: X, Y, Z packed n x n one after another (3 n(n+1)/2 doubles).
// Rotation U: n x n, vector after vector, localised k = sum_j U[k n + j] orbital j.
//
// A sweep visits l = 1 .. n-1, m = 0 .. l-1 with, summed over M = X, Y, Z,
//   B = sum (M_ll - M_mm) M_ml,   A = 1/4 sum (M_ll - M_mm)^2 - sum M_ml^2,
// skips the pair when |A| + |B| <= 1e-15, takes B = 0 when |B| <= 1e-8 |A| at A < 0 (a
// symmetric pair: +-pi/4 give the same orbitals, the sign of noise must not choose their order)
// or |B| <= 1e-12 |A| at A > 0, and otherwise rotates it by theta = -atan2(B, A)/4
// (vectors m := c m + s l, l := c l - s m, and the rows and columns m, l of X, Y, Z) when
// |theta| reaches the cut, which starts at the threshold t. A sweep without a rotation at a
// cut not above t ends the iteration; else the next cut is max(t/4, largest |theta|/16). At
// most 1024 sweeps. The line " localize: xx=F,F0 nij=rotations t=last cut" reports it.
//
// The sweeps climb to the maximum nearest their start, and canonical orbitals are a poor start:
// in a molecule with a centre of inversion they share one centroid, a stationary point of F from
// which the last digits of the input (and so the number of processes) choose the maximum.
// localize_orbitals therefore starts from the Cholesky orbitals of the set, which depend only on
// the space of the orbitals (on P = C C^T, not on the vectors spanning it: neither on the order
// nor on the mixing of degenerate orbitals), and whose centroids lie apart; and, since a start
// that local can sit in the basin of a lower maximum (sigma and pi kept apart in benzene), also
// from a fixed mixture of them, keeping its maximum when it is clearly higher.
// Tests: tests/scf/test_boys_localize.cpp (n = 1, the identity on localised orbitals, the start,
// a symmetric pair, the record level), tests/e2e/test_analysis.py (psi4 1.3.2's Boys functional
// for water and benzene) and tests/e2e/test_loc_mp2.py (staggered ethane: the same orbitals and
// energies on 1, 2, 3 processes; alanine3: the same domains and energies where the mixed start's
// path was not a steady one).
#pragma once

#include <string_view>

namespace molvane {

// Serial; prints the report line on the calling node. `centroids` (3 n doubles) may be null.
// Returns the final F.
double localize_rotations(double* xyz, double* U, double* centroids, double threshold, int n);

// Serial: the Cholesky orbitals of n orthonormal vectors C (N components each, vector after
// vector), as a rotation W (n x n, start k = sum_j W[k n + j] vector j). Pivoted Gram-Schmidt
// on the rows of C (row mu: the components of basis function mu in the n vectors): each step
// takes the row with the largest remaining norm, the first in basis order among those within a
// relative 1e-6 of it (functions related by symmetry tie; the first one wins whatever the
// rounding), and its remaining part, normalised, becomes the next column of W; start k then has
// a positive coefficient on its pivot function. Start 0 is the function of largest
// population C C^T, and so on: each start is the part of its pivot function in the set that the
// earlier starts leave, which depends on the space only.
void localize_start(double* W, const double* C, int N, int n);

// Serial: W := W G for a fixed orthogonal n x n G, the pair rotations l = 1 .. n-1, m < l (as in
// a sweep) by the angles a (2 frac((l n + m + 1) g) - 1), g the golden ratio's fraction: with
// a = 0.3 a second start, mixed, that reaches the maxima the local Cholesky start can miss (the
// banana bonds of benzene, where the Cholesky start keeps sigma and pi apart); with
// a = 0.3 (1 + 1e-6) the nudged start that tells whether that start's path is a steady one.
void localize_mix(double* W, int n, double amplitude);

// Whether the maximum reached from the mixed start (F_mixed) replaces the one reached from the
// Cholesky start (F_cholesky): only when it is higher by more than 2e-6 of the spread of the set,
// F_cholesky - offset with offset = n |r|^2 and r the mean centroid of the n orbitals (the traces
// of the dipole matrices over n, the same for every rotation of the set), and the nudged start
// reaches it too (F_nudged within 1e-9 of the spread). The spread, unlike F, does not depend on
// the origin. Smaller gains are what the rounding of the input decides along the mixed start's
// long path, not a better localisation; and a path that the nudge turns to another maximum is
// one that the last digits of the input (the number of processes) turn as well.
bool localize_prefers_mixed(double F_cholesky, double F_mixed, double F_nudged, double offset);

// Serial: each group of degenerate orbitals among orbitals first .. first + count - 1 (N
// components each, orbital j at j N; energies e ascending, a group a chain of neighbours within
// `tolerance`) is turned to its Cholesky orbitals (localize_start) and its energies replaced by
// their mean. The SCF leaves such a group in an orientation the rounding of the run chooses (it
// differs between process counts); the one written depends on the space of the group only, and
// equal energies make ties between its members exact, to be broken by their order. Returns the
// number of groups of more than one orbital.
int localize_orient_degenerate(double* C, double* e, int N, int first, int count, double tolerance);

// Collective (mat_mult, timer "Localization"). Node 0 reads the n vectors from vector `first`
// of `input` (N each) and the three packed N x N dipole matrices of `dipoles` (x, y, z), forms
// the dipole matrices of the set on node 0 alone (the sweeps' input depends on the vectors only,
// not on the number of processes), localises with threshold 1e-12 from the Cholesky start
// (localize_start) and from its mixed and nudged forms (localize_mix; nodes 1 and 2 run these
// where they exist), keeps the mixed one only where localize_prefers_mixed says so, prints the
// report line of the one kept with F0 the functional of the input vectors, and writes the localised
// vectors to `output` at the position of the input vectors (and the whole rotation from the input
// vectors, start included, to `rotation` unless it is empty). An output record with first > 0 must
// exist already.
void localize_orbitals(std::string_view output, std::string_view rotation, std::string_view input,
                       std::string_view dipoles, int first, int n, int nbasis);

} // namespace molvane
