// Entry points that the build does not have yet: the four-component and fragment guesses, the
// RI-DFT gradient densities and the integral-direct RI-DFT SCF. Each
// stops the run with "<what> is not available in this build"; the code that provides one
// replaces its declaration here with its own header.
#pragma once

namespace molvane {

// The four-component forms of the initial guess (spinor core orbitals,
// minimal-basis spinors and the spinor save file).
void guess_four_component();
void guess_fragment_centroids();
// The gradient densities of the density-fitted hybrid SCF (its gradient flag) and its
// integral-direct form.
void scf_ridft_gradient_densities();
void scf_ridft_hybrid_direct();

} // namespace molvane
