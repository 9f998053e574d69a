// Entry points that the build does not have yet: second derivatives,
// vibrations and reaction paths.
// Each stops the run with "<what> is not available in this build"; the code
// that provides one replaces its declaration here with its own header.
#pragma once

namespace molvane {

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

} // namespace molvane
