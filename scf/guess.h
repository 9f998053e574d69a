// The initial guess: starting orbitals for every SCF.
//
// Runs the atomic calculations, writes the atomic core orbitals `C_core`
// and then the orbital records `Ca`, `Cb`, `ea`, `eb` by the key `read` of
// the group `guess`: > 0 from the save file named by `scfsave` (`scf_Gmax`
// := 0.0), < 0 from the vectors of the group `ce` over the valence atomic
// orbitals, 0 the minimal-basis guess (`scf_Gmax` := 1.0). With four >= 2 the records are the
// complex spinor forms (scf/guess_spinors.h): `C_core` 2N x 2 core_total, `Ca` 2N x 2N
// (allocated 64 N^2 bytes) and `ea` (32 N bytes, 2N written); no beta set; the save file is
// the spinor file of guess_read_spinors; the projected guess has no spinor form (refused).
// Tests: tests/scf/test_guess.cpp, tests/scf/test_guess_spinors.cpp.
#pragma once

namespace molvane {

// Collective: every node calls it (timers "Initial Guess", "atomic
// calculations", "Orthogonalization" and the collective matrix steps).
void guess_initial();

} // namespace molvane
