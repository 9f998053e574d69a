/*
 * Improves CI, coupled-cluster or response amplitudes until the residual norm is small enough,
 * with the method itself supplied as a callback that fills the residual. Each pass evaluates
 * energy and norm, lets a shared routine print and judge them, and otherwise extrapolates over
 * stored passes before dividing by the denominators. Other drivers can use the pass end and the
 * extrapolation separately, the latter on vector sets that they create themselves. Energies and
 * norms are meaningful on node 0, which takes the stop decision and broadcasts it.
 */
#include "correlation/amplitudes/cc_iteration.h"

#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "scf/diis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>

namespace molvane {
namespace {

// Sizes the row buffers of the DIIS step and bounds the accepted k. It must equal the constant of
// the same name in cc_diis, which sizes the stored matrix and weights.
constexpr int max_slots = 8;
constexpr std::string_view T1K = "ci.T1K", G1K = "ci.G1K", T2K = "ci.T2K", G2K = "ci.G2K";

// The closed-shell inner product <X|Y> of the singles (when present) and doubles slots, on
// node 0.
struct inner_product {
  const cc_iteration_settings& s;
  double singles(std::string_view X, std::string_view Y) const {
    // Without singles the part counts as zero, so the energy and norm formulas below need no
    // separate case.
    if (!s.singles) return 0;
    double v = 0;
    dot_records_vo(X, Y, &v, 0, 0, 1, s.Nv, s.No);
    return v;
  }
  double doubles(std::string_view X, std::string_view Y) const {
    double v = 0;
    dot_records_vvoo(X, Y, &v, 0, 0, 1, s.No, s.Nv);
    return v;
  }
};

// Z := x Z + c X over the singles (when present) and doubles records, slot 0 of both.
void combine(const cc_iteration_settings& s, std::string_view Z1, std::string_view Z2,
             std::string_view X1, std::string_view X2, double c, double x) {
  if (s.singles) combine_vector_set_vo(Z1, X1, &c, x, 0, 0, 1, s.Nv, s.No);
  combine_vector_set_vvoo(Z2, X2, &c, x, 0, 0, 1, s.No, s.Nv, 0);
}

} // namespace

void cc_iteration_pass_end(std::string_view method, int pass, bool last, bool g_only,
                           const cc_iteration_result& now, double tau, double E_ref, double* E_out,
                           cc_iteration_result& out, const std::function<void()>& before) {
  // Node 0 records its verdict here instead of stopping at once, because the other nodes must
  // learn of it to join the collective stop.
  int state = 0; // 0 go on, 1 converged, 2 not finite
  if (mp_master()) {
    out.E = now.E, out.tt1 = now.tt1, out.tt2 = now.tt2, out.g = now.g;
    if (E_out) *E_out = now.E + E_ref;
    // Tested before anything is printed: a NaN norm would fail the comparison with tau and let the
    // loop carry on.
    if (!std::isfinite(now.E) || !std::isfinite(now.g)) {
      state = 2;
    } else {
      if (before) before();
      if (g_only)
        std::printf(" it.%3d: G =%12.10lf\n", pass, now.g);
      else
        std::printf(" it.%3d: E =%14.10lf, T =%12.8lf, G =%12.10lf\n", pass, now.E,
                    std::sqrt(now.tt1 + now.tt2), now.g);
      state = tau >= now.g ? 1 : 0;
      if (state == 0 && last) std::printf(" no convergence!\n");
      std::fflush(stdout);
    }
  }
  mp_bcast(&state, 1);
  if (state == 2)
    mp_fatal_collective("\n %s: the energy or the residual norm of pass %d is not finite\n",
                        std::string(method).c_str(), pass);
  out.passes = pass + 1;
  out.converged = state == 1;
}

void cc_diis::step(std::string_view T1, std::string_view G1, std::string_view T2,
                   std::string_view G2, bool singles, int No, int Nv) {
  const double one = 1.0;
  if (singles) {
    // Stores the pass as it came, before extrapolation. Once all k slots are filled, this
    // overwrites the oldest one.
    combine_vector_set_vo(T1K, T1, &one, 0.0, q_, 0, 1, Nv, No);
    combine_vector_set_vo(G1K, G1, &one, 0.0, q_, 0, 1, Nv, No);
  }
  combine_vector_set_vvoo(T2K, T2, &one, 0.0, q_, 0, 1, No, Nv, 0);
  combine_vector_set_vvoo(G2K, G2, &one, 0.0, q_, 0, 1, No, Nv, 0);
  m_ = std::min(m_ + 1, k_);
  std::array<double, max_slots> b1{}, b2{};
  if (singles) dot_records_vo(G1K, G1K, b1.data(), 0, q_, m_, Nv, No);
  dot_records_vvoo(G2K, G2K, b2.data(), 0, q_, m_, No, Nv);
  if (mp_master()) {
    for (int j = 0; j < m_; ++j) {
      // Only the row and column of slot q change, addressed in the lower triangle. With q = 1 and
      // m = 3 the elements 1, 2 and 4 are renewed, and the rest stay valid from earlier passes.
      const int P = std::max(q_, j), Q = std::min(q_, j);
      B_[P * (P + 1) / 2 + Q] = b1[j] + b2[j];
    }
    diis_solve(std::span<const double>(B_.data(), m_ * (m_ + 1) / 2),
               std::span<double>(c_.data(), m_), m_);
    diis_print(std::span<const double>(c_.data(), m_), q_, m_);
  }
  // G is extrapolated with the same weights as T, because the caller's denominator step must use
  // the residual that belongs to the mixed amplitudes.
  if (singles) {
    combine_vector_set_vo(T1, T1K, c_.data(), 0.0, 0, 0, m_, Nv, No);
    combine_vector_set_vo(G1, G1K, c_.data(), 0.0, 0, 0, m_, Nv, No);
  }
  combine_vector_set_vvoo(T2, T2K, c_.data(), 0.0, 0, 0, m_, No, Nv, 0);
  combine_vector_set_vvoo(G2, G2K, c_.data(), 0.0, 0, 0, m_, No, Nv, 0);
  // The slot wraps around: k = 3 gives 0, 1, 2, 0.
  q_ = q_ + 1 == k_ ? 0 : q_ + 1;
}

cc_iteration_result cc_amplitude_iteration(const cc_iteration_records& r,
                                           const cc_iteration_settings& s,
                                           const cc_residual_step& residual, double E_ref,
                                           double* E_out) {
  const std::string method(s.method);
  if (s.k < 1 || s.k > max_slots)
    mp_fatal_collective("\n %s: %d DIIS slots, out of range 1..%d\n", method.c_str(), s.k,
                        max_slots);
  if (s.n < 1) mp_fatal_collective("\n %s: iteration limit %d below 1\n", method.c_str(), s.n);
  const bool master = mp_master();
  const int No = s.No, Nv = s.Nv, k = s.k;
  const inner_product dot{s};

  if (s.singles) {
    alloc_dist_record(T1K, Nv, No, 1, 0, k);
    alloc_dist_record(G1K, Nv, No, 1, 0, k);
  }
  alloc_dist_record(T2K, Nv, Nv, No, No, k);
  alloc_dist_record(G2K, Nv, Nv, No, No, k);

  if (s.first_order) {
    // The factor 0 ignores the old content of T, and -1 with the inverse denominators gives -F1 /
    // D1. Without first_order the caller's T is the starting point.
    if (s.singles) apply_denominators_vo(r.T1, r.F1, r.eo, r.ev, 0.0, -1.0, No, Nv, -1);
    apply_denominators_vvoo(r.T2, r.R2, r.eo, r.ev, 0.0, -1.0, No, Nv, -1);
    const double e2 = dot.singles(r.T1, r.F1) + dot.doubles(r.T2, r.R2);
    if (master) {
      std::printf("     E(2)  =%14.10lf\n", e2);
      std::fflush(stdout);
    }
  }

  cc_iteration_result out;
  cc_diis diis(k);
  for (int pass = 0; pass < s.n; ++pass) {
    const double tt1 = dot.singles(r.T1, r.T1), tt2 = dot.doubles(r.T2, r.T2);
    double tv = 0;
    if (s.form == cc_energy_form::ci_quotient)
      tv = dot.singles(r.T1, r.F1) + dot.doubles(r.T2, r.R2);
    // Must precede the callback, which adds to G in this form.
    if (s.form == cc_energy_form::fixed_shift) combine(s, r.G1, r.G2, r.Y1, r.Y2, 1.0, 0.0);
    double E = 0;
    residual(E);
    if (s.form == cc_energy_form::ci_quotient) {
      const double tg = dot.singles(r.T1, r.G1) + dot.doubles(r.T2, r.G2);
      // The 1 in the divisor is the weight of the reference. With tv = -0.2, tg = -0.02 and tt1 +
      // tt2 = 0.1, E = -0.22 / 1.1 = -0.2, and G then gains 0.2 T.
      E = (tv + tg) / (1 + tt1 + tt2);
      combine(s, r.G1, r.G2, r.T1, r.T2, -E, 1.0);
    } else if (s.form == cc_energy_form::fixed_shift) {
      combine(s, r.G1, r.G2, r.T1, r.T2, -s.shift, 1.0);
    }
    const double g = std::sqrt(dot.singles(r.G1, r.G1) + dot.doubles(r.G2, r.G2));
    const bool last = pass + 1 == s.n;
    cc_iteration_pass_end(method, pass, last, s.form == cc_energy_form::fixed_shift,
                          {E, tt1, tt2, g}, s.tau, E_ref, E_out, out);
    // Leaves before the step, also after an unconverged last pass, so T and G returned are those
    // whose energy and norm were just reported.
    if (out.converged || last) break;

    // DIIS over the k newest passes.
    diis.step(r.T1, r.G1, r.T2, r.G2, s.singles, No, Nv);
    // Keeps the extrapolated T with factor 1 and subtracts G / D, which gives the amplitudes of
    // the next pass.
    if (s.singles) apply_denominators_vo(r.T1, r.G1, r.eo, r.ev, 1.0, -1.0, No, Nv, -1);
    apply_denominators_vvoo(r.T2, r.G2, r.eo, r.ev, 1.0, -1.0, No, Nv, -1);
  }

  dic_free(G2K);
  dic_free(T2K);
  if (s.singles) {
    dic_free(G1K);
    dic_free(T1K);
  }
  return out;
}

} // namespace molvane
