#include "properties/unbuilt.h"

#include "runtime/fatal.h"

namespace molvane {

void prop_dipole_hyperpolarizability() {
  unbuilt_stop("The dipole and hyperpolarizability task");
}

void tddft_relaxed_density() {
  unbuilt_stop("TDDFT excited-state gradients");
}

} // namespace molvane
