/*
 * Supplies stopping bodies for a set of entry points so that their callers link. Each body passes
 * a label for its subsystem to unbuilt_stop, which puts it into one sentence and ends the run
 * through mp_fatal, so control does not come back to the caller. The bodies share no state, need
 * no order of calls and have no effect before the stop.
 */
#include "control/unbuilt.h"

#include "runtime/fatal.h"

namespace molvane {

// The header declares this [[noreturn]], which holds only while mp_fatal itself does not return.
// The label fills a %s, so a percent sign in it prints as it stands.
void unbuilt_stop(const char* what) {
  mp_fatal("\n %s is not available in this build\n", what);
}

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

void guess_initial() {
  unbuilt_stop("The initial guess");
}
void atom_calculations() {
  unbuilt_stop("The spherical-atom calculations");
}
void guess_fragment_centroids() {
  unbuilt_stop("The fragment guess");
}

void opt_optimize() {
  unbuilt_stop("Geometry optimisation");
}
void opt_scan() {
  unbuilt_stop("The relaxed scan");
}
void opt_read_options() {
  unbuilt_stop("Geometry optimisation");
}

// No value is returned: unbuilt_stop is [[noreturn]], so the end of this int function is not
// reached.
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

void prop_dipole_hyperpolarizability() {
  unbuilt_stop("The dipole and hyperpolarizability task");
}
void prop_compare_densities_task() {
  unbuilt_stop("The comparison of densities");
}
void prop_numeric_radial() {
  unbuilt_stop("The numerical radial analysis");
}

void rihf_ri_test() {
  unbuilt_stop("The RI test");
}
void rihf_fit_basis_optimize() {
  unbuilt_stop("The fit-basis optimiser");
}
void int1e_numeric_gradient_test() {
  unbuilt_stop("The one-electron gradient test");
}

void scf_dft_run() {
  unbuilt_stop("The Kohn-Sham SCF");
}
void scf_dft_gradient() {
  unbuilt_stop("The Kohn-Sham gradient");
}
// The caller's text becomes the subject of the printed sentence, so it should read as a noun
// phrase.
void engine_route_unavailable(const char* route) {
  unbuilt_stop(route);
}

} // namespace molvane
