// The amplitude iteration that every CI, coupled-cluster and response driver of the distributed
// correlated methods runs: first-order start, residual step, energy, residual norm, DIIS over the
// last k iterates, denominator step.
//
// cc_amplitude_iteration(records, settings, residual, E_ref, E_out), collective:
//   start (settings.first_order): T1 := -F1 / D1, T2 := -R2 / D2 (D1 = e_a - e_i, D2 = e_a + e_b
//     - e_i - e_j); E(2) := <T1|F1> + <T2|R2>, printed "     E(2)  =%14.10lf\n";
//   each pass p < n:
//     <T|T> (and <T|V> := <T1|F1> + <T2|R2> for the CI quotient);
//     fixed shift only: G := Y (the right-hand sides);
//     G := residual(T) (the callback overwrites G, or adds to Y in the fixed-shift form);
//     energy: CI quotient E := (<T|V> + <T|G>) / (1 + <T|T>), then G -= E T; kernel energy: E
//       as the callback returned it on node 0, G unchanged; fixed shift: G -= x T, no energy;
//     |G| := sqrt<G|G>; node 0 prints " it.%3d: E =%14.10lf, T =%12.8lf, G =%12.10lf\n" (fixed
//       shift: " it.%3d: G =%12.10lf\n"); converged when tau >= |G|; the loop ends converged or
//       after pass n - 1, and then node 0 prints " no convergence!" when it did not converge;
//     otherwise: the pass goes into slot q of the vector sets "ci.T1K", "ci.G1K", "ci.T2K",
//       "ci.G2K"; m := min(m + 1, k); row q of the packed DIIS matrix B := <G_j|G_q>; c :=
//       diis_solve(B, m), printed by diis_print (" diis:" newest slot first); T := sum c_j T_j,
//       G := sum c_j G_j; q := (q + 1) mod k; T := T - G / D.
//   The inner product is the closed-shell one: <X|Y> = 2 sum X_ia Y_ia + sum X_ij^ab (2 Y_ij^ab
//   - Y_ij^ba). An energy or a residual norm that is not finite stops all nodes naming the
//   method and the pass (the denominators are checked by the record algebra).
// The vector sets are created after the caller's records and freed, newest first, before the
// iteration returns. Results: T and G of the last pass, its E, <T1|T1>, <T2|T2>, |G>, the pass
// count and whether it converged (all valid on node 0; `converged` and `passes` on every node);
// *E_out := E + E_ref on node 0.
//
// The slot count k is 1 to 8 (the packed B holds 8 x 8) and n at least 1: anything else stops
// with a message (the input refuses them before any work).
//
// Tests: tests/correlation/test_cc_iteration.cpp (every line of the loop against a dense
// reference of the same iteration on a model residual: k = 1, 3 and 5, n = 1, convergence in pass
// 0, a zero residual, a threshold never met, the fixed-shift form, a NaN residual; on 1, 2 and 3
// processes).
#pragma once

#include <array>
#include <functional>
#include <string_view>

namespace molvane {

enum class cc_energy_form { ci_quotient, kernel, fixed_shift };

struct cc_iteration_records {
  std::string_view eo{"ci.eo"}, ev{"ci.ev"};
  std::string_view F1{"ci.Fvo"}, R2{"ci.Rvvoo"}; // first-order right-hand sides
  std::string_view T1{"ci.Tvo"}, T2{"ci.Tvvoo"}, G1{"ci.Gvo"}, G2{"ci.Gvvoo"};
  std::string_view Y1, Y2; // right-hand sides of the fixed-shift form
};

struct cc_iteration_settings {
  std::string_view method; // names the method in a stop
  bool singles = false;
  cc_energy_form form = cc_energy_form::ci_quotient;
  bool first_order = true; // false: the caller wrote T before the iteration
  int No = 0, Nv = 0;
  int k = 5, n = 1;
  double tau = 1e-6;
  double shift = 0; // x of the fixed-shift form
};

struct cc_iteration_result {
  double E = 0, tt1 = 0, tt2 = 0, g = 0; // node 0
  int passes = 0;
  bool converged = false;
};

// The residual step: overwrites G from T (adds to G in the fixed-shift form); with the kernel
// energy it stores the energy in its argument on node 0.
using cc_residual_step = std::function<void(double& energy)>;

// The end of one pass, collective, shared with the open-shell drivers: node 0 keeps now's E,
// <T1|T1>, <T2|T2> and |G| in out and E + E_ref in *E_out, calls `before` (lines that precede the
// iteration line), prints the iteration line (only " it.%3d: G =" with g_only) and " no
// convergence!" after an unconverged last pass; a value that is not finite stops all nodes; every
// node gets out.passes = pass + 1 and out.converged (tau >= |G|).
void cc_iteration_pass_end(std::string_view method, int pass, bool last, bool g_only,
                           const cc_iteration_result& now, double tau, double E_ref, double* E_out,
                           cc_iteration_result& out, const std::function<void()>& before = {});

// One DIIS step over the vector sets "ci.T1K", "ci.G1K" (with singles), "ci.T2K", "ci.G2K" of
// k slots (created by the caller): slot q receives T and G, m := min(m + 1, k), row q of the
// packed matrix B := <G_j|G_q> (closed-shell product), the weights of diis_solve printed by
// diis_print on node 0, T := sum c_j T_j and G := sum c_j G_j, q := (q + 1) mod k. Collective;
// the state iteration of CCSDSD shares it with the amplitude iteration.
class cc_diis {
public:
  explicit cc_diis(int k) : k_(k) {}
  void step(std::string_view T1, std::string_view G1, std::string_view T2, std::string_view G2,
            bool singles, int No, int Nv);

private:
  static constexpr int max_slots = 8;
  int k_, q_ = 0, m_ = 0;
  std::array<double, max_slots*(max_slots + 1) / 2> B_{};
  std::array<double, max_slots> c_{};
};

cc_iteration_result cc_amplitude_iteration(const cc_iteration_records& r,
                                           const cc_iteration_settings& s,
                                           const cc_residual_step& residual, double E_ref,
                                           double* E_out);

} // namespace molvane
