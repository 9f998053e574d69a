// Starting orbitals from the atomic solutions in the atom blocks of `Basis`
// (atomic_vectors, atomic_energies, min_count m, core_count c, valence_l v).
//
// The columns of one atom's solution fall into four segments with the
// boundaries 0 | c | m - (v+1)^2 | m | na: core, inner (semi-core), valence
// ((v+1)^2 orbitals, one shell per l = 0..v) and virtual. Segments are
// placed block-diagonally into molecular matrices of N = Nbasis rows,
// columns atom after atom.
//
// Minimal-basis guess: the model Hamiltonian over the minimal-basis atomic
// orbitals of all atoms (M = min_total of them),
//   B_jk = 2 e_j e_k S_jk / (e_j + e_k)  when j and k are both core or both
//          not core, else 0 (so B_jj = e_j S_jj),
// is diagonalised (one atom: V = 1, energies B_jj), its vectors are
// orthonormalised in the minimal-basis overlap, expanded into the full
// basis, completed with the virtual atomic orbitals sorted by atomic energy,
// and orthonormalised in the full overlap. Tests: tests/scf/test_guess.cpp.
#pragma once

#include "chem/basis.h"

namespace molvane {

// Column boundary b (0..4) of an atom's solution: 0, c, m - (v+1)^2, m, na.
int guess_segment_boundary(const basis_atom_block& block, int b);

// Places segment [from, to) (boundaries 0..4) of every atom into columns
// col0, col0 + 1, ... of the N-row matrix `out` (the columns used are zeroed
// over all rows first) with the orbital energies into `energies` (may be
// null) from index col0. The valence segment [2, 3) goes through
// guess_order_valence. Returns the number of columns placed.
int guess_atomic_segment(double* out, double* energies, const basis_record& basis, int from, int to,
                         int col0);

// One atom's valence orbitals ordered by l: runs of exactly equal energies
// of length 2l + 1 are the shells; output column l^2 + k is the k-th orbital
// of shell l (s, then three p, then five d ...). Runs that do not make one
// shell per l = 0..v stop the run naming `atom` (1-based).
void guess_order_valence(double* out_vectors, double* out_energies, const double* vectors,
                         const double* energies, int length, int v, int atom);

// Packed M x M model Hamiltonian from the packed minimal-basis overlap.
void guess_model_hamiltonian(double* B, const double* S_min, const basis_record& basis);

// Q[:, 0..M) := for every atom, its first m atomic orbitals times rows
// [min_offset, min_offset + m) of V (M x M, vector k at k M); Q is N x N.
void guess_expand_minimal(double* Q, const double* V, const basis_record& basis);

// Node 0: writes segment [0, 1) of every atom (N x core_total) to `record`.
void guess_core_orbitals(const basis_record& basis, std::string_view record);

// Node 0: the N x N atomic-orbital matrix: segments [0, 2) of all atoms,
// then their valence segments from column M - K, then their virtual
// segments from column M (M = min_total, K = valence_total), written to
// `record`. Returns c = M - K; v = K.
int guess_atomic_orbital_matrix(const basis_record& basis, std::string_view record, int& v);

// Collective: writes `Ca`, `ea`, `Cb`, `eb` and `scf_Gmax` (1.0) from the
// atomic solutions, with the orders `guess_na`/`guess_nb`, the frontier
// mixing `guess.mix` and the localisation `guess.loc`.
void guess_minimal_basis();

// Collective: the orbitals from the `ce` vectors over the block-orthonormal
// valence atomic orbitals: `Ca` from `guess_Ca` and `Cb` from `guess_Cb`.
void guess_projected();

} // namespace molvane
