// Entry points of subsystems that this build does not have yet. Each stops
// the run with "<what> is not available in this build"; the subsystem that
// provides one replaces its declaration here with its own header.
#pragma once

namespace molvane {

// Prints " <what> is not available in this build" and makes the fatal stop.
[[noreturn]] void unbuilt_stop(const char* what);

// Semi-empirical model, force field and dynamics.
void param_fit(int nddo);
void dyn_mm_run();
void param_steric_task();
void mm_read_data_file(const char* file, const char* group);
void nddo_read_data_file(const char* file, const char* group);
void mm_energy();
void nddo_energy();

// Initial guess and atomic calculations.
void guess_initial();
void atom_calculations();
void guess_fragment_centroids();

// Geometry optimisation.
void opt_optimize();
void opt_scan();
void opt_read_options();

// Second derivatives, vibrations and reaction paths.
int vib_second_derivatives();
void vib_thermo_analysis();
void vib_anharmonic();
void path_saddle_search();
void irc_run();
void irc4_run();
void path_gradient_extremal();
void path_mep_optimize();
void path_mep_optimize_cartesian();
void path_synchronous_transit();

// Properties.
void prop_dipole_hyperpolarizability();
void prop_compare_densities_task();
void prop_numeric_radial();

// Density-fitted methods and tests.
void rihf_ri_test();
void rihf_fit_basis_optimize();
void int1e_numeric_gradient_test();

// SCF and correlation routes of the energy engine.
void scf_dft_run();
void scf_dft_gradient();
void engine_route_unavailable(const char* route);

} // namespace molvane
