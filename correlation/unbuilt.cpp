#include "correlation/unbuilt.h"

#include "runtime/fatal.h"

namespace molvane {

void rihf_ri_test() {
  unbuilt_stop("The RI test");
}
void rihf_fit_basis_optimize() {
  unbuilt_stop("The fit-basis optimiser");
}

} // namespace molvane
