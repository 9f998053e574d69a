// Entry points that the build does not have yet: integral tests.
// Each stops the run with "<what> is not available in this build"; the code
// that provides one replaces its declaration here with its own header.
#pragma once

namespace molvane {

void int1e_numeric_gradient_test();

} // namespace molvane
