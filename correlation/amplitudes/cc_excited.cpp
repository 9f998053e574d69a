#include "correlation/amplitudes/cc_excited.h"

#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_response.h"
#include "correlation/amplitudes/cc_steps.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/kernels/cc_density.h"
#include "correlation/kernels/cc_named.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/kernels/cc_terms.h"
#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "correlation/records/rec_print.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <span>
#include <vector>

namespace molvane {
namespace {

// The saved amplitudes of ccsdsd_along_u.
constexpr std::string_view T0vo = "ci.T0vo", T0vvoo = "ci.T0vvoo";

struct pair_records {
  std::string_view vo, vvoo;
};

// z := x z + sum_k c[k] a[u + k] over both parts (c from node 0).
void combine(pair_records z, pair_records a, std::span<const double> c, double x, int t, int u,
             int No, int Nv) {
  combine_vector_set_vo(z.vo, a.vo, c.data(), x, t, u, static_cast<int>(c.size()), Nv, No);
  combine_vector_set_vvoo(z.vvoo, a.vvoo, c.data(), x, t, u, static_cast<int>(c.size()), No, Nv, 0);
}

// <a|b> of the closed-shell product, on every node.
double dot(pair_records a, pair_records b, int No, int Nv) {
  double s = 0, d = 0;
  dot_records_vo(a.vo, b.vo, &s, 0, 0, 1, Nv, No);
  dot_records_vvoo(a.vvoo, b.vvoo, &d, 0, 0, 1, No, Nv);
  double v = s + d;
  mp_bcast(&v, 1, 0);
  return v;
}

// U := U / sqrt(<U|U>); returns the singles and doubles weights after it (node 0's).
std::array<double, 2> normalise(pair_records u, int No, int Nv) {
  double w1 = 0, w2 = 0;
  dot_records_vo(u.vo, u.vo, &w1, 0, 0, 1, Nv, No);
  dot_records_vvoo(u.vvoo, u.vvoo, &w2, 0, 0, 1, No, Nv);
  double w[2] = {w1, w2};
  mp_bcast(w, 2, 0);
  const double norm = w[0] + w[1];
  if (!(norm > 0)) mp_fatal_collective("\n CCSDSD: the state vector is zero\n");
  const double c = 1 / std::sqrt(norm);
  combine(u, u, {}, c, 0, 0, No, Nv);
  return {w[0] / norm, w[1] / norm};
}

// G := the terms without amplitudes of both products, the CISD couplings of (X1, X2) (symmetric
// in the closed-shell product); A := tau - 2 t1 t1, the effective doubles of the products.
void couplings_and_a(const cc_closed_names& r, std::string_view X1, std::string_view X2, int No,
                     int Nv) {
  using namespace cc_steps;
  apply_denominators_vo(r.Gvo, X1, r.eo, r.ev, 0.0, 1.0, No, Nv, 1);
  cc_term_vvoo_vo_to_vo(r.Rvvoo, X1, r.Gvo, 2.0, 1.0, No, Nv, 1);
  cc_term_vvoo_vo_to_vo(r.Rvovo, X1, r.Gvo, -1.0, 1.0, No, Nv, -1);
  cc_term_vvoo_vo_to_vo(X2, r.Fvo, r.Gvo, 1.0, 1.0, No, Nv, -2);
  cc_term_XbijkYbajk(r.Rvooo, X2, r.Gvo, -1.0, 1.0, No, Nv);
  cc_term_XbcajYbcij(r.Rvvvo, X2, r.Gvo, No, Nv);
  cc_term_vo_vo_to_vvoo(r.Gvvoo, r.Fvo, X1, 1.0, 0.0, No, Nv, 1);
  cc_term_vvvo_vo(r.Gvvoo, r.Rvvvo, X1, 2.0, No, Nv);
  cc_term_vooo_vo(r.Gvvoo, r.Rvooo, X1, -2.0, No, Nv);
  apply_denominators_vvoo(r.Gvvoo, X2, r.eo, r.ev, 1.0, 1.0, No, Nv, 1);
  cc_linear_doubles_r(r, X2, No, Nv);
  add_vvoo(r.Avvoo, r.Tvvoo, 1.0, 0.0, No, Nv);
  cc_term_vo_vo_to_vvoo(r.Avvoo, r.Tvo, r.Tvo, -1.0, 1.0, No, Nv, 1);
}

// G2 += the terms of ccsd_residual_r in which the singles S dress the doubles D: the Fock-like
// intermediates, the vvvo integrals with one singles factor and the vooo integrals with one
// (Qoo, Qvv, Qvo, Qoooo, Qvooo, Qvvoo as scratch).
void singles_dressed_doubles(const cc_closed_names& r, std::string_view D, std::string_view S,
                             int No, int Nv) {
  using namespace cc_steps;
  double t = 0;
  cc_term_vvoo_vo_to_vo(D, r.Fvo, r.Qvo, 1.0, 0.0, No, Nv, -2);
  cc_term_vo_vo_to_vv(r.Qvv, r.Fvo, S, 1.0, 0.0, No, Nv);
  cc_term_vo_vo_to_oo(r.Qoo, r.Fvo, S, 1.0, 0.0, No, Nv);
  t = trace(r.Qoo, No);
  add_vvoo(r.Gvvoo, D, 2 * t, 1.0, No, Nv);
  cc_term_vo_vo_to_vvoo(r.Gvvoo, r.Qvo, S, 1.0, 1.0, No, Nv, 1);
  cc_term_vvoo_vv_b(r.Gvvoo, D, r.Qvv, -2.0, 1.0, No, Nv, 1);
  cc_term_vvoo_oo_j(r.Gvvoo, D, r.Qoo, -2.0, 1.0, No, Nv, 1);
  cc_term_vvvo_vo_t(r.Qvvoo, r.Rvvvo, S, No, Nv, 1);
  cc_term_vvoo_trace_to_vv(r.Qvvoo, r.Qvv, -1.0, 0.0, No, Nv, -1);
  cc_term_XacikYcbkj(r.Gvvoo, r.Qvvoo, D, 2.0, 1.0, No, Nv, 1, 1, 2);
  cc_term_vvvo_vo_t(r.Qvvoo, r.Rvvvo, S, No, Nv, -1);
  cc_term_vvoo_trace_to_vv(r.Qvvoo, r.Qvv, 2.0, 1.0, No, Nv, -1);
  cc_term_XacikYcbkj(r.Gvvoo, r.Qvvoo, D, -2.0, 1.0, No, Nv, 1, 1, 1);
  cc_term_XacikYcbkj(r.Gvvoo, r.Qvvoo, D, -2.0, 1.0, No, Nv, -1, 1, -1);
  cc_term_vvoo_vv_b(r.Gvvoo, D, r.Qvv, 2.0, 1.0, No, Nv, 1);
  cc_term_XbcakYcbij(r.Qvooo, r.Rvvvo, D, 1.0, No, Nv);
  cc_term_vooo_vo(r.Gvvoo, r.Qvooo, S, -2.0, No, Nv);
  cc_term_vooo_trace_to_vo(r.Qvooo, r.Qvo, No, Nv);
  cc_term_vo_vo_to_vvoo(r.Gvvoo, r.Qvo, S, 1.0, 1.0, No, Nv, 1);
  cc_term_XbijkYbajk(r.Rvooo, D, r.Qvo, -1.0, 0.0, No, Nv);
  cc_term_vo_vo_to_vvoo(r.Gvvoo, r.Qvo, S, 1.0, 1.0, No, Nv, 1);
  cc_term_vooo_vo_to_oo(r.Rvooo, S, r.Qoo, No, Nv);
  cc_term_vvoo_oo_j(r.Gvvoo, D, r.Qoo, -2.0, 1.0, No, Nv, 1);
  cc_term_vooo_vo_to_oooo(r.Qoooo, r.Rvooo, S, 2.0, No, Nv);
  cc_term_XijklYabkl(r.Gvvoo, r.Qoooo, D, No, Nv);
  cc_term_XbiklYbajl(r.Qvooo, r.Rvooo, D, No, Nv);
  cc_term_vooo_vo(r.Gvvoo, r.Qvooo, S, 2.0, No, Nv);
  cc_term_XbjklYabil(r.Qvooo, r.Rvooo, D, No, Nv);
  cc_term_vooo_vo(r.Gvvoo, r.Qvooo, S, 2.0, No, Nv);
}

// One line of the iteration on node 0; returns the converged flag, the same on every node.
bool iteration_line(int pass, double E, double g, double tau) {
  int converged = tau >= g ? 1 : 0;
  if (mp_master()) {
    std::printf(" it.%3d: E =%14.10lf, G =%12.10lf\n", pass, E, g);
    std::fflush(stdout);
    if (!std::isfinite(E) || !std::isfinite(g))
      mp_fatal("\n CCSDSD: pass %d gave a state energy or residual that is not a number\n", pass);
  }
  mp_bcast(&converged, 1, 0);
  return converged != 0;
}

// The occupied orbital energies raised by w (singles) and by w / 2 (doubles), so that the
// denominators of denominator_step are D - w: the diagonal of the state matrix less its
// eigenvalue (M is about D plus the correlation energy on the diagonal, its eigenvalue the
// excitation energy plus the correlation energy). Master-only vectors like ci.eo.
constexpr std::string_view eo_singles = "ci.eo1w", eo_doubles = "ci.eo2w";

struct shifted_energies {
  shifted_energies(record_stack& work, std::string_view eo, std::string_view ev, int No, int Nv)
      : eo_(eo), No_(No) {
    work.add(eo_singles, 1, No, 1, 0);
    work.add(eo_doubles, 1, No, 1, 0);
    if (mp_master()) {
      std::vector<double> o(No), v(Nv);
      dist_read(eo_, 0, o.data(), No);
      dist_read(ev, 0, v.data(), Nv);
      gap_ = *std::min_element(v.begin(), v.end()) - *std::max_element(o.begin(), o.end());
    }
    mp_bcast(&gap_, 1, 0);
    set(0);
  }
  // w, the excitation energy, is kept in [0, gap - 0.1] (gap the smallest singles denominator)
  // so that no denominator comes near zero: a state above the orbital gap is then
  // preconditioned as one just below it.
  void set(double w) {
    w = std::clamp(w, 0.0, std::max(0.0, gap_ - 0.1));
    mp_bcast(&w, 1, 0);
    if (!mp_master()) return;
    std::vector<double> o(No_);
    dist_read(eo_, 0, o.data(), No_);
    for (double& e : o) e += w;
    dist_write(eo_singles, 0, o.data(), No_);
    for (double& e : o) e -= w / 2;
    dist_write(eo_doubles, 0, o.data(), No_);
  }

private:
  std::string_view eo_;
  int No_;
  double gap_ = 0;
};

// X -= G / (D - w) over both parts (D the orbital-energy differences, w as shifted_energies
// holds it).
void denominator_step(const cc_closed_names& r, pair_records x, pair_records g, int No, int Nv) {
  apply_denominators_vo(x.vo, g.vo, eo_singles, r.ev, 1.0, -1.0, No, Nv, -1);
  apply_denominators_vvoo(x.vvoo, g.vvoo, eo_doubles, r.ev, 1.0, -1.0, No, Nv, -1);
}

} // namespace

void ccsdsd_doubles_guess_r(const cc_closed_names& r, std::string_view U1, std::string_view G2,
                            int No, int Nv) {
  cc_term_vo_vo_to_vvoo(G2, r.Fvo, U1, 1, 0, No, Nv, 1);
  cc_term_vvvo_vo(G2, r.Rvvvo, U1, 2, No, Nv);
  cc_term_vooo_vo(G2, r.Rvooo, U1, -2, No, Nv);
  cc_term_Xbaji(G2, No, Nv, 0);
}

void ccsdsd_along_u(const cc_closed_names& r, const ccsdsd_names& u, int No, int Nv,
                    const std::function<void(double)>& at, int degree) {
  const pair_records T{r.Tvo, r.Tvvoo}, U{u.Uvo, u.Uvvoo}, T0{T0vo, T0vvoo};
  record_stack work;
  work.add(T0vo, Nv, No, 1, 0);
  work.add(T0vvoo, Nv, Nv, No, No);
  const double one = 1.0, h = 0.25;
  combine(T0, T, {&one, 1}, 0.0, 0, 0, No, Nv);
  // Two points for a polynomial of degree two or less, four for degree three and four.
  const double step[4] = {h, -h, 2 * h, -2 * h};
  const double weight[4] = {degree <= 2 ? 6.0 : 8.0, degree <= 2 ? -6.0 : -8.0, -1, 1};
  for (int s = 0; s < (degree <= 2 ? 2 : 4); ++s) {
    const double c[2] = {1.0, step[s]};
    combine(T, T0, {c, 1}, 0.0, 0, 0, No, Nv);
    combine(T, U, {c + 1, 1}, 1.0, 0, 0, No, Nv);
    at(weight[s] / (12 * h));
  }
  combine(T, T0, {&one, 1}, 0.0, 0, 0, No, Nv);
}

ccsdsd_state_result ccsdsd_state_solve_r(const cc_closed_names& r, const ccsdsd_names& u,
                                         double E_ref, int No, int Nv, int n, int k, double tau) {
  constexpr int max_slots = 8;
  if (k < 1 || k > max_slots)
    mp_fatal_collective("\n CCSDSD: " + std::to_string(k) + " DIIS slots (1 to 8)\n");
  const bool master = mp_master();
  const pair_records U{u.Uvo, u.Uvvoo}, V{u.Vvo, u.Vvvoo}, G{r.Gvo, r.Gvvoo};
  record_stack work;
  cc_closed_work_records(work, r, {}, true, No, Nv);
  cc_steps::reset_timers(cc_steps::ccsd_cost_timers);
  // The vector sets of cc_diis.
  work.add("ci.T1K", Nv, No, 1, 0, k);
  work.add("ci.G1K", Nv, No, 1, 0, k);
  work.add("ci.T2K", Nv, Nv, No, No, k);
  work.add("ci.G2K", Nv, Nv, No, No, k);
  // The preconditioner D - w, w the excitation energy E - <T|(F, R2)> of the latest pass.
  shifted_energies shift(work, r.eo, r.ev, No, Nv);
  const double ec = dot({r.Tvo, r.Tvvoo}, {r.Fvo, r.Rvvoo}, No, Nv);

  // The start: unit singles, the doubles they make, the whole vector of unit norm.
  combine_vector_set_vvoo(U.vvoo, {}, nullptr, 0.0, 0, 0, 0, No, Nv, 0);
  normalise(U, No, Nv);
  ccsdsd_doubles_guess_r(r, U.vo, G.vvoo, No, Nv);
  apply_denominators_vvoo(U.vvoo, G.vvoo, r.eo, r.ev, 0.0, -1.0, No, Nv, -1);
  double w1 = 0, w2 = 0, e2 = 0;
  dot_records_vo(U.vo, U.vo, &w1, 0, 0, 1, Nv, No);
  dot_records_vvoo(U.vvoo, U.vvoo, &w2, 0, 0, 1, No, Nv);
  dot_records_vvoo(U.vvoo, G.vvoo, &e2, 0, 0, 1, No, Nv);
  if (master) {
    std::printf("\n T1=%10.8lf, T2=%10.8lf, E2=%10.8lf\n\n", std::sqrt(w1), std::sqrt(w2), e2);
    std::fflush(stdout);
  }
  std::array<double, 2> weights = normalise(U, No, Nv);

  ccsdsd_state_result out;
  double E = 0;
  {
    cc_diis diis(k);
    for (int pass = 0; pass < n; ++pass) {
      ccsdsd_right_product_r(r, u, No, Nv);
      E = dot(U, G, No, Nv);
      const double minus_e = -E;
      combine(G, U, {&minus_e, 1}, 1.0, 0, 0, No, Nv);
      const double g = std::sqrt(std::max(0.0, dot(G, G, No, Nv)));
      out.right.passes = pass + 1;
      out.right.g = g;
      if (iteration_line(pass, E, g, tau)) {
        out.right.converged = true;
        break;
      }
      if (pass + 1 == n) break;
      shift.set(E - ec);
      diis.step(U.vo, G.vo, U.vvoo, G.vvoo, true, No, Nv);
      denominator_step(r, U, G, No, Nv);
      weights = normalise(U, No, Nv);
    }
  }
  if (!out.right.converged && master) {
    std::printf(" no convergence!\n");
    std::fflush(stdout);
  }
  out.right.E = E;
  out.right.tt1 = weights[0], out.right.tt2 = weights[1];
  if (master) {
    std::printf(" Total Energy = %15.8lf\n", E_ref + E);
    std::printf(" T1 = %10.7lf, T2 = %10.7lf\n", std::sqrt(weights[0]), std::sqrt(weights[1]));
    std::fflush(stdout);
  }
  print_top_amplitudes_vo(U.vo, 0, No, Nv, 16, 0.1);
  print_top_amplitudes(U.vvoo, 0, No, Nv, 32, 0.1);

  // The left-hand vector for the right-hand energy, from V = U (so <V|U> = 1).
  const double one = 1.0;
  combine(V, U, {&one, 1}, 0.0, 0, 0, No, Nv);
  {
    cc_diis diis(k);
    const double minus_e = -E;
    shift.set(E - ec);
    for (int pass = 0; pass < n; ++pass) {
      ccsdsd_left_product_r(r, u, No, Nv);
      const double EL = dot(U, G, No, Nv);
      combine(G, V, {&minus_e, 1}, 1.0, 0, 0, No, Nv);
      const double g = std::sqrt(std::max(0.0, dot(G, G, No, Nv)));
      out.left.passes = pass + 1;
      out.left.g = g;
      out.left.E = EL;
      if (iteration_line(pass, EL, g, tau)) {
        out.left.converged = true;
        break;
      }
      if (pass + 1 == n) break;
      diis.step(V.vo, G.vo, V.vvoo, G.vvoo, true, No, Nv);
      denominator_step(r, V, G, No, Nv);
      const double s = dot(V, U, No, Nv);
      if (!(std::abs(s) > 0))
        mp_fatal_collective("\n CCSDSD: the left-hand vector lost its overlap with the state\n");
      combine(V, V, {}, 1 / s, 0, 0, No, Nv);
    }
  }
  if (!out.left.converged && master) {
    std::printf(" no convergence!\n");
    std::fflush(stdout);
  }
  cc_steps::report_timers(cc_steps::ccsd_cost_timers);
  return out;
}

// G := M U: the derivative of the CCSD residual along U, term by term in the order of
// ccsd_residual_r (each amplitude factor of a term replaced by U in turn), then the energy term.
void ccsdsd_right_product_r(const cc_closed_names& r, const ccsdsd_names& u, int No, int Nv) {
  using namespace cc_steps;
  double t = 0;
  couplings_and_a(r, u.Uvo, u.Uvvoo, No, Nv);
  cc_term_XabikYabjk(r.Rvvoo, r.Avvoo, r.Qoo, 1.0, 0.0, No, Nv);
  cc_term_XacijYbcij(r.Rvvoo, r.Avvoo, r.Qvv, 1.0, 0.0, No, Nv);
  cc_term_vvoo_vo_to_vo(r.Rvvoo, u.Uvo, r.Qvo, 1.0, 0.0, No, Nv, -2);
  t = trace(r.Qoo, No);
  add_vo(r.Gvo, u.Uvo, t, 1.0, No, Nv);
  cc_term_vv_vo_to_vo(r.Gvo, r.Qvv, u.Uvo, -1.0, No, Nv, 1);
  cc_term_oo_vo_to_vo(r.Gvo, r.Qoo, u.Uvo, -1.0, 1.0, No, Nv, 1);
  cc_term_vvoo_vo_to_vo(r.Avvoo, r.Qvo, r.Gvo, 1.0, 1.0, No, Nv, -2);
  cc_term_XabikYabjk(r.Rvvoo, u.Uvvoo, r.Qoo, 1.0, 0.0, No, Nv);
  cc_term_XacijYbcij(r.Rvvoo, u.Uvvoo, r.Qvv, 1.0, 0.0, No, Nv);
  cc_term_vvoo_vo_to_vo(r.Rvvoo, r.Tvo, r.Qvo, 1.0, 0.0, No, Nv, -2);
  t = trace(r.Qoo, No);
  add_vo(r.Gvo, r.Tvo, t, 1.0, No, Nv);
  cc_term_vv_vo_to_vo(r.Gvo, r.Qvv, r.Tvo, -1.0, No, Nv, 1);
  cc_term_oo_vo_to_vo(r.Gvo, r.Qoo, r.Tvo, -1.0, 1.0, No, Nv, 1);
  cc_term_vvoo_vo_to_vo(u.Uvvoo, r.Qvo, r.Gvo, 1.0, 1.0, No, Nv, -2);
  // The doubles dressed by the singles: A with the singles U1.
  singles_dressed_doubles(r, r.Avvoo, u.Uvo, No, Nv);
  // The doubles dressed by the singles: U2 with the singles T1.
  singles_dressed_doubles(r, u.Uvvoo, r.Tvo, No, Nv);
  // The quadratic doubles terms: T2 and the integrals on U2.
  cc_quadratic_doubles_r(r, r.Tvvoo, r.Rvvoo, u.Uvvoo, No, Nv);
  // The quadratic doubles terms: U2 and the integrals on T2.
  cc_quadratic_doubles_r(r, u.Uvvoo, r.Rvvoo, r.Tvvoo, No, Nv);
  cc_term_vvoo_vo_to_oooo(r.Qoooo, r.Rvvoo, r.Tvo, r.Tvo, No, Nv, 0);
  cc_term_oooo_trace_to_oo(r.Qoooo, r.Qoo, No, 1);
  t = trace(r.Qoo, No);
  cc_term_vo_vo_to_vvoo(r.Gvvoo, r.Tvo, u.Uvo, -2 * t, 1.0, No, Nv, 1);
  cc_term_oo_vo_to_vo(r.Qvo, r.Qoo, r.Tvo, 1.0, 0.0, No, Nv, -1);
  cc_term_vo_vo_to_vvoo(r.Gvvoo, r.Qvo, u.Uvo, 2.0, 1.0, No, Nv, 1);
  cc_term_oo_vo_to_vo(r.Qvo, r.Qoo, u.Uvo, 1.0, 0.0, No, Nv, -1);
  cc_term_vo_vo_to_vvoo(r.Gvvoo, r.Qvo, r.Tvo, 2.0, 1.0, No, Nv, 1);
  cc_term_oooo_vo_vo(r.Gvvoo, r.Qoooo, r.Tvo, u.Uvo, -4.0, No, Nv, 0);
  cc_term_vvoo_vo_to_oooo(r.Qoooo, r.Rvvoo, r.Tvo, u.Uvo, No, Nv, 1);
  cc_term_oooo_trace_to_oo(r.Qoooo, r.Qoo, No, 1);
  t = trace(r.Qoo, No);
  cc_term_vo_vo_to_vvoo(r.Gvvoo, r.Tvo, r.Tvo, -t, 1.0, No, Nv, 1);
  cc_term_oo_vo_to_vo(r.Qvo, r.Qoo, r.Tvo, 1.0, 0.0, No, Nv, -1);
  cc_term_vo_vo_to_vvoo(r.Gvvoo, r.Qvo, r.Tvo, 2.0, 1.0, No, Nv, 1);
  cc_term_oooo_vo_vo(r.Gvvoo, r.Qoooo, r.Tvo, r.Tvo, -2.0, No, Nv, 0);
  cc_term_Xbaji(r.Gvvoo, No, Nv, 0);
  // The energy term of the amplitude equations G - E(T) T, E(T) = <T|(F, R2)>: its derivative
  // along U adds -<U|(F, R2)> T (and -E U, which shifts every root alike and is left to the
  // caller's E_ref + E).
  const double minus = -dot({u.Uvo, u.Uvvoo}, {r.Fvo, r.Rvvoo}, No, Nv);
  combine({r.Gvo, r.Gvvoo}, {r.Tvo, r.Tvvoo}, {&minus, 1}, 1.0, 0, 0, No, Nv);
}

// G := V M: the transpose of the right product, term by term in the order of the E1(CCSD)
// multiplier residual (ccsd_response_residual_r) with V as the multipliers, then the energy term.
void ccsdsd_left_product_r(const cc_closed_names& r, const ccsdsd_names& u, int No, int Nv) {
  using namespace cc_steps;
  double t = 0;
  couplings_and_a(r, u.Vvo, u.Vvvoo, No, Nv);
  cc_term_vvoo_vo_to_vo(r.Avvoo, u.Vvo, r.Qvo, 1.0, 0.0, No, Nv, -2);
  cc_term_XabikYabjk(r.Rvvoo, r.Avvoo, r.Qoo, 1.0, 0.0, No, Nv);
  cc_term_XacijYbcij(r.Rvvoo, r.Avvoo, r.Qvv, 1.0, 0.0, No, Nv);
  t = trace(r.Qoo, No);
  add_vo(r.Gvo, u.Vvo, t, 1.0, No, Nv);
  cc_term_vv_vo_to_vo(r.Gvo, r.Qvv, u.Vvo, -1.0, No, Nv, -1);
  cc_term_oo_vo_to_vo(r.Gvo, r.Qoo, u.Vvo, -1.0, 1.0, No, Nv, -1);
  cc_term_vvoo_vo_to_vo(r.Rvvoo, r.Qvo, r.Gvo, 1.0, 1.0, No, Nv, -2);
  cc_term_vvoo_vo_to_vo(r.Rvvoo, r.Tvo, r.Qvo, 1.0, 0.0, No, Nv, -2);
  cc_term_vo_vo_to_oo(r.Qoo, r.Tvo, u.Vvo, 1.0, 0.0, No, Nv);
  cc_term_vo_vo_to_vv(r.Qvv, r.Tvo, u.Vvo, 1.0, 0.0, No, Nv);
  t = trace(r.Qoo, No);
  add_vvoo(r.Gvvoo, r.Rvvoo, 2 * t, 1.0, No, Nv);
  cc_term_vo_vo_to_vvoo(r.Gvvoo, u.Vvo, r.Qvo, 1.0, 1.0, No, Nv, 1);
  cc_term_vvoo_vv_b(r.Gvvoo, r.Rvvoo, r.Qvv, -2.0, 1.0, No, Nv, 1);
  cc_term_vvoo_oo_j(r.Gvvoo, r.Rvvoo, r.Qoo, -2.0, 1.0, No, Nv, 1);
  cc_term_XabklYabij(r.Qoooo, u.Vvvoo, r.Avvoo, 2.0, 0.0, No, Nv, 1);
  cc_term_XacikYcbkj(r.Qvvoo, u.Vvvoo, r.Avvoo, 1.0, 0.0, No, Nv, 1, 1, 2);
  cc_term_XacikYcbkj(r.Qvvoo, u.Vvvoo, r.Avvoo, -1.0, 1.0, No, Nv, 1, -1, 1);
  cc_term_vvoo_trace_to_oo(r.Qvvoo, r.Qoo, 1.0, 0.0, No, Nv, 1);
  cc_term_vvoo_trace_to_vv(r.Qvvoo, r.Qvv, 1.0, 0.0, No, Nv, 1);
  cc_term_vvoo_vo_to_vo(r.Qvvoo, r.Fvo, r.Gvo, 2.0, 1.0, No, Nv, 1);
  cc_term_XabcjYcbij(r.Rvvvo, r.Qvvoo, r.Gvo, 1.0, No, Nv, 2);
  cc_term_XbjikYabjk(r.Rvooo, r.Qvvoo, r.Gvo, 1.0, No, Nv);
  cc_term_XbjkiYabjk(r.Rvooo, r.Qvvoo, r.Gvo, -2.0, No, Nv);
  cc_term_XacikYcbkj(r.Qvvoo, u.Vvvoo, r.Avvoo, 1.0, 0.0, No, Nv, 1, -1, -1);
  cc_term_vvoo_trace_to_oo(r.Qvvoo, r.Qoo, 2.0, 1.0, No, Nv, 1);
  cc_term_vvoo_trace_to_vv(r.Qvvoo, r.Qvv, 2.0, 1.0, No, Nv, 1);
  t = trace(r.Qoo, No);
  add_vo(r.Gvo, r.Fvo, t / 2, 1.0, No, Nv);
  cc_term_vv_vo_to_vo(r.Gvo, r.Qvv, r.Fvo, -1.0 / 2.0, No, Nv, -1);
  cc_term_oo_vo_to_vo(r.Gvo, r.Qoo, r.Fvo, -1.0 / 2.0, 1.0, No, Nv, -1);
  cc_term_vvoo_vo_to_vo(r.Qvvoo, r.Fvo, r.Gvo, 1.0, 1.0, No, Nv, 1);
  cc_term_XabcjYcbij(r.Rvvvo, r.Qvvoo, r.Gvo, -1.0, No, Nv, -2);
  cc_term_XbjikYabjk(r.Rvooo, r.Qvvoo, r.Gvo, 2.0, No, Nv);
  cc_term_XbjkiYabjk(r.Rvooo, r.Qvvoo, r.Gvo, -1.0, No, Nv);
  cc_term_vvvo_vv_to_vo(r.Rvvvo, r.Qvv, r.Gvo, 1.0 / 2.0, No, Nv);
  cc_term_vooo_oo_to_vo(r.Rvooo, r.Qoo, r.Gvo, -1.0 / 2.0, No, Nv);
  cc_term_XajklYijkl(r.Rvooo, r.Qoooo, r.Gvo, 1.0 / 2.0, No, Nv);
  cc_term_XbcakYcbij(r.Qvooo, r.Rvvvo, r.Avvoo, 2.0, No, Nv);
  cc_term_vooo_trace_to_vo(r.Qvooo, r.Qvo, No, Nv);
  cc_term_vvoo_vo_to_vo(u.Vvvoo, r.Qvo, r.Gvo, 1.0 / 2.0, 1.0, No, Nv, -2);
  cc_term_XbijkYbajk(r.Qvooo, u.Vvvoo, r.Gvo, -1.0 / 2.0, 1.0, No, Nv);
  cc_term_XbijkYbajk(r.Rvooo, r.Avvoo, r.Qvo, 2.0, 0.0, No, Nv);
  cc_term_vvoo_vo_to_vo(u.Vvvoo, r.Qvo, r.Gvo, -1.0 / 2.0, 1.0, No, Nv, -2);
  cc_term_vvoo_vo_to_vooo(r.Qvooo, u.Vvvoo, r.Tvo, 1.0, 0.0, No, Nv, 1);
  cc_term_vooo_trace_to_vo(r.Qvooo, r.Qvo, No, Nv);
  cc_term_vo_vo_to_oo(r.Qoo, r.Tvo, r.Fvo, 1.0, 0.0, No, Nv);
  cc_term_vo_vo_to_vv(r.Qvv, r.Tvo, r.Fvo, 1.0, 0.0, No, Nv);
  t = trace(r.Qoo, No);
  add_vvoo(r.Gvvoo, u.Vvvoo, 2 * t, 1.0, No, Nv);
  cc_term_vo_vo_to_vvoo(r.Gvvoo, r.Fvo, r.Qvo, 1.0, 1.0, No, Nv, 1);
  cc_term_vvoo_vv_b(r.Gvvoo, u.Vvvoo, r.Qvv, -2.0, 1.0, No, Nv, 1);
  cc_term_vvoo_oo_j(r.Gvvoo, u.Vvvoo, r.Qoo, -2.0, 1.0, No, Nv, 1);
  cc_term_vooo_vo(r.Gvvoo, r.Rvooo, r.Qvo, -2.0, No, Nv);
  cc_term_vvvo_vo(r.Gvvoo, r.Rvvvo, r.Qvo, 2.0, No, Nv);
  cc_term_XalikYbkjl(r.Gvvoo, r.Rvooo, r.Qvooo, -4.0, No, Nv, 1, 1, 1);
  cc_term_XalikYbkjl(r.Gvvoo, r.Rvooo, r.Qvooo, 2.0, No, Nv, -1, 1, 1);
  cc_term_XalikYbkjl(r.Gvvoo, r.Rvooo, r.Qvooo, 2.0, No, Nv, 1, -1, 1);
  cc_term_XalikYbkjl(r.Gvvoo, r.Rvooo, r.Qvooo, 2.0, No, Nv, -1, -1, -1);
  cc_term_XabckYckij(r.Gvvoo, r.Rvvvo, r.Qvooo, -2.0, No, Nv);
  cc_term_vooo_vo_to_oooo(r.Qoooo, r.Rvooo, r.Tvo, 1.0, No, Nv);
  cc_term_oooo_trace_to_oo(r.Qoooo, r.Qoo, No, -1);
  cc_term_XklijYabkl(r.Gvvoo, r.Qoooo, u.Vvvoo, 2.0, No, Nv);
  cc_term_vvoo_oo_j(r.Gvvoo, u.Vvvoo, r.Qoo, -2.0, 1.0, No, Nv, 1);
  cc_term_vvvo_vo_t(r.Qvvoo, r.Rvvvo, r.Tvo, No, Nv, 1);
  cc_term_vvoo_trace_to_vv(r.Qvvoo, r.Qvv, -1.0, 0.0, No, Nv, -1);
  cc_term_XcakiYcbkj(r.Gvvoo, r.Qvvoo, u.Vvvoo, 2.0, 1.0, No, Nv, 1, 1, 2);
  cc_term_vvvo_vo_t(r.Qvvoo, r.Rvvvo, r.Tvo, No, Nv, -1);
  cc_term_vvoo_trace_to_vv(r.Qvvoo, r.Qvv, 2.0, 1.0, No, Nv, 1);
  cc_term_vvoo_vv_b(r.Gvvoo, u.Vvvoo, r.Qvv, 2.0, 1.0, No, Nv, -1);
  cc_term_XcakiYcbkj(r.Gvvoo, r.Qvvoo, u.Vvvoo, -2.0, 1.0, No, Nv, 1, -1, 1);
  cc_term_XcakiYcbkj(r.Gvvoo, r.Qvvoo, u.Vvvoo, -2.0, 1.0, No, Nv, -1, -1, -1);
  // The quadratic doubles terms: the integrals and T2 on V2.
  cc_quadratic_doubles_r(r, r.Rvvoo, r.Tvvoo, u.Vvvoo, No, Nv);
  // The quadratic doubles terms: V2 and T2 on the integrals.
  cc_quadratic_doubles_r(r, u.Vvvoo, r.Tvvoo, r.Rvvoo, No, Nv);
  ccsd_response_oooo_singles_r(r, u.Vvvoo, r.Rvvoo, No, Nv);
  ccsd_response_oooo_singles_r(r, r.Rvvoo, u.Vvvoo, No, Nv);
  cc_term_Xbaji(r.Gvvoo, No, Nv, 0);
  // The transpose of the energy term: -<V|T> (F, R2).
  const double minus = -dot({u.Vvo, u.Vvvoo}, {r.Tvo, r.Tvvoo}, No, Nv);
  combine({r.Gvo, r.Gvvoo}, {r.Fvo, r.Rvvoo}, {&minus, 1}, 1.0, 0, 0, No, Nv);
}

} // namespace molvane
