#include "scf/scf_dft_run.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/scf_dft_fit.h"
#include "scf/scf_dft_fock.h"
#include "scf/scf_dft_setup.h"
#include "scf/scf_dft_steps.h"
#include "scf/scf_orbital_steps.h"

#include <cstdio>
#include <optional>
#include <string_view>

namespace molvane {
namespace {

constexpr std::string_view main_timer = "SCF Equations";

// After the switch to the accurate grid, a gradient this many times the one the last Newton
// step predicted shows that the coarse grid's response models the accurate grid's energy too
// poorly: the rest of the run takes the response on the accurate grid.
constexpr double prediction_miss = 10.0;

// The timers of a run, in the order of their reports; the main timer last.
constexpr std::string_view reported_timers[] = {
    "Overlap-type Integrals", "Coulomb-type Integrals", "Density Fit",
    "Grid Construction",      "Numerical Integration",  "Diagonalization",
    "Matrix Multiply",        "Plane Rotations",        main_timer};

// What every node needs of the settings; the rest stays on node 0.
struct run_settings {
  double convergence = 1e-6;
  int iterations[2] = {16, 16};
  int procedure = 2;
  int diagm = 2;
  int restrict = 0, closed = 0;
  functional_record functional;
  // Node 0 only.
  double gmax = 1.0;
  int grid = 0, grid_adapt = 0, fitxc = 0, grid_spare = 0;
  double grid_accuracy[2] = {0, 0};

  bool newton() const { return procedure != 1; }

  void read_on_master() {
    convergence = dic_get_first(rec::convergence);
    dic_get_array(rec::iterations, iterations);
    procedure = dic_get(rec::scf_procedure);
    diagm = dic_get_first(rec::scf_diag);
    gmax = dic_get_first(rec::scf_gmax);
    grid = dic_get(rec::grid);
    fitxc = dic_get(rec::fitxc);
    if (grid != 0) {
      grid_adapt = dic_get(rec::grid_adapt);
      dic_get_array(rec::grid_accuracy, grid_accuracy);
      grid_spare = dic_exists(rec::grid_spare) ? dic_get(rec::grid_spare) : 0;
    }
    restrict = dic_get(rec::restrict);
    closed = dic_get(rec::closed);
    functional = dic_get(rec::functional);
  }

  void broadcast() {
    mp(&convergence, 1, mp_double, 0, 'b');
    mp(iterations, 2, mp_int, 0, 'b');
    for (int* v : {&procedure, &diagm, & restrict, &closed}) mp(v, 1, mp_int, 0, 'b');
    mp(&functional, sizeof functional, mp_byte, 0, 'b');
  }
};

// Settings the loop cannot run with, before any SCF work is done.
void check_settings(const run_settings& s) {
  if (std::string why = scf_dft_functional_refusal(s.functional); !why.empty())
    mp_fatal_collective(why);
  if (!s.newton()) return;
  if (s.iterations[1] <= 0)
    mp_fatal_collective(
        "\n The Newton procedure needs at least one inner iteration: iterations = " +
        std::to_string(s.iterations[0]) + "," + std::to_string(s.iterations[1]) + " in '$scf'\n");
  if (s.restrict != 0 && s.closed == 0)
    mp_fatal_collective(
        "\n The Newton procedure has no restricted open-shell form: use $scf procedure=bfgs "
        "$end\n");
}

void put_scf_diag_flag(int flag) {
  const std::int32_t v[1] = {flag};
  dic_write_at(rec::scf_diag, 1, std::span<const std::int32_t>(v));
}

// The molecule and the bases of the run on every node, and the three-index integrals made from
// them (held when they fit the pool): the store's pool block lies above theirs. Node 0 factorises
// the fit metric left `pending` by the set-up while the other nodes make their first blocks.
struct run_fit_store {
  pool_ptr<molecule> mol;
  pool_ptr<basis_record> basis, fit_basis;
  std::optional<scf_fit_store> store;

  explicit run_fit_store(scf_fit_pending& pending) {
    int fit = 0;
    double cutij = 0.0;
    if (mp_master()) {
      fit = dic_get(rec::fit);
      cutij = dic_get_first(rec::cutij);
    }
    mp(&fit, 1, mp_int, 0, 'b');
    mp(&cutij, 1, mp_double, 0, 'b');
    if (fit == 0) return;
    mol.reset(mol_load(true, rec::molecule.name));
    // Nothing is held in the host area before the store.
    basis.reset(basis_load_shared(rec::basis.name, *mol));
    fit_basis.reset(basis_load_shared(rec::basis2.name, *mol));
    store.emplace(*basis, *fit_basis, cutij, -1, [&] { pending.finish(*fit_basis); });
    if (mp_master()) pending.finish(*fit_basis);
    if (!store->held()) store.reset();
  }
  const scf_fit_store* held() const { return store && store->held() ? &*store : nullptr; }
};

void report_timers() {
  timer(main_timer, '+');
  for (std::string_view name : reported_timers) timer(name, 'r');
}

} // namespace

std::string scf_dft_functional_refusal(const functional_record& f, std::string_view theory,
                                       std::string_view remedy) {
  // The keyword of the `dft` group, where the set-up left it (node 0).
  std::string name = "The functional";
  if (mp_master() && dic_exists(rec::functional_name.name)) {
    char keyword[65] = {};
    dic_get_array(rec::functional_name, std::span<char>(keyword, 64));
    if (keyword[0] != 0) name = std::string("The functional ") + keyword;
  }
  char text[320];
  if (f.exchange_code == static_cast<std::int32_t>(xc_exchange_code::fitted) ||
      f.kind == static_cast<std::int32_t>(xc_kind::fitted_vt2) || f.fitted != 0) {
    std::snprintf(text, sizeof text,
                  "\n %s is a set of fitted model potentials (exchange code %d, form %d) "
                  "without an energy functional: theory %.*s cannot use it\n",
                  name.c_str(), f.exchange_code, f.n[4], static_cast<int>(theory.size()),
                  theory.data());
    return text;
  }
  if (f.exact_exchange != 0) {
    std::snprintf(text, sizeof text,
                  "\n %s has %.4g exact exchange (exchange code %d, correlation code %d) and "
                  "needs the exchange matrix, which theory %.*s does not build: %.*s\n",
                  name.c_str(), f.exact_exchange, f.exchange_code, f.correlation_code,
                  static_cast<int>(theory.size()), theory.data(), static_cast<int>(remedy.size()),
                  remedy.data());
    return text;
  }
  return {};
}

void scf_dft_run() {
  if (mp_master()) {
    std::printf("\n SCF Equations:\n");
    std::fflush(stdout);
  }
  timer(main_timer, '0');
  for (std::string_view name : reported_timers)
    if (name != main_timer) timer(name, '0');
  timer(main_timer, '-');

  run_settings s;
  int fine = 1;
  if (mp_master()) {
    s.read_on_master();
    fine = s.grid == 0 || s.gmax < 0.1 ? 1 : 0;
    dic_put(rec::grid_new, s.grid_adapt);
    if (fine == 0 && s.iterations[0] > 1) dic_put(rec::fitxc, 1);
  }
  s.broadcast();

  // Densities of the stored orbitals only.
  if (s.iterations[0] < 0) {
    scf_dft_density();
    report_timers();
    return;
  }
  check_settings(s);

  scf_fit_pending pending;
  scf_dft_setup(&pending);
  scf_dft_orthonormalize();
  // The counts do not change in the run: shared once, not at every step.
  const scf_spin_sizes sizes = scf_share_spin_sizes();
  if (mp_master()) std::printf("\n it.       energy       energy change    gradient     time\n");

  std::optional<run_fit_store> fit_store;
  fit_store.emplace(pending);
  xc_response_kernels response;
  grid_shell_plans plans, response_plans;
  scf_fit_metric metric;
  xc_run_inputs xc_inputs;
  xc_inputs.mol = fit_store->mol.get();
  xc_inputs.fit = fit_store->fit_basis.get();
  xc_inputs.basis = fit_store->basis.get();
  const scf_dft_kept kept{fit_store->held(),
                          &response,
                          &plans,
                          &response_plans,
                          fit_store->mol.get(),
                          fit_store->basis.get(),
                          fit_store->fit_basis.get(),
                          &xc_inputs,
                          &metric};
  scf_dft_fock_preload(kept);

  double previous = 0, gmax = 0;
  bool converged = false;
  // Node 0: the gradient the last Newton step on the accurate grid predicted (0: none), and
  // whether the response has been moved to the accurate grid.
  double predicted = 0;
  bool accurate_response = false;
  for (int it = 0;; ++it) {
    if (mp_master()) {
      dic_put(rec::scf_iter, it);
      dic_put(rec::grid_fine, fine);
    }

    scf_dft_density(sizes);
    scf_dft_fock_kept(kept);
    // The energy is node 0's: only it prints.
    const double energy = mp_master() ? dic_get(rec::escf) : 0.0;

    // BFGS canonicalises only in iteration 0.
    if (it == 0 || s.newton()) {
      const int flag = (s.diagm > 0 && it == 0) || s.diagm > 2 ? 1 : 0;
      if (mp_master()) put_scf_diag_flag(flag);
      scf_dft_diagonalize(sizes, flag);
    }
    if (it == 0) scf_dft_work_records(s.newton() ? s.iterations[1] + 1 : s.iterations[0]);

    scf_dft_rotation_gradient(sizes);
    {
      // Every node ends the loop on the same test: one message for the gradient and the grid.
      double shared[2] = {0.0, 0.0};
      if (mp_master()) {
        shared[0] = dic_get_first(rec::scf_gmax);
        shared[1] = fine;
      }
      mp(shared, 2, mp_double, 0, 'b');
      gmax = shared[0];
      fine = static_cast<int>(shared[1]);
    }

    const double change = it == 0 ? 0.0 : energy - previous;
    const double time = timer(main_timer, 't');
    if (mp_master()) {
      std::printf(" %3d%18.10lf%15.10lf%13.8lf%9.1lf\n", it, energy, change, gmax, time);
      std::fflush(stdout);
    }

    // An unordered comparison (a NaN gradient) does not converge.
    if (s.convergence > gmax && fine != 0) {
      converged = true;
      break;
    }
    if (it + 1 >= s.iterations[0]) break;

    if (s.newton()) {
      // The response models the energy only with the fitted exchange-correlation; with the
      // density matrices' the Newton steps are approximate on either grid.
      if (mp_master() && predicted > 0 && gmax > prediction_miss * predicted && s.grid_spare != 0 &&
          s.fitxc != 0 && !accurate_response) {
        dic_put(rec::grid_spare, 0);
        accurate_response = true;
      }
      scf_dft_newton_step_kept(kept);
      // The predicted gradient steers node 0's choices below only.
      if (mp_master()) {
        gmax = dic_get_first(rec::scf_gmax);
        predicted = fine != 0 ? gmax : 0;
      }
    } else {
      scf_dft_bfgs_step();
    }
    scf_dft_rotate(sizes);
    previous = energy;

    // The grid of the next iteration: the accurate one once the gradient is
    // small, and at the latest for the last three iterations.
    if (mp_master()) {
      int grid_new = 0;
      if (fine == 0 && (s.grid_accuracy[1] > gmax || it + 3 >= s.iterations[0])) {
        grid_new = s.grid_adapt;
        dic_put(rec::fitxc, s.fitxc);
        fine = 1;
      }
      dic_put(rec::grid_new, grid_new);
    }
  }

  fit_store.reset();

  if (mp_master()) {
    if (accurate_response) dic_put(rec::grid_spare, s.grid_spare);
    std::printf(converged ? " converged!\n" : " no convergence!\n");
    std::fflush(stdout);
  }
  const int last_flag = s.diagm > 1 ? 1 : 0;
  if (mp_master()) put_scf_diag_flag(last_flag);
  scf_dft_diagonalize(sizes, last_flag);
  scf_dft_work_records(-1);
  scf_dft_weighted_density();
  scf_dft_properties();
  report_timers();
}

bool scf_dft_converged() {
  const double convergence = dic_get_first(rec::convergence);
  const double gmax = dic_get_first(rec::scf_gmax);
  const int fine = dic_exists(rec::grid_fine) ? dic_get(rec::grid_fine) : 1;
  return convergence > gmax && fine != 0;
}

} // namespace molvane
