#include "integrals/two_electron/unbuilt.h"

#include "runtime/fatal.h"

namespace molvane {

void fit2c_pair_fit_gradient() {
  unbuilt_stop("The gradient of the pair-atomic two-centre fit");
}

void ri3c_store_magnetic() {
  unbuilt_stop("The magnetic three-index integrals");
}

} // namespace molvane
