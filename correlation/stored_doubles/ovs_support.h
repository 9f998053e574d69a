// What the optimised-virtual-space drivers (OMP2, ovs.cpp; OCID, ovs_cid.cpp) share: the state of
// a cycle and the Newton step on the u-v rotations (ovs.h for the notation).
//
// ovs_state: node 0's C_v (n x Nva), C_u (n x Nu), W = dE/dC_v / 2 at the fixed densities of the
//   cycle (so that G = C_u^T W) and `response`, which gives the derivative of W along a perturbed
//   C_v (C1, n x Nva on node 0; collective, the result on node 0).
// ovs_state_columns(a, Nf, Nva): C_v and C_u of a.C.
// ovs_density_vv(D, Nf, Nva): node 0, the vv block of the packed MO density D (order Nf + Nva).
// ovs_add_fock(W, F, C1, Dvv, n, Nva): node 0, W += 2 F C1 Dvv (F packed).
// ovs_hessian_product(s, n, Nf, Nva, slot): Y1uv[slot] := C_u^T W1 + C1_u^T W, W1 the response
//   to C1_v = C_u X, C1_u = -C_v X^T, X = X1uv[slot].
// ovs_newton_step(s, n, Nf, Nva, threshold): Xuv := 0, then resp_subspace_linear on H x = -Guv
//   with the preconditioner Auv, trust radius 0.5, at most 32 vectors, one " subspace" line per
//   product; returns |x| on node 0 (0 without a trial vector).
// ovs_alloc_linear_records(NR) / ovs_free_linear_records(): node 0's records of the step
//   ("ociXY", "ociXG", "Guv", "Xuv", "Auv", "Y1uv", "X1uv", freed in reverse).
// ovs_linear_step(a, s, D, cycle, done, solve_threshold, strict): one cycle's linear equations
//   under the timer "Linear Equations": G, the preconditioner from the MO density D, the Newton
//   step, node 0's " Cycle    %2d: g = %11.8lf, x = %11.8lf" and, when converged (|G| <=
//   a.threshold, < with strict) in the final pass (done), " converged!"; the rotation unless done.
//   Returns |G|, |x| (node 0) and the converged flag (every node).
// ovs_semicanonicalize(a, Nf, Nva): the v and u blocks of a.C made semicanonical, energies in a.e.
// ovs_timed(name, print, body): body under the timer `name` (reset first; reported with print).
// ovs_run_keyword(run): the dispatcher's entry of a keyword: the counts of the settings ("Nactive",
//   the frozen core, the input's convergence threshold, `$scf iterations` as the CI's limit), run
//   with node 0's energy starting at "ESCF", then "Energy" and "Ec" (node 0).
#pragma once

#include "correlation/stored_doubles/ovs.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace molvane {

struct ovs_state {
  std::vector<double> Cv, Cu, W;
  std::function<std::vector<double>(const std::vector<double>&)> response;
};

ovs_state ovs_state_columns(const ovs_args& a, int Nf, int Nva);
std::vector<double> ovs_density_vv(std::string_view D, int Nf, int Nva);
void ovs_add_fock(std::vector<double>& W, const std::vector<double>& F,
                  const std::vector<double>& C1, const std::vector<double>& Dvv, int n, int Nva);
void ovs_hessian_product(const ovs_state& s, int n, int Nf, int Nva, int slot);
double ovs_newton_step(const ovs_state& s, int n, int Nf, int Nva, double threshold);
void ovs_alloc_linear_records(std::int64_t NR);
void ovs_free_linear_records();
struct ovs_step {
  double g = 0, x = 0;
  bool converged = false;
};
ovs_step ovs_linear_step(const ovs_args& a, const ovs_state& s, std::string_view D, int cycle,
                         bool done, double solve_threshold, bool strict);
void ovs_semicanonicalize(const ovs_args& a, int Nf, int Nva);
void ovs_timed(std::string_view name, bool print, const std::function<void()>& body);
void ovs_run_keyword(const std::function<void(const ovs_args&, int, double*)>& run);

} // namespace molvane
