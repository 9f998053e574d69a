#include "correlation/dispatch/corr_routing.h"

#include "chem/functional.h"
#include "chem/records.h"
#include "chem/theory.h"
#include "correlation/amplitudes/ccd_mp2.h"
#include "correlation/amplitudes/corr_front_closed.h"
#include "correlation/amplitudes/corr_front_open.h"
#include "correlation/amplitudes/corr_front_pt4.h"
#include "correlation/amplitudes/corr_front_ri.h"
#include "correlation/amplitudes/lccd.h"
#include "correlation/amplitudes/lccd_mp2.h"
#include "correlation/ci/corr_front_ci.h"
#include "correlation/cis/cis.h"
#include "correlation/detci/detci_layout.h"
#include "correlation/detci/gci_solve.h"
#include "correlation/dispatch/corr_casscf.h"
#include "correlation/local/loc_mp2.h"
#include "correlation/local/loc_mp2_pao.h"
#include "correlation/local/rimp2_le.h"
#include "correlation/mcscf/mc_second.h"
#include "correlation/mp2/pairs/mp2_pairs.h"
#include "correlation/mp2/ri/rimp2_run.h"
#include "correlation/mp2/stored/mp2_run.h"
#include "correlation/mp2/stored/mp2df_run.h"
#include "correlation/stored_doubles/ovs.h"
#include "correlation/stored_doubles/sbd.h"
#include "correlation/unbuilt.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace molvane {
namespace {

using words = std::initializer_list<std::string_view>;
using method = void (*)(std::string_view);

bool one_of(std::string_view word, words list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Stops before the reference: the keyword names no correlated method.
void keyword_without_method(std::string_view k) {
  mp_fatal_collective("\n theory " + std::string(k) +
                      " names no correlated method of its own (it would give the reference "
                      "energy alone): choose MP4SDTQ, MP4SDQ, MP4DQ, MP4D, MP3, PT4SDTQ or "
                      "PT4SDQ\n");
}

// Stops before the reference: the fourth-order keywords have no unrestricted method (their
// route would run no amplitude step and report a correlation energy of 0).
void keyword_without_open_method(std::string_view k) {
  mp_fatal_collective("\n theory " + std::string(k) +
                      " has no unrestricted form: it needs a closed-shell reference "
                      "(restrict=1 and as many alpha as beta electrons)\n");
}

enum class condition { none, closed, unrestricted, direct, mp2, rimp2, rimp2df, lemp2 };

struct row {
  words keywords;
  std::string_view prefix; // non-empty: the row matches keywords beginning with it
  condition when;
  method run;
  bool built = false; // the method exists (its stub in correlation/unbuilt.h is gone)
  bool ends = false;  // the method ends the program itself with exit 0 (energies only)
};

// The routing table in its order of tests. A method whose row is not marked built stops before
// the reference is computed; a built one runs after it (corr_dispatch).
const row table[] = {
    {{"CIS"}, {}, condition::none, cis_run_keyword, true},
    {{"CISM"}, {}, condition::none, cis_tcism_run_keyword, true},
    {{"CCD_OLD"}, {}, condition::lemp2, ccd_old_run, true},
    {{"CID", "CC2", "CCD", "CCD4S", "CCD4ST", "CISD", "CCSD", "CCSD4T", "CCSD4T#1", "CCSD4T#2",
      "MP3", "MP4D", "MP4DQ", "MP4SDQ", "MP4SDTQ"},
     {},
     condition::closed,
     corr_front_closed,
     true},
    {{"CC0D", "MP2S"}, {}, condition::closed, corr_front_closed, true},
    {{"PT4SDQ", "PT4SDTQ"}, {}, condition::closed, corr_front_pt4, true},
    {{"LMP2_N5", "LCCD"}, {}, condition::closed, lccd_run, true},
    {{"CCD&MP2"}, {}, condition::closed, ccd_mp2_run, true},
    {{"LCCD+MP2"}, {}, condition::closed, lccd_mp2_run, true},
    {{"RIMP3", "RIMP4D", "RIMP4DQ", "RIMP4SDQ", "RIMP4SDTQ", "RICID", "RICISD", "RICCD", "RICCSD"},
     {},
     condition::closed,
     corr_front_ri_closed,
     true},
    {{"CID", "CCD", "CCD4S", "CCD4ST", "CISD", "CCSD"},
     {},
     condition::unrestricted,
     corr_front_open,
     true},
    {{"MP3", "CCSD4T", "CCSD4T#1", "CCSD4T#2"}, {}, condition::unrestricted, corr_front_open, true},
    {{"MP4D", "MP4DQ", "MP4SDQ", "MP4SDTQ"},
     {},
     condition::unrestricted,
     keyword_without_open_method},
    {{"CISDI", "CCSDI", "CCSDSD"}, {}, condition::closed, corr_front_closed, true},
    {{"CID_OLD"}, {}, condition::lemp2, cid_old_run, true},
    {{"OMP2"}, {}, condition::closed, omp2_run, true},
    {{"OCID"}, {}, condition::closed, ocid_run, true},
    {{"MP2"}, {}, condition::mp2, nullptr, true},
    {{"MP2DF"}, {}, condition::none, mp2df_run_keyword, true},
    {{"MP2DF_PARAM"}, {}, condition::none, mp2df_param_run_keyword, true},
    {{"LMP2"}, {}, condition::direct, mp2_local_lmp2_keyword, true},
    {{"RIMP2"}, {}, condition::rimp2, nullptr, true},
    {{"RIMP2DF"}, {}, condition::rimp2df, rimp2df_run_keyword, true},
    {{"RIMP2DF_PARAM"}, {}, condition::rimp2df, rimp2df_param_run_keyword, true},
    {{"LEMP2_N3"}, {}, condition::closed, rimp2_le_run, true},
    {{"RILMP2"}, {}, condition::closed, loc_mp2_solve, true},
    {{"RILMP2_NO"}, {}, condition::closed, loc_mp2_no_solve, true, true},
    {{"CASMP2"}, {}, condition::none, corr_casmp2_keyword, true},
    {{"GCI"}, {}, condition::none, gci_run_keyword, true},
    {{"CISPT2"}, {}, condition::none, cispt2_run_keyword, true},
    {{}, "CI(", condition::none, corr_front_ci, true},
    {{}, "S_", condition::none, sm_front_s, false, true},
    {{}, "U_", condition::none, sm_front_u, false, true},
    {{}, "SN_", condition::none, sm_front_sn},
    {{}, "UN_", condition::none, sm_front_un},
    {{}, "RN_", condition::none, sm_front_rn},
    {{}, "R_", condition::none, sm_front_r, false, true},
    {{}, "RI_R_", condition::none, sm_front_ri_r},
    {{"MRCISD"}, {}, condition::none, mrcisd_run_keyword, true},
    // Keywords without a method of their own: they would give the reference energy alone.
    {{"MP4", "PT3", "PT4DQ"}, {}, condition::none, keyword_without_method},
};

// The method of one matching row, or the reference it needs.
method row_method(const row& r, const corr_settings& s, std::string& needs) {
  switch (r.when) {
  case condition::none:
    return r.run;
  case condition::closed:
    if (s.closed) return r.run;
    needs = "a closed-shell reference";
    return nullptr;
  case condition::unrestricted:
    if (s.restrict == 0) return r.run;
    needs = "an unrestricted reference";
    return nullptr;
  case condition::direct:
    if (s.direct != 0) return r.run;
    needs = "direct integrals ($integral direct=1)";
    return nullptr;
  case condition::mp2:
    if (s.direct == 0) return mp2_run_keyword;
    if (s.closed) return mp2_energy_pairs_keyword;
    needs = "a closed-shell reference with direct integrals";
    return nullptr;
  case condition::rimp2:
    if (s.restrict == 0 || s.na == s.nb) return rimp2_run_keyword;
    needs = "a closed-shell or an unrestricted reference ($scf restrict=0)";
    return nullptr;
  case condition::rimp2df:
    // The density-fitted reference of a restricted open shell leaves no beta orbitals.
    if (s.restrict == 0 || s.na == s.nb) return r.run;
    needs = "a closed-shell or an unrestricted reference ($scf restrict=0)";
    return nullptr;
  case condition::lemp2:
    if (s.restrict == 0 || s.na == s.nb) return r.run;
    needs = "a closed-shell or an unrestricted reference";
    return nullptr;
  }
  return nullptr;
}

} // namespace

corr_route corr_method_route(const corr_settings& s) {
  corr_route route;
  std::vector<std::string> reasons;
  for (const row& r : table) {
    const bool match = r.prefix.empty() ? one_of(s.keyword, r.keywords)
                                        : std::string_view(s.keyword).starts_with(r.prefix);
    if (!match) continue;
    std::string needs;
    if (method m = row_method(r, s, needs)) {
      route.run = m;
      route.built = r.built;
      // The "RLOCAL" model ends the program as well.
      route.ends = r.ends || (r.prefix == "RN_" && s.keyword.substr(3) == "RLOCAL");
      // These give an energy and no density (LMP2 not even an energy).
      route.energy_only = m == mp2_energy_pairs_keyword || m == mp2_local_lmp2_keyword ||
                          m == mp2df_run_keyword || m == mp2df_param_run_keyword ||
                          m == rimp2df_run_keyword || m == rimp2df_param_run_keyword ||
                          m == loc_mp2_solve;
      route.needs.clear();
      return route;
    }
    if (std::find(reasons.begin(), reasons.end(), needs) == reasons.end()) reasons.push_back(needs);
  }
  for (std::size_t k = 0; k < reasons.size(); ++k)
    route.needs += (k == 0 ? "" : " or ") + reasons[k];
  return route;
}

bool corr_fitted_functional() {
  int fitted = 0;
  if (mp_master() && dic_exists(rec::functional.name)) fitted = dic_get(rec::functional).fitted;
  mp_bcast(&fitted, 1);
  return fitted != 0;
}

bool corr_reference_keyword(std::string_view k) {
  // The DFT family and the test theories that reach the dispatcher keep their own handling.
  // CASPT2 runs after its MCSCF reference (corr_dispatch).
  return one_of(k, {"HF", "RIHF", "RIHFDF", "RILHF", "TCSCF", "CASSCF", "MCSCF"}) ||
         k == "CASPT2" || k.starts_with("LE") || k.starts_with("TEST_") ||
         theory_in_class(k, "DFT") != 0;
}

bool corr_natural_orbital_keyword(std::string_view k) {
  return one_of(k, {"RIMP2",   "LEMP2_N3", "MP2",      "MP3",      "MP4",    "MP4D",    "MP4DQ",
                    "MP4SDQ",  "MP4SDTQ",  "PT3",      "PT4DQ",    "PT4SDQ", "PT4SDTQ", "CID_OLD",
                    "CCD&MP2", "LCCD+MP2", "LMP2_N5",  "CID",      "CCD",    "CC2",     "CCD4S",
                    "CCD4ST",  "CCSD4T",   "CCSD4T#1", "CCSD4T#2", "CISD",   "CISDI",   "CCSDI",
                    "CCSD",    "CCSDSD",   "CIS"});
}

bool corr_density_built(const corr_settings& s) {
  return (s.keyword == "MP2" && s.direct == 0) || s.keyword == "CIS" || s.keyword == "RIMP2" ||
         (s.keyword == "LEMP2_N3" && s.closed) || s.keyword.starts_with("CI(") ||
         (s.closed && corr_front_closed_density_built(s.keyword)) ||
         (s.restrict == 0 && corr_front_open_built(s.keyword)) ||
         (s.closed && s.keyword == "CID_OLD");
}

int corr_gradient_group(std::string_view k) {
  if (k == "HF") return 1;
  if (k == "CIS") return 2;
  if (one_of(k, {"CASSCF",   "MCSCF",    "CID_OLD", "MP2",    "MP3",     "MP4D",
                 "MP4DQ",    "MP4SDQ",   "MP4SDTQ", "PT3",    "PT4DQ",   "PT4SDQ",
                 "PT4SDTQ",  "LCCD+MP2", "LMP2_N5", "LCCD",   "CCD&MP2", "CID",
                 "CC2",      "CCD",      "CCD4S",   "CCD4ST", "CCSD4T",  "CCSD4T#1",
                 "CCSD4T#2", "CISD",     "CISDI",   "CCSDI",  "CCSD",    "CCSDSD"}))
    return 3;
  if (one_of(k, {"RIHF", "RILHF", "RIMP2", "LEHF_N3", "LEMP2_N3"})) return 4;
  return 0;
}

void corr_refuse_direct(const corr_settings& s) {
  if (s.direct != 0)
    mp_fatal_collective("\n theory " + s.keyword +
                        " needs the stored two-electron integrals ($integral direct=0)\n");
}

void corr_refuse_state_index(const corr_settings& s) {
  if (s.ie < 0 || s.ie >= s.ne)
    mp_fatal_collective("\n theory " + s.keyword + ": the chosen state " + std::to_string(s.ie) +
                        " is not one of the " + std::to_string(s.ne) +
                        " computed states ($control state)\n");
}

void corr_check_before_reference(const corr_settings& s) {
  const std::string& k = s.keyword;
  if (s.prefix == 1 && s.scf_procedure == -1 && s.direct != 0)
    mp_fatal_collective(
        "\n theory " + k +
        ": the DIIS reference keeps its three-index integrals in memory and cannot run "
        "with direct integrals ($integral direct=0, or another SCF procedure)\n");
  if (s.derivative == 1) {
    const int group = corr_gradient_group(k);
    if (group == 0) mp_fatal_collective("\n theory " + k + " has no analytic gradient\n");
    if (group <= 2 && s.four != 0)
      mp_fatal_collective("\n theory " + k +
                          " has no analytic gradient with the relativistic Hamiltonian (four=" +
                          std::to_string(s.four) + ")\n");
  }

  const corr_route route = corr_method_route(s);
  // A keyword that matches no row and names no reference would give the reference energy with
  // exit 0 (a misspelt "CCSD(T)" the Hartree-Fock energy).
  if (!route.run && route.needs.empty() && !corr_reference_keyword(k))
    mp_fatal_collective("\n theory " + k +
                        " names no method of this program: give a correlated method or a "
                        "reference (HF, RIHF, RIHFDF, RILHF, LEHF_N3, TCSCF, CASSCF, MCSCF)\n");
  if (route.ends && s.energy_task == 0)
    mp_fatal_collective("\n theory " + k +
                        " ends the program after one energy (exit 0, no result for this task): "
                        "it runs with task=energy only\n");
  if (route.energy_only && (s.energy_task == 0 || s.derivative == 1))
    mp_fatal_collective("\n theory " + k +
                        (s.direct != 0 ? " with direct integrals ($integral direct=1)" : "") +
                        " has no density and no gradient: it runs with task=energy only\n");
  if (!route.needs.empty())
    mp_fatal_collective("\n theory " + k + " needs " + route.needs + "; this reference is " +
                        (s.closed          ? "closed-shell"
                         : s.restrict != 0 ? "restricted open-shell"
                                           : "unrestricted") +
                        "\n");
  if (corr_front_closed_state_keyword(k) && route.run) {
    // The state IE of NE: the ground state has no slot of its own here, and a state past the
    // NE - 1 excited or ionised states is never computed.
    if (s.ie < 1 || s.ie >= s.ne)
      mp_fatal_collective(
          "\n theory " + k +
          " computes state IE of NE - 1 states ($control state=" + std::to_string(s.ie) + "," +
          std::to_string(s.ne) + "): give state=IE,NE with 1 <= IE < NE\n");
    const long no = s.na - s.ncore, nv = s.nbasis - s.na;
    if (k == "CISDI" && s.ne > no * (1 + nv))
      mp_fatal_collective(
          "\n theory CISDI: state=" + std::to_string(s.ie) + "," + std::to_string(s.ne) +
          " asks for more states than CISDI has start vectors (" + std::to_string(no * (1 + nv)) +
          ": a hole in each occupied orbital and the No Nv pairs X(i;i,a))\n");
    if (k == "CISDI" && s.ci_niter < 2)
      mp_fatal_collective("\n theory CISDI needs $ci iterations >= 2 (its subspace holds "
                          "iterations + 1 vectors per state; given iterations=" +
                          std::to_string(s.ci_niter) + ")\n");
    if (k == "CCSDI" && s.derivative == 1)
      mp_fatal_collective("\n theory " + k +
                          " has no relaxed density and no analytic gradient in this build "
                          "(task=energy)\n");
    if (k == "CCSDSD" && s.ie > no * nv)
      mp_fatal_collective("\n theory CCSDSD: state=" + std::to_string(s.ie) + "," +
                          std::to_string(s.ne) + " starts from a CIS root beyond the " +
                          std::to_string(no * nv) + " singles\n");
  }
  if (route.run && !route.built) route.run(k); // "... is not available in this build"
  const bool model_mp2 = route.run == mp2df_run_keyword || route.run == mp2df_param_run_keyword ||
                         route.run == rimp2df_run_keyword || route.run == rimp2df_param_run_keyword;
  if (model_mp2) {
    // They transform the stored integrals (four-index, or three-index for RIMP2DF) with the
    // orbitals dressed by the fitted model potential of the functional record.
    corr_refuse_direct(s);
    if (!corr_fitted_functional())
      mp_fatal_collective("\n theory " + k +
                          " needs a fitted model potential: give $dft functional=vgga (or vgga#1, "
                          "vt2) with its n= and p=\n");
  }
  if (k == "OMP2" || k == "OCID") corr_refuse_direct(s);
  // The active virtual orbitals are those of the minimal basis beyond the occupied ones.
  if ((k == "OMP2" || k == "OCID") && s.closed && s.nactive <= s.na)
    mp_fatal_collective("\n theory %s needs an active virtual orbital: the minimal basis of the "
                        "molecule has %d orbitals, no more than its %d occupied ones\n",
                        k.c_str(), s.nactive, s.na);
  if (k == "CCD_OLD" || k == "CID_OLD" || route.run == lccd_run) {
    // The spin-blocked doubles and the local methods (LMP2_N5, LCCD) iterate on the stored
    // integrals; their limit is the SCF's.
    corr_refuse_direct(s);
    if (s.iterations < 1)
      mp_fatal_collective("\n theory " + k + " needs at least one iteration ($scf iterations=" +
                          std::to_string(s.iterations) + ")\n");
    if (s.derivative == 1 && !s.closed)
      mp_fatal_collective("\n theory " + k +
                          " has no analytic gradient for an unrestricted reference (no open-shell "
                          "densities)\n");
    // LMP2_N5 and LCCD have their gradients (the localisation response), CID_OLD the
    // closed-shell CID densities (CCD_OLD has no gradient group).
    // Its dipole-matrix term has no relativistic form: without it the gradient would be wrong.
    if (s.derivative == 1 && s.four != 0)
      mp_fatal_collective("\n theory " + k +
                          " has no analytic gradient with the relativistic Hamiltonian (four=" +
                          std::to_string(s.four) + ")\n");
  }
  if (route.run == lccd_mp2_run) {
    // The first fragment's orbitals (the small space) must lie in the whole molecule's.
    corr_refuse_direct(s);
    const int NO = s.na - s.ncore, NV = s.nbasis - s.na, No = s.na1 - s.ncore1,
              Nv = s.nbasf - s.na1;
    if (No < 1 || Nv < 1 || No > NO || Nv > NV)
      mp_fatal_collective("\n theory %s: the first fragment (%d alpha electrons, %d frozen core "
                          "orbitals, %d basis functions) gives No=%d and Nv=%d; the small space "
                          "needs 1 <= No <= NO=%d and 1 <= Nv <= NV=%d\n",
                          k.c_str(), s.na1, s.ncore1, s.nbasf, No, Nv, NO, NV);
    if (s.derivative == 1 && s.four != 0)
      mp_fatal_collective("\n theory " + k +
                          " has no analytic gradient with the relativistic Hamiltonian (four=" +
                          std::to_string(s.four) + ")\n");
  }
  if (route.run == ccd_mp2_run) {
    // The two virtual spaces: the second basis must hold the occupied orbitals and at least one
    // virtual orbital.
    if (s.direct != 0)
      mp_fatal_collective("\n theory " + k +
                          " needs the stored two-electron integrals ($integral direct=0)\n");
    if (s.nbasis1 <= s.na)
      mp_fatal_collective("\n theory %s: the second basis has %d functions, no more than the %d "
                          "core and %d active occupied orbitals (no virtual orbital for CCD)\n",
                          k.c_str(), s.nbasis1, s.ncore, s.na - s.ncore);
    // v is a part of the virtual space of the orbital basis.
    if (s.nbasis1 > s.nbasis)
      mp_fatal_collective("\n theory %s: the second basis has %d functions, more than the %d of "
                          "the orbital basis (its virtual space v must lie in the orbital "
                          "basis's)\n",
                          k.c_str(), s.nbasis1, s.nbasis);
    // The gradient of a smaller second basis differentiates the overlaps with the second basis,
    // which have no relativistic (metric) form here.
    if (s.derivative == 1 && s.nbasis1 != s.nbasis && s.four != 0)
      mp_fatal_collective("\n theory %s has no analytic gradient with a second basis other than "
                          "the orbital basis and the relativistic Hamiltonian (four=%d)\n",
                          k.c_str(), s.four);
  }
  if (route.run == corr_front_pt4) {
    // PT4SDQ would run the orbitals and the transformation and report the reference energy.
    if (k == "PT4SDQ")
      mp_fatal_collective("\n theory PT4SDQ has no fourth-order method of its own (it would give "
                          "the reference energy): choose PT4SDTQ, or MP4SDQ on canonical "
                          "orbitals\n");
    if (s.derivative == 1)
      mp_fatal_collective("\n theory " + k +
                          " has no relaxed density and no analytic gradient (task=energy)\n");
    corr_refuse_direct(s);
  }
  if (route.run == corr_front_ri_closed) {
    // The fourth-order triples have no density-fitted driver; the assembly reads the stored
    // three-index integrals.
    if (!corr_front_ri_built(k))
      mp_fatal_collective("\n theory " + k +
                          " has no density-fitted method (it would run no energy step): choose "
                          "RIMP4SDQ, or MP4SDTQ on the four-index integrals\n");
    if (s.direct != 0)
      mp_fatal_collective("\n theory " + k +
                          " needs the stored three-index integrals ($integral direct=0)\n");
  }
  if (route.run == corr_front_ci) {
    // The CI front end transforms the stored integrals; its level and state come from the input.
    corr_refuse_direct(s);
    if (corr_ci_level(k) < 0)
      mp_fatal_collective("\n theory " + k + ": the excitation level must not be negative\n");
    if (s.ie < 0 || s.ie >= s.ne)
      mp_fatal_collective("\n theory " + k + ": the selected state " + std::to_string(s.ie) +
                          " is not one of the " + std::to_string(s.ne) +
                          " states computed ($control state=)\n");
  }
  const bool front_end = route.run == corr_front_closed || route.run == corr_front_open;
  if (front_end || route.run == cis_run_keyword || route.run == cis_tcism_run_keyword) {
    // The front ends transform the stored four-index integrals, CIS contracts them.
    corr_refuse_direct(s);
    if (front_end && s.derivative == 1 && route.run == corr_front_closed) {
      if (k == "CC2")
        // CC2 has no response equations and so no relaxed density.
        mp_fatal_collective("\n theory CC2 has no relaxed density and no analytic gradient "
                            "(task=energy, or theory CCSD for a gradient)\n");
      else if (!corr_front_closed_density_built(k))
        corr_front_closed_densities(k);
    }
  }

  if (s.theory_class == 5) {
    // The MCSCF driver transforms the stored four-index integrals in every pass.
    corr_refuse_direct(s);
    corr_refuse_state_index(s);
    // A negative weight makes the averaged energy no variational bound.
    // The CI of the active space must hold as many determinants as states.
    int flags[2] = {};
    double determinants = 0;
    if (mp_master()) {
      std::vector<double> w(static_cast<std::size_t>(s.ne));
      dic_get_array(rec::weight, std::span<double>(w));
      flags[0] = std::any_of(w.begin(), w.end(), [](double x) { return x < 0; }) ? 1 : 0;
      determinants = static_cast<double>(
          count_strings_by_level(dic_get(rec::mcscf_na), dic_get(rec::mcscf_nb),
                                 dic_get(rec::mcscf_no), dic_get(rec::mcscf_nci))
              .nk);
      flags[1] = determinants < s.ne ? 1 : 0;
    }
    mp_bcast(flags, 2);
    mp_bcast(&determinants, 1);
    if (flags[0] != 0)
      mp_fatal_collective("\n theory " + k + ": a state weight is negative ($control weight)\n");
    if (flags[1] != 0)
      mp_fatal_collective("\n theory " + k + ": " + std::to_string(s.ne) +
                          " states asked for ($control state), but the active space holds " +
                          std::to_string(static_cast<long long>(determinants)) + " determinants\n");
  }
  if (route.run == gci_run_keyword) {
    // The general CI transforms the stored integrals; its space must hold the states asked for.
    corr_refuse_direct(s);
    const std::string refusal = gci_space_refusal(gci_settings_of(s), s.ie);
    if (!refusal.empty()) mp_fatal_collective(refusal);
  }
  if (k == "MRCISD" && s.energy_task == 0)
    mp_fatal_collective("\n theory MRCISD computes no energy of its own to hand to a task: it runs "
                        "with task=energy only\n");
  if (route.run == cispt2_run_keyword) {
    // The second step transforms the stored integrals with the alpha orbitals alone.
    corr_refuse_direct(s);
    if (s.restrict == 0)
      mp_fatal_collective("\n theory " + k +
                          " needs a restricted reference (one set of orbitals for both spins)\n");
    corr_refuse_state_index(s);
    const long singles =
        long{s.na - s.ncore} * (s.nbasis - s.na) + long{s.nb - s.ncore} * (s.nbasis - s.nb);
    if (s.ne > singles)
      mp_fatal_collective("\n theory " + k + ": " + std::to_string(s.ne) +
                          " states asked for ($control state), but there are " +
                          std::to_string(singles) + " single excitations\n");
  }
  if (s.theory_class == 4) corr_casscf_check(s);
  if (s.theory_class == 2) corr_tcscf_check(s);
  // The localised-orbital references (loc_hf_scf for the LE keywords other than LEHF_N3 and
  // LEMP2_N3, loc_rihf_scf for RILHF, RILMP2, RILMP2_NO) and the pair-screened one (rihf_le_scf,
  // whose robust exchange is the closed shell's) read the stored three-index integrals;
  // loc_hf_scf and rihf_le_scf keep closed shells, loc_rihf_scf closed shells and unrestricted
  // ones (energies).
  const bool pair_le = k == "LEHF_N3" || k == "LEMP2_N3";
  const bool local_le = s.prefix == 2 && !pair_le;
  if (local_le || pair_le || (s.prefix == 1 && s.ri_local)) {
    if (!s.closed && (local_le || pair_le || s.restrict != 0))
      mp_fatal_collective("\n theory " + k + " runs on a closed-shell" +
                          (local_le || pair_le ? "" : " or an unrestricted ($scf restrict=0)") +
                          " reference only\n");
    if (!s.closed && s.derivative != 0)
      mp_fatal_collective("\n theory " + k + " has no analytic gradient for an open shell\n");
    if (s.direct != 0)
      mp_fatal_collective("\n theory " + k +
                          " needs the stored three-index integrals ($integral direct=0)\n");
  }
  // The magnetic terms of a closed shell read stored integrals.
  if (s.magnetic != 0 && s.closed && s.direct != 0)
    mp_fatal_collective("\n theory " + k +
                        ": the magnetic two-electron terms need stored integrals ($integral "
                        "direct=0)\n");
}

} // namespace molvane
