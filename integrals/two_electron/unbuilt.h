// Entry points that the build does not have yet: the gradient of the pair-atomic two-centre fit
// of the LE models and the magnetic three-index integrals (steps of coulomb_type_integrals and
// coulomb_type_gradient). Each stops the run with "<what> is
// not available in this build"; the code that provides one replaces its declaration here with its
// own header.
#pragma once

namespace molvane {

void ri3c_store_magnetic();

} // namespace molvane
