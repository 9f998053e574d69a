#include "properties/unbuilt.h"

#include "runtime/fatal.h"

namespace molvane {

void prop_dipole_hyperpolarizability() {
  unbuilt_stop("The dipole and hyperpolarizability task");
}

} // namespace molvane
