// The task RIOPT: optimises the exponents of the fitting basis (`Basis2`) so that the fitted
// self-repulsions (ij|ij) of products of Hartree-Fock orbitals come as close as possible to the
// exact ones, on one process.
//
// The objective, in x_k = ln(alpha_k) over every exponent of every fitting atom:
//   F = 1/2 sum_ij t_ij^T V^-1 t_ij + penalty, t_ij(q) = (q|ij),
// over occupied i (from the frozen core nc on) and j < mo (mo = the occupied count for theory
// "RIHF", all orbitals otherwise; nc = "Ncore" for theory "DFT", else 0, the core density then
// fitted as one object in entry (0, 0)). The fitted sum never exceeds the exact one. The penalty
// -1e-4 sum exp(-ln^2(alpha_j/alpha_i)) over exponent pairs of one atom keeps exponents apart.
// F is maximised by Newton steps on a forward-difference Hessian (step 1e-4 in ln alpha) with a
// trust radius of 0.25 (level_shift_step); every iteration prints
// "iter=%3d E=%15.12lf dE=%15.12lf g=%15.12lf d=%15.12lf e=%11.8lf\n" (the fitting error
// 1/2 sum [(ij|ij) fitted - exact], the predicted change, the largest gradient and step
// components, the penalty); the task ends with "\n CONVERGED!\n" when the largest step component
// falls below 1e-7, or says that 32 iterations did not converge; then the residual errors
// ("(ij|ij):"), the fit coefficients ("D:"), the Hessian's eigen-analysis and the fitting basis
// on "bas>" lines.
//
// rihf_fit_density_weights(d, P, Cocc, Call, N, no, mo, M): for each fitting function q with
//   D_q(j, i) = d[(i mo + j) M + q]: X = Call D_q, P_q = X Cocc^T + Cocc X^T with the diagonal
//   halved, stored at P[P(m, n) M + q]; so sum_{m >= n} P_q,mn (mn|q) = sum_ij d(ij, q) (q|ij).
// rihf_fit_exponent_penalty(fit, gradient, w): returns w sum exp(-r^2), r = ln(alpha_j/alpha_i),
//   over the exponent pairs j < i of each fitting atom, and adds its derivatives with respect to
//   the exponents to `gradient` (ri3c_incore.h's exponent-accumulator layout).
// rihf_fit_evaluator: one evaluation of F and of g_k = alpha_k dF/dalpha_k.
//
// Tests: tests/incore/test_incore_riopt.cpp (the gradient against central differences in ln
// alpha, the fitting error never positive, the penalty of two nearly equal exponents, the
// weights against the dense sum), tests/e2e/test_incore.py (the task end to end).
#pragma once

#include "chem/basis.h"
#include "runtime/mem.h"

#include <vector>

namespace molvane {

void rihf_fit_density_weights(const double* d, double* P, const double* Cocc, const double* Call,
                              int n, int no, int mo, int m);
double rihf_fit_exponent_penalty(const basis_record& fit, double* gradient, double w);

class rihf_fit_evaluator {
public:
  // C: N x N orbitals (orbital k at k N), the first no occupied; products with the first mo.
  rihf_fit_evaluator(const basis_record& basis, basis_record& fit, const double* C, int no, int mo,
                     int nc);
  int variables() const { return static_cast<int>(exponent_.size()); }
  double& exponent(int k) { return *exponent_[k]; }
  // F (with the penalty) and g; the fitted arrays of this evaluation stay for the caller.
  double evaluate(double* g);
  double penalty() const { return penalty_; }
  double fitted_sum() const { return fitted_; }
  // T[(i mo + j) M + q] = (q|ij) and d = V^-1 T after the core treatment; the metric's smallest
  // and largest eigenvalues.
  const double* T() const { return T_.data(); }
  const double* d() const { return d_.data(); }
  double vmin() const { return vmin_; }
  double vmax() const { return vmax_; }

private:
  const basis_record& basis_;
  basis_record& fit_;
  const double* C_;
  int n_, no_, mo_, nc_, m_;
  std::vector<double*> exponent_; // nx exponents, in accumulator order
  std::vector<int> slot_;         // their slots in the exponent accumulator
  mem_array<double> V_, U_, w_, B_, T_, d_, dw_, W2_, P_, dexp_, dcoef_;
  double penalty_ = 0, fitted_ = 0, vmin_ = 0, vmax_ = 0;
};

void rihf_fit_basis_optimize();

} // namespace molvane
