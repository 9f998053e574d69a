/*
 * Obtains the Cartesian second derivatives, and those of the dipole and response values, from one
 * analytic evaluation or from gradients at displaced structures. The entry function settles the
 * settings on node 0 and broadcasts what the other nodes need to take the same branch. The
 * numerical route evaluates or reads back one step at a time and stores its results as a row of
 * the work records; only a complete run combines the rows into the final records. The molecule
 * record carries the displaced structure into each evaluation.
 */
#include "geometry/vibrations/vib_second_derivatives.h"

#include "chem/molecule.h"
#include "chem/records.h"
#include "engine/energy_block.h"
#include "engine/engine.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Dipole (3) and the response values of the first wavelength (33).
constexpr int property_size = 36;

// The settings of a finite-difference run, node 0's view.
struct fd_run {
  int scheme = 0;           // 1 forward, otherwise central
  int first = 0, last = -1; // steps of this run; first -1: read them all
  double h = 0;             // step length (bohr)
  int n = 0;                // Cartesian coordinates
  int atoms = 0;
  int nwave = 1;
  bool polariz = false; // response values requested
  std::FILE* input = nullptr;
  bool records = false; // work records created

  bool read_back() const { return first == -1; }
  // Step numbers are inclusive at both ends. With n = 9 and central differences the steps are 0 to
  // 18, and a run with first = 4, last = 9 does the forward moves of coordinates 4 to 9.
  bool runs(int step) const { return first == -1 || (first <= step && step <= last); }
};

std::string step_group(int step) {
  char name[32];
  std::snprintf(name, sizeof name, "energy%03d", step);
  return name;
}

// The results of one step: an evaluation of order 1, or the group of the
// input that holds them.
void step_results(fd_run& run, int step) {
  // Reading back involves node 0 alone, so the other nodes leave at once; an evaluation below is
  // entered by every node.
  if (run.read_back()) {
    if (!mp_master()) return;
    const std::string name = step_group(step);
    setup_read_energy_group(name, run.atoms, run.nwave, run.input);
    std::int32_t have[3];
    dic_get_array(rec::have_e, have);
    if (!have[1])
      mp_fatal("*** error in '$%s' : step %d needs its energy and gradient (e= and g=) given "
               "back\n",
               name.c_str(), step);
    return;
  }
  engine_evaluate(1);
  const std::string_view none;
  print_energy_block(rec::energy.name, rec::gradient.name, none, rec::dipole.name,
                     run.polariz ? rec::polarizability.name : none, none, none, run.atoms, "num>",
                     step);
}

// Node 0: the work records, created at the first step the run handles.
void create_work_records(fd_run& run) {
  // store_step calls this for every step, and the flag makes the allocation happen once. Creating
  // the records here rather than at the start leaves a run that handles no step without them.
  if (run.records) return;
  const i64 n = run.n;
  // The Hessian record comes before the work records, so that writing it
  // at the end cannot come between them and their release.
  if (!dic_exists(rec::hessian)) dic_alloc(rec::hessian, packed_size(n));
  dic_alloc(rec::num_gradient0, n);
  dic_alloc(rec::num_gradient_forward, n * n);
  dic_alloc(rec::num_gradient_backward, n * n);
  dic_alloc(rec::num_property0, property_size);
  dic_alloc(rec::num_property_forward, property_size * n);
  dic_alloc(rec::num_property_backward, property_size * n);
  run.records = true;
}

// Releases in the reverse order of create_work_records, which has to stay matched when a record is
// added to either list.
void free_work_records() {
  dic_free(rec::num_property_backward.name);
  dic_free(rec::num_property_forward.name);
  dic_free(rec::num_property0.name);
  dic_free(rec::num_gradient_backward.name);
  dic_free(rec::num_gradient_forward.name);
  dic_free(rec::num_gradient0.name);
}

// Node 0: the energy of the last step; its gradient and property vector
// into row `row` of the given records.
double store_step(fd_run& run, const record_key<double, 0>& gradients,
                  const record_key<double, 0>& properties, int row, double* g, double* p) {
  create_work_records(run);
  const i64 n = run.n;
  const double e = dic_get(rec::energy);
  dic_read_at(rec::gradient, 0, std::span<double>(g, n));
  dic_read_at(rec::dipole, 0, std::span<double>(p, 3));
  dic_read_at(rec::polarizability, 0, std::span<double>(p + 3, 33));
  dic_write_at(gradients, row * n, std::span<const double>(g, n));
  // The 36 values of a row are the dipole in 0 to 2 and the response values in 3 to 35; assemble
  // splits them by these positions.
  dic_write_at(properties, row * property_size, std::span<const double>(p, property_size));
  // numerical sets this record to 1 before its first step. Clearing it after each stored step
  // means that only the first step of a run starts with 1.
  dic_put(rec::grid_adapt, 0);
  return e;
}

void analytic() {
  if (mp_master()) std::printf("\n ANALYTICAL COMPUTATION OF SECOND DERIVATIVES\n");
  engine_evaluate(2);
  if (!mp_master()) return;
  double a[6];
  dic_read_at(rec::polarizability, 0, std::span<double>(a));
  for (double& v : a) v = 0.0 - v; // -(+0) prints as 0, not -0
  std::printf(" Dipole Polarizability:\n %12.6lf\n %12.6lf %12.6lf\n %12.6lf %12.6lf %12.6lf\n",
              a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Node 0, after a complete run: the reference results back in place, the
// gradient check, the Hessian and the property derivatives.
void assemble(const fd_run& run, molecule& mol, const double* reference, double e0,
              const double* ef, const double* eb) {
  const i64 n = run.n;
  const bool central = run.scheme != 1;
  const double h = run.h;
  for (i64 i = 0; i < n; ++i) mol.xyz[i] = reference[i];
  mol_save(rec::molecule.name, mol);

  mem_array<double> g0(n), p0(property_size);
  dic_read_at(rec::num_gradient0, 0, std::span<double>(g0.data(), n));
  dic_read_at(rec::num_property0, 0, std::span<double>(p0.data(), property_size));
  // Up to here these records hold the results of the last displaced step, so the reference values
  // must go back before the final energy block is printed from them.
  dic_write_at(rec::gradient, 0, std::span<const double>(g0.data(), n));
  dic_write_at(rec::dipole, 0, std::span<const double>(p0.data(), 3));
  dic_write_at(rec::polarizability, 0, std::span<const double>(p0.data() + 3, 33));
  dic_put(rec::energy, e0);

  std::printf("\n NUMERICAL AND ANALYTICAL GRADIENT\n");
  for (i64 i = 0; i < n; ++i) {
    // Compares energy differences with the analytic gradient; the brackets show the deviation. For
    // E = q^2/2 at q = 1 with h = 0.01 the forward value is 0.01005/0.01 = 1.005, off by 0.005,
    // while the central value is 0.02/0.02 = 1.
    const double f = (ef[i] - e0) / h;
    if (central) {
      const double c = (ef[i] - eb[i]) / (2 * h);
      std::printf(" %12.9lf (%12.9lf) %12.9lf (%12.9lf) %12.9lf\n", f, f - g0[i], c, c - g0[i],
                  g0[i]);
    } else {
      std::printf(" %12.9lf (%12.9lf) %12.9lf\n", f, f - g0[i], g0[i]);
    }
  }

  // Each slot gathers the two one-sided differences of its pair, then one
  // division.
  mem_array<double> hessian(packed_size(n)), g1(n), g2(n);
  mem_array<double> derivatives(property_size * n), p1(property_size), p2(property_size);
  vec_fill(hessian.data(), 0.0, hessian.size());
  for (i64 j = 0; j < n; ++j) {
    dic_read_at(rec::num_gradient_forward, j * n, std::span<double>(g1.data(), n));
    if (central) dic_read_at(rec::num_gradient_backward, j * n, std::span<double>(g2.data(), n));
    // A forward run has no backward rows, so the reference gradient takes their place for every
    // column.
    const double* back = central ? g2.data() : g0.data();
    engine_fd_add_column(std::span<double>(hessian.data(), hessian.size()), j,
                         std::span<const double>(g1.data(), n), std::span<const double>(back, n));
    dic_read_at(rec::num_property_forward, j * property_size,
                std::span<double>(p1.data(), property_size));
    if (central)
      dic_read_at(rec::num_property_backward, j * property_size,
                  std::span<double>(p2.data(), property_size));
    const double* pb = central ? p2.data() : p0.data();
    const double scale = central ? 1 / (2 * h) : 1 / h;
    double* dj = derivatives.data() + j * property_size;
    for (int k = 0; k < property_size; ++k) dj[k] = (p1[k] - pb[k]) * scale;
  }
  // Two differences share a slot, which doubles the usual divisor of 2h or h. With a curvature of
  // 0.5 and h = 0.01 each central difference is 0.01, their sum 0.02, and 0.02/0.04 gives 0.5
  // again.
  vec_scale(hessian.data(), 1 / ((central ? 4 : 2) * h), hessian.size());

  // Dipole rows, then the three blocks of the response rows.
  mem_array<double> dipole_x(3 * n), polariz_x(33 * n);
  // Regroups the values from one row of 36 per coordinate into separate blocks starting at 0, 6n
  // and 15n, coordinate running slowest. The vibrational analysis reads the blocks at these same
  // offsets, so both places must change together.
  for (i64 j = 0; j < n; ++j) {
    const double* dj = derivatives.data() + j * property_size;
    for (int k = 0; k < 3; ++k) dipole_x[3 * j + k] = dj[k];
    for (int k = 0; k < 6; ++k) polariz_x[6 * j + k] = dj[3 + k];
    for (int k = 0; k < 9; ++k) polariz_x[6 * n + 9 * j + k] = dj[9 + k];
    for (int k = 0; k < 18; ++k) polariz_x[15 * n + 18 * j + k] = dj[18 + k];
  }

  // The work records go before the final ones are written, as the order of allocation in
  // create_work_records expects; everything needed from them is in local arrays by now.
  free_work_records();
  dic_write_at(rec::hessian, 0, std::span<const double>(hessian.data(), hessian.size()));
  dic_write_at(rec::dipole_x, 0, std::span<const double>(dipole_x.data(), 3 * n));
  dic_write_at(rec::polarizability_x, 0, std::span<const double>(polariz_x.data(), 33 * n));
  const std::string_view none;
  print_energy_block(rec::energy.name, rec::gradient.name, rec::hessian.name, rec::dipole.name,
                     rec::polarizability.name, rec::dipole_x.name,
                     run.polariz ? rec::polarizability_x.name : none, run.atoms, "eng>", -1);
}

// Returns 0 after a complete run, 1 after a partial one.
int numerical(fd_run& run, molecule* mol) {
  const int n = run.n;
  // The number of the last step: for n = 9 it is 9 with forward and 18 with central differences.
  // This relies on the caller having limited scheme to 2.
  const int full = run.scheme * n;
  const bool partial = run.first > 0 || run.last < full;
  const bool central = run.scheme != 1;
  // Node 0: the reference structure, a gradient and a property vector, the
  // step energies.
  const i64 m = mp_master() ? n : 0;
  mem_array<double> reference(m), g(m), p(mp_master() ? property_size : 0), ef(m), eb(m);
  double e0 = 0;
  if (mp_master()) {
    std::printf("\n NUMERICAL COMPUTATION OF SECOND DERIVATIVES\n");
    if (partial) std::printf(" steps %d to %d\n\n", run.first, run.last);
    for (int i = 0; i < n; ++i) reference[i] = mol->xyz[i];
    std::int32_t polariz[2];
    dic_get_array(rec::polariz, polariz);
    // The second entry replaces the first for the evaluations that follow, and also decides
    // whether the response values are printed.
    polariz[0] = polariz[1];
    dic_put_array(rec::polariz, polariz);
    run.polariz = polariz[0] != 0;
    dic_put(rec::grid_adapt, 1);
  }
  // Given-back steps were converged by the runs that computed them.
  std::optional<engine_fd_scf_convergence> tight;
  // The object lives until this function returns, so it spans all the evaluations of the run.
  if (!run.read_back()) tight.emplace();

  // A run that starts at step 1 or later has no reference energy or gradient. It counts as partial
  // and returns before assemble, which needs both.
  if (run.first == -1 || run.first == 0) {
    if (mp_master() && !run.read_back())
      std::printf(" COmpute ENERGY at the reference geometry:\n");
    step_results(run, 0);
    if (mp_master())
      e0 = store_step(run, rec::num_gradient0, rec::num_property0, 0, g.data(), p.data());
  }

  for (int pass = 0; pass < (central ? 2 : 1); ++pass) {
    const double shift = pass == 0 ? run.h : -run.h;
    for (int i = 1; i <= n; ++i) {
      // Backward steps continue the numbering after the n forward ones: with n = 9 the backward
      // move of coordinate 4 is step 13.
      const int step = pass * n + i;
      if (!run.runs(step)) continue;
      if (mp_master()) {
        std::printf(pass == 0 ? "\n Step %10.8lf au FORWARD  for coordinate %3d:\n"
                              : "\n Step %10.8lf au BACKWARD for coordinate %3d:\n",
                    run.h, i);
        mol->xyz[i - 1] = reference[i - 1] + shift;
        mol_save(rec::molecule.name, *mol);
      }
      step_results(run, step);
      if (mp_master()) {
        const auto& gradients = pass == 0 ? rec::num_gradient_forward : rec::num_gradient_backward;
        const auto& properties = pass == 0 ? rec::num_property_forward : rec::num_property_backward;
        (pass == 0 ? ef : eb)[i - 1] =
            store_step(run, gradients, properties, i - 1, g.data(), p.data());
        // Copying the reference value back, instead of subtracting the shift, keeps rounding out
        // of the later steps. Only the local structure is reset here; the record changes at the
        // next save.
        mol->xyz[i - 1] = reference[i - 1];
      }
    }
  }

  // The work records stay allocated and the molecule record stays at the last structure of the
  // run. The flag derives from broadcast values, so all nodes return the same result.
  if (partial) return 1;
  if (!mp_master()) return 0;
  assemble(run, *mol, reference.data(), e0, ef.data(), eb.data());
  return 0;
}

} // namespace

int vib_second_derivatives(std::FILE* input) {
  std::int32_t given = 0;
  if (mp_master()) {
    std::int32_t have[3];
    dic_get_array(rec::have_e, have);
    given = have[2];
  }
  mp_bcast(&given, 1);
  if (given) return 0;

  pool_ptr<molecule> mol;
  fd_run run;
  run.input = input;
  if (mp_master()) {
    mol.reset(mol_load(false, rec::molecule.name));
    run.atoms = mol->atoms;
    run.n = 3 * mol->atoms;
    run.scheme = dic_get(rec::num_nd);
    std::int32_t kd[2];
    dic_get_array(rec::num_kd, kd);
    run.first = kd[0];
    run.last = kd[1];
    run.h = dic_get(rec::num_dx);
    run.nwave = dic_get(rec::nwave);
    // Every scheme above 1 is central differences: two displaced
    // structures per coordinate, however large the number given.
    if (run.scheme > 2) run.scheme = 2;
    if (run.scheme < 0)
      mp_fatal("*** error in '$d2edr2' : displace=%d (1 forward, 2 central differences)\n",
               run.scheme);
    // Written as a negation so that a step length that is not a number is refused as well.
    if (run.scheme != 0 && !(run.h > 0))
      mp_fatal("*** error in '$d2edr2' : length=%g is not positive\n", run.h);
    if (run.scheme != 0 && run.first < -1)
      mp_fatal("*** error in '$d2edr2' : steps=%d,%d (the first step is -1 or more)\n", run.first,
               run.last);
    // Has to follow the limit on scheme: displace=5 with n = 9 must give 18 steps, not 45.
    if (run.last == -1) run.last = run.scheme * run.n;
  }
  mp_bcast(&run.n, 1);
  mp_bcast(&run.atoms, 1);
  mp_bcast(&run.scheme, 1);
  // The step length and the number of wavelengths are not sent, because only node 0 moves atoms
  // and reads groups.
  int steps[2] = {run.first, run.last};
  mp_bcast(steps, 2);
  run.first = steps[0];
  run.last = steps[1];

  int result = 0;
  if (run.scheme == 0) {
    analytic();
  } else {
    result = numerical(run, mol.get());
  }
  // Marks the Hessian as present, so that a later call returns at the test on the same flag. A
  // partial run leaves the flag alone.
  if (result == 0 && mp_master()) {
    const std::int32_t one = 1;
    dic_write_at(rec::have_e, 2, std::span<const std::int32_t>(&one, 1));
  }
  return result;
}

} // namespace molvane
