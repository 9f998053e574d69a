// The steps of the Kohn-Sham SCF that turn the rotation gradient `scf_G` into the rotation
// angles `scf_X` (layout of the rotation vector: scf/scf_orbital_steps.h), with the diagonal
// preconditioner p0 (the first nrot doubles of `scf_H`, 1 / (shift + e_to - e_from)).
//
// scf_dft_bfgs_step (node 0 only; other nodes return at once): limited-memory BFGS. The inverse
// Hessian is H = diag(p0) + sum_j (a_j a_j^T + a_j b_j^T + b_j a_j^T) with the update pairs
// (a_j, b_j) in slot j of `scf_H` (a_j at (2j+1) nrot, b_j at (2j+2) nrot), `scf_NH` of them.
// r := H g; then, unless `scf_iter` = 0 or `grid_new` != 0 (the energy surface changed), the
// pair of the last step s = `scf_X`, t = `scf_XG0` = s.g_prev is added:
//   u = r + s,  rho = 1 / (t - s.g),  mu = rho (rho g.u - 2),
//   a = sqrt(mu) s,  b = (rho / sqrt(mu)) u     (only when mu > 0 and a slot is free)
// and its term added to r; the new H maps g - g_prev onto s (secant condition). Writes `scf_X` =
// -r, `scf_XG0` = -r.g, `scf_NH`. No step limit.
//
// scf_dft_newton_step (collective, timer "scf equations"): solves H x = -g in a growing
// subspace of trial vectors v_j (kept in slot a_j of `scf_H`, their Hessian products w_j = H v_j
// in slot b_j). Each product is one first-order Fock build (scf_dft_fock_response, `ND1` = 1)
// on the orbital change C1 = C_virt V, plus the orbital-energy (or block Fock) part. After each
// product node 0 solves the subspace problem (scf_newton_subspace), writes `scf_X`, forms the
// predicted gradient r = g + H x + mu x and the next trial vector (scf_newton_next_trial), and
// prints one line (scf_newton_line). The inner loop ends when max |r| < tol = max(min(G0^2,
// 0.01), convergence/2), when the new trial vector lies almost in the subspace (nu < 0.1), or
// after `iterations`[1] products (at most one per update slot of `scf_H`; the driver makes
// `iterations`[1] + 1). Writes `scf_Gmax` := max |r| (the predicted gradient); a zero gradient
// gives a zero step. Node 0 reads the orbitals and the block Fock matrices (or orbital energies)
// once per step and hands C1 to the first-order builds and takes F1 C_occ back in memory
// (scf_dft_response_orbitals), with no work records. The restricted open shell has no Newton
// step, `iterations`[1] <= 0 would leave no step and work records without slots no room for one:
// each stops the run with one message from node 0.
//
// Checked in tests/scf/test_scf_dft_steps.cpp: the BFGS cases (first step -(p0 g), no update in
// iteration 0, after a grid rebuild or with every slot taken, skipped update for mu <= 0, the
// secant condition, the applied H against the formula written out), the subspace cases (mu = 0 for
// a short step, step length 0.5 with the warning line, reflected eigenvalues, the announcement of
// an eigenvalue below -10, the next trial vector and its nu), the refusals, the Hessian products
// against central differences of the rotation gradient on a fixed grid to 1e-5 relative (water
// closed, with orbital energies and with block Fock matrices; the water cation), and a whole Newton
// step (lines, end of the inner loop, step length, `scf_Gmax`, first-order build count); 1, 2 and 3
// nodes.
#pragma once

#include "scf/scf_dft_fock.h"

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace molvane {

void scf_dft_bfgs_step();
void scf_dft_newton_step();
// The same with what the Kohn-Sham run keeps for its builds (scf_dft_fock.h).
void scf_dft_newton_step_kept(const scf_dft_kept& kept);

// The solution of the Newton equations in the subspace of k1 trial vectors: B (packed lower
// triangle, row j at j(j+1)/2, B[j][i] = v_i . H v_j) and b[j] = v_j . g. B = U diag(lambda) U^T
// (jacobi, ascending); eigenvalues below -4 are reflected (lambda := -lambda); q = U^T b;
// y_i = -q_i / (mu + lambda_i) with mu = 0 when lambda_0 >= 0 and |y| <= 0.5, else mu found by
// bisection (above -lambda_0 when lambda_0 < 0) so that |y| = 0.5 to 1e-10 relative in mu.
// Returns c = U y, the coefficients of the step x = sum_j c_j v_j.
struct scf_newton_subspace_result {
  std::vector<double> c;
  double lambda0 = 0.0; // lowest eigenvalue of B before reflection
  double mu = 0.0;      // level shift
};
scf_newton_subspace_result scf_newton_subspace(std::span<const double> B, std::span<const double> b,
                                               int k1);

// The next trial vector from the predicted gradient r: t = p0 o r normalised, one pass of
// t -= (t . v_j) v_j over the k1 trial vectors (vector j read into the buffer by read(j, v)),
// nu = t . t, and t /= sqrt(nu) when nu > 0. Returns nu (t is left unscaled when nu = 0).
double scf_newton_next_trial(std::span<const double> p0, std::span<const double> r, int k1,
                             const std::function<void(int, std::span<double>)>& read,
                             std::span<double> t);

// The report of inner iteration k1: "\n lowest eigenvalue = ...!!!\n" when lambda0 < -10, then
// the warning form of the line when lambda0 <= 0, else the plain line with G1 and the time.
std::string scf_newton_line(int k1, double lambda0, double G1, double time);

} // namespace molvane
