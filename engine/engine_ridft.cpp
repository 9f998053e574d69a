/*
 * Carries out one energy or gradient evaluation for the RI and LE routes. The steps hand their
 * data on through named records rather than arguments, so the order of calls is fixed: metric
 * records, one-electron integrals, three-index integrals, SCF, then results, saved orbitals and
 * printing. The RI route also inverts the metric before the three-index step and puts the gradient
 * between the SCF and the release of the three-index records. The check functions only stop the
 * run with a message or return, and they create no records.
 */
#include "engine/engine_ridft.h"

#include "chem/records.h"
#include "correlation/dispatch/corr_orbitals.h"
#include "correlation/local/ledft_scf.h"
#include "dft/xc_integration/xc_gradient.h"
#include "integrals/two_electron/fit_inverse.h"
#include "integrals/two_electron/gradient_steps.h"
#include "integrals/two_electron/int1e_step.h"
#include "integrals/two_electron/ri3c_step.h"
#include "linalg/storage.h"
#include "properties/prop_print_results.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "scf/guess_file.h"
#include "scf/scf_dft_run.h"
#include "scf/scf_ridft.h"

#include <span>

namespace molvane {
namespace {

using i64 = std::int64_t;

// These names link the steps: the record one call writes is found by a later call under the same
// name.
constexpr std::string_view metric_record = "VMM", gradient_metric = "PMM";
constexpr std::string_view moment_record = "s";
constexpr std::string_view index_record = "IMNN", data_record = "VMNN";
constexpr std::string_view fit_total = "d"; // the direct SCF's total fit coefficients

// Node 0: the metric records, created before the integral records so that they outlive them
// (an existing record of the same size is reused). The set-up created the SCF records.
void create_records(const engine_ridft_settings& s) {
  if (!mp_master()) return;
  // Sizes are in bytes of 8-byte doubles. With nfit = 4 the packed triangle has 10 elements, so
  // VMM takes 240 bytes for its three blocks and PMM takes 80.
  const i64 q = packed_size(s.nfit);
  if (s.direct != 0) dic_alloc(fit_total, 8 * i64{s.nfit});
  dic_alloc(metric_record, 24 * q);
  dic_alloc(gradient_metric, 8 * q);
}

// The result records of the RI and LE routes: ET = tr(D T), the moments tr(D Sxyz); node 0 writes
// Energy = ESCF, ET, Ev = E1 - ET, EJ, Ex, Ec and the dipole (nuclear moments - tr(D Sxyz)).
void write_results(const engine_ridft_settings& s, const double energy[5],
                   const double nuclear_moments[9]) {
  // Every node runs the two traces, while the records are written by node 0 alone. D, T and Sxyz
  // must therefore still exist when this is called.
  double t = 0, m[9] = {};
  packed_expectation_values("D", "T", std::span<double>(&t, 1), 0, 1, s.nbasis);
  packed_expectation_values("D", "Sxyz", std::span<double>(m, 9), 0, 9, s.nbasis);
  if (mp_master()) {
    double dipole[9];
    for (int k = 0; k < 9; ++k) dipole[k] = nuclear_moments[k] - m[k];
    // The slots of energy are total, one-electron, Coulomb, exchange and correlation, in this
    // order. Both SCF routes must fill them this way.
    dic_put(rec::energy, energy[0]);
    dic_put(rec::escf, energy[0]);
    dic_put(rec::e_t, t);
    // The one-electron energy contains the kinetic part, so the rest is the potential part: E1 =
    // -10 with ET = 4 gives Ev = -14.
    dic_put(rec::e_v, energy[1] - t);
    dic_put(rec::e_j, energy[2]);
    dic_put(rec::e_x, energy[3]);
    dic_put(rec::e_c, energy[4]);
    dic_put_array(rec::dipole, std::span<const double>(dipole, 9));
  }
}

} // namespace

void engine_ridft_check(const engine_ridft_settings& s) {
  // An empty string means the functional is accepted. The stop is collective, so all nodes have to
  // make this call with the same settings.
  if (const std::string why = scf_ridft_functional_refusal(s.functional); !why.empty())
    mp_fatal_collective(why);
}

namespace {

// The analytic gradient after the SCF that prepared its densities: one-electron (and core
// potential) terms, the metric and three-index terms of the gradient densities, then the
// exchange-correlation term of the fitted densities on the moving grid.
void ridft_gradient(const engine_ridft_settings& s) {
  // The ECP name is filled in only when some atom carries a core potential; otherwise the field
  // keeps its default.
  one_electron_gradient_names one;
  if (s.necp != 0) one.ecp = rec::ecp.name;
  if (s.four == 0)
    one_electron_gradient(one, s.field, s.cutij0);
  else
    one_electron_gradient_rel(one, s.field, s.cutij0);
  coulomb_type_gradient_names names;
  names.pmm = gradient_metric;
  // Integral-direct: the metric term goes into PMM first, then each spin contracts its own weights
  // with its own occupied orbitals. A restricted run makes the alpha pass only.
  if (s.direct != 0) {
    fit_metric_gradient(gradient_metric, rec::gradient.name, rec::molecule.name, rec::basis2.name);
    names.weights = "VmnoA";
    coulomb_type_gradient_mno(names, "Ca", 0, s.na, s.four, s.cutij0);
    if (s.restrict == 0) {
      names.weights = "VmnoB";
      coulomb_type_gradient_mno(names, "Cb", 0, s.nb, s.four, s.cutij0);
      dic_free("VmnoB");
    }
    dic_free("VmnoA");
  } else {
    // Stored integrals: by now the SCF has replaced the contents of VMNN with the gradient
    // density, which is why the data record is passed as weights.
    names.index = index_record;
    names.weights = data_record;
    coulomb_type_gradient(names, s.four, s.v_alg, s.cutij0, s.ricut);
  }
  // Closed shell needs both a restricted run and equal spin counts: restrict = 1 with na = 5 and
  // nb = 4 still gives 0.
  const int closed = s.restrict != 0 && s.na == s.nb ? 1 : 0;
  xc_fit_gradient(rec::molecule.name, rec::basis2.name, "Grid", rec::gradient.name, "da", "db",
                  "atomic_d", s.functional, closed);
}

} // namespace

void engine_ridft_route(std::string_view theory, const engine_ridft_settings& s, int derivative) {
  const bool master = mp_master();
  create_records(s);
  int1e_step_records one;
  if (s.necp != 0) one.ecp = rec::ecp.name;
  one.h = "H";
  one.t = "T";
  one.sxyz = "Sxyz";
  double nuclear = 0, nuclear_moments[9] = {};
  one_electron_integrals(one, &nuclear, s.field, nuclear_moments, s.four, s.cutij0);
  // The inverted metric and the record "s" have to be ready before the SCF, which fits the density
  // with them.
  invert_v_matrix(rec::molecule.name, rec::basis2.name, "mm_b", metric_record, moment_record,
                  s.ricut);
  ri3c_step_names steps;
  // With direct != 0 both names stay at their defaults, so the integral step stores no three-index
  // data.
  if (s.direct == 0) {
    steps.index = index_record;
    steps.data = data_record;
  }
  coulomb_type_integrals(steps, s.four, s.v_alg, s.cutij0, s.ricut);

  scf_ridft_names names;
  scf_ridft_settings set;
  set.restrict = s.restrict, set.na = s.na, set.nb = s.nb, set.n = s.nbasis, set.nfit = s.nfit;
  set.convergence = s.convergence, set.grid_adapt = s.grid_adapt, set.iterations = s.iterations;
  // Only node 0 reads the record; the broadcast gives the other nodes the same value before the
  // SCF starts.
  if (master) set.xmax = dic_get(rec::scf_xmax);
  mp_bcast(&set.xmax, 1);
  // A request for second derivatives also becomes 1, because the SCF prepares densities for a
  // first derivative at most.
  set.gradient = derivative >= 1 ? 1 : 0;
  set.four = s.four, set.threshold = s.cutij0;
  double energy[5] = {};
  if (s.direct != 0)
    scf_ridft_hybrid_direct(names, set, s.functional, nuclear, energy);
  else
    scf_ridft_hybrid(names, set, s.functional, nuclear, energy);
  // Must come before the records below are freed, since the gradient on stored integrals reads
  // both of them.
  if (derivative >= 1) ridft_gradient(s);
  if (s.direct == 0) {
    dic_free(data_record);
    dic_free(index_record);
  }

  // Needs only the one-electron records and the density, so the large three-index records can go
  // first. Printing comes last, after the result records are filled.
  write_results(s, energy, nuclear_moments);
  guess_save_orbitals();
  prop_print_results(theory);
}

void engine_ledft_check(const engine_ridft_settings& s, int derivative) {
  if (derivative >= 1)
    mp_fatal_collective("\n le-DFT has no analytic gradient: give task=energy, or "
                        "derivative=numeric for a task that needs derivatives\n");
  if (s.necp != 0)
    mp_fatal_collective("\n le-DFT takes no core potentials (%d atoms carry one)\n", s.necp);
  // An empty refusal lets the functional through; the last argument is the hint that points the
  // user to the other theory.
  if (const std::string why =
          scf_dft_functional_refusal(s.functional, "LEDFT", "theory RIDFT has it");
      !why.empty())
    mp_fatal_collective(why);
}

void engine_ledft_route(std::string_view theory, const engine_ridft_settings& s) {
  create_records(s);
  int1e_step_records one;
  one.h = "H";
  one.t = "T";
  one.sxyz = "Sxyz";
  double nuclear = 0, nuclear_moments[9] = {};
  one_electron_integrals(one, &nuclear, s.field, nuclear_moments, s.four, s.cutij0);
  // One set of names serves the integral step, the SCF and the two releases, so all of them
  // address the same pair-fit records.
  const scf_ridft_names names = ledft_names();
  ri3c_step_names steps;
  steps.pair_fit_index = names.index;
  steps.pair_fit_coefficients = names.data;
  coulomb_type_integrals(steps, s.four, s.v_alg, s.cutij0, s.ricut);

  // Unlike the RI route this leaves xmax, gradient, four and threshold at the defaults of the
  // settings type.
  scf_ridft_settings set;
  set.restrict = s.restrict, set.na = s.na, set.nb = s.nb, set.n = s.nbasis, set.nfit = s.nfit;
  set.convergence = s.convergence, set.grid_adapt = s.grid_adapt, set.iterations = s.iterations;
  double energy[5] = {};
  ledft_scf(names, set, s.functional, nuclear, energy);
  dic_free(names.data);
  dic_free(names.index);
  write_results(s, energy, nuclear_moments);
  guess_save_orbitals();
  prop_print_results(theory);
}

} // namespace molvane
