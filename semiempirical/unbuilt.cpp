#include "semiempirical/unbuilt.h"

#include "runtime/fatal.h"

namespace molvane {

void param_fit(int nddo) {
  unbuilt_stop(nddo ? "Fitting of NDDO parameters" : "Fitting of force-field parameters");
}
void dyn_mm_run() {
  unbuilt_stop("Molecular dynamics");
}
void param_steric_task() {
  unbuilt_stop("The steric probe task");
}
void mm_read_data_file(const char*, const char*) {
  unbuilt_stop("The force field");
}
void nddo_read_data_file(const char*, const char*) {
  unbuilt_stop("The NDDO model");
}
void mm_energy() {
  unbuilt_stop("The force field");
}
void nddo_energy() {
  unbuilt_stop("The NDDO model");
}

} // namespace molvane
