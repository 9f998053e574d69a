#include "integrals/unbuilt.h"

#include "runtime/fatal.h"

namespace molvane {

void int1e_numeric_gradient_test() {
  unbuilt_stop("The one-electron gradient test");
}

} // namespace molvane
