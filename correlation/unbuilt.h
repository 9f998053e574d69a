// Entry points that the build does not have yet: density-fitted Hartree-Fock tasks.
// Each stops the run with "<what> is not available in this build"; the code
// that provides one replaces its declaration here with its own header.
#pragma once

namespace molvane {

void rihf_ri_test();
void rihf_fit_basis_optimize();

} // namespace molvane
