/*
 * Takes RI-MP2 from a Hartree-Fock reference to the energy, the relaxed densities and the gradient
 * densities by chaining collective kernels that hand data on through named records. The
 * half-transformed integrals give the (m|oo) and (m|vo) rows, the energy step turns those into
 * amplitude densities, and the relaxation reads rows and amplitudes together, so they are freed
 * after it returns. Energies are kept on node 0, while every node gets the residual norm. The
 * keyword entry maps the dispatcher's settings onto this sequence, stores the energies and then
 * judges the norm.
 */
#include "correlation/mp2/ri/rimp2_run.h"

#include "chem/records.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/mp2/ri/rimp2_energy.h"
#include "correlation/mp2/ri/rimp2_relax.h"
#include "correlation/mp2/stored/mp2_blocks.h"
#include "correlation/mp2/stored/mp2_run.h"
#include "correlation/relax/hf_response.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/ri_transform.h"
#include "scf/scf_ri_direct.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr std::string_view timer_total = "RI-MP2 Calculation";
constexpr std::string_view timer_cphf = "CPHF Equations";
constexpr std::string_view timer_mnn_mno = "Transformation (m|nn) -> (m|no)";
constexpr std::string_view timer_mno_mvo = "Transformation (m|no) -> (m|vo)";
constexpr std::string_view timer_energy = "RI-MP2 Energy";
constexpr std::string_view timer_mvo_mno = "Transformation (m|vo) -> (m|no)";
constexpr std::string_view timer_mno_mnn = "Transformation (m|no) -> (m|nn)";
constexpr std::string_view timer_coulomb = "Coulomb  Matrix";
constexpr std::string_view timer_exchange = "Exchange Matrix";
// The step timers in the order of the closing report.
constexpr std::string_view step_timers[] = {timer_mnn_mno, timer_mno_mvo, timer_energy,
                                            timer_mvo_mno, timer_mno_mnn, timer_coulomb,
                                            timer_exchange};

// A step under its timer; the first stop of a timer also reports it.
class steps {
public:
  template <class F> void run(std::string_view title, F&& f) {
    timer(title, '-');
    f();
    timer(title, '+');
    // The bound 7 is the length of both step_timers and reported_, so a new step timer changes all
    // three places. A title missing from the table is still timed but not reported here.
    for (int k = 0; k < 7; ++k)
      if (step_timers[k] == title && !reported_[k]) {
        reported_[k] = true;
        timer(title, 'r');
      }
  }

private:
  bool reported_[7] = {};
};

} // namespace

// On node 0 energy[0] is input and output: it arrives as the reference energy and leaves with E2
// added. On the other nodes energy and e2 stay untouched.
double rimp2_run(const rimp2_names& r, const rimp2_settings& s, double energy[1], double e2[4]) {
  const bool uhf = s.restrict == 0;
  // s.na and s.nb leave out the frozen core, the local na and nb include it: s.nc = 1 and s.na = 4
  // give na = 5, and n = 25 then leaves 20 virtual orbitals. The energy kernels take the
  // correlated counts, the transformations and the relaxation the full ones.
  const int n = s.n, M = s.nfit, na = s.nc + s.na, nb = s.nc + s.nb;
  for (const std::string_view t : {timer_total, timer_cphf}) timer(t, '0');
  for (const std::string_view t : step_timers) timer(t, '0');
  timer(timer_total, '-');
  mp2_check_gap(r.ea, na, n, uhf ? "alpha" : "");
  if (uhf) mp2_check_gap(r.eb, nb, n, "beta");

  // The half-transformed integrals (m|mu i) of the occupied orbitals: recomputed into VmnoA
  // (VmnoB) before every other record, or transformed from the stored ones.
  const bool direct = s.direct != 0;
  const std::string_view mno_a = direct ? "VmnoA" : "ri.Rmna", mno_b = direct ? "VmnoB" : "ri.Rmnb";
  steps step;
  const auto half_transform = [&] {
    step.run(timer_mnn_mno, [&] {
      if (direct) {
        const scf_ri_direct_names d{};
        scf_ri_direct_pass(mno_a, r.Ca, d, 0, na, 1, s.four, s.threshold);
        if (uhf) scf_ri_direct_pass(mno_b, r.Cb, d, 0, nb, 1, s.four, s.threshold);
      } else {
        ri_transform_mnn_to_mno(mno_a, r.index, r.data, r.Ca, 0, na, 1);
        if (uhf) ri_transform_mnn_to_mno(mno_b, r.index, r.data, r.Cb, 0, nb, 1);
      }
    });
  };
  // The place of this call decides the order of creation: direct records precede ri.pa and are
  // freed after it or outlive the function, stored ones follow ri.pa and are freed before it.
  if (direct) half_transform();
  if (mp_master()) {
    dic_alloc("ri.pa", 8 * i64{n});
    dic_alloc("ri.pb", 8 * i64{n});
  }
  if (!direct) half_transform();
  step.run(timer_mno_mvo, [&] {
    ri_transform_mno_to_mpo("ri.Rmaa", mno_a, r.Ca, -na, na, na);
    ri_transform_mno_to_mpo("ri.Rmva", mno_a, r.Ca, 0, na, n - na);
    if (uhf) ri_transform_mno_to_mpo("ri.Rmbb", mno_b, r.Cb, -nb, nb, nb);
    if (uhf) ri_transform_mno_to_mpo("ri.Rmvb", mno_b, r.Cb, 0, nb, n - nb);
  });
  double e[4] = {};
  step.run(timer_energy, [&] {
    if (uhf) {
      double ab1 = 0, ab2 = 0;
      rimp2_energy_open("ri.Rmvb", "ri.Rmva", "ri.Pmva", "ri.Qmva", r.metric, r.packed, r.eb, r.ea,
                        "ri.pa", &ab1, &e[1], s.nc, s.nb, s.na, n - nb, n - na, M, 0);
      rimp2_energy_open("ri.Rmva", "ri.Rmvb", "ri.Pmvb", "ri.Qmvb", r.metric, r.packed, r.ea, r.eb,
                        "ri.pb", &ab2, &e[2], s.nc, s.na, s.nb, n - na, n - nb, M, 1);
      // Each open-shell call returns its own same-spin energy and one part of the opposite-spin
      // energy. Parts of -0.05 and -0.05 with same-spin terms of -0.02 each give e[3] = -0.10 and
      // e[0] = -0.14.
      e[3] = ab1 + ab2;
      e[0] = e[1] + e[2] + e[3];
    } else {
      rimp2_energy_closed("ri.Rmva", "ri.Pmva", "ri.Qmva", r.metric, r.packed, r.ea, "ri.pa", &e[0],
                          s.nc, s.na, n - na, M);
    }
    // This return leaves the lambda, not rimp2_run, so the step timer is still stopped on every
    // node.
    if (!mp_master()) return;
    energy[0] += e[0];
    for (int k = 0; k < 4; ++k) e2[k] = e[k];
    if (uhf)
      std::printf(" E2aa = %15.8lf\n E2bb = %15.8lf\n E2ab = %15.8lf\n E2   = %15.8lf\n"
                  " E    = %15.8lf\n",
                  e[1], e[2], e[3], e[0], energy[0]);
    else
      std::printf(" E2 = %15.8lf\n E  = %15.8lf\n", e[0], energy[0]);
    std::fflush(stdout);
  });

  rimp2_relax_names relax_names;
  relax_names.index = r.index, relax_names.data = r.data, relax_names.metric = r.metric;
  relax_names.Ca = r.Ca, relax_names.ea = r.ea, relax_names.packed = r.packed;
  relax_names.Cb = r.Cb, relax_names.eb = r.eb;
  relax_names.mno_a = mno_a, relax_names.mno_b = mno_b;
  const double g = rimp2_relax(relax_names, {s.direct, s.four, s.threshold}, n, s.nc, na, nb,
                               s.restrict, M, s.convergence, s.derivative);
  if (uhf) dic_free("ri.Pmvb");
  dic_free("ri.Pmva");
  if (uhf) dic_free("ri.Rmvb");
  if (uhf) dic_free("ri.Rmbb");
  dic_free("ri.Rmva");
  dic_free("ri.Rmaa");
  if (!direct && uhf) dic_free(mno_b);
  if (!direct) dic_free(mno_a);
  if (mp_master()) {
    dic_free("ri.pb");
    dic_free("ri.pa");
  }
  // The direct form keeps the gradient density in its (m|no) records for the gradient step.
  const bool keep = direct && s.derivative != 0;
  if (direct && !keep && uhf) dic_free(mno_b);
  if (direct && !keep) dic_free(mno_a);
  for (const std::string_view t : step_timers) timer(t, 'r');
  timer(timer_total, '+');
  timer(timer_total, 'r');
  return g;
}

void rimp2_run_keyword(std::string_view) {
  corr_settings c = corr_read_settings();
  corr_classify(c);
  rimp2_settings s;
  // The dispatcher's na and nb count the core, hence the subtraction that rimp2_run undoes: na = 5
  // with ncore = 1 is passed on as 4.
  s.nc = c.ncore, s.na = c.na - c.ncore, s.nb = c.nb - c.ncore, s.n = c.nbasis, s.nfit = c.nfit;
  s.restrict = c.restrict, s.direct = c.direct, s.four = c.four, s.threshold = c.cutij[0];
  s.convergence = c.conv[0], s.derivative = c.derivative;
  double escf = 0.0, energy = 0.0, e2[4] = {};
  if (mp_master()) energy = escf = dic_get(rec::escf);
  const double g = rimp2_run({}, s, &energy, e2);
  // Both energies are stored before the gate below, which may stop the run when the relaxation has
  // not converged.
  if (mp_master()) {
    dic_put(rec::energy, energy);
    dic_put(rec::e_c, energy - escf);
  }
  if (c.derivative == 1) relax_gradient_gate("RI-MP2", g <= s.convergence ? 1 : 0, g);
}

} // namespace molvane
