// Entry points that the build does not have yet: parameter fitting and the steric probe task.
// Each stops the run with "<what> is not available in this build"; the code that provides one
// replaces its declaration here with its own header.
#pragma once

namespace molvane {

void param_fit(int nddo);
void param_steric_task();

} // namespace molvane
