// The density matrix of a superposition of free atoms over the molecular basis: each atom's
// stored atomic orbitals q_j (the atom block's `vectors`, nf of length nf) weighted by their
// occupations n_j on its own diagonal block, sum_j n_j q_j q_j^T; blocks between atoms are zero.
//
// prop_atomic_density_matrix(molecule, basis, output), collective (the records are loaded with
// broadcast): node 0 writes the packed N x N matrix to `output`.
//
// Tests: tests/properties/test_prop_nuclei.cpp (the blocks against a dense sum, zero occupations,
// zero blocks between atoms, the trace with the overlap).
#pragma once

#include <string_view>

namespace molvane {

void prop_atomic_density_matrix(std::string_view molecule, std::string_view basis,
                                std::string_view output);

} // namespace molvane
