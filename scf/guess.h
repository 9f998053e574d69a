// The initial guess: starting orbitals for every SCF.
//
// Runs the atomic calculations, writes the atomic core orbitals `C_core`
// and then the orbital records `Ca`, `Cb`, `ea`, `eb` by the key `read` of
// the group `guess`: > 0 from the save file named by `scfsave` (`scf_Gmax`
// := 0.0), < 0 from the vectors of the group `ce` over the valence atomic
// orbitals, 0 the minimal-basis guess (`scf_Gmax` := 1.0).
// Tests: tests/scf/test_guess.cpp.
#pragma once

namespace molvane {

// Collective: every node calls it (timers "Initial Guess", "atomic
// calculations", "Orthogonalization" and the collective matrix steps).
void guess_initial();

} // namespace molvane
