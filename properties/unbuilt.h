// Entry points that the build does not have yet: property tasks.
// Each stops the run with "<what> is not available in this build"; the code
// that provides one replaces its declaration here with its own header.
#pragma once

namespace molvane {

void prop_dipole_hyperpolarizability();
// The relaxed excited-state density and gradient after the TDDFT excitation energies.
void tddft_relaxed_density();

} // namespace molvane
