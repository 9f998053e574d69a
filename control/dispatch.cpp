#include "control/dispatch.h"

namespace molvane {

// Calculation control is not built yet: a run ends after the start-up.
void task_dispatch() {}

} // namespace molvane
