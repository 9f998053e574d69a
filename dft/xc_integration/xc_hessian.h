// Explicit exchange-correlation second derivatives d2 E_xc / dR dR of a fitted density on the
// accurate grid, the fit coefficients held fixed (they follow their atoms), for the analytic
// Hessian of density-fitted DFT.
//
// The point scheme is that of the gradient (xc_gradient.h) one order higher. At a point with
// neighbours k = 3a + d (a the neighbour position, d the direction), weight w and energy density
// e = ex + ec of the spin variables v_s = (rho, grad rho):
//   d/dR_k      (w e) = wgrad_k e + w xgrad_k,                xgrad_k = sum_s f'_s . delta_s,k
//   d2/dR_k dR_l (w e) = whess_kl e + wgrad_k xgrad_l + xgrad_k wgrad_l + w xhess_kl,
//   xhess_kl = sum_s f'_s . delta2_s,kl + sum_(s,t) delta_s,k . F_st . delta_t,l
// with delta the first and delta2 the second nuclear derivatives of the variables at a fixed
// point (only the functions of the moving atom change, so delta2 vanishes between two atoms),
// f' and F the first and second derivatives of e, and wgrad, whess those of the partition
// weight from the fitted partition density. The point moves with the atom owning its shell: the
// owner's rows and columns follow from the others by translational invariance
// (grid_fill_owner_hessian), so every point's contribution has block rows summing to zero.
// Functional kinds 0 and 1 (values up to second or third derivatives); kind 2 stops the run.
//
// Checked in tests/dft/test_xc_hessian.cpp: the Hessian columns against central differences of
// the fitted-route gradient (grid_xc_gradient_fit_args) when one atom moves, open and closed
// shell, local and gradient-corrected; symmetry and zero block sums; one atom; two sets in one
// call; the owner fill; 1 to 3 processes.
#pragma once

#include "chem/basis.h"
#include "chem/functional.h"
#include "chem/molecule.h"
#include "dft/grid/grid_record.h"

namespace molvane {

// Second nuclear derivatives of one spin's variables from fit coefficients c (global index),
// for every neighbour position a and directions d, e: 4 doubles at (9a + 3d + e) 4,
//   entry 0 = sum_(mu on a) c_mu d_d d_e chi_mu,  entry 1 + g = sum_(mu on a) c_mu d_d d_e d_g
//   chi_mu
// (kind 1 only; kind 0 writes zeros there). Values with `stride` >= 10 (kind 0) or 20 (kind 1).
// The variables and first-derivative slots are those of grid_fit_density_nuclear_derivs.
void grid_fit_density_nuclear_derivs2(int kind, const double* c, const double* values, int stride,
                                      const int* functions, const int* starts, int B,
                                      double* variables, double* slots, double* slots2);

// xgrad (3B) and the lower triangle of xhess (3B x 3B, row-major, l <= k) from f' (fa, fb), the
// first-derivative slots (8 doubles per coordinate), their responses t = F delta (as
// xc_kernel_apply leaves them) and the same-atom second slots of both spins.
void xc_hessian_contract(int kind, const double* fa, const double* fb, const double* slots_a,
                         const double* slots_b, const double* t_a, const double* t_b,
                         const double* slots2_a, const double* slots2_b, int B, double* xgrad,
                         double* xhess);

// Translation rule on a 3B x 3B matrix whose lower triangle is set: the upper triangle is
// mirrored, the owner's off-diagonal blocks become minus the sum of the other blocks of their
// row, and the owner's diagonal block minus the sum of its other row blocks. The result is
// symmetric and every block row and column sums to zero.
void grid_fill_owner_hessian(int B, int o, double* matrix);

// H[r(r+1)/2 + c] += e whess_kl + wgrad_k xgrad_l + xgrad_k wgrad_l + w xhess_kl for every pair of
// coordinates k, l with global row r = 3 neighbours[a] + d >= column c (packed lower triangle of
// the 3N x 3N Hessian).
void grid_hessian_accumulate(int B, const int* neighbours, double e, double w, const double* wgrad,
                             const double* whess, const double* xgrad, const double* xhess,
                             double* hessian);

// The driver (collective, timer "Ex. - Corr.  2nd Derivatives"): node 0's ground densities
// alpha, beta (nsets x Nfit each) and partition density (Nfit) are broadcast; per set s the
// packed Hessian (3N(3N+1)/2 doubles, set s at s 3N(3N+1)/2) of node 0 is added to. `closed`:
// alpha stands for both spins and beta is not read (may be null). Other nodes may pass null.
void grid_xc_second_derivatives(const molecule& mol, basis_record& fit, const grid_record& grid,
                                const double* alpha, const double* beta, const double* partition,
                                double* hessian, functional_record functional, int nsets,
                                int closed);

} // namespace molvane
