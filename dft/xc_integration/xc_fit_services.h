// Grid services on fitted densities for the SCF models that keep their grid in memory (the
// density-fitted hybrid Kohn-Sham SCF and others): everything comes as arguments instead of
// store records.
//
// Grid g = 0 (accurate: its Lebedev sizes, cutoff[0], points[0]) when `fine` != 0, else g = 1
// (coarse). Fit vectors hold one double per function of `fit` (the fitting basis); per-point
// results follow the grid's point order (dft/grid/grid_points.h). Input arrays are read on node
// 0 only (the other nodes pass anything and receive them by broadcast); results are complete on
// node 0 only. The functional is used through xc_evaluate; kind 0 evaluates basis values, kind 1
// values and first derivatives, and kind 2 (the fitted form "VT2") stops the run with a message.
//
//   grid_build_and_integrate_fit(mol, fit, grid, da, db, atomic, f, restricted, fine)
//     the adaptive choice of Lebedev sizes of grid_construct_adaptive (grid_construct.h; use43
//     of the grid replaces f by Slater exchange) from da, db (da again when restricted) and the
//     partition weights of `atomic`; changes the in-memory grid on every node alike (frames,
//     sizes, counts), prints and stores nothing. Timers "Grid Construction" and "Numerical
//     Integration".
//   grid_point_weights_fit(mol, fit, grid, weights, coordinates, atomic, fine)
//     weights[p] (points[g] doubles) = sphere weight x partition weight from `atomic`; with
//     coordinates on node 0 also x, y, z of every point (node 0's choice holds on every node).
//   grid_xc_fit_vector(mol, fit, grid, weights, da, db, fa, fb, Ex, Ec, f, nsets, restricted,
//                      fine)
//     per set s < nsets: Ex[s] = sum_p w_p ex, Ec[s] = sum_p w_p ec of the spin densities of
//     da[s], db[s] (alpha twice when restricted), regularised at the grid's small[0], and the
//     fit-vector potentials fa[s] = dE/d(da[s]), fb[s] = dE/d(db[s]) (fb = fa when restricted);
//     one pass over the points serves all sets. Outputs are overwritten. With `plan` (the same
//     on every node) a plan usable for grid g deals whole shells by it; otherwise the points are
//     dealt as usual and each shell's points times its neighbour atoms make `plan` for the next
//     walks (dft/grid/grid_points.h). On one node no plan is made or used. `weights` are node 0's
//     and broadcast, unless `weights_on_every_node` says every node passes the same ones.
//   grid_fit_density_points(mol, fit, grid, density, coefficients, fine)
//     density[p] = sum_k c_k chi_k at every point of grid g.
//   grid_xc_kernel_fit(mol, fit, grid, weights, ground_a, ground_b, first_a, first_b,
//                      result_a, result_b, f, nsets, nvec, closed, fine)
//     the exchange-correlation kernel applied to first-order fitted densities: for set s <
//     nsets (ground densities ground_a/b at s Nfit) and vector k < nvec (first-order densities
//     first_a/b at (s nvec + k) Nfit), with u = (rho1, grad rho1) of each spin and F2 the second
//     derivatives at the ground variables (regularised at small[0]),
//       result_mu = sum_p w_p (t_0 chi_mu + t . grad chi_mu),  (t_a, t_b) = F2 (u_a, u_b),
//     the derivative of grid_xc_fit_vector's fa, fb along the first-order density. One
//     xc_evaluate per point and set serves all nvec vectors. Closed: alpha stands for both
//     spins and result_b is a copy of result_a. Results are overwritten.
//   grid_xc_kernel_fit_cached(... the same ..., cache)
//     the same with a cache (xc_kernel_cache below) that the caller keeps for one response solve:
//     the same grid, weights, ground densities, functional and set count in every call. The
//     first call keeps each visited point's F2; later calls read it instead of forming the ground
//     densities and evaluating the functional again: the same numbers, bit for bit.
//   grid_xc_kernel3_fit(... the same ...)
//     the same with t = F3[u, u] (xc_kernel3_apply), the second derivative of fa, fb along u.
// The last six run under "Numerical Integration" with basis extents at cutoff[g]. Collective:
// point i of a sphere belongs to node i mod nodes; sums onto node 0.
//
//   grid_xc_response_hessian(mol, fit, grid, ground_a, ground_b, partition, matrix, f, block,
//                            closed)
//     the kernel matrix over the fit functions on the accurate grid (cutoff[0]), weights rebuilt
//     from the sphere weights and the partition density `partition`, ground densities
//     regularised at small[1]: element (mu, nu) = sum_p w_p (t_mu . (chi_nu, grad chi_nu)) with
//     t_mu the response to the perturbation phi_mu = (chi_mu, grad chi_mu):
//       closed      (phi_mu, phi_mu), alpha response, lower triangle (row mu: nu <= mu)
//       block -1    (phi_mu, 0), alpha response, lower triangle
//       block  1    (0, phi_mu), beta response, lower triangle
//       block  0    (0, phi_mu), alpha response, full square rows (not symmetric in general)
//     Rows follow one another in `matrix` (mu + 1 or Nfit doubles each). Every node walks every
//     point and forms the rows mu with mu mod nodes = node (other nodes keep only their rows);
//     node 0 receives them in row order, so results do not depend on the node count. Timer
//     "Ex. - Corr.  Response".
//
// Tests: tests/dft/test_xc_fit_services.cpp (nsets = 2 against two calls, restricted fb = fa,
// the weights against the stored construction, the density against the fitted density, 1 to 3
// processes).
#pragma once

#include "chem/basis.h"
#include "chem/functional.h"
#include "chem/molecule.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/grid_record.h"

#include <cstdint>
#include <vector>

namespace molvane {

// The second derivatives of the functional at the ground densities, point by point in the order
// of this node's walk, kept between calls of grid_xc_kernel_fit_cached. `capacity` bounds the
// doubles held (36 per point and set); the points beyond it are recomputed in every call.
//
// `spin_floor`, set before the first call, drops from the kernel every spin whose ground fitted
// density at a point lies below the grid's regularisation scale small[0] (with the mixed terms
// of the point). There the second derivatives are those of the regularised density, whose
// curvature peaks within a few times that scale; where a fitted spin density runs that thin
// (far out, where its tail falls or crosses zero) the sum over the points depends on where they
// fall, and grows with the grid. Without the floor the kernel is the exact derivative of
// grid_xc_fit_vector's potentials, as a response of the fitted model needs. A response on the
// orbitals of another model (the exchange-correlation of the density matrix) takes the floor:
// the fitted kernel then stands in for that of a density that never runs thin in this way, and
// the dropped points hold no density worth counting.
struct xc_kernel_cache {
  std::int64_t capacity = std::int64_t{1} << 23;
  bool spin_floor = false;
  std::vector<double> blocks;
  bool filled = false, floored = false;
  int sets = 0, closed = 0, fine = 0, kind = 0;
};

void grid_build_and_integrate_fit(const molecule& mol, basis_record& fit, grid_record& grid,
                                  const double* da, const double* db, const double* atomic,
                                  const functional_record& functional, int restricted, int fine);

void grid_point_weights_fit(const molecule& mol, basis_record& fit, const grid_record& grid,
                            double* weights, double* coordinates, const double* atomic, int fine);

void grid_xc_fit_vector(const molecule& mol, basis_record& fit, const grid_record& grid,
                        const double* weights, const double* da, const double* db, double* fa,
                        double* fb, double* Ex, double* Ec, const functional_record& functional,
                        int nsets, int restricted, int fine, grid_shell_plan* plan = nullptr,
                        bool weights_on_every_node = false);

void grid_xc_kernel_fit(const molecule& mol, basis_record& fit, const grid_record& grid,
                        const double* weights, const double* ground_a, const double* ground_b,
                        const double* first_a, const double* first_b, double* result_a,
                        double* result_b, const functional_record& functional, int nsets, int nvec,
                        int closed, int fine);
void grid_xc_kernel_fit_cached(const molecule& mol, basis_record& fit, const grid_record& grid,
                               const double* weights, const double* ground_a,
                               const double* ground_b, const double* first_a, const double* first_b,
                               double* result_a, double* result_b,
                               const functional_record& functional, int nsets, int nvec, int closed,
                               int fine, xc_kernel_cache& cache);

void grid_xc_kernel3_fit(const molecule& mol, basis_record& fit, const grid_record& grid,
                         const double* weights, const double* ground_a, const double* ground_b,
                         const double* first_a, const double* first_b, double* result_a,
                         double* result_b, const functional_record& functional, int nsets, int nvec,
                         int closed, int fine);

void grid_xc_response_hessian(const molecule& mol, basis_record& fit, const grid_record& grid,
                              const double* ground_a, const double* ground_b,
                              const double* partition, double* matrix,
                              const functional_record& functional, int block, int closed);

void grid_fit_density_points(const molecule& mol, basis_record& fit, const grid_record& grid,
                             double* density, const double* coefficients, int fine);

} // namespace molvane
