/*
 * Passes unbuilt_stop the name of the requested task; a nonzero nddo selects the NDDO wording.
 */
#include "semiempirical/unbuilt.h"

#include "runtime/fatal.h"

namespace molvane {

void param_fit(int nddo) {
  unbuilt_stop(nddo ? "Fitting of NDDO parameters" : "Fitting of force-field parameters");
}
void param_steric_task() {
  unbuilt_stop("The steric probe task");
}

} // namespace molvane
