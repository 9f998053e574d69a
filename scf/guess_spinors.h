// Starting spinors of the four-component (Dirac-Coulomb, four >= 2) methods from the atomic
// spinor solutions in the atom blocks of `Basis`.
//
// With four >= 2 an atom block of na functions holds 2na real atomic spinors of 2na components
// (vectors 2na x 2na, energies 2na) over the atom's spinor functions 2f .. 2f + 2na - 1 (f the
// atom's first function): core spinors first, then the other minimal-basis spinors, then the
// virtual ones, so the segment boundaries of guess_minimal.h become 0 | 2c | 2(m - (v+1)^2) |
// 2m | 2na. Molecular spinor matrices have 2N rows (N = Nbasis); the guess space has 2M
// spinors (M = min_total), atom a's at 2 min_offset[a].
//
// The minimal-basis spinor guess is the complex form of guess_minimal_basis: the model
// Hamiltonian B_jk = 2 e_j e_k S~_jk / (e_j + e_k) (both core or both not core, else 0) over
// the minimal spinors, S~ the metric S^LL + 1/2 T^SS of int1e_dirac.h in the guess space; the
// Hermitian eigenvectors of B (one atom: the unit matrix and Re B_jj), orthonormalised in that
// metric, expanded into the full spinor basis, completed with the virtual atomic spinors
// sorted by atomic energy, and orthonormalised in the full metric S~. The spinors are reordered
// by `guess_na` (2N entries) and written to `Ca` (2N x 2N complex, spinor k at 2N k) and `ea`
// (2N doubles); `scf_Gmax` := 1.0. No beta set, mixing, localisation or printed vectors.
//
// Tests: tests/scf/test_guess_spinors.cpp.
#pragma once

#include "chem/basis.h"
#include "linalg/vec.h"

#include <string_view>

namespace molvane {

// Places spinor segment [from, to) (boundaries 0..4 above) of every atom into columns col0,
// col0 + 1, ... of the 2N-row complex `out` (those columns zeroed over all rows first), the
// energies into `energies` (may be null) from index col0. Returns the number of columns.
int guess_atomic_segment_spinors(cdouble* out, double* energies, const basis_record& basis,
                                 int from, int to, int col0);

// Packed complex 2M x 2M model Hamiltonian from the packed guess-space metric.
void guess_model_hamiltonian_spinors(cdouble* B, const cdouble* S_min, const basis_record& basis);

// Q[:, 0..2M) := for every atom its first 2m atomic spinors times rows [2 min_offset, + 2m)
// of V (2M x 2M, vector k at 2M k); Q is 2N x 2N.
void guess_expand_minimal_spinors(cdouble* Q, const cdouble* V, const basis_record& basis);

// Node 0: the core spinors of every atom (2N x 2 core_total complex) to `record`.
void guess_core_spinors(const basis_record& basis, std::string_view record);

// Collective: `scf_Gmax`, `Ca` and `ea` of the minimal-basis spinor guess.
void guess_minimal_basis_spinors();

// p[r a + positions[j]] += values[r n + j] for r < count, j < n, after zeroing count a
// entries of p: rows of n values scattered into rows of length a.
void guess_scatter_rows(double* p, const double* values, const int* positions, int count, int n,
                        int a);

} // namespace molvane
