#include "scf/scf_rihf.h"

#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/diis.h"
#include "scf/scf_ri_direct.h"
#include "scf/scf_ri_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_scf = "SCF Equations";
constexpr const char* rihf_timers[] = {"Coulomb Matrix", "Transformation (m|nn) -> (m|no)",
                                       "Transformation (m|no) -> (m|oo)", "Exchange Matrix",
                                       timer_scf};
constexpr const char* gradient_timers[] = {"Transformation (m|oo) -> (m|no)",
                                           "Transformation (m|no) -> (m|nn)"};

struct spin_case {
  int n, na, nb, restrict, closed;
  explicit spin_case(const scf_rihf_settings& s)
      : n(s.n), na(s.na), nb(s.nb), restrict(s.restrict),
        closed(s.restrict != 0 && s.na == s.nb ? 1 : 0) {}
  bool unrestricted() const { return restrict == 0; }
  bool open_shell() const { return restrict != 0 && closed == 0; }
};

// Collective: the start of both drivers: the counts checked, the timers reset, "SCF Equations"
// started, the orbitals orthonormalised and the exchange work records created (node 0).
void start(const scf_rihf_names& r, const spin_case& c) {
  if (c.nb < 0 || c.na < c.nb || c.na > c.n)
    mp_fatal("\n RI-HF: %d alpha and %d beta electrons do not fit %d basis functions "
             "(0 <= Nb <= Na <= N)\n",
             c.na, c.nb, c.n);
  for (const char* name : rihf_timers) timer(name, '0');
  timer(timer_scf, '-');
  scf_orthonormalize(r.S, r.Ca, c.n);
  if (c.unrestricted()) scf_orthonormalize(r.S, r.Cb, c.n);
  if (mp_master()) {
    dic_alloc(r.FKna, 8 * i64{c.n} * std::max(c.na, 1));
    dic_alloc(r.FKnb, 8 * i64{c.n} * std::max(c.na, 1));
  }
}

// Collective: FJ = J of Da + Db (closed: Da + Da) with the three-index integrals recomputed:
// DJ = the total density (node 0), dJ = V^-1 gamma, gamma its fit vector (node 0's, formed by
// the (m|no) passes of the same orbitals).
void coulomb_direct(const scf_rihf_names& r, const spin_case& c, const scf_rihf_settings& set,
                    const double* gamma) {
  const scf_ri_integrals& ints = set.integrals;
  scf_ri_coulomb_direct(r.FJ, r.Da, c.closed != 0 ? r.Da : r.Db, r.DJ, r.dJ, r.metric,
                        {r.molecule, r.basis, r.fit_basis, r.plan, r.neighbours}, c.n, set.nfit,
                        ints.four, ints.threshold, gamma);
}

// Collective: densities, Coulomb and exchange matrices, Fock matrices and energies of the
// working orbitals; the exchange complete with `full`, else projected on the occupied orbitals.
// With the integrals recomputed, one pass over them gives the (m|no) records and the fit vector
// of the Coulomb term. A pass that needs the complete Coulomb matrix (`coulomb_full`: those
// that canonicalise) takes a second; the others project J on the occupied orbitals with the
// exchange, from the (m|no) records (exact occupied-occupied and occupied-virtual blocks, all
// that the energy and the rotation gradient read), and give the Coulomb energy gamma^T c / 2.
void fock_pass(const scf_rihf_names& r, const spin_case& c, const scf_rihf_settings& set,
               scf_energy_terms& energy, bool full, bool coulomb_full) {
  scf_density(r.Da, {}, r.Ca, c.n, c.na);
  if (c.closed == 0) scf_density(r.Db, {}, c.unrestricted() ? r.Cb : r.Ca, c.n, c.nb);
  const bool direct = set.integrals.direct != 0;
  const bool projected = direct && !full && !coulomb_full;
  const i64 M = set.nfit;
  mem_array<double> gamma(direct ? M + 1 : 1), coefficients(projected ? M + 1 : 1);
  if (direct) {
    vec_fill(gamma.data(), 0.0, M);
    scf_ri_mno_step(r, c.na, c.nb, c.restrict, set.integrals, scf_ri_fits::total, gamma.data(),
                    set.nfit);
  }
  timer("Coulomb Matrix", '-');
  double coulomb = 0.0;
  if (projected) {
    if (mp_master()) {
      scf_ri_apply_inverse_metric(r.metric, set.nfit, gamma.data(), coefficients.data(), 1);
      coulomb = 0.5 * vec_dot(gamma.data(), coefficients.data(), M);
      mem_array<double> zero(packed_size(c.n));
      vec_fill(zero.data(), 0.0, zero.size());
      dic_write(r.FJ, 0, zero.data(), 8 * zero.size());
    }
    mp_bcast(coefficients.data(), M);
  } else if (direct) {
    coulomb_direct(r, c, set, gamma.data());
  } else {
    scf_ri_coulomb(r.FJ, r.Da, c.closed != 0 ? r.Da : r.Db, r.index, r.data, r.metric, {});
  }
  timer("Coulomb Matrix", '+');
  if (direct)
    scf_ri_exchange_from_mno(r, r.Fa, r.Fb, c.n, c.na, c.nb, c.restrict, full ? 1 : 0,
                             projected ? std::span<const double>(coefficients.data(), M)
                                       : std::span<const double>{});
  else
    scf_ri_exchange_step(r, r.Fa, r.Fb, c.n, c.na, c.nb, c.restrict, full ? 1 : 0, set.integrals);
  const scf_fock_records fock{r.H, {}, r.FJ, r.Fa, r.Fb, r.Fa, r.Fb, r.Da, r.Db, r.D};
  scf_fock_energy(fock, energy, std::nullopt, c.n, c.closed);
  if (projected && mp_master()) { // the exchange records held J - K
    energy.exchange -= coulomb;
    energy.coulomb = coulomb;
  }
}

// The energy change of a pass as printed: a change below the printed digits is 0, whatever
// its sign (the sign of a change of 1e-14 depends on the order of the sums, hence on the
// process count).
double printed_change(int i, double total, double previous) {
  const double change = i == 0 ? 0.0 : total - previous;
  return std::fabs(change) < 5e-11 ? 0.0 : change;
}

// Node 0 prints; returns the new `done` on every node: g < convergence (" converged!") or the
// iteration limit reached by the counter i + 1.
bool convergence_test(double g, const scf_rihf_settings& set, int i, bool& converged) {
  bool done = false;
  if (g < set.convergence) {
    done = converged = true;
    if (mp_master()) {
      std::printf(" converged!\n");
      std::fflush(stdout);
    }
  }
  return done || i + 1 >= set.iterations;
}

// Collective: after the loop: " no convergence!" unless converged, W, the gate and the gradient
// densities with the gradient flag; `release` frees the driver's node-0 work records (before the
// gradient densities when the integrals are recomputed: their (m|no) records outlive the call,
// after them otherwise); the timers reported by the caller. Returns the flag.
int finish(const scf_rihf_names& r, const scf_rihf_settings& set, const spin_case& c, double g,
           bool converged, const std::function<void()>& release) {
  converged = converged || g < set.convergence;
  if (!converged && mp_master()) {
    std::printf(" no convergence!\n");
    std::fflush(stdout);
  }
  scf_energy_weighted_density(r.W, r.Fa, r.Fb, r.Ca, r.Cb, c.n, c.na, c.nb, c.restrict);
  const bool direct = set.integrals.direct != 0;
  if (direct) release();
  if (set.gradient != 0) {
    scf_check_for_derivatives(g, converged, 1);
    scf_ri_gradient_densities(r, c.na, c.nb, c.restrict, set.nfit, 1.0, 0, set.integrals);
  }
  if (!direct) release();
  int flag = converged ? 1 : 0;
  mp_bcast(&flag, 1);
  return flag;
}

// Collective: the restricted orbitals serve both spins; the timers reported.
void stop(const scf_rihf_names& r, const scf_rihf_settings& set, const spin_case& c) {
  if (mp_master() && c.restrict != 0) {
    if (dic_exists(r.Cb)) dic_copy(r.Cb, r.Ca, 0, 0, 8 * i64{c.n} * c.n);
    if (dic_exists(r.eb)) dic_copy(r.eb, r.ea, 0, 0, 8 * i64{c.n});
  }
  timer(timer_scf, '+');
  for (const char* name : rihf_timers) timer(name, 'r');
  if (set.gradient != 0) {
    timer(gradient_timers[0], 'r');
    if (set.integrals.direct == 0) timer(gradient_timers[1], 'r');
  }
}

int rihf_run(const scf_rihf_names& r, const scf_rihf_settings& set, scf_energy_terms& energy,
             double* gmax) {
  const bool master = mp_master();
  const spin_case c(set);
  const i64 m = scf_rotation_length(c.n, c.na, c.nb, c.restrict);
  start(r, c);
  if (master) {
    const i64 slots = 2 * i64{std::max(set.iterations, 0)} + 1;
    dic_alloc(r.G, 8 * std::max<i64>(3 * m, 1));
    dic_alloc(r.X, 8 * std::max<i64>(m, 1));
    dic_alloc(r.Hbfgs, 8 * std::max<i64>(slots * m, 1));
    std::printf("\n it.       energy       energy change    gradient     change       time\n");
    std::fflush(stdout);
  }

  const scf_newton_records newton{r.Fa, r.Fb, r.Ca, r.Cb, r.ea, r.eb, r.G, r.X, r.Hbfgs};
  bool done = set.iterations < 1, converged = false;
  int pairs = 0;
  double previous = 0.0, g = 0.0;
  for (int i = 0;; ++i) {
    fock_pass(r, c, set, energy, done, done || i == 0);
    double step = 0.25;
    g = scf_quasi_newton_pass(newton, c.n, c.na, c.nb, c.restrict, done || i == 0, i > 0, pairs,
                              step);
    const double seconds = timer(timer_scf, 't');
    if (master) {
      const double change = printed_change(i, energy.total, previous);
      std::printf(" %3d%18.10lf%15.10lf%13.8lf%13.8lf%9.1lf\n", i, energy.total, change, g, step,
                  seconds);
      std::fflush(stdout);
      previous = energy.total;
    }
    if (done) break;
    scf_rotate_orbitals(r.X, r.Ca, r.Cb, c.n, 0, c.na, c.nb, c.restrict);
    done = convergence_test(g, set, i, converged);
  }
  const int flag = finish(r, set, c, g, converged, [&] {
    if (master)
      for (const std::string_view name : {r.Hbfgs, r.X, r.G, r.FKnb, r.FKna}) dic_free(name);
  });
  if (gmax) *gmax = g;
  stop(r, set, c);
  return flag;
}

} // namespace

int scf_rihf(const scf_rihf_names& r, const scf_rihf_settings& set, scf_energy_terms& energy,
             double* gmax) {
  scf_rihf_settings stored = set;
  stored.integrals.direct = 0;
  return rihf_run(r, stored, energy, gmax);
}

int scf_rihf_direct(const scf_rihf_names& r, const scf_rihf_settings& set, scf_energy_terms& energy,
                    double* gmax) {
  scf_rihf_settings direct = set;
  direct.integrals.direct = 1;
  return rihf_run(r, direct, energy, gmax);
}

int scf_rihf_diis(const scf_rihf_names& r, const scf_rihf_settings& set, scf_energy_terms& energy,
                  double* gmax) {
  const bool master = mp_master();
  const spin_case c(set);
  const int n = c.n, na = c.na, nb = c.nb;
  const i64 p = packed_size(n), nn = i64{n} * n;
  constexpr int slots = rihf_diis_slots;
  start(r, c);
  if (master) {
    dic_alloc(r.diisCa, 8 * nn);
    dic_alloc(r.diisCb, 8 * nn);
    for (const std::string_view name : {r.diisFa, r.diisFb, r.diisGa, r.diisGb})
      dic_alloc(name, 8 * slots * p);
    dic_alloc(r.diisFo, 8 * p);
    dic_copy(r.diisCa, r.Ca, 0, 0, 8 * nn);
    if (c.unrestricted()) dic_copy(r.diisCb, r.Cb, 0, 0, 8 * nn);
    std::printf("\n it.       energy       energy change    gradient     time\n");
    std::fflush(stdout);
  }

  // B: the packed error overlaps of the stored slots; a, b: the newest error's overlaps.
  double B[packed_size(slots)] = {}, weights[slots] = {}, a[slots] = {}, b[slots] = {};
  bool done = false, converged = false;
  int k = 0, count = 0;
  double previous = 0.0, g = 0.0;
  for (int i = 0;; ++i) {
    fock_pass(r, c, set, energy, done, true);
    count = std::min(count + 1, slots);
    // The Fock matrix of this pass into slot k, its error vector against the fixed orbitals.
    const std::string_view fock = c.open_shell() ? r.diisFo : r.Fa;
    if (c.open_shell()) scf_rohf_fock(r.diisFo, r.Fa, r.Fb, r.S, r.Ca, nb, na - nb, n);
    if (master) dic_copy(r.diisFa, fock, 8 * p * k, 0, 8 * p);
    scf_diis_error(r.diisGa, r.S, fock, r.Ca, r.diisCa, a, na, n, k, count);
    if (c.unrestricted()) {
      if (master) dic_copy(r.diisFb, r.Fb, 8 * p * k, 0, 8 * p);
      scf_diis_error(r.diisGb, r.S, r.Fb, r.Cb, r.diisCb, b, nb, n, k, count);
      for (int j = 0; j < count; ++j) a[j] += b[j];
    }
    if (master) {
      g = std::sqrt(std::max(a[k], 0.0));
      for (int j = 0; j < count; ++j) B[packed_slot(std::max(j, k), std::min(j, k))] = a[j];
      diis_solve(std::span<const double>(B, packed_size(count)), std::span<double>(weights, count),
                 count);
      if (done) {
        std::fill(weights, weights + count, 0.0);
        weights[k] = 1.0;
      }
      diis_print(std::span<const double>(weights, count), k, count);
    }
    mp_bcast(&g, 1);
    const std::span<const double> w(weights, count);
    if (c.unrestricted()) {
      scf_diis_diagonalize(r.diisFa, r.Ca, r.ea, w, na, 0, n, count);
      scf_diis_diagonalize(r.diisFb, r.Cb, r.eb, w, nb, 0, n, count);
    } else {
      scf_diis_diagonalize(r.diisFa, r.Ca, r.ea, w, nb, na - nb, n, count);
    }
    k = (k + 1) % slots;

    const double seconds = timer(timer_scf, 't');
    if (master) {
      const double change = printed_change(i, energy.total, previous);
      std::printf(" %3d%18.10lf%15.10lf%13.8lf%9.1lf\n", i, energy.total, change, g, seconds);
      std::fflush(stdout);
      previous = energy.total;
    }
    if (done) break;
    done = convergence_test(g, set, i, converged);
  }
  const int flag = finish(r, set, c, g, converged, [&] {
    if (master)
      for (const std::string_view name :
           {r.diisFo, r.diisGb, r.diisGa, r.diisFb, r.diisFa, r.diisCb, r.diisCa, r.FKnb, r.FKna})
        dic_free(name);
  });
  if (gmax) *gmax = g;
  stop(r, set, c);
  return flag;
}

} // namespace molvane
