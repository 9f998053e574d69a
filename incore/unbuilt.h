// Entry points of the in-core family that this build does not have yet. Each stops the run with
// "<what> is not available in this build"; the code that provides one replaces its declaration
// here with its own header.
#pragma once

#include <string_view>

namespace molvane {

// The in-core configuration-interaction and coupled-cluster drivers (CIS, CID, CCD, CISD,
// CISDT, CI(n), UCI(n)) with the spin-orbital and open-shell integral transformations they
// start from.
[[noreturn]] void incore_ci_drivers(std::string_view theory);

} // namespace molvane
