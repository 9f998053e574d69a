// Entry points that the build does not have yet: the pair-atomic two-centre fit of the LE models
// with its gradient, the magnetic three-index integrals and the extension of an (m|no) record
// (steps of coulomb_type_integrals and coulomb_type_gradient). Each stops the run with "<what> is
// not available in this build"; the code that provides one replaces its declaration here with its
// own header.
#pragma once

namespace molvane {

void fit2c_pair_fit();
// Its gradient (a step of coulomb_type_gradient).
void fit2c_pair_fit_gradient();
void ri3c_store_magnetic();
// Extending an existing (m|no) record by more orbitals (scf_ri_direct_pass without the
// new-record flag).
void ri3c_store_mno_append();

} // namespace molvane
