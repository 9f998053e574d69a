/*
 * Stops the run with a message when magnetic three-index integrals are requested.
 */
#include "integrals/two_electron/unbuilt.h"

#include "runtime/fatal.h"

namespace molvane {

void ri3c_store_magnetic() {
  unbuilt_stop("The magnetic three-index integrals");
}

} // namespace molvane
