#include "engine/engine.h"

#include "chem/functional.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "correlation/dispatch/corr_dispatch.h"
#include "dft/grid/grid_record.h"
#include "engine/energy_block.h"
#include "engine/engine_ridft.h"
#include "incore/reference/incore_run.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "properties/cis_dft.h"
#include "properties/nmr_shielding.h"
#include "properties/prop_print_results.h"
#include "properties/resp_hessian.h"
#include "properties/resp_polarizability.h"
#include "properties/tddft.h"
#include "properties/tddft_gradient.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/dhf_ri_run.h"
#include "scf/dhf_run.h"
#include "scf/guess.h"
#include "scf/guess_file.h"
#include "scf/rel_df4.h"
#include "scf/rel_dirac_dft.h"
#include "scf/rel_scalar_dft.h"
#include "scf/rel_test_scf.h"
#include "scf/scf_blocks.h"
#include "scf/scf_cnodft.h"
#include "scf/scf_dft_gradient.h"
#include "scf/scf_dft_run.h"
#include "scf/scf_osdft.h"
#include "scf/spinor_vectors.h"
#include "semiempirical/forcefield/mm_energy.h"
#include "semiempirical/nddo/nddo_calculate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace molvane {
namespace {

// What every node needs of the set-up for the SCF and correlation drivers,
// read on node 0 and broadcast in this order.
struct engine_settings {
  int ncore = 0, na = 0, nb = 0, nbasis = 0, state[2] = {0, 1}, nfit = 0, four = 0;
  int restrict = 0, necp = 0;
  functional_record functional;
  int direct = 0;
  double cutij[2] = {1e-10, 1e-6}, ricut = 1e-10;
  int grid_adapt = 0;
  double convergence[2] = {1e-6, 1e-3};
  int iterations[2] = {0, 0}, v_alg = 0, polariz = 0, magnetic = 0, nwave = 1;
  int polariz_task = 0; // the polarisabilities are the task's (not asked for by a numeric Hessian)
  // Node 0 only.
  double field[3] = {0, 0, 0};

  bool closed() const { return restrict != 0 && na == nb; }

  engine_ridft_settings ridft() const {
    engine_ridft_settings r;
    r.na = na, r.nb = nb, r.nbasis = nbasis, r.nfit = nfit, r.four = four, r.restrict = restrict;
    r.necp = necp, r.direct = direct, r.grid_adapt = grid_adapt, r.iterations = iterations[0];
    r.v_alg = v_alg, r.cutij0 = cutij[0], r.ricut = ricut, r.convergence = convergence[0];
    r.functional = functional;
    r.field = field;
    return r;
  }

  void read_on_master() {
    ncore = dic_get_first(rec::ncore);
    na = dic_get_first(rec::na);
    nb = dic_get_first(rec::nb);
    nbasis = dic_get(rec::nbasis);
    dic_get_array(rec::state, state);
    nfit = dic_get(rec::nfit);
    four = dic_get(rec::four);
    restrict = dic_get(rec::restrict);
    necp = dic_get_first(rec::necp);
    functional = dic_get(rec::functional);
    direct = dic_get(rec::direct);
    dic_get_array(rec::cutij, cutij);
    ricut = dic_get(rec::ricut);
    grid_adapt = dic_get(rec::grid_adapt);
    dic_get_array(rec::convergence, convergence);
    dic_get_array(rec::iterations, iterations);
    v_alg = dic_get(rec::v_alg);
    polariz = dic_get_first(rec::polariz);
    char task[64] = {};
    dic_get_array(rec::task, std::span<char>(task, 64));
    polariz_task = std::string_view(task, strnlen(task, 64)) == "POLARIZABILITY" ? 1 : 0;
    magnetic = dic_get(rec::magnetic);
    nwave = dic_get(rec::nwave);
    dic_get_array(rec::field, field);
  }

  void broadcast() {
    for (int* v :
         {&ncore, &na, &nb, &nbasis, &state[0], &state[1], &nfit, &four, & restrict, &necp})
      mp(v, 1, mp_int, 0, 'b');
    mp(&functional, sizeof functional, mp_byte, 0, 'b');
    mp(&direct, 1, mp_int, 0, 'b');
    mp(cutij, 2, mp_double, 0, 'b');
    mp(&ricut, 1, mp_double, 0, 'b');
    mp(&grid_adapt, 1, mp_int, 0, 'b');
    mp(convergence, 2, mp_double, 0, 'b');
    mp(iterations, 2, mp_int, 0, 'b');
    for (int* v : {&v_alg, &polariz, &magnetic, &nwave, &polariz_task}) mp(v, 1, mp_int, 0, 'b');
  }
};

// The `fitxc` flag of the SCF on every node (0: the exchange-correlation of the density
// matrix).
int scf_fitxc() {
  int fitxc = 1;
  if (mp_master()) fitxc = dic_get(rec::fitxc);
  mp(&fitxc, 1, mp_int, 0, 'b');
  return fitxc;
}

// Theory TDDFT: what its route cannot run, refused before the guess and the SCF.
void check_tddft(const engine_settings& s, int derivative) {
  if (s.four != 0 && s.four != 1)
    mp_fatal_collective("\n theory TDDFT runs on the Kohn-Sham SCF of four=0 or the "
                        "scalar-relativistic one of four=1, not four=%d\n",
                        s.four);
  if (s.restrict != 0 && s.na != s.nb)
    mp_fatal_collective("\n TDDFT has no restricted open-shell form (Na = %d, Nb = %d): use "
                        "$scf restrict=0 $end for unrestricted excitations\n",
                        s.na, s.nb);
  if (const std::string why = scf_dft_functional_refusal(s.functional); !why.empty())
    mp_fatal_collective("%s", why.c_str());
  int fit = 0;
  if (mp_master()) fit = dic_get(rec::fit);
  mp(&fit, 1, mp_int, 0, 'b');
  if (fit == 'S')
    mp_fatal_collective("\n TDDFT fits its response kernel in the Coulomb metric: fit=s (the "
                        "overlap metric) cannot serve it\n");
  const long long pairs = static_cast<long long>(s.nbasis - s.na) * s.na +
                          (s.restrict != 0 ? 0 : static_cast<long long>(s.nbasis - s.nb) * s.nb);
  if (s.state[1] > pairs)
    mp_fatal_collective("\n TDDFT: %d excited states asked for, but the orbitals give %lld "
                        "occupied-virtual pairs\n",
                        s.state[1], pairs);
  if (derivative == 0) return;
  if (fit != 'V' || scf_fitxc() == 0)
    mp_fatal_collective("\n the TDDFT gradient differentiates the model whose exchange-correlation "
                        "is that of the density fitted in the Coulomb metric: with fitxc=0 or "
                        "fit=j the SCF minimises another energy; leave fit and fitxc at their "
                        "defaults\n");
}

// The gate of derivatives after the Kohn-Sham SCF: its convergence flag and largest orbital
// gradient from node 0 (collective).
void check_dft_scf_for_derivatives(int derivative) {
  double gmax = 0;
  int converged = 0;
  if (mp_master()) {
    gmax = dic_get_first(rec::scf_gmax);
    converged = scf_dft_converged() ? 1 : 0;
  }
  mp(&gmax, 1, mp_double, 0, 'b');
  mp(&converged, 1, mp_int, 0, 'b');
  scf_check_for_derivatives(gmax, converged != 0, derivative);
}

// Node 0: the open-shell singlet and CIS-DFT models are not of the grid class, so the set-up
// leaves their molecular grid unbuilt, its adaptation off and no room for its point weights; the
// first evaluation switches both on and reserves the weights for the largest grid (later ones
// keep the records as the tasks leave them).
void enable_grid_once() {
  if (dic_get(rec::grid) != 0) return;
  dic_put(rec::grid, 1);
  dic_put(rec::grid_adapt, 1);
  const pool_ptr<grid_record> grid(grid_read(false, rec::grid_record.name));
  for (const auto& key : {rec::grid_w, rec::grid_w1})
    if (dic_exists(key) == 0) dic_alloc(key, grid_point_bound(*grid));
}

// Whether the input gives a field (node 0's settings), on every node.
bool field_given(const engine_settings& s) {
  int given = s.field[0] != 0 || s.field[1] != 0 || s.field[2] != 0 ? 1 : 0;
  mp(&given, 1, mp_int, 0, 'b');
  return given != 0;
}

// The functionals of the open-shell singlet and CIS-DFT models: no exact exchange (the default
// of these theories is Hartree-Fock), and a fitting basis.
void check_fitted_xc_model(const char* theory, const engine_settings& s) {
  if (const std::string why =
          scf_dft_functional_refusal(s.functional, theory, "give $dft functional=pbe $end");
      !why.empty())
    mp_fatal_collective("%s", why.c_str());
  if (s.nfit <= 0)
    mp_fatal_collective("\n theory %s fits the densities of its determinants and needs a "
                        "fitting basis: give fit=v in $control\n",
                        theory);
}

// Theory OSDFT: what the model cannot describe, refused before the guess.
void check_osdft(const engine_settings& s) {
  if (s.four != 0)
    mp_fatal_collective("\n theory OSDFT builds the non-relativistic Hamiltonian from real "
                        "orbitals: four=%d is not possible, give four=0\n",
                        s.four);
  if (const std::string why = osdft_refusal(s.na, s.nb, s.nbasis, s.iterations[0]); !why.empty())
    mp_fatal_collective(why);
  check_fitted_xc_model("OSDFT", s);
  if (field_given(s))
    mp_fatal_collective("\n theory OSDFT takes no applied field: leave field out of $control\n");
}

// Theory DFCIS: a closed-shell non-relativistic Kohn-Sham reference, energies only; refused
// before the guess and the SCF.
void check_dfcis(const engine_settings& s, int derivative) {
  if (!s.closed())
    mp_fatal_collective("\n theory DFCIS needs a closed-shell restricted Kohn-Sham reference "
                        "(Na = %d, Nb = %d, restrict=%d)\n",
                        s.na, s.nb, s.restrict);
  if (s.four != 0)
    mp_fatal_collective("\n theory DFCIS runs on the non-relativistic Kohn-Sham SCF (four=0), "
                        "not four=%d\n",
                        s.four);
  if (derivative > 0)
    mp_fatal_collective("\n theory DFCIS computes state energies only and has no nuclear "
                        "derivatives: give task=energy\n");
  if (s.state[1] < 1)
    mp_fatal_collective("\n theory DFCIS optimises at least one state: state=%d,%d\n", s.state[0],
                        s.state[1]);
  check_fitted_xc_model("DFCIS", s);
  if (field_given(s))
    mp_fatal_collective("\n theory DFCIS takes no applied field: leave field out of $control\n");
}

// The open-shell singlet model: its SCF, the energies, the orbitals (one set for both spins),
// the properties and, asked for and past the gate, the nuclear gradient.
void route_osdft(const std::string& theory, const engine_settings& s, int derivative) {
  osdft_names r;
  if (s.necp != 0) r.ecp = rec::ecp.name;
  osdft_settings o;
  o.na = s.na, o.n = s.nbasis, o.iterations = s.iterations[0], o.grid_adapt = s.grid_adapt;
  o.threshold = s.cutij[0], o.convergence = s.convergence[0], o.functional = s.functional;
  const osdft_result result = osdft_scf(r, o);
  if (mp_master()) {
    dic_put(rec::energy, result.block[0]);
    dic_put(rec::escf, result.block[0]);
    dic_put(rec::e_j, result.block[2]);
    dic_put(rec::e_x, result.block[3]);
    dic_put(rec::e_c, result.block[4]);
    char name[129] = {};
    dic_get_array(rec::scfsave, std::span<char>(name, 128));
    if (name[0] != '\0')
      guess_write_vectors(name, r.orbitals, r.orbitals, r.energies, r.energies, s.nbasis);
  }
  prop_print_results(theory);
  if (derivative == 0) return;
  scf_check_for_derivatives(result.gmax, result.converged, derivative);
  osdft_gradient(r, s.functional, s.cutij[0]);
}

// The closed-shell Kohn-Sham SCF, then the CIS-DFT state vectors and energies.
void route_dfcis(const std::string& theory, const engine_settings& s) {
  scf_dft_run();
  guess_save_orbitals();
  prop_print_results(theory);
  cis_dft_settings c;
  if (mp_master()) {
    c.nuclear = dic_get(rec::enn);
    c.escf = dic_get(rec::escf);
  }
  c.functional = s.functional;
  c.threshold = s.cutij[0];
  c.nstates = s.state[1], c.na = s.na, c.n = s.nbasis;
  c.convergence = s.convergence[0], c.iterations = s.iterations[0];
  std::vector<double> energies(std::max(s.state[1], 1));
  cis_dft_run(cis_dft_names{}, c, energies);
}

// The Kohn-Sham SCF, then the excitation energies; Energy = ESCF + the followed state's
// excitation energy.
void route_tddft(const std::string& theory, const engine_settings& s, int derivative) {
  if (s.four == 1)
    rel_scalar_dft_scf();
  else
    scf_dft_run();
  tddft_settings t;
  if (mp_master()) t.escf = dic_get(rec::escf);
  guess_save_orbitals();
  t.functional = s.functional;
  t.threshold = s.cutij[0];
  t.na = s.na, t.nb = s.nb, t.nbasis = s.nbasis, t.nfit = s.nfit;
  t.nstates = s.state[1], t.followed = s.state[0];
  t.four = s.four, t.restrict = s.restrict, t.iterations = s.iterations[0];
  t.convergence = s.convergence[0];
  t.gradient = derivative > 0;
  // The scalar-relativistic SCF fits the exchange-correlation whatever `fitxc` says.
  t.matrix_xc = scf_fitxc() == 0 && s.four == 0;
  // The gradient needs a converged SCF, as the Kohn-Sham gradient does.
  if (derivative > 0) check_dft_scf_for_derivatives(derivative);
  const double omega = tddft_run(t);
  if (mp_master()) dic_put(rec::energy, t.escf + omega);
  if (derivative > 0) {
    tddft_gradient_settings g;
    g.functional = s.functional;
    g.threshold = s.cutij[0];
    g.restrict = s.restrict;
    g.ecp = s.necp != 0;
    g.four = s.four;
    for (int k = 0; k < 3; ++k) g.field[k] = s.field[k];
    tddft_gradient(g);
  }
  prop_print_results(theory);
}

// One evaluation of the Kohn-Sham terms for the current (possibly non-orthonormal) occupied
// orbitals. The model has no nuclear derivatives: a task that needs them is refused, after the
// printed terms, with a message (rather than a silent stop).
void route_cnodft(const engine_settings& s, int derivative) {
  cnodft_run(rec::molecule.name, rec::basis.name, rec::basis2.name, rec::grid_record.name,
             rec::grid_w.name, rec::atomic_d.name, rec::orbitals_ca.name, s.functional, s.na,
             s.cutij[0]);
  if (derivative > 0)
    mp_fatal_collective("\n theory DFT_CNO evaluates the energy terms only and has no nuclear "
                        "derivatives: give task=energy\n");
}

// The analytic Kohn-Sham Hessian's view of the settings.
resp_hessian_settings hessian_settings(const engine_settings& s) {
  resp_hessian_settings h;
  h.functional = s.functional;
  h.threshold = s.cutij[0];
  h.tau = s.convergence[1];
  h.four = s.four;
  h.closed = s.closed() ? 1 : 0;
  h.na = s.na, h.nb = s.nb, h.nbasis = s.nbasis, h.nfit = s.nfit, h.necp = s.necp;
  h.iterations = s.iterations[1];
  int natom = 0;
  if (mp_master()) natom = dic_get_first(rec::natom);
  mp(&natom, 1, mp_int, 0, 'b');
  h.natom = natom;
  return h;
}

// The analytic Kohn-Sham Hessian (four 0 or 1) differentiates the default model: refused,
// before the guess, where the SCF minimised another energy or the stages lack a term.
void check_dft_hessian(const engine_settings& s) {
  int flags[3] = {0, 0, 0};
  if (mp_master()) {
    flags[0] = dic_get(rec::fit);
    flags[1] = dic_get(rec::fitxc);
    flags[2] = s.field[0] != 0 || s.field[1] != 0 || s.field[2] != 0;
  }
  mp(flags, 3, mp_int, 0, 'b');
  if (s.restrict != 0 && s.na != s.nb)
    mp_fatal_collective("\n the analytic DFT Hessian has no restricted open-shell form (Na = %d, "
                        "Nb = %d): give $scf restrict=0 $end, or derivative=numeric in $control\n",
                        s.na, s.nb);
  // The scalar-relativistic SCF fits the exchange-correlation whatever `fitxc` says.
  if (flags[0] != 'V' || (flags[1] == 0 && s.four == 0))
    mp_fatal_collective("\n the analytic DFT Hessian differentiates the exchange-correlation of "
                        "the density fitted in the Coulomb metric: with fitxc=0 or another fit "
                        "the SCF minimises another energy; give derivative=numeric in $control\n");
  if (flags[2] != 0)
    mp_fatal_collective("\n the analytic DFT Hessian takes no applied field: give "
                        "derivative=numeric in $control\n");
}

// Whether the dynamic polarisabilities can be formed: a closed-shell, non-relativistic wave
// function without core potentials.
bool dynamic_polarizabilities_possible(const engine_settings& s) {
  return s.closed() && s.four == 0 && s.necp == 0;
}

// The response properties of the Kohn-Sham route (tasks POLARIZABILITY and NMR) need a
// closed-shell, non-relativistic wave function; polarisabilities also no core potentials.
// Refused before the guess with a message. A numeric Hessian asks for the polarisabilities
// where they can be formed; elsewhere it goes on without them.
void check_dft_properties(const engine_settings& s) {
  const bool polariz =
      s.polariz != 0 && (s.polariz_task != 0 || dynamic_polarizabilities_possible(s));
  const char* which = polariz ? "dynamic polarizabilities" : "NMR shieldings";
  if (!polariz && s.magnetic == 0) return;
  if (!s.closed())
    mp_fatal_collective("\n %s need a closed-shell restricted Kohn-Sham wave function (Na = %d, "
                        "Nb = %d, restrict=%d)\n",
                        which, s.na, s.nb, s.restrict);
  if (s.four != 0)
    mp_fatal_collective("\n %s are computed for the non-relativistic Hamiltonian only (four=0), "
                        "not four=%d\n",
                        which, s.four);
  if (polariz && s.necp != 0)
    mp_fatal_collective("\n dynamic polarizabilities take no core potentials (%d atoms carry "
                        "one)\n",
                        s.necp);
}

// The dynamic polarisabilities at the photon energies of `wave`, after the SCF.
void run_dynamic_polarizabilities(const engine_settings& s) {
  pol_settings p;
  p.functional = s.functional;
  p.threshold = s.cutij[0];
  p.convergence = s.convergence[0];
  p.no = s.na, p.nbasis = s.nbasis, p.nfit = s.nfit;
  p.matrix_xc = scf_fitxc() == 0; // four = 0 here
  std::vector<double> wave;
  if (mp_master()) {
    wave.resize(std::max(s.nwave, 1));
    if (s.nwave > 0) dic_read(rec::wave.name, 0, wave.data(), 8 * std::int64_t{s.nwave});
  }
  resp_dynamic_polarizabilities(pol_records{}, p, wave);
}

// With a fitting basis: density-fitted Dirac-Coulomb Hartree-Fock (and MP2 for RIMP2), energies
// only; it saves its spinors itself.
void route_dhf_ri(const std::string& theory, const engine_settings& s, int derivative) {
  dhf_ri_run_settings d;
  d.theory = theory, d.derivative = derivative;
  if (mp_master()) {
    char name[129] = {};
    dic_get_array(rec::scfsave, std::span<char>(name, 128));
    d.save = name;
  }
  d.n = 2 * s.nbasis, d.nc = 2 * s.ncore, d.no = s.na + s.nb - 2 * s.ncore, d.nfit = s.nfit;
  d.iterations = s.iterations[0], d.convergence = s.convergence[0], d.threshold = s.cutij[0];
  d.fit_threshold = s.ricut;
  dhf_run_ri(d);
}

// The four-component theories outside the Kohn-Sham family (four >= 2): Dirac-Coulomb
// Hartree-Fock on stored integrals, which saves its spinors itself.
void route_dhf(const std::string& theory, const engine_settings& s, int derivative) {
  if (s.nfit != 0) return route_dhf_ri(theory, s, derivative);
  dhf_run_settings d;
  d.theory = theory, d.derivative = derivative;
  if (mp_master()) {
    char name[129] = {};
    dic_get_array(rec::scfsave, std::span<char>(name, 128));
    d.save = name;
  }
  d.n = 2 * s.nbasis, d.nc = 2 * s.ncore, d.no = s.na + s.nb - 2 * s.ncore;
  d.iterations = s.iterations[0], d.convergence = s.convergence[0], d.threshold = s.cutij[0];
  dhf_run(d);
}

// The two-block relativistic Kohn-Sham model (four=2): its SCF and, past the gate of the other
// Kohn-Sham SCFs, its gradient. No report, and no save: its real two-block orbitals have no form
// in the spinor file of the four-component models.
void route_rel_dirac_dft(int derivative) {
  rel_dft_scf_diis();
  if (derivative == 0) return;
  check_dft_scf_for_derivatives(derivative);
  rel_dirac_dft_gradient();
}

// The four-component fitted-density Kohn-Sham model (four=3): what it cannot run with, refused
// before the guess.
void check_rel_df4(const engine_settings& s) {
  int fit = 0;
  if (mp_master()) fit = dic_get(rec::fit);
  mp(&fit, 1, mp_int, 0, 'b');
  rel_df4_check(s.functional, s.necp, fit, s.nfit, field_given(s), s.iterations[0], s.na, s.nb,
                2 * s.nbasis);
}

// The four-component fitted-density Kohn-Sham model (four=3): its SCF, the spinors saved, and,
// past the gate of the other Kohn-Sham SCFs, its gradient.
void route_rel_df4(const engine_settings& s, int derivative) {
  rel_df4_settings d;
  d.functional = s.functional;
  d.nel = s.na + s.nb, d.n = 2 * s.nbasis;
  d.iterations = s.iterations[0], d.adapt = s.grid_adapt;
  d.threshold = s.cutij[0], d.convergence = s.convergence[0];
  const rel_df4_names r;
  const rel_df4_result result = rel_df4_scf(r, d);
  if (mp_master()) {
    char name[129] = {};
    dic_get_array(rec::scfsave, std::span<char>(name, 128));
    dhf_write_spinor_vectors(name, r.orbitals, r.energies, d.n);
  }
  if (derivative == 0) return;
  scf_check_for_derivatives(result.gmax, result.converged, derivative);
  rel_df4_gradient(r, d);
}

// The two-block model followed by the four-component test SCF (four=4), which prints its
// diagnostics and computes no energy of its own: no derivatives.
void route_rel_dirac_dft_test(int derivative) {
  if (derivative != 0)
    mp_fatal_collective("\n the four-component test SCF (four=4) has no derivatives: give "
                        "task=energy\n");
  rel_dft_scf_diis();
  rel_test_scf();
}

// Before the guess: what the Dirac-Coulomb route cannot compute. Theories other than
// Hartree-Fock (and MP2 and the model Hamiltonians, still to come) would report the
// Hartree-Fock energy under their name.
void check_dhf(const std::string& theory, const engine_settings& s, int derivative) {
  if (s.nfit != 0) return dhf_ri_check_request(theory, derivative);
  if (dhf_theory_branch(theory) == dhf_branch::scf_only)
    mp_fatal_collective("\n theory %s has no Dirac-Coulomb form (four=%d): the four-component "
                        "route computes theory=hf\n",
                        theory.c_str(), s.four);
  dhf_check_request(theory, derivative);
}

// Routes a theory of the SCF family to its driver; `derivative` > 0 asks for
// derivatives as the route allows; every route that computes saves its orbitals.
void route_scf(const std::string& theory, const engine_settings& s, int derivative) {
  const int four = s.four;
  if (theory == "DFT" && four == 2) return route_rel_dirac_dft(derivative);
  if (theory == "DFT" && four == 3) return route_rel_df4(s, derivative);
  if (theory == "DFT" && four == 4) return route_rel_dirac_dft_test(derivative);
  if (theory == "DFT" && four >= 5) return guess_save_orbitals(); // nothing to compute
  if (theory == "LEDFT") return engine_ledft_route(theory, s.ridft());
  if (theory == "RIDFT") return engine_ridft_route(theory, s.ridft(), derivative);
  if (theory == "DFT_CNO" && s.closed() && four == 0) return route_cnodft(s, derivative);
  if (theory == "DFT") {
    if (four == 1)
      rel_scalar_dft_scf();
    else
      scf_dft_run();
    if (mp_master()) {
      std::int32_t nevalf[2] = {0, 0};
      dic_get_array(rec::neval_f, nevalf);
      std::printf(" %3d F, %4d F1\n", nevalf[0], nevalf[1]);
    }
    guess_save_orbitals();
    prop_print_results(theory);
    check_dft_scf_for_derivatives(derivative);
    if (s.magnetic != 0) nmr_shielding(s.na, s.cutij[0]);
    if (s.polariz != 0 && dynamic_polarizabilities_possible(s)) run_dynamic_polarizabilities(s);
    if (derivative >= 1) scf_dft_gradient();
    if (derivative == 2) resp_analytic_hessian(hessian_settings(s));
    return;
  }
  if (theory == "OSDFT") return route_osdft(theory, s, derivative);
  if (theory == "DFCIS") return route_dfcis(theory, s);
  if (theory == "TDDFT") return route_tddft(theory, s, derivative);
  if (four >= 2) return route_dhf(theory, s, derivative);
  if (s.direct == -1) {
    // Energies only: a derivative asked of this path is refused before any integral.
    if (derivative > 0)
      mp_fatal_collective("\n the in-core path ($integral direct=-1) computes energies only: "
                          "give task=energy, or derivative=numeric for a task that needs "
                          "derivatives\n");
    incore_run();
    guess_save_orbitals();
    return;
  }
  // Hartree-Fock and the correlated methods; derivatives are taken inside.
  corr_dispatch();
  prop_print_results(theory);
  guess_save_orbitals();
}

// Node 0: a theory's energy, gradient and Hessian must be numbers the
// tasks can use; a non-finite one or one whose squares overflow stops the
// run (the other nodes end with it) instead of driving the steps.
void check_results(const std::string& theory, int derivative) {
  const double energy = dic_get(rec::energy);
  if (!std::isfinite(energy))
    mp_fatal("\n the energy from theory %s is not a finite number: %g\n", theory.c_str(), energy);
  const std::int64_t n = 3 * std::int64_t{dic_get_first(rec::natom)};
  auto check = [&](const auto& key, std::int64_t count, bool packed, const char* what) {
    mem_array<double> values(count);
    dic_read_at(key, 0, std::span<double>(values.data(), count));
    const std::string where =
        energy_unusable_values({values.data(), static_cast<std::size_t>(count)}, packed);
    if (!where.empty())
      mp_fatal("\n the %s from theory %s is beyond what the steps can use: its squares "
               "overflow (%s)\n",
               what, theory.c_str(), where.c_str());
  };
  if (derivative >= 1) check(rec::gradient, n, false, "gradient");
  if (derivative == 2) check(rec::hessian, n * (n + 1) / 2, true, "Hessian");
}

// One evaluation of order 0 or 1, or 2 on a route with analytic second
// derivatives: the theory's driver and the evaluation count, no energy block.
void evaluate_once(const std::string& theory, int derivative) {
  if (mp_master()) dic_put(rec::derivative, derivative);
  if (theory == "SCRIPT") {
    engine_script();
  } else if (theory == "MM") {
    mm_energy();
  } else if (theory == "NDDO") {
    nddo_energy();
  } else {
    engine_settings settings;
    int neval = 0;
    if (mp_master()) {
      if (theory == "OSDFT" || theory == "DFCIS") enable_grid_once();
      settings.read_on_master();
      neval = dic_get(rec::neval);
    }
    settings.broadcast();
    mp(&neval, 1, mp_int, 0, 'b');
    const double* f = settings.field;
    if (mp_master() && (f[0] != 0 || f[1] != 0 || f[2] != 0))
      std::printf("\n field=%9.6lf,%9.6lf,%9.6lf\n\n", f[0], f[1], f[2]);
    // The functional is checked before the guess: the Kohn-Sham route has no
    // exact exchange.
    if (theory == "DFT" && settings.four <= 2)
      if (const std::string why = scf_dft_functional_refusal(settings.functional); !why.empty())
        mp_fatal_collective("%s", why.c_str());
    // The spinor guess (four >= 2) gives complex spinors: the real SCF routes cannot start
    // from them.
    if (settings.four >= 2 &&
        (theory == "RIDFT" || theory == "LEDFT" || theory == "OSDFT" || theory == "DFCIS"))
      mp_fatal_collective("\n theory %s has no four-component form (four=%d): the Dirac-Coulomb "
                          "models run with theory=dft or a Hartree-Fock theory\n",
                          theory.c_str(), settings.four);
    if (settings.four >= 2 && theory != "DFT" && theory != "LEDFT" && theory != "TDDFT")
      check_dhf(theory, settings, derivative);
    if (theory == "RIDFT") engine_ridft_check(settings.ridft());
    if (theory == "LEDFT") engine_ledft_check(settings.ridft(), derivative);
    if (theory == "TDDFT") check_tddft(settings, derivative);
    if (theory == "OSDFT") check_osdft(settings);
    if (theory == "DFCIS") check_dfcis(settings, derivative);
    if (theory == "DFT" && settings.four <= 1 && derivative == 2) check_dft_hessian(settings);
    if (theory == "DFT" && settings.four == 3) check_rel_df4(settings);
    if (theory == "DFT") check_dft_properties(settings);
    if (neval == 0) guess_initial();
    route_scf(theory, settings, derivative); // saves the orbitals of every route
  }
  if (mp_master()) {
    check_results(theory, derivative);
    dic_put(rec::neval, dic_get(rec::neval) + 1);
  }
}

void print_block(int derivative, int natom) {
  if (!mp_master()) return;
  const std::string_view none;
  print_energy_block(rec::energy.name, derivative >= 1 ? rec::gradient.name : none,
                     derivative == 2 ? rec::hessian.name : none, rec::dipole.name,
                     derivative == 2 ? rec::polarizability.name : none,
                     derivative == 2 ? rec::dipole_x.name : none, none, natom, "eng>", -1);
}

// Second derivatives by differences of analytic gradients at the structure
// of `Molecule`: per coordinate a forward and (scheme != 1) a backward
// displacement, the gradients converged tightly. Leaves the reference energy,
// gradient and dipole, the Hessian and the dipole derivatives.
void numeric_hessian(const std::string& theory, int natom, int scheme) {
  const bool master = mp_master();
  const bool central = scheme != 1;
  const int n = 3 * natom;
  pool_ptr<molecule> mol;
  double h = 0;
  if (master) {
    mol.reset(mol_load(false, rec::molecule.name));
    h = dic_get(rec::num_dx);
    if (!(h > 0)) mp_fatal("*** error in '$d2edr2' : length=%g is not positive\n", h);
    std::printf("\n Hessian by %s differences of analytic gradients, step %10.8lf au\n",
                central ? "central" : "forward", h);
  }
  const engine_fd_scf_convergence tight;
  // Node 0: the reference structure, gradient and moments; one displaced
  // gradient and dipole each way; the Hessian and dipole derivatives.
  const std::int64_t m = master ? n : 0;
  mem_array<double> reference(m), g0(m), plus(m), minus(m), d0(master ? 9 : 0);
  mem_array<double> hessian(master ? packed_size(n) : 0), dipole_x(3 * m);
  double e0 = 0, dplus[3] = {}, dminus[3] = {};
  evaluate_once(theory, 1);
  if (master) {
    for (int i = 0; i < n; ++i) reference[i] = mol->xyz[i];
    e0 = dic_get(rec::energy);
    dic_read_at(rec::gradient, 0, std::span<double>(g0.data(), n));
    dic_read_at(rec::dipole, 0, std::span<double>(d0.data(), 9));
    vec_fill(hessian.data(), 0.0, hessian.size());
  }
  const auto displaced = [&](int i, double shift, double* g, double* d) {
    if (master) {
      std::printf(shift > 0 ? "\n Step %10.8lf au FORWARD  for coordinate %3d:\n"
                            : "\n Step %10.8lf au BACKWARD for coordinate %3d:\n",
                  h, i + 1);
      mol->xyz[i] = reference[i] + shift;
      mol_save(rec::molecule.name, *mol);
      mol->xyz[i] = reference[i];
      dic_put(rec::grid_adapt, 0); // the grid of the reference moves with the atoms
    }
    evaluate_once(theory, 1);
    if (master) {
      dic_read_at(rec::gradient, 0, std::span<double>(g, n));
      dic_read_at(rec::dipole, 0, std::span<double>(d, 3));
    }
  };
  for (int j = 0; j < n; ++j) {
    displaced(j, h, plus.data(), dplus);
    if (central) displaced(j, -h, minus.data(), dminus);
    if (!master) continue;
    const double* back = central ? minus.data() : g0.data();
    const double* dback = central ? dminus : d0.data();
    engine_fd_add_column(std::span<double>(hessian.data(), hessian.size()), j,
                         std::span<const double>(plus.data(), n), std::span<const double>(back, n));
    for (int k = 0; k < 3; ++k) dipole_x[3 * j + k] = (dplus[k] - dback[k]) / (central ? 2 * h : h);
  }
  if (!master) return;
  vec_scale(hessian.data(), 1 / ((central ? 4 : 2) * h), hessian.size());
  mol_save(rec::molecule.name, *mol);
  dic_put(rec::energy, e0);
  dic_write_at(rec::gradient, 0, std::span<const double>(g0.data(), n));
  dic_write_at(rec::dipole, 0, std::span<const double>(d0.data(), 9));
  dic_write_at(rec::hessian, 0, std::span<const double>(hessian.data(), hessian.size()));
  dic_write_at(rec::dipole_x, 0, std::span<const double>(dipole_x.data(), 3 * n));
}

} // namespace

bool engine_has_analytic_hessian(std::string_view theory, int four) {
  return theory == "SCRIPT" || theory == "MM" || (theory == "DFT" && (four == 0 || four == 1));
}

engine_fd_scf_convergence::engine_fd_scf_convergence() {
  if (!mp_master() || !dic_exists(rec::convergence)) return;
  dic_get_array(rec::convergence, std::span<double>(saved_, 2));
  const double tight[2] = {std::min(saved_[0], engine_fd_convergence), saved_[1]};
  dic_put_array(rec::convergence, std::span<const double>(tight, 2));
  tightened_ = true;
  std::printf(" SCF convergence of the differentiated gradients: %7.1e\n", tight[0]);
}

engine_fd_scf_convergence::~engine_fd_scf_convergence() {
  if (tightened_) dic_put_array(rec::convergence, std::span<const double>(saved_, 2));
}

void engine_fd_add_column(std::span<double> hessian, std::int64_t j, std::span<const double> plus,
                          std::span<const double> minus) {
  const auto n = static_cast<std::int64_t>(plus.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const double d = plus[i] - minus[i];
    hessian[i >= j ? packed_slot(i, j) : packed_slot(j, i)] += i == j ? d + d : d;
  }
}

void engine_evaluate(int derivative) {
  char theory_text[65] = {};
  int natom = 0, scheme = 0, four = 0;
  if (mp_master()) {
    dic_get_array(rec::theory, std::span<char>(theory_text, 64));
    natom = dic_get_first(rec::natom);
    scheme = dic_get(rec::num_nd);
    four = dic_get(rec::four);
  }
  mp(theory_text, 64, mp_byte, 0, 'b');
  mp(&natom, 1, mp_int, 0, 'b');
  mp(&scheme, 1, mp_int, 0, 'b');
  mp(&four, 1, mp_int, 0, 'b');
  const std::string theory = theory_text;

  if (derivative == 2 && scheme != 0) {
    numeric_hessian(theory, natom, scheme);
  } else {
    if (derivative == 2 && !engine_has_analytic_hessian(theory, four))
      mp_fatal_collective(
          "\n Analytic second derivatives of theory %s are not available in this build: leave "
          "derivative out of $control, or give derivative=numeric, to take them by finite "
          "differences of analytic gradients\n",
          theory.c_str());
    evaluate_once(theory, derivative);
  }
  print_block(derivative, natom);
}

} // namespace molvane
