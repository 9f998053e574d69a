// The orbital-gradient matrix of a projector-dependent local method.
//
// corr_local_matrices(Z, X, A, F, N, m), collective (mat_mult): Z = -(F A + A F^T) X, with A a
//   packed symmetric N x N matrix, F dense N x N (column-major) and X the first m columns of the
//   orbital record X (N doubles each); Z is N x m, column-major. Node 0 reads the inputs, writes
//   Z (created when missing) and prints "%s:" with Z's name, then Z.
//
// With the projector P = 1 - C C^T S of the occupied orbitals C (columns the projected functions)
// and a functional E(P) whose derivative is dE/dP = F (element (nu, mu): AO nu, projected function
// mu), a rotation of occupied orbital i into an orbital a (dC_i = C_a, C_a^T S C = 0) changes E by
// <dP, F> = C_a^T Z_i with A = S, X = C: that is the projector's part of the orbital gradient.
//
// Tests: tests/correlation/test_loc_mp2.cpp (ProjectorGradientAgainstRotations: with
// loc_pao_projector_gradient, against central differences of plane rotations, N = 40, 1 to 3
// processes); tests/e2e/test_loc_mp2.py (the RILMP2_NO orbital gradient, whose core rows are this
// matrix alone, against central differences of the energy).
#pragma once

#include <string_view>

namespace molvane {

void corr_local_matrices(std::string_view Z, std::string_view X, std::string_view A,
                         std::string_view F, int N, int m);

} // namespace molvane
