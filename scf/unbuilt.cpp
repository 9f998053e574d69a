#include "scf/unbuilt.h"

#include "runtime/fatal.h"

namespace molvane {

void guess_four_component() {
  unbuilt_stop("The four-component initial guess");
}

} // namespace molvane
