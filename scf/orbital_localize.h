// Atomic populations of single orbitals and the localisation that
// concentrates them on fewer atoms.
//
// Vectors: `count` vectors of N components, vector after vector; SC holds
// S C. Atom A owns the functions off[A] .. off[A+1] - 1 (Natom + 1 offsets,
// the last N). The population of orbital i on atom A is
//   Q_ii^A = sum_{mu in A} C[i N + mu] SC[i N + mu];
// the populations of one orbital add up to its S-norm.
// Tests: tests/scf/test_guess_services.cpp.
#pragma once

#include <string_view>

namespace molvane {

// P[i Natom + A] := Q_ii^A.
void orbital_atom_populations(double* P, const double* C, const double* SC, const int* off, int n,
                              int count, int natom);

// Collective (S C by mat_mult). Node 0 reads the packed overlap record, the
// `count` vectors from vector `first` of the orbital record and the natom + 1
// offsets, and prints "pop:" and the natom x count table (atoms in rows,
// orbitals in columns) of sum_{mu in A} c_mu (S c)_mu, or of
// sum_{mu in A} (S c)_mu^2 when `flag` is non-zero.
void print_orbital_populations(std::string_view overlap, std::string_view orbitals,
                               std::string_view offsets, int natom, int n, int first, int count,
                               int flag);

// Prints "  localization sum = ..." (sum over orbitals and atoms of Q^2) and
// every orbital's population vector with its own sum of squares.
void print_localization_populations(const double* C, const double* SC, int n, int count, int natom,
                                    const int* off);

// Serial: pair rotations (sweeps of j = 1.., i < j; at most 64 sweeps, until
// the largest angle of a sweep is below 1e-6) that maximise the sum of the
// squared populations; C and SC are rotated alike, so SC stays S C. Prints
// the populations before and after and "  tmax = ..." after each sweep.
void localize_by_populations(double* C, double* SC, int n, int count, int natom, const int* off);

} // namespace molvane
