// Exchange-correlation nuclear gradient dE_xc/dR on the accurate molecular grid.
//
// The grid moves with the atoms. At every point three kinds of terms are summed: the change of
// the density through the displaced basis functions, the change of the point's atomic partition
// weight, and the motion of the point itself. The last one is carried by the atom that owns the
// point's radial shell and follows from the others by the translation rule: the owner's entries
// are minus the sum of the other neighbours' entries, so each point's contribution sums to zero
// over the atoms. The orientation frames of the atomic grids are held fixed (not differentiated).
//
// Point scheme, shared by every driver: atoms and their radial shells in order, the accurate
// grid's Lebedev sizes (dft/grid/grid_points.h), point i of a shell on node i mod nodes; basis
// values of the neighbour atoms at basis extents cutoff[0] (up to first derivatives for local
// functionals, up to second for gradient-corrected ones); the point weight
//   w = 4 pi r^2 w_r omega_i P_o / sum_A P_A
// rebuilt with its derivatives wgrad; the spin variables and their nuclear derivative slots;
// the functional (order 1) and
//   xgrad[3k+d] = sum_spin sum_c (de/dv_c) dv_c/dR(k,d)
//   gradient[3 atom(k) + d] += e wgrad[3k+d] + w xgrad[3k+d]
// after the translation rule on wgrad and xgrad. The sum over the nodes arrives on node 0.
//
// Drivers (all collective, timer "Ex. - Corr.  Gradient"; node 0 reads and writes the records):
//   grid_xc_gradient           density matrices `Da`, `Db` on `Basis`, partition weights from
//                              the atomic solutions in `Basis`; adds to the record `Gradient`.
//   grid_xc_gradient_fit       fitted densities `da`, `db` on `Basis2`, partition weights from
//                              the fitted atomic density `atomic_d`; adds to `Gradient`.
//   grid_xc_gradient_fit_args  the same from caller-given arrays, nsets sets; node 0's arrays
//                              are read (then broadcast) and its gradient (nsets x 3N, set s at
//                              s 3N) is added to; other nodes may pass null.
//   xc_fit_gradient            grid_xc_gradient_fit_args for one set by record names, printing
//                              the timer's report line.
//   grid_xc_gradient_excited   the point value f(d0) + f'(d0).d1 + 1/4 d2.f''(d0).d2 of three
//                              fitted densities per spin and set, differentiated exactly.
// `closed` non-zero: the alpha variables and slots stand for both spins (beta is not read).
// Densities are regularised at the grid's small[0] on the fitted routes and at 1e-9 on the
// density-matrix route, the scales of the SCF integrators (xc_scf.h), so that the gradient is
// that of the energy they integrate. A functional of kind 2 (the fitted form "VT2") stops the run.
//
// Checked in tests/dft/test_xc_gradient.cpp: the slots and the partition-weight derivatives
// against central differences when one atom moves with the point fixed, the translation rule,
// zero sums over the atoms, a single atom, the closed-shell rule, two independent sets, the
// excited form against differences of its point value, the fitted and matrix drivers against
// central differences of the integrated energy on a moving grid, and 1 to 3 processes.
#pragma once

#include "chem/basis.h"
#include "chem/functional.h"
#include "chem/molecule.h"
#include "dft/grid/grid_record.h"

#include <string_view>

namespace molvane {

// ---- Point kernels -------------------------------------------------------------------------
//
// Point input as the basis-value routines leave it (dft/grid/basis_values.h): m listed
// functions `functions` (ascending), neighbour offsets `starts` (B + 1), values with `stride`
// components per function. Spin variables: rho, d rho/dx, d rho/dy, d rho/dz. Nuclear
// derivative slots: per neighbour position k (0 .. B-1) 24 doubles, direction d at 24k + 8d,
// slots 0..3 the derivatives of (rho, grad rho) with respect to R(k, d); 4..7 unused. Kind 0
// fills slot 0 only (and writes zero gradient variables); kind 1 needs stride >= 10.

// Number of stored components per function for a functional of kind 0 or 1: C(kind + 4, 3).
inline int xc_gradient_components(int kind) {
  return (kind + 2) * (kind + 3) * (kind + 4) / 6;
}

// One spin from the packed density matrix D (order N, (mu, nu) at mu(mu+1)/2 + nu, mu >= nu):
//   rho = sum D phi phi, grad rho = 2 sum D grad(phi) phi,
//   slot(k,d,0) = -2 sum_(mu on k) d_d phi_mu (D phi)_mu,
//   slot(k,d,e) = -2 sum_(mu on k) [d_d phi_mu (D d_e phi)_mu + d_d d_e phi_mu (D phi)_mu].
// Takes a pool block of (ncomp + 5) m doubles and releases it.
void grid_density_nuclear_derivs(int kind, const double* D, const double* values, int stride,
                                 const int* functions, const int* starts, int B, double* variables,
                                 double* slots);

// One spin from fit coefficients c (global index):
//   rho = sum c chi, grad rho = sum c grad chi,
//   slot(k,d,0) = -sum_(mu on k) c_mu d_d chi_mu, slot(k,d,e) = -sum_(mu on k) c_mu d_d d_e chi_mu.
void grid_fit_density_nuclear_derivs(int kind, const double* c, const double* values, int stride,
                                     const int* functions, const int* starts, int B,
                                     double* variables, double* slots);

// xgrad[3k+d] = sum over both spins of v_s . slots_s(k, d) (kind 0: v_s[0] slot 0 only).
void xc_gradient_contract(int kind, const double* va, const double* vb, const double* slots_a,
                          const double* slots_b, int B, double* xgrad);

// Translation rule: entries (3o+d) t := -sum_(k != o) entries (3k+d) t, d = 0, 1, 2.
void grid_fill_owner_gradient(int B, int o, double* array, int t);

// gradient[3 neighbours[k] + d] += e wgrad[3k+d] + w xgrad[3k+d].
void grid_gradient_accumulate(int B, const int* neighbours, double e, double w, const double* wgrad,
                              const double* xgrad, double* gradient);

// Excited-state point value e = ex + ec + f'.u1 + 1/4 u2.(F2 u2) from xc_evaluate's blocks at d0
// (first: fa, fb; second: aa, ab, bb) and the variables u1, u2 of both spins.
struct xc_blocks {
  double fa[4], fb[4];
  double saa[10], sab[16], sbb[10];
  double taaa[20], taab[40], tabb[40], tbbb[20];
};
double xc_excited_energy_density(int kind, double ex, double ec, const xc_blocks& f,
                                 const double* u1a, const double* u1b, const double* u2a,
                                 const double* u2b);
// xgrad[k] = (f' + F2 u1 + 1/4 (F3 u2) u2) . delta0_k + f' . delta1_k + 1/2 (F2 u2) . delta2_k
// for the slots of d0, d1 and d2: slots[0..5] = d0 alpha, d0 beta, d1 alpha, d1 beta, d2 alpha,
// d2 beta.
void xc_excited_gradient_terms(int kind, const xc_blocks& f, const double* u1a, const double* u1b,
                               const double* u2a, const double* u2b, const double* const* slots,
                               int B, double* xgrad);

// ---- Drivers ---------------------------------------------------------------------------------
// The loaded fit basis handed to grid_xc_gradient_fit_args and grid_xc_gradient_excited gets its
// shell extents set at the grid's cutoff[0].

void grid_xc_gradient();
void grid_xc_gradient_fit();
void grid_xc_gradient_fit_args(const molecule& mol, basis_record& fit, const grid_record& grid,
                               const double* alpha, const double* beta, const double* partition,
                               double* gradient, functional_record functional, int nsets,
                               int closed);
void xc_fit_gradient(std::string_view molecule_name, std::string_view basis_name,
                     std::string_view grid_name, std::string_view gradient_name,
                     std::string_view alpha_name, std::string_view beta_name,
                     std::string_view partition_name, functional_record functional, int closed);
void grid_xc_gradient_excited(const molecule& mol, basis_record& fit, const grid_record& grid,
                              const double* d0a, const double* d0b, const double* d1a,
                              const double* d1b, const double* d2a, const double* d2b,
                              const double* partition, double* gradient,
                              functional_record functional, int nsets, int closed);

// Nuclear derivatives of the fit-vector potentials of grid_xc_fit_vector (xc_fit_services.h) on
// the accurate grid with partition weights from `partition`, the fit coefficients and the
// grids' frames held fixed: per set s and spin, row 3A+d (Nfit doubles, set s at s 3N Nfit) is
// d f/dR(A, d) with f_mu = sum_p w_p (v . Phi_mu), Phi_mu = (chi_mu, grad chi_mu):
//   every neighbour k of a point   (wgrad[3k+d] v + w t(k, d)) . Phi_mu, t = F2 delta(k, d) the
//                                  response to the density's derivative slots (translation rule
//                                  on t, as on wgrad);
//   k the owner                    + w v . d_d Phi_mu for the functions of the other atoms (the
//                                  point moves with the owner);
//   k not the owner                - w v . d_d Phi_mu for the functions of atom k.
// Closed: alpha stands for both spins and result_b is not touched. Results overwritten on node
// 0. Timer "Ex. - Corr.  1st Derivatives". Tested in tests/dft/test_xc_kernel_fit.cpp.
void grid_xc_first_derivatives(const molecule& mol, basis_record& fit, const grid_record& grid,
                               const double* alpha, const double* beta, const double* partition,
                               double* result_a, double* result_b, functional_record functional,
                               int nsets, int closed);

} // namespace molvane
