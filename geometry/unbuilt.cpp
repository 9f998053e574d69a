/*
 * Supplies definitions for tasks that have no implementation in this build: each passes its own
 * task name to unbuilt_stop, which ends the run.
 */
#include "geometry/unbuilt.h"

#include "runtime/fatal.h"

namespace molvane {

// There is no value to return here, so this relies on unbuilt_stop not coming back.
int vib_second_derivatives() {
  unbuilt_stop("The second-derivative task");
}
void vib_thermo_analysis() {
  unbuilt_stop("Thermochemistry");
}
void vib_anharmonic() {
  unbuilt_stop("The anharmonic analysis");
}
void path_saddle_search() {
  unbuilt_stop("The saddle-point search");
}
void irc_run() {
  unbuilt_stop("The intrinsic reaction coordinate");
}
void irc4_run() {
  unbuilt_stop("The intrinsic reaction coordinate (IRC4)");
}
void path_gradient_extremal() {
  unbuilt_stop("The gradient-extremal path");
}
void path_mep_optimize() {
  unbuilt_stop("The chain-of-structures path");
}
void path_mep_optimize_cartesian() {
  unbuilt_stop("The chain-of-structures path (PATHX)");
}
void path_synchronous_transit() {
  unbuilt_stop("The synchronous transit");
}

} // namespace molvane
