/*
 * Ends the run through the collective fatal stop, so all nodes must make the call together.
 */
#include "properties/unbuilt.h"

#include "runtime/fatal.h"

namespace molvane {

void tddft_gradient() {
  mp_fatal_collective("\n TDDFT excited-state gradients is not available in this build\n");
}

} // namespace molvane
