/*
 * Reads the control settings on node 0, shares the task name with every node and picks the
 * calculation to run by a chain of string comparisons. The two parameter-fitting names branch off
 * before the set-up, while every other name goes through task_setup first, so the set-up has run
 * by the time a calculation starts. The only result looked at here is the status of the
 * second-derivative run, which decides whether an analysis follows it.
 */
#include "control/dispatch.h"

#include "chem/records.h"
#include "control/multiply_task.h"
#include "control/param_fit.h"
#include "control/setup.h"
#include "control/task_dipole.h"
#include "correlation/unbuilt.h"
#include "engine/engine.h"
#include "geometry/optimizer/opt_loop.h"
#include "geometry/paths/extremal.h"
#include "geometry/paths/irc.h"
#include "geometry/paths/irc4.h"
#include "geometry/paths/path_cartesian.h"
#include "geometry/paths/path_internal.h"
#include "geometry/paths/saddle_search.h"
#include "geometry/paths/transit.h"
#include "geometry/vibrations/vib_anharmonic.h"
#include "geometry/vibrations/vib_second_derivatives.h"
#include "geometry/vibrations/vib_thermo.h"
#include "incore/reference/incore_ri_test.h"
#include "incore/reference/incore_riopt.h"
#include "integrals/one_electron/int1e_gradient_test.h"
#include "properties/prop_compare.h"
#include "properties/prop_numeric.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/atom_calculations.h"
#include "scf/fragment_guess.h"
#include "scf/guess.h"
#include "scf/unbuilt.h"
#include "semiempirical/forcefield/dyn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace molvane {
namespace {

// The task of node 0 on every node.
std::string broadcast_task(const std::string& master_task) {
  // One byte longer than the 64 that are sent, and zeroed, so the text ends in a null on every
  // node even when the name fills all 64. A longer name is cut to 64 characters.
  char task[65] = {};
  if (mp_master()) std::strncpy(task, master_task.c_str(), 64);
  mp(task, 64, mp_byte, 0, 'b');
  return task;
}

} // namespace

void task_test(std::string_view task) {
  // The test's return value becomes the exit status of the process.
  if (task == "TEST_V44BBA") std::exit(int1e_numeric_gradient_test());
  std::exit(0);
}

void task_dispatch() {
  // Off node 0 these settings keep their default values, which is why the branches below compare
  // the broadcast name and not control.task.
  control_settings control;
  if (mp_master()) {
    control = setup_read_control();
    setup_save_control(control);
  }
  const std::string task = broadcast_task(control.task);

  // Parameter fitting reads no molecule, basis or options.
  if (task == "NDDO") return param_fit(stdin, 1, control.basis_file);
  if (task == "MM") return param_fit(stdin, 0, control.basis_file);

  task_setup(control);
  if (task == "ENERGY") {
    engine_evaluate(0);
  } else if (task == "GUESS") {
    guess_initial();
  } else if (task == "FRAGMENT_GUESS") {
    atom_calculations();
    guess_fragment_centroids();
  } else if (task == "GRADIENT") {
    engine_evaluate(1);
  } else if (task == "OPTIMIZE") {
    opt_optimize();
  } else if (task == "HESSIAN") {
    // A non-zero status skips the thermal analysis, for the same reason as in the next task.
    if (vib_second_derivatives() == 0) vib_thermo_analysis();
  } else if (task == "ANHARMONIC") {
    // A partial set of finite-difference steps leaves no Hessian to scan.
    if (vib_second_derivatives() == 0) vib_anharmonic();
  } else if (task == "SCAN") {
    opt_scan();
  } else if (task == "DYNAMIC") {
    dyn_mm_run();
  } else if (task == "SADDLE") {
    path_saddle_search();
  } else if (task == "IRC") {
    irc_run();
  } else if (task == "IRC4") {
    irc4_run();
  } else if (task == "EXTREMAL") {
    path_gradient_extremal();
  } else if (task == "PATH") {
    path_mep_optimize();
  } else if (task == "PATHX") {
    path_mep_optimize_cartesian();
  } else if (task == "TRANSIT") {
    path_synchronous_transit();
  } else if (task == "STERIC") {
    param_steric_task();
  } else if (task == "DIPOLE") {
    prop_dipole_hyperpolarizability();
  } else if (task == "POLARIZABILITY") {
    // The first integer of `polariz`: polarisability requested.
    const std::int32_t requested[1] = {1};
    // The request must be stored before engine_evaluate starts, and node 0 alone writes it.
    if (mp_master()) dic_write_at(rec::polariz, 0, std::span<const std::int32_t>(requested));
    engine_evaluate(0);
  } else if (task == "NMR") {
    if (mp_master()) dic_put(rec::magnetic, 1);
    engine_evaluate(0);
  } else if (task == "COMPARE") {
    prop_compare_densities_task();
  } else if (task == "VXC") {
    // Nothing to do.
  } else if (task == "NUMERIC") {
    numeric_check_basis(rec::molecule.name, rec::basis.name);
    engine_evaluate(0);
    prop_numeric_radial();
  } else if (task == "RITEST") {
    rihf_ri_test();
  } else if (task == "RIOPT") {
    rihf_fit_basis_optimize();
  } else if (task.starts_with("MULTIPLY")) {
    // Matched by its beginning, so a name with a suffix is accepted too; the exact names above
    // have already been tried.
    mult_test();
  } else if (task.starts_with("TEST")) {
    // Control does not come back from here, because task_test ends the process. "RITEST" cannot
    // land here, since the prefix must stand at the start.
    task_test(task);
  } else if (mp_master()) {
    // A task that matches nothing ends after the set-up; say so, so that a
    // misspelt task is not mistaken for a finished calculation.
    std::printf("\n task '%s': nothing to do after the set-up\n", task.c_str());
    std::fflush(stdout);
  }
}

} // namespace molvane
