// The closed-shell drivers: header, timers, work records, the amplitude iteration with the
// method's residual, result lines and the largest amplitudes.
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_steps.h"
#include "correlation/amplitudes/record_stack.h"

#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "correlation/records/rec_print.h"
#include "correlation/transform/corr_ladder.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace molvane {
namespace {

// Work records of a driver (shapes of alloc_dist_record, one slot), freed newest first.
struct work_shape {
  std::string_view name;
  // Blocks of P x Q, B of them per row and R rows: Gvvoo is Nv, Nv, No, No. With B = 1 and R = 0
  // the record is a single P x Q matrix, as for Gvo (Nv x No).
  int P, Q, B, R;
};
// Ties the work records to a scope: they exist from the declaration to the closing brace. A driver
// must therefore keep this object alive for as long as its residual runs.
class work_records {
public:
  work_records(std::initializer_list<work_shape> list) {
    // The list order is the allocation order, and so fixes the reverse order of release.
    for (const work_shape& w : list) stack_.add(w.name, w.P, w.Q, w.B, w.R);
  }

private:
  record_stack stack_;
};

using cc_steps::report_timers;
using cc_steps::reset_timers;

// Maps the closed-shell names onto the generic ones of the iteration. Fvo and Rvvoo become F1 and
// R2, the integrals paired with T1 and T2 in the energy. The singles names are filled in for CID
// and CCD too, where the singles setting is false.
cc_iteration_records iteration_records(const cc_closed_names& r) {
  cc_iteration_records it;
  it.eo = r.eo, it.ev = r.ev, it.F1 = r.Fvo, it.R2 = r.Rvvoo;
  it.T1 = r.Tvo, it.T2 = r.Tvvoo, it.G1 = r.Gvo, it.G2 = r.Gvvoo;
  return it;
}

// The DIIS slot count k is a separate argument because CISD and CC2 use a fixed 5 instead of c.k.
cc_iteration_settings iteration_settings(std::string_view method, const cc_closed_counts& c,
                                         bool singles, int k) {
  cc_iteration_settings s;
  s.method = method;
  s.singles = singles;
  s.No = c.No, s.Nv = c.Nv, s.k = k, s.n = c.n, s.tau = c.tau;
  return s;
}

bool ao_ladder(const cc_closed_names& r) {
  return r.Rvvvv.empty();
}

// The AO ladder after the residual when the vvvv integrals were not stored.
void ladder_after(const cc_closed_names& r, const cc_closed_counts& c) {
  // Must follow the residual: that step overwrites G2, while the ladder adds to it, so the reverse
  // order would lose the ladder.
  if (ao_ladder(r)) cc_ladder_ao_r(r, c.N, c.Nc, c.No, c.Nv);
}

// The AO-ladder CI drivers leave Zvvoo = T2 / (1 + <T|T>) and its AO pair blocks Znnoo.
void scaled_amplitudes(const cc_closed_names& r, const cc_closed_counts& c,
                       const cc_iteration_result& out) {
  // The norm includes the singles. With tt1 = 0.01 and tt2 = 0.09, x = 1 / 1.1 = 0.909.
  const double x = 1 / (1 + out.tt1 + out.tt2); // node 0's value is used
  // The factor 0.0 discards whatever Zvvoo held, so Z becomes x T2.
  combine_vector_set_vvoo(r.Zvvoo, r.Tvvoo, &x, 0.0, 0, 0, 1, c.No, c.Nv, 0);
  // Reads the Zvvoo just written, so it has to come second.
  rec_transform_pair_blocks(r.Zvvoo, r.Znnoo, r.C, c.N, c.Nc, c.No, c.Nv);
}

// E_total includes the reference energy and out.E is the correlation part alone. The amplitude
// line prints norms, the square roots of the stored squares: tt2 = 0.09 prints as 0.3.
void result_lines(const char* method, const cc_iteration_result& out, double E_total,
                  bool amplitudes) {
  rec_printf_master(" E(%s) = %17.10lf, E(corr)=%13.10lf\n", method, E_total, out.E);
  if (amplitudes)
    rec_printf_master(" T1 = %10.7lf, T2 = %10.7lf\n", std::sqrt(out.tt1), std::sqrt(out.tt2));
}

void top_singles(const cc_closed_names& r, const cc_closed_counts& c) {
  print_top_amplitudes_vo(r.Tvo, c.Nc, c.No, c.Nv, 16, 0.1);
}
void top_doubles(const cc_closed_names& r, const cc_closed_counts& c) {
  print_top_amplitudes(r.Tvvoo, c.Nc, c.No, c.Nv, 32, 0.1);
}

// Only the master dereferences E_out, so the pointer must be valid there. The other nodes get 0.0,
// which is never printed because the result lines are written by the master.
double total(const double* E_out) {
  return mp_master() ? *E_out : 0.0;
}

constexpr std::array<std::string_view, 3> ci_timers = {"vvoooo terms", "vvvooo terms",
                                                       "vvvvoo terms"};

} // namespace

// CID on either ladder (the AO ladder when r names no vvvv record), between header and timers.
static cc_iteration_result cid_iteration(const cc_closed_names& r, const cc_closed_counts& c,
                                         double E_ref, double* E_out) {
  // Gvvoo is the only work record CID needs; it is released on return, before cid_solve_r forms
  // the scaled amplitudes from Tvvoo.
  const work_records w{{r.Gvvoo, c.Nv, c.Nv, c.No, c.No}};
  return cc_amplitude_iteration(
      iteration_records(r), iteration_settings("CID", c, false, c.k),
      [&](double&) {
        // The energy argument of the callback stays unused here, since the iteration forms the CI
        // quotient itself.
        cid_residual_r(r, c.No, c.Nv);
        ladder_after(r, c);
      },
      E_ref, E_out);
}

cc_iteration_result cid_solve_r_v4(const cc_closed_names& r, const cc_closed_counts& c,
                                   double E_ref, double* E_out) {
  const int No = c.No, Nv = c.Nv;
  rec_printf_master("\n\n CID:\n No=%2d, Nv=%3d, Nvvoo=%9d\n", No, Nv, Nv * Nv * No * No);
  reset_timers(ci_timers);
  const cc_iteration_result out = cid_iteration(r, c, E_ref, E_out);
  report_timers(ci_timers);
  return out;
}

cc_iteration_result cid_solve_r(const cc_closed_names& r, const cc_closed_counts& c, double E_ref,
                                double* E_out) {
  const int No = c.No, Nv = c.Nv;
  rec_printf_master("\n\n CID:\n No=%d, Nv=%d, Nvvoo=%d\n", No, Nv, Nv * Nv * No * No);
  reset_timers(ci_timers);
  cc_closed_names ao = r;
  // Clearing the name in a copy leaves the caller's names intact and selects the AO ladder even if
  // vvvv integrals are stored. The residual and ladder_after see the same empty name, so the
  // ladder is added exactly once.
  ao.Rvvvv = {};
  const cc_iteration_result out = cid_iteration(ao, c, E_ref, E_out);
  scaled_amplitudes(ao, c, out);
  report_timers(ci_timers);
  return out;
}

cc_iteration_result ccd_solve_r(const cc_closed_names& r, const cc_closed_counts& c, double E_ref,
                                double* E_out) {
  const int No = c.No, Nv = c.Nv;
  rec_printf_master("\n\n CCD:\n No=%2d, Nv=%3d, Nvvoo=%9d\n", No, Nv, Nv * Nv * No * No);
  reset_timers(ci_timers);
  cc_iteration_result out;
  {
    const work_records w{{r.Gvvoo, Nv, Nv, No, No},
                         {r.Qoo, No, No, 1, 0},
                         {r.Qvv, Nv, Nv, 1, 0},
                         {r.Qoooo, No, No, No, No},
                         {r.Qvvoo, Nv, Nv, No, No}};
    out = cc_amplitude_iteration(
        iteration_records(r), iteration_settings("CCD", c, false, c.k),
        [&](double&) {
          // The 0 keeps the diagonal step D2 T2 built from orbital energies instead of the Fock
          // blocks Foo and Fvv.
          ccd_residual_r(r, No, Nv, 0);
          ladder_after(r, c);
        },
        E_ref, E_out);
    result_lines("CCD", out, total(E_out), false);
    top_doubles(r, c);
  }
  report_timers(ci_timers);
  return out;
}

cc_iteration_result cisd_solve_r(const cc_closed_names& r, const cc_closed_counts& c, double E_ref,
                                 double* E_out) {
  const int No = c.No, Nv = c.Nv;
  rec_printf_master("\n\n CISD:\n No=%2d, Nv=%3d, Nvo=%5d, Nvvoo=%9d\n", No, Nv, No * Nv,
                    Nv * Nv * No * No);
  constexpr std::array<std::string_view, 4> reset = {"vvoo   terms", "vvoooo terms", "vvvooo terms",
                                                     "vvvvoo terms"};
  reset_timers(reset);
  cc_iteration_result out;
  {
    const work_records w{{r.Gvo, Nv, No, 1, 0}, {r.Gvvoo, Nv, Nv, No, No}};
    out = cc_amplitude_iteration(
        iteration_records(r), iteration_settings("CISD", c, true, 5),
        [&](double&) {
          cisd_residual_r(r, No, Nv);
          ladder_after(r, c);
        },
        E_ref, E_out);
    result_lines("CISD", out, total(E_out), true);
  }
  // Runs after the work records are gone, as it needs only Tvvoo and the norms in out.
  if (ao_ladder(r)) scaled_amplitudes(r, c, out);
  report_timers(ci_timers);
  return out;
}

cc_iteration_result ccsd_solve_r(const cc_closed_names& r, const cc_closed_counts& c, double E_ref,
                                 double* E_out) {
  const int No = c.No, Nv = c.Nv;
  constexpr auto& timers = cc_steps::ccsd_cost_timers;
  rec_printf_master("\n\n CCSD:\n No=%2d, Nv=%3d, Nvo=%5d, Nvvoo=%9d\n", No, Nv, No * Nv,
                    Nv * Nv * No * No);
  reset_timers(timers);
  timer("CCSD Energy", '0');
  // '0' clears the timer and '-' starts it; the '+' and 'r' calls at the end stop and report it,
  // so the span includes allocating and freeing the work records.
  timer("CCSD Energy", '-');
  cc_iteration_result out;
  {
    const work_records w{
        {r.Gvo, Nv, No, 1, 0},     {r.Gvvoo, Nv, Nv, No, No}, {r.Avvoo, Nv, Nv, No, No},
        {r.Qoo, No, No, 1, 0},     {r.Qvv, Nv, Nv, 1, 0},     {r.Qvo, Nv, No, 1, 0},
        {r.Qoooo, No, No, No, No}, {r.Qvooo, Nv, No, No, No}, {r.Qvvoo, Nv, Nv, No, No}};
    // The integrals that every pass reads whole, gathered once for all passes.
    const cc_doubles_copy rvvoo(r.Rvvoo, No, Nv), rvovo(r.Rvovo, No, Nv);
    // The lambda captures the gathered copies by reference; they outlive the iteration because
    // they belong to the enclosing block.
    out = cc_amplitude_iteration(
        iteration_records(r), iteration_settings("CCSD", c, true, c.k),
        [&](double&) {
          ccsd_residual_r(r, rvvoo, rvovo, No, Nv);
          ladder_after(r, c);
        },
        E_ref, E_out);
    result_lines("CCSD", out, total(E_out), true);
    top_singles(r, c);
    top_doubles(r, c);
  }
  report_timers(timers);
  timer("CCSD Energy", '+');
  timer("CCSD Energy", 'r');
  return out;
}

cc_iteration_result cc2_solve_r(const cc_closed_names& r, const cc_closed_counts& c, double E_ref,
                                double* E_out) {
  const int N = c.N, No = c.No, Nv = c.Nv;
  constexpr auto& timers = cc_steps::ccsd_cost_timers;
  rec_printf_master("\n\n CC2:\n No=%2d, Nv=%3d, Nvo=%5d, Nvvoo=%9d\n", No, Nv, No * Nv,
                    Nv * Nv * No * No);
  reset_timers(timers);
  timer("T1-dressed (vo|vo)", '0');
  timer("CC2 Energy", '0');
  timer("CC2 Energy", '-');
  cc_iteration_result out;
  {
    // No Qoooo, Qvooo or Qvvoo here: the CC2 doubles have no T2 T2 terms. Svvoo holds tau beside
    // the t2 in Tvvoo, and Cd and the D records serve the dressed transformation.
    const work_records w{
        {r.Gvo, Nv, No, 1, 0},     {r.Gvvoo, Nv, Nv, No, No}, {r.Avvoo, Nv, Nv, No, No},
        {r.Qoo, No, No, 1, 0},     {r.Qvv, Nv, Nv, 1, 0},     {r.Qvo, Nv, No, 1, 0},
        {r.Svvoo, Nv, Nv, No, No}, {r.Cd, N, N, 1, 0},        {r.Dnnno, N, -1, N, No},
        {r.Dnnoo, N, N, No, No},   {r.Dnvoo, N, Nv, No, No}};
    cc_iteration_settings s = iteration_settings("CC2", c, true, 5);
    // The energy is then the value cc2_residual_r writes through e, and G is not shifted by E T.
    s.form = cc_energy_form::kernel;
    // No ladder_after call: the CC2 doubles contain no particle ladder, whichever way the vvvv
    // integrals are kept.
    out = cc_amplitude_iteration(
        iteration_records(r), s, [&](double& e) { cc2_residual_r(r, N, c.Nc, No, Nv, e); }, E_ref,
        E_out);
    result_lines("CC2", out, total(E_out), true);
    top_singles(r, c);
    top_doubles(r, c);
  }
  report_timers(timers);
  // This driver only resets and reports this timer; the residual runs it on each pass, so the
  // report is the sum over passes.
  timer("T1-dressed (vo|vo)", 'r');
  timer("CC2 Energy", '+');
  timer("CC2 Energy", 'r');
  return out;
}

} // namespace molvane
