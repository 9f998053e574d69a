#include "properties/unbuilt.h"

#include "runtime/fatal.h"

namespace molvane {

void prop_dipole_hyperpolarizability() {
  unbuilt_stop("The dipole and hyperpolarizability task");
}
void prop_numeric_radial() {
  unbuilt_stop("The numerical radial analysis");
}

} // namespace molvane
