// Orthonormalisation of N vectors in a metric in three blocks kept apart in
// order: the first Nc vectors (core) by themselves, the next No (minimal
// valence) after their core components are projected out, the remaining
// Nv = N - Nc - No after their components in both earlier blocks are
// projected out. Each block takes the symmetric (Loewdin) step
// B := B (B^T S B)^(-1/2), so every vector stays as close as possible to its
// start. Tests: tests/scf/test_guess_services.cpp.
#pragma once

#include <string_view>

namespace molvane {

// Collective (mat_mult, eigen). Node 0 prints " Nc=%d No=%d Nv=%d N=%d",
// reads the N x N vector record and the packed metric record and writes the
// vectors back.
void orthonormalize_by_blocks(std::string_view vectors, std::string_view metric, int n, int nc,
                              int no);

// The same on arrays (node 0's are used; every node calls it).
void orthonormalize_blocks(double* V, const double* S, int n, int nc, int no);

} // namespace molvane
