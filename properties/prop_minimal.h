// The SCF orbitals in the orthonormalised minimal valence basis (the print word MINIMAL).
//
// Block vectors X (N x N, orthonormalised in three blocks by orthonormalize_by_blocks: Nc core,
// No minimal valence, the rest). T = (S X_c)^T C and P = (S X_o)^T C are the projections of
// every orbital on the core and the minimal vectors. The Nc occupied orbitals (of the first
// Nc + Nval) with the largest |T_k|^2 are the core orbitals; the other occupied columns of P,
// A0, are the occupied valence orbitals, the remaining columns V the virtual ones (energies
// e_a). With A = A0 (A0^T A0)^(-1/2) and Q = A A^T the minimal-basis Fock matrix
//   F = (1 - Q) F_v (1 - Q) + sum_k e_k A_k A_k^T,   F_v = sum_a e_a V_a V_a^T,
// reproduces the occupied valence orbitals exactly and the virtual space as far as the minimal
// basis can. Its eigenvectors are returned with the Nval of largest weight |A^T Y_j|^2 in the
// occupied space first, each group in eigenvalue order.
// Tests: tests/e2e/test_analysis.py (water HF/cc-pVDZ and STO-3G, CH3 UHF, read back as guess).
#pragma once

#include <string_view>

namespace molvane {

// Collective; node 0 reads the metric, the first Nc + No block vectors, the orbitals and their
// energies, and writes No vectors of No coefficients (vector after vector) and No energies.
void minimal_basis_projection(std::string_view out_vectors, std::string_view out_energies,
                              std::string_view orbitals, std::string_view energies,
                              std::string_view blocks, std::string_view metric, int n, int nc,
                              int no, int nval);

// Collective: the MINIMAL analysis of the orbitals `Ca` (and `Cb` unless restricted): the block
// vectors `Cnf` orthonormalised in `S`, the projection, and the "ce>" group of each spin.
void prop_minimal_basis_orbitals(int na, int nb, int n, int restrict);

} // namespace molvane
