// Block semicanonicalisation: the Fock matrix made diagonal within one block of orbitals
// (core, occupied or virtual) without mixing blocks.
//
// semicanonicalize_block(F, C, R, e, N, k, b): F the packed AO Fock matrix (N(N+1)/2), C the
// orbitals (N rows of N, row p = orbital p), e the orbital energies; the block is orbitals k ..
// k+b-1. f_rs = C_{k+r}^T F C_{k+s} (two collective multiplies), eigen(f) (ascending, each
// vector's largest component positive), new orbital r = sum_s V_r[s] C_{k+s} (a collective
// multiply); node 0 writes the b rows back, the eigenvalues into e[k .. k+b-1] and, when R is
// named (not empty), V (b x b, vector r at r b) into R. Other rows, energies and F are unchanged.
// Collective; b <= 0 returns at once on every node without any message. A named `eigen_timer`
// runs (started and stopped) around the eigen-solver alone.
//
// Tests: tests/correlation/test_semicanonical.cpp (PBE-like orbitals of water against the HF
// Fock matrix block by block, a diagonal block, applied twice, b = 0; 1, 2 and 3 processes).
#pragma once

#include <string_view>

namespace molvane {

void semicanonicalize_block(std::string_view fock, std::string_view orbitals,
                            std::string_view rotation, std::string_view energies, int N, int k,
                            int b, std::string_view eigen_timer = {});

} // namespace molvane
