// Entry points that the build does not have yet: property tasks.
// Each stops the run with "<what> is not available in this build"; the code
// that provides one replaces its declaration here with its own header.
#pragma once

namespace molvane {

// The TDDFT excited-state gradient (relaxed density and gradient terms). Collective: one
// message from node 0.
void tddft_gradient();

} // namespace molvane
