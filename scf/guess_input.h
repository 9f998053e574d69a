// The input of the initial guess: the groups `guess` and `ce`.
//
// Records written (node 0):
//   guess_na, guess_nb   2 Nbasis integers each: 0-based alpha and beta
//                        orbital order (beta equals alpha when restricted)
//   guess.read           > 0 read the save file, < 0 use the group `ce`,
//                        0 the minimal-basis guess
//   guess.mix            rotate the frontier orbitals (0 when restricted)
//   guess.loc            localise the occupied guess orbitals
//   guess.skip           stored only
//   guess_Ca, guess_Cb   n x n coefficients from `ce` (only when read < 0)
//   guess_ea, guess_eb   n energies (only when read < 0)
#pragma once

#include <cstdint>
#include <cstdio>

namespace molvane {

// Node 0: reads the groups `guess` and `ce` from `input` for a basis of
// `nbasis` functions, restricted (beta order = alpha order) when `restrict`
// is non-zero, and writes the guess records.
void guess_read_input(std::int32_t nbasis, std::int32_t restrict, std::FILE* input = stdin);

} // namespace molvane
