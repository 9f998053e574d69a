// Entry points that the build does not have yet: the four-component guess. It
// stops the run with "<what> is not available in this build"; the code that provides one
// replaces its declaration here with its own header.
#pragma once

namespace molvane {

// The four-component forms of the initial guess (spinor core orbitals,
// minimal-basis spinors and the spinor save file).
void guess_four_component();

} // namespace molvane
