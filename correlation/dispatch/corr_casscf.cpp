/*
 * Checks and runs the CASSCF, CASMP2 and two-configuration references for the dispatcher. The
 * check functions belong before the SCF, so that impossible input stops the run early; the
 * reference functions start from the orbitals the SCF left in "Ca". Input and result records are
 * handled on node 0, and whatever decides a branch or a stop is broadcast first, because the nodes
 * must enter the collective calls together.
 */
#include "correlation/dispatch/corr_casscf.h"

#include "chem/records.h"
#include "correlation/detci/casci_space.h"
#include "correlation/dispatch/corr_routing.h"
#include "correlation/mcscf/cas_ci.h"
#include "correlation/mcscf/casscf.h"
#include "correlation/mcscf/tcscf.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/scf_blocks.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace molvane {
namespace {

// The active space and the options of the `mcscf` group (node 0 reads, every node gets them):
// Nc + Nd, No, Na', Nb', iterations, diagm.
struct cas_input {
  int v[6] = {};
  double convergence = 0;
};

cas_input read_input() {
  cas_input in;
  if (mp_master()) {
    // Core and doubly occupied orbitals are merged into one count, which is later passed on as the
    // core of the space.
    in.v[0] = dic_get(rec::mcscf_nc) + dic_get(rec::mcscf_nd);
    in.v[1] = dic_get(rec::mcscf_no), in.v[2] = dic_get(rec::mcscf_na);
    in.v[3] = dic_get(rec::mcscf_nb), in.v[4] = dic_get(rec::mcscf_niter);
    in.v[5] = dic_get(rec::mcscf_diag);
    in.convergence = dic_get(rec::mcscf_conv);
  }
  // Until these broadcasts the other nodes hold zeros, so every node has to call this function.
  mp_bcast(in.v, 6);
  mp_bcast(&in.convergence, 1);
  return in;
}

// Whether the full diagonalisation (cas_ci_full_bytes) fits the memory pool (the same on every
// node).
bool full_fits(double nt, int states) {
  double room = 0;
  // Free memory may differ between nodes; taking node 0's figure keeps them all on the same
  // solver.
  if (mp_master()) room = static_cast<double>(mem_available());
  mp_bcast(&room, 1);
  return cas_ci_full_bytes(static_cast<std::int64_t>(nt), states) <= room;
}

} // namespace

void corr_casscf_check(const corr_settings& s) {
  const std::string& k = s.keyword;
  corr_refuse_direct(s);
  corr_refuse_state_index(s);
  const cas_input in = read_input();
  // The order is alpha electrons, beta electrons, orbitals. Two of each in four orbitals give 6 *
  // 6 = 36 determinants.
  const double nt = static_cast<double>(casci_space(in.v[2], in.v[3], in.v[1]).nt);
  // The weights are read on node 0 alone, so its verdict travels as an integer and all nodes reach
  // the collective stop together. A weight of exactly zero passes.
  int negative = 0;
  if (mp_master()) {
    std::vector<double> w(static_cast<std::size_t>(s.ne));
    dic_get_array(rec::weight, std::span<double>(w));
    negative = std::any_of(w.begin(), w.end(), [](double x) { return x < 0; }) ? 1 : 0;
  }
  mp_bcast(&negative, 1);
  if (negative != 0)
    mp_fatal_collective("\n theory " + k + ": a state weight is negative ($control weight)\n");
  // Asking for as many states as there are determinants is still accepted: with 36 determinants,
  // 36 states pass and 37 stop.
  if (nt < s.ne)
    mp_fatal_collective("\n theory " + k + ": " + std::to_string(s.ne) +
                        " states asked for ($control state), but the active space holds " +
                        std::to_string(static_cast<long long>(nt)) + " determinants\n");
  if (k == "CASMP2" && s.energy_task == 0)
    mp_fatal_collective("\n theory CASMP2 computes no MP2 energy in this build (its route stops "
                        "after the CAS CI of the reference): it runs with task=energy only\n");
  // Just an explicit request for the full diagonalisation can fail here. A negative value leaves
  // the choice to corr_casscf_reference, and 0 means Davidson, which needs no such room.
  if (in.v[5] > 0 && !full_fits(nt, s.ne))
    mp_fatal_collective("\n theory " + k + ": the full CI diagonalisation of " +
                        std::to_string(static_cast<long long>(nt)) + " determinants needs " +
                        std::to_string(static_cast<long long>(
                            cas_ci_full_bytes(static_cast<std::int64_t>(nt), s.ne))) +
                        " bytes, more than the memory holds: give $mcscf diagm=0 (Davidson)\n");
}

void corr_casscf_reference(const corr_settings& s, std::string_view integrals, double nuclear) {
  const cas_input in = read_input();
  const double nt = static_cast<double>(casci_space(in.v[2], in.v[3], in.v[1]).nt);
  casscf_options o;
  o.convergence = in.convergence;
  o.iterations = in.v[4];
  // A positive value forces the full diagonalisation, 0 rules it out and a negative one takes it
  // if it fits. full_fits is collective; the short-circuit is harmless because v[5] is the same on
  // every node.
  o.full_diagonalisation = in.v[5] > 0 || (in.v[5] < 0 && full_fits(nt, s.ne));
  // CASMP2 and GCI share this reference but take no gradient from it, so the density is asked for
  // by CASSCF alone.
  o.density = s.derivative == 1 && s.keyword == "CASSCF";
  if (in.v[5] < 0 && !o.full_diagonalisation && mp_master())
    std::printf("\n The full CI of %.0lf determinants does not fit the memory: Davidson CI\n", nt);
  // Weights are filled on node 0; the other nodes pass zeros into casscf_run.
  std::vector<double> weights(static_cast<std::size_t>(s.ne)), energies(weights.size());
  if (mp_master()) dic_get_array(rec::weight, std::span<double>(weights));
  const casscf_records r{rec::s.name,  rec::corr::h.name, integrals,   "Ca",       "ea",
                         rec::da.name, rec::db.name,      rec::d.name, rec::w.name};
  const casscf_space space{s.nbasis, in.v[0], in.v[1], in.v[2], in.v[3], s.ne};
  const casscf_result result = casscf_run(r, nuclear, energies, weights, space, o);
  // For several states this is the weighted average, not the energy of one state.
  if (mp_master()) dic_put(rec::energy, result.energy);
  // The gate of the SCF gradient: none far from convergence, a line for an unconverged one.
  if (o.density) scf_check_for_derivatives(result.gradient, result.converged, 1);
}

// Receives nothing but the keyword, so it reads settings, active space and weights again. It is
// meant to follow corr_casscf_reference, whose orbitals it works on.
void corr_casmp2_keyword(std::string_view keyword) {
  const corr_settings s = corr_read_settings();
  const cas_input in = read_input();
  double nuclear = 0;
  std::vector<double> weights(static_cast<std::size_t>(s.ne)), energies(weights.size());
  if (mp_master()) {
    // The dispatcher stores this value right after the one-electron integrals, so that step must
    // have run before.
    nuclear = dic_get(rec::enn);
    dic_get_array(rec::weight, std::span<double>(weights));
  }
  mp_bcast(&nuclear, 1);
  // The stored four-index record is named directly, which works because corr_casscf_check refuses
  // direct integrals.
  const casscf_records r{rec::s.name,  rec::corr::h.name, rec::vnnnn.name, "Ca",       "ea",
                         rec::da.name, rec::db.name,      rec::d.name,     rec::w.name};
  casmp2_reference(r, nuclear, energies, weights,
                   {s.nbasis, in.v[0], in.v[1], in.v[2], in.v[3], s.ne});
  // The run ends here on all nodes even when the reference step succeeded; the caller does not get
  // control back.
  mp_fatal_collective("\n theory " + std::string(keyword) +
                      ": the CAS CI reference step is done, but this build computes no MP2 "
                      "energy after it\n");
}

void corr_tcscf_check(const corr_settings& s) {
  const std::string& k = s.keyword;
  corr_refuse_direct(s);
  // With 10 alpha and 10 beta electrons, 9 orbitals stay closed and the last pair is spread over
  // the tenth and eleventh. Zero electrons would make the core count na - 1 negative.
  if (s.na != s.nb || s.na < 1)
    mp_fatal_collective("\n theory " + k +
                        " puts two electrons of a closed shell into its HOMO "
                        "and LUMO: it needs as many alpha as beta electrons (here " +
                        std::to_string(s.na) + " and " + std::to_string(s.nb) + ")\n");
  // The eleventh orbital of that example must exist: 10 functions stop here, 11 pass.
  if (s.nbasis <= s.na)
    mp_fatal_collective("\n theory " + k + " needs a virtual orbital: the basis has " +
                        std::to_string(s.nbasis) + " functions for " + std::to_string(s.na) +
                        " occupied orbitals\n");
}

void corr_tcscf_reference(const corr_settings& s, std::string_view integrals, double nuclear) {
  // s.na - 1 is the number of closed orbitals below the active pair; corr_tcscf_check has ensured
  // that it is not negative.
  const double e =
      tcscf_run(rec::s.name, rec::corr::h.name, integrals, "Ca", nuclear, s.na - 1, s.nbasis);
  if (mp_master()) dic_put(rec::energy, e);
}

} // namespace molvane
