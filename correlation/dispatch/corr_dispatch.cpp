#include "correlation/dispatch/corr_dispatch.h"

#include "chem/print.h"

#include "chem/records.h"
#include "correlation/amplitudes/lmp2_gradient.h"
#include "correlation/dispatch/corr_casscf.h"
#include "correlation/dispatch/corr_orbitals.h"
#include "correlation/dispatch/corr_routing.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/local/loc_scf.h"
#include "correlation/local/rihf_le_scf.h"
#include "correlation/mcscf/caspt2.h"
#include "correlation/mcscf/mcscf.h"
#include "dft/xc_integration/xc_model_drivers.h"
#include "integrals/two_electron/eri_grad_stored.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/fit_inverse.h"
#include "integrals/two_electron/gradient_steps.h"
#include "integrals/two_electron/hf_gradient_direct.h"
#include "integrals/two_electron/int1e_step.h"
#include "integrals/two_electron/one_electron_gradient_add.h"
#include "integrals/two_electron/ri3c_step.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "scf/guess_file.h"
#include "scf/scf_blocks.h"
#include "scf/scf_hf.h"
#include "scf/scf_mag_response.h"
#include "scf/scf_rihf.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Node 0: the dispatcher's own records, created before the integral records so that they
// outlive them (an existing record of the same size is reused).
void create_records(const corr_settings& s) {
  if (!mp_master()) return;
  const i64 n = s.nbasis, npair = packed_size(n), atoms = s.natom;
  dic_alloc(rec::corr::kpr, atoms);
  dic_alloc(rec::corr::krr, atoms * atoms);
  dic_alloc(rec::corr::nr_b, atoms + 1);
  dic_alloc(rec::corr::nn_b, n + 1);
  dic_alloc(rec::corr::mm_b, i64{s.nfit} + 1);
  dic_alloc(rec::corr::s12, 2 * npair);
  dic_alloc(rec::corr::dan, s.ne * npair);
  dic_alloc(rec::corr::dbn, s.ne * npair);
  for (const auto& key : {rec::da, rec::db, rec::d, rec::w}) dic_alloc(key, npair);
  dic_alloc(rec::corr::fj, npair);
  dic_alloc(rec::corr::loc_eaa, i64{s.na} * s.na);
  dic_alloc(rec::corr::loc_ebb, i64{s.nb} * s.nb);
  dic_alloc(rec::corr::co, n * n);
  dic_alloc(rec::corr::on, n);
  dic_alloc(rec::corr::fh, 3 * npair);
  if (s.keyword == "CIS" || s.keyword == "CISM") {
    // The transition densities and energy-weighted matrices of the states (the spin-flip states
    // use the alpha transition densities only).
    for (const auto name : {"DaT", "DbT"}) dic_alloc(name, 8 * s.ne * n * n);
    for (const auto name : {"WaCIS", "WbCIS"}) dic_alloc(name, 8 * s.ne * npair);
  }
  if (s.r_flag != 0) // the two matrices of the grid's model potential per spin
    for (const std::string_view name : {"df_Va", "df_Vb"}) dic_alloc(name, 8 * 2 * npair);
}

// The largest orbital-rotation gradient of the orbitals and Fock matrices the SCF left
// (collective; the value on every node).
double orbital_gradient(const corr_settings& s) {
  const i64 m = scf_rotation_length(s.nbasis, s.na, s.nb, s.restrict);
  constexpr std::string_view work = "corr.G";
  if (mp_master()) dic_alloc(work, 8 * std::max<i64>(m, 1));
  double g = scf_rotation_gradient(work, "Fa", "Fb", "Ca", "Cb", s.nbasis, s.na, s.nb, s.restrict);
  if (mp_master()) dic_free(work);
  mp_bcast(&g, 1);
  return g;
}

// The kinetic energy and the moments of "D" (collective); node 0 prints them after `total`
// (the reference's line, none for a correlated density) and writes "ET" and "Dipole".
void report_density(const corr_settings& s, const double* total, const double nuclear_moments[9]) {
  double t = 0, m[9] = {};
  packed_expectation_values("D", rec::t.name, std::span<double>(&t, 1), 0, 1, s.nbasis);
  packed_expectation_values("D", rec::sxyz.name, std::span<double>(m, 9), 0, 9, s.nbasis);
  if (!mp_master()) return;
  double moments[9], d[9];
  for (int k = 0; k < 9; ++k) {
    moments[k] = nuclear_moments[k] - m[k];
    // What rounds to zero prints as zero, whatever the sign of the rounding noise (which
    // differs with the number of processes).
    d[k] = print_zero_unsigned(moments[k], 5);
  }
  if (total) std::printf(" Total   Energy = %15.8lf\n", *total);
  std::printf(" Kinetic Energy = %15.8lf\n", t);
  std::printf(" Dipole  Moment = {%9.5lf,%9.5lf,%9.5lf} (%9.5lf)\n", d[0], d[1], d[2],
              std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
  // Second moments in the order xx, yy, zz, xy, xz, yz.
  std::printf(" Quadrupole Moment = {%10.5lf;\n                      %10.5lf,%10.5lf;\n"
              "                      %10.5lf,%10.5lf,%10.5lf}\n",
              d[3], d[6], d[4], d[7], d[8], d[5]);
  std::fflush(stdout);
  dic_put(rec::e_t, t);
  dic_put_array(rec::dipole, std::span<const double>(moments, 9));
}

// Node 0: the reference report and the result records.
void report_reference(const corr_settings& s, const scf_energy_terms& energy,
                      const double nuclear_moments[9]) {
  report_density(s, &energy.total, nuclear_moments);
  if (!mp_master()) return;
  dic_put(rec::escf, energy.total);
  dic_put(rec::energy, energy.total);
  dic_put(rec::e_v, energy.one_electron - dic_get(rec::e_t));
  dic_put(rec::e_j, energy.coulomb);
  dic_put(rec::e_x, energy.exchange);
}

// The natural orbitals of the correlated density "D" into "Co" with their occupations in "on"
// (collective); node 0 prints the occupations and saves or prints the orbitals under the name
// of `nosave`, like the reference orbitals under `scfsave`.
void natural_orbitals(const corr_settings& s) {
  const int n = s.nbasis;
  corr_natural_orbitals(rec::d.name, {}, rec::s.name, "Ca", rec::corr::co.name, rec::corr::on.name,
                        n);
  if (!mp_master()) return;
  std::vector<double> on(static_cast<std::size_t>(n));
  dic_read(rec::corr::on.name, 0, on.data(), 8 * i64{n});
  std::printf(" occupation numbers:\n");
  if (n / 5 > 0) print_matrix(on.data(), n / 5, -5);
  if (n % 5 != 0) print_matrix(on.data() + 5 * (n / 5), 1, -(n % 5));
  std::fflush(stdout);
  char name[129] = {};
  dic_get_array(rec::nosave, std::span<char>(name, 128));
  guess_write_vectors(name, rec::corr::co.name, rec::corr::co.name, rec::corr::on.name,
                      rec::corr::on.name, n);
}

} // namespace

void corr_free_integral_records(const corr_integral_names& r) {
  const auto free_if = [](std::string_view name) {
    if (!name.empty()) dic_free(name);
  };
  free_if(r.vhnnnn);
  free_if(r.vnnnn);
  if (!r.vhmnn.empty()) {
    dic_free(r.vhmnn);
    free_if(r.ihmnn);
  }
  if (!r.vmnn.empty()) {
    dic_free(r.vmnn);
    free_if(r.imnn);
  }
  if (!r.cmnn.empty()) {
    dic_free(r.cmnn);
    free_if(r.icmnn);
  }
}

namespace {

// The settings of the density-fitted references (the gradient densities prepared when the
// keyword needs no correlation treatment and a gradient is asked for).
scf_rihf_settings rihf_settings(const corr_settings& s) {
  scf_rihf_settings set;
  set.restrict = s.restrict, set.na = s.na, set.nb = s.nb, set.n = s.nbasis, set.nfit = s.nfit;
  set.convergence = s.conv[0], set.iterations = s.iterations;
  set.gradient = s.level == 0 && s.derivative != 0 ? 1 : 0;
  set.integrals = {s.direct, s.four, s.cutij[0]};
  return set;
}

// The density-fitted reference: scf_rihf_diis with `scf_procedure` = -1, else scf_rihf_direct
// with direct integrals, else scf_rihf.
int density_fitted_reference(const corr_settings& s, scf_energy_terms& energy) {
  scf_rihf_names r;
  const scf_rihf_settings set = rihf_settings(s);
  if (s.scf_procedure == -1) return scf_rihf_diis(r, set, energy);
  return s.direct != 0 ? scf_rihf_direct(r, set, energy) : scf_rihf(r, set, energy);
}

// The pair-screened density-fitted reference of LEHF_N3 and LEMP2_N3 (the other LE keywords
// stop before the reference).
int pair_screened_reference(const corr_settings& s, scf_energy_terms& energy) {
  return rihf_le_scf(rihf_le_names{}, rihf_settings(s), energy);
}

// The localised-orbital references, with the second cutij value as the domain threshold.
loc_scf_settings local_settings(const corr_settings& s) {
  loc_scf_settings set;
  static_cast<scf_rihf_settings&>(set) = rihf_settings(s);
  set.tau = s.cutij[1];
  return set;
}

// The MCSCF reference on the SCF orbitals: the active space of the `mcscf` group (its core and
// doubly occupied orbitals both optimised), the states and weights of `$control`; the averaged
// energy becomes the result.
void mcscf_reference(const corr_settings& s, std::string_view integrals, double nuclear) {
  int v[6] = {};
  double control[2] = {};
  if (mp_master()) {
    v[0] = dic_get(rec::mcscf_nc) + dic_get(rec::mcscf_nd);
    v[1] = dic_get(rec::mcscf_no), v[2] = dic_get(rec::mcscf_na), v[3] = dic_get(rec::mcscf_nb);
    v[4] = dic_get(rec::mcscf_nci), v[5] = dic_get(rec::mcscf_niter);
    control[0] = dic_get(rec::mcscf_conv);
  }
  mp_bcast(v, 6);
  mp_bcast(control, 2);
  std::vector<double> weights(static_cast<std::size_t>(s.ne)), energies(weights.size());
  if (mp_master()) dic_get_array(rec::weight, std::span<double>(weights));
  const mcscf_records r{rec::s.name,  rec::corr::h.name, integrals,   "Ca",       "ea",
                        rec::da.name, rec::db.name,      rec::d.name, rec::w.name};
  const mcscf_space space{s.nbasis, v[0], v[1], v[2], v[3], v[4]};
  const mcscf_result result =
      mcscf_run(r, nuclear, energies, weights, space, s.ne, control[0], v[5], s.derivative == 1);
  if (mp_master()) dic_put(rec::energy, result.energy);
  if (s.keyword == "CASPT2") {
    // The second-order states on the MCSCF orbitals; "Energy" is that of the chosen state.
    int d[2] = {};
    if (mp_master()) d[0] = dic_get(rec::mcscf_nc), d[1] = dic_get(rec::mcscf_nd);
    mp_bcast(d, 2);
    const caspt2_records pr{rec::corr::h.name, integrals,   "Ca", "ea", rec::da.name,
                            rec::db.name,      rec::d.name, "Fa", "Fb"};
    const caspt2_space ps{s.nbasis, d[0], d[1], v[1], v[2], v[3]};
    const caspt2_result pt = caspt2_run(pr, nuclear, weights, ps, s.ne, control[0]);
    if (mp_master()) dic_put(rec::energy, pt.energies[static_cast<std::size_t>(s.ie)]);
  }
  // The gate of the SCF gradient: none far from convergence, a line for an unconverged one.
  if (s.derivative == 1) scf_check_for_derivatives(result.gradient, result.converged, 1);
}

} // namespace

void corr_dispatch() {
  corr_settings s = corr_read_settings();
  corr_classify(s);
  corr_check_before_reference(s);

  // Records and integrals: three-index records for the density-fitted keywords and whenever a
  // fitting basis is given, four-index ones for the conventional reference.
  const bool three_index = s.prefix != 0 || s.nfit > 0;
  corr_integral_names names;
  if (three_index && s.direct == 0) {
    names.imnn = rec::corr::imnn.name;
    names.vmnn = rec::corr::vmnn.name;
    if (s.magnetic != 0) names.ihmnn = "IhMNN", names.vhmnn = "VhMNN";
  }
  if (s.prefix == 2) names.icmnn = "ICmnn", names.cmnn = "Cmnn";
  if (s.prefix == 0 && s.direct == 0) {
    names.vnnnn = rec::vnnnn.name;
    if (s.magnetic != 0) names.vhnnnn = rec::vhnnnn.name;
  }
  create_records(s);
  if (three_index && mp_master()) {
    const i64 q = packed_size(s.nfit), npair = packed_size(s.nbasis);
    dic_alloc(rec::corr::vmm, 3 * q);
    dic_alloc(rec::corr::pmm, q);
    dic_alloc(rec::corr::dj, 2 * npair);
    dic_alloc(rec::corr::dj_fit, 2 * i64{s.nfit});
  }
  const std::string_view ecp = s.necp != 0 ? rec::ecp.name : std::string_view{};
  int1e_step_records one;
  one.ecp = ecp;
  one.h = rec::corr::h.name;
  one.t = rec::t.name;
  one.sxyz = rec::sxyz.name;
  if (s.magnetic != 0) one.magnetic_s = "Sh", one.magnetic_h = "Hh";
  one.atom_table = rec::corr::nr_b.name;
  one.shell_table = rec::corr::nn_b.name;
  double nuclear = 0, nuclear_moments[9] = {};
  one_electron_integrals(one, &nuclear, s.field, nuclear_moments, s.four, s.cutij[0]);
  // The methods that rebuild the reference energy of rotated orbitals (CC0D, MP2S) read it.
  if (mp_master()) dic_put(rec::enn, nuclear);
  corr_overlap_roots(rec::s.name, rec::corr::s12.name, s.nbasis);
  if (s.dual != 0) {
    if (mp_master()) {
      dic_alloc("proj_Sfp", 8 * i64{s.nbasis} * s.nbasis1);
      dic_alloc("proj_Spp", 8 * i64{s.nbasis1} * s.nbasis1);
      dic_alloc("proj_Wfp", 8 * i64{s.nbasis} * s.nbasis1);
      dic_alloc("proj_Wpp", 8 * i64{s.nbasis1} * s.nbasis1);
    }
    one_electron_integrals_dual(rec::molecule.name, rec::basis.name, rec::basis1.name, "proj_Sfp",
                                "proj_Spp", s.four, s.cutij[0]);
  }
  if (three_index) {
    invert_v_matrix(rec::molecule.name, rec::basis2.name, rec::corr::mm_b.name, rec::corr::vmm.name,
                    "s", s.ricut, true);
    ri3c_step_names steps;
    steps.index = names.imnn;
    steps.data = names.vmnn;
    steps.magnetic_index = names.ihmnn;
    steps.magnetic_data = names.vhmnn;
    steps.pair_fit_index = names.icmnn;
    steps.pair_fit_coefficients = names.cmnn;
    coulomb_type_integrals(steps, s.four, s.v_alg, s.cutij[0], s.ricut);
  }
  if (s.prefix == 0)
    two_electron_integrals(rec::molecule.name, rec::basis.name, rec::qnn.name, names.vnnnn,
                           names.vhnnnn, s.four, s.v_typ, s.v_alg, s.cutij[0]);

  // The reference SCF.
  scf_energy_terms energy;
  energy.nuclear = nuclear;
  int converged = 0;
  if (s.prefix == 1 && s.ri_local) {
    converged = loc_rihf_scf(loc_scf_names{}, local_settings(s), energy);
  } else if (s.prefix == 1) {
    converged = density_fitted_reference(s, energy);
  } else if (s.prefix == 2 && s.keyword != "LEHF_N3" && s.keyword != "LEMP2_N3") {
    converged = loc_hf_scf(loc_scf_names{}, local_settings(s), energy);
  } else if (s.prefix == 2) {
    converged = pair_screened_reference(s, energy);
  } else {
    scf_hf_names r;
    r.integrals = names.vnnnn;
    scf_hf_settings set;
    set.na = s.na, set.nb = s.nb, set.n = s.nbasis, set.restrict = s.restrict;
    set.nactive = s.nactive, set.convergence = s.conv[0], set.iterations = s.iterations;
    set.threshold = s.cutij[0];
    converged = s.direct != 0 ? scf_hf_direct(r, set, energy) : scf_hf_stored(r, set, energy);
  }

  if (s.restrict == 0) {
    const double s2 = corr_spin_squared(rec::s.name, "Ca", "Cb", s.nbasis, s.na, s.nb);
    const double spin = 0.25 * (s.na - s.nb) * (s.na - s.nb + 2);
    if (mp_master()) std::printf(" Spin Squared = %10.6lf (%9.6lf)\n", s2, s2 - spin);
  }
  report_reference(s, energy, nuclear_moments);
  corr_reorder_core_orbitals(rec::s.name, rec::c_core.name, "Ca", "ea", s.nbasis, s.ncore, s.na);
  if (s.restrict == 0)
    corr_reorder_core_orbitals(rec::s.name, rec::c_core.name, "Cb", "eb", s.nbasis, s.ncore, s.nb);

  // The model potential of the reference densities on an accurate grid ("R_" keywords and
  // RIHFDF).
  if (s.r_flag != 0)
    xc_potential_on_grid(rec::molecule.name, rec::basis.name, rec::grid_record.name,
                         rec::grid_w.name, rec::da.name, rec::db.name, "df_Va", "df_Vb",
                         s.closed ? 1 : 0);

  // The magnetic first-order two-electron terms of a closed shell (task NMR).
  if (s.magnetic != 0 && s.closed) {
    scf_mag_records mag;
    if (s.nfit == 0) {
      mag.magnetic = names.vhnnnn;
      scf_mag_response_stored(mag, s.na, s.nbasis);
    } else {
      mag.index = names.imnn, mag.data = names.vmnn;
      mag.magnetic_index = names.ihmnn, mag.magnetic_data = names.vhmnn;
      mag.metric = rec::corr::vmm.name;
      scf_mag_response_ri(mag, s.na, s.nbasis);
    }
  }

  // The method of the keyword (only methods of this build get here; their energy records come
  // with them).
  if (s.theory_class == 4) corr_casscf_reference(s, names.vnnnn, nuclear);
  if (s.theory_class == 2) corr_tcscf_reference(s, names.vnnnn, nuclear);
  const corr_route route = corr_method_route(s);
  // The second steps of the MCSCF theories (class 5) run on the MCSCF orbitals.
  if (route.run && s.theory_class != 5) route.run(s.keyword);
  if (s.theory_class == 5) mcscf_reference(s, names.vnnnn, nuclear);
  // The moments of the MCSCF density replace those of the SCF.
  if (s.keyword == "MCSCF") report_density(s, nullptr, nuclear_moments);
  if (route.run && s.theory_class == 5) route.run(s.keyword);
  if (corr_density_built(s)) {
    // The CI(n) front end leaves the density of its selected state as well.
    if (s.level != 0 || s.keyword.starts_with("CI(")) report_density(s, nullptr, nuclear_moments);
    if (corr_natural_orbital_keyword(s.keyword)) natural_orbitals(s);
  }

  if (s.derivative == 1) {
    const int group = corr_gradient_group(s.keyword);
    // The one-electron terms of D and W (density-fitted and correlated methods).
    const auto one_electron_terms = [&] {
      one_electron_gradient_names one_names;
      one_names.ecp = ecp;
      if (s.four == 0)
        one_electron_gradient(one_names, s.field, s.cutij[0]);
      else
        one_electron_gradient_rel(one_names, s.field, s.cutij[0]);
    };
    if (group == 4) {
      // The density-fitted reference (its SCF applied the convergence gate) or RI-MP2 left the
      // three-index gradient density in the data record (direct integrals: in the (m|no)
      // records VmnoA, VmnoB) and the metric part in PMM.
      one_electron_terms();
      coulomb_type_gradient_names fit_names;
      fit_names.pmm = rec::corr::pmm.name;
      if (s.direct != 0) {
        fit_metric_gradient(rec::corr::pmm.name, rec::gradient.name, rec::molecule.name,
                            rec::basis2.name);
        // RI-MP2 keeps the separable part apart: two densities in DJ, their fit vectors in dJ.
        if (s.keyword == "RIMP2")
          coulomb_type_gradient_fit(rec::corr::dj_fit.name, rec::corr::dj.name, rec::gradient.name,
                                    rec::molecule.name, rec::basis.name, rec::basis2.name, 2,
                                    s.four, s.cutij[0]);
        fit_names.weights = "VmnoA";
        coulomb_type_gradient_mno(fit_names, "Ca", 0, s.na, s.four, s.cutij[0]);
        if (s.restrict == 0) {
          fit_names.weights = "VmnoB";
          coulomb_type_gradient_mno(fit_names, "Cb", 0, s.nb, s.four, s.cutij[0]);
          dic_free("VmnoB");
        }
        dic_free("VmnoA");
      } else {
        fit_names.index = names.imnn;
        fit_names.weights = names.vmnn;
        // The pair-screened reference left the pair-fit weights in the coefficient record.
        fit_names.pair_fit_index = names.icmnn;
        fit_names.pair_fit_coefficients = names.cmnn;
        coulomb_type_gradient(fit_names, s.four, s.v_alg, s.cutij[0], s.ricut);
      }
    } else if (group == 3) {
      // The correlated method left the relaxed densities D and W and, in the integral record,
      // the two-particle density; a local method in Boys orbitals also the derivative of its
      // energy with respect to the dipole matrices.
      one_electron_terms();
      const bool dipoles = s.keyword == "LMP2_N5" || s.keyword == "LCCD" || s.keyword == "LCCD+MP2";
      if (s.four == 0)
        one_electron_gradient_add(rec::molecule.name, rec::basis.name,
                                  dipoles ? lmp2_dipole_response_record : std::string_view{},
                                  rec::gradient.name, s.cutij[0]);
      if (dipoles && mp_master()) dic_free(lmp2_dipole_response_record);
      // CCD&MP2 with a smaller second basis: its split of the virtual space follows the
      // overlaps with the second basis.
      if (s.keyword == "CCD&MP2" && s.nbasis1 != s.nbasis)
        one_electron_gradient_dual(rec::molecule.name, rec::basis.name, rec::basis1.name,
                                   "proj_Wfp", "proj_Wpp", rec::gradient.name, s.cutij[0]);
      two_electron_gradient(rec::molecule.name, rec::basis.name, names.vnnnn, rec::gradient.name,
                            s.four, s.v_typ, s.v_alg, s.cutij[0]);
    } else {
      // A converged SCF passes the gate without its orbital gradient.
      scf_check_for_derivatives(converged != 0 ? 0.0 : orbital_gradient(s), converged != 0, 1);
      if (group == 2) {
        // The CIS state IE from the relaxed records cis_run left.
        const hf_gradient_state state{
            rec::corr::dan.name, rec::corr::dbn.name, "WaCIS", "WbCIS", "DaT", "DbT", s.ie};
        hf_gradient_direct(rec::molecule.name, rec::basis.name, ecp, "Da", "Db", "W", state,
                           rec::gradient.name, s.field, s.closed, s.cutij[0]);
      } else {
        hf_gradient_direct(rec::molecule.name, rec::basis.name, ecp, "Da", "Db", "W",
                           rec::gradient.name, s.field, s.closed, s.cutij[0]);
      }
    }
  }
  corr_free_integral_records(names);
}

} // namespace molvane
