/*
 * Drives the one-component Kohn-Sham SCF from the starting orbitals to the final properties. Each
 * pass builds the density and the Fock matrix, canonicalises the orbitals and measures the
 * rotation gradient; unless the loop ends there, a Newton step and a rotation give the orbitals of
 * the next pass. The steps hand their results on through the records, so their order matters, and
 * the iteration and grid flags must be written before the density and Fock steps. Node 0 alone
 * reads and writes records here, and the values that decide when to leave the loop are broadcast
 * so that all processes leave together.
 */
#include "scf/rel_scalar_dft.h"

#include "chem/records.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/rel_dirac_dft.h"
#include "scf/scf_dft_fock.h"
#include "scf/scf_dft_run.h"
#include "scf/scf_dft_setup.h"
#include "scf/scf_dft_steps.h"
#include "scf/scf_orbital_steps.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace molvane {
namespace {

constexpr std::string_view main_timer = "SCF Equations";

// Reset at the start; the set-up reports its own timers as it goes.
constexpr std::string_view reset_timers[] = {"One-Electron Integrals", "Inversion of V-Matrix",
                                             "Orthogonalization",      "Coulomb-type Integrals",
                                             "Grid Construction",      "Numerical Integration",
                                             "Diagonalization",        "Matrix Multiply",
                                             "Plane Rotations",        "Lagrangian"};
// Reported at the end, the main timer last.
constexpr std::string_view reported_timers[] = {"Coulomb-type Integrals",
                                                "Grid Construction",
                                                "Numerical Integration",
                                                "Diagonalization",
                                                "Matrix Multiply",
                                                "Plane Rotations",
                                                main_timer};

// Members up to `functional` are shared by broadcast(). The rest keep their defaults away from
// node 0, so code run by all processes must not branch on them.
struct rel_settings {
  double convergence = 1e-6;
  int iterations[2] = {16, 16};
  int closed = 0, restrict = 0, fit = 0, necp = 0;
  functional_record functional;
  // Node 0 only: the values restored at the end, and the grid settings.
  double gmax = 1.0;
  int grid = 0, grid_adapt = 0, fitxc = 0, grid_spare = 0, diag[2] = {0, 0};
  double grid_accuracy[2] = {0, 0};

  void read_on_master() {
    convergence = dic_get_first(rec::convergence);
    dic_get_array(rec::iterations, iterations);
    closed = dic_get(rec::closed);
    restrict = dic_get(rec::restrict);
    fit = dic_get(rec::fit);
    necp = dic_get_first(rec::necp);
    functional = dic_get(rec::functional);
    gmax = dic_get_first(rec::scf_gmax);
    fitxc = dic_get(rec::fitxc);
    // An absent `grid_spare` counts as 0, and the restore at the end then writes that 0.
    grid_spare = dic_exists(rec::grid_spare) ? dic_get(rec::grid_spare) : 0;
    dic_get_array(rec::scf_diag, diag);
    grid = dic_get(rec::grid);
    // With `grid` zero the adaptation flag and the accuracies stay 0; the run then starts with
    // `fine` = 1, so the switching test does not use them.
    if (grid != 0) {
      grid_adapt = dic_get(rec::grid_adapt);
      dic_get_array(rec::grid_accuracy, grid_accuracy);
    }
  }

  void broadcast() {
    mp(&convergence, 1, mp_double, 0, 'b');
    mp(iterations, 2, mp_int, 0, 'b');
    for (int* v : {&closed, & restrict, &fit, &necp}) mp(v, 1, mp_int, 0, 'b');
    // Sent as raw bytes, so the record must stay free of pointers.
    mp(&functional, sizeof functional, mp_byte, 0, 'b');
  }
};

// Settings the model cannot run with, before any SCF work.
void check_settings(const rel_settings& s) {
  rel_dft_check_model("scalar-relativistic", 1, s.functional, s.necp, s.fit, s.restrict, s.closed);
  if (s.iterations[1] <= 0)
    mp_fatal_collective("\n the scalar-relativistic Kohn-Sham SCF takes Newton steps, which need "
                        "at least one inner iteration: iterations = %d,%d in '$scf'\n",
                        s.iterations[0], s.iterations[1]);
}

void put_diag(int first, int second) {
  const std::int32_t v[2] = {first, second};
  dic_put_array(rec::scf_diag, v);
}

} // namespace

void rel_scalar_dft_scf() {
  if (mp_master()) {
    std::printf("\n Scalar Relativistic Density Functional Calculation:\n");
    std::fflush(stdout);
  }
  for (std::string_view name : reset_timers) timer(name, '0');
  timer(main_timer, '0');
  timer(main_timer, '-');

  rel_settings s;
  int fine = 0, adapt = 0;
  if (mp_master()) {
    s.read_on_master();
    fine = s.grid == 0 || s.gmax < 0.1 ? 1 : 0;
    adapt = s.grid_adapt;
  }
  s.broadcast();
  // Placed after the broadcast because the fatal call is collective, and before the records are
  // changed so that a refused run leaves them as they were.
  check_settings(s);
  if (mp_master()) {
    dic_put(rec::grid_new, adapt);
    dic_put(rec::fitxc, 1);
    dic_put(rec::grid_spare, 1);
    put_diag(s.diag[0], 1); // canonicalise within the occupied and the virtual spaces
  }

  scf_dft_setup();
  scf_dft_orthonormalize();
  if (mp_master()) {
    std::printf("\n it.       energy       energy change    gradient     time\n");
    std::fflush(stdout);
  }

  double previous = 0, gmax = 0;
  bool converged = false;
  for (int it = 0;; ++it) {
    if (mp_master()) {
      dic_put(rec::scf_iter, it);
      dic_put(rec::grid_fine, fine);
      dic_put(rec::grid_new, adapt);
    }
    mp(&fine, 1, mp_int, 0, 'b');

    scf_dft_density();
    scf_dft_fock();
    double energy = 0;
    if (mp_master()) energy = dic_get(rec::escf);
    mp(&energy, 1, mp_double, 0, 'b');
    scf_dft_diagonalize();
    // Made once, in the first pass, from the inner limit plus one. No exit from the loop lies
    // before this line, so the call with -1 after the loop has a matching call here.
    if (it == 0) scf_dft_work_records(s.iterations[1] + 1);
    scf_dft_rotation_gradient();
    if (mp_master()) gmax = dic_get_first(rec::scf_gmax);
    mp(&gmax, 1, mp_double, 0, 'b');

    const double time = timer(main_timer, 't');
    if (mp_master()) {
      std::printf(" %3d%18.10lf%15.10lf%13.8lf%9.1lf\n", it, energy,
                  it == 0 ? 0.0 : energy - previous, gmax, time);
      std::fflush(stdout);
    }
    // An unordered comparison (a NaN gradient) does not converge.
    if (s.convergence > gmax && fine != 0) {
      converged = true;
      break;
    }
    // Leaves before the step, so the final orbitals are those that the density, Fock matrix and
    // energy of this pass belong to. The first pass runs whatever the limit.
    if (it + 1 >= s.iterations[0]) break;

    // The Newton step leaves the gradient it predicts in `scf_Gmax`.
    scf_dft_newton_step();
    double predicted = 0;
    if (mp_master()) predicted = dic_get_first(rec::scf_gmax);
    scf_dft_rotate();
    previous = energy;

    // The accurate grid once the predicted gradient is small, at the latest for the last
    // iteration; with adaptation the grid is rebuilt once more for it.
    if (mp_master()) {
      // Cleared every time, so that a rebuild is asked for in one iteration only.
      adapt = 0;
      // With 16 iterations the second test holds at it = 14, so the last pass, it = 15, has the
      // accurate grid. With an accuracy of 1e-5 the first test holds for a predicted gradient
      // below 1e-3.
      if (fine == 0 && (100.0 * s.grid_accuracy[1] > predicted || it + 2 >= s.iterations[0])) {
        fine = 1;
        adapt = s.grid_adapt;
      }
    }
  }

  if (mp_master()) {
    std::printf(converged ? " converged!\n" : " no convergence!\n");
    std::fflush(stdout);
    dic_put(rec::grid_new, 0);
  }
  scf_dft_work_records(-1);
  scf_dft_weighted_density();
  scf_dft_properties();
  if (mp_master()) {
    // Restored after the properties, which still run with the settings of the SCF.
    dic_put(rec::fitxc, s.fitxc);
    dic_put(rec::grid_spare, s.grid_spare);
    put_diag(s.diag[0], s.diag[1]);
  }
  timer(main_timer, '+');
  for (std::string_view name : reported_timers) timer(name, 'r');
}

} // namespace molvane
