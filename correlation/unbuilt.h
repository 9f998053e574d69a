// Entry points that the build does not have yet: the references other than the conventional
// Hartree-Fock SCF and the correlated methods of the post-Hartree-Fock dispatcher. Each stops
// the run with "<what> is not available in this build" (the correlated methods name the theory
// keyword); the code that provides one replaces its declaration here with its own header.
#pragma once

#include <string_view>

namespace molvane {

// Correlated methods, by keyword.
// The closed-shell front end's methods beyond CID, CISD, CCD, CCSD and CC2 (corr_front_closed
// runs those), and the relaxed densities, orbital response and gradient of all of them.
void corr_front_closed_method(std::string_view keyword);
void corr_front_closed_densities(std::string_view keyword);
void sm_front_s(std::string_view keyword);
void sm_front_u(std::string_view keyword);
void sm_front_sn(std::string_view keyword);
void sm_front_un(std::string_view keyword);
void sm_front_rn(std::string_view keyword);
void sm_front_r(std::string_view keyword);
void sm_front_ri_r(std::string_view keyword);

} // namespace molvane
