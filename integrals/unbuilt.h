// Entry points that the build does not have yet: integral tests.
// Each stops the run with "<what> is not available in this build"; the code
// that provides one replaces its declaration here with its own header.
#pragma once

namespace molvane {

// None at present.

} // namespace molvane
