// Exchange-correlation response of a fitted density: the change of the fit-vector potentials
// fa = dE/d(da), fb = dE/d(db) of grid_xc_fit_scf (dft/xc_integration/xc_scf.h) to first order in
// a change (da1, db1) of the fit coefficients, for the Newton step of the Kohn-Sham SCF.
//
// With u_s = (rho1_s, grad rho1_s) the first-order point variables of spin s (from da1 / db1 on
// the fitting basis `Basis2`) and F2 the second derivatives of e = ex + ec at the ground
// variables,
//   fa1_mu = sum_p w_p [ t_a,0 chi_mu + t_a . grad chi_mu ],   (t_a, t_b) = F2 (u_a, u_b)
// and likewise fb1 with t_b (kind 0 functionals: the density terms alone). That is the exact
// derivative of the discrete fa of grid_xc_fit_scf on the same grid and weights.
//
//   xc_kernel_apply       (t_a[k], t_b[k]) := F2 (u_a[k], u_b[k]) for k = 0 .. n-1; the vectors
//                         of a set lie 8 doubles apart (first 4 used: rho, d/dx, d/dy, d/dz). F2
//                         is the three blocks aa (10), ab (16), bb (10) of dft/xc/xc_layout.h.
//                         kind 0: only element 0 of every vector and block is read or written.
//   xc_kernel3_apply      (t_a[k], t_b[k]) := F3[u_k, u_k] for k = 0 .. n-1, u_k = (u_a[k],
//   u_b[k]):
//                         the third derivatives (blocks aaa 20, aab 40, abb 40, bbb 20)
//                         contracted twice with the same vector, that is the second directional
//                         derivative of the potential; vectors and kind as above.
//   xc_kernel_apply_lanes(second, kind, closed, u_a, u_b, s_a, s_b, width, w)
//                         s = w F2 u for `width` (a multiple of 4) vectors at once, four to a
//                         register: u and s by component (component c of vector k at
//                         c width + k), `second` the blocks aa, ab, bb one after another (36
//                         doubles). Closed: u_b = u_a, and only s_a is written, through
//                         F_aa + F_ab. kind 0: component 0 alone is read and written.
//   grid_xc_response_fit  collective, no arguments. Node 0 reads `functional`, `closed`,
//                         `grid_fine`, `d2loc`, `da`, `db`, `ND1` (one int) and `da1`, `db1`
//                         (ND1 x Nfit, vector k at k Nfit) and the weights of the chosen grid
//                         (`grid_W` when `grid_fine` is non-zero, else `grid_W1`, whose cutoff
//                         then also bounds the fit functions); all broadcast. Writes `fa1`, `fb1`
//                         (ND1 x Nfit) on node 0. Closed shell: alpha stands for both spins
//                         (u_b = u_a) and `fb1` is written as a copy of `fa1`. Non-zero `d2loc`
//                         switches the response off: both records are written as zeros. Ground
//                         variables are regularised at the grid's small[1] (the derivative of
//                         grid_xc_fit_scf when it equals small[0], as by default). A functional
//                         of kind 2 stops the run with a message, as in the SCF. Timers
//                         "Ex. - Corr.  Response" and "Numerical Integration". The nodes draw
//                         the grid's pieces as they come free and each piece's terms are added
//                         exactly (grid_walk_drawn_sum, grid_pieces.h), so results have the same
//                         bits on any node count; dealt points (grid_pieces_drawn() off: point i
//                         of a shell on node i mod nodes) are summed onto node 0 in node order.
//                         One xc_evaluate per point serves all ND1 sets.
//   grid_xc_response_fit_kept(kernels, plans)
//                         the same, keeping the ground variables' F2 of every point while
//                         `Ground` (NevalF[0], the grid, the point count, the spin case, the
//                         kernel's size and the walk's form) is what they were taken at: the next
//                         call reads them (and the point weights kept with them) instead of forming
//                         the ground densities and calling xc_evaluate again (the Newton step's
//                         products between two Fock builds share one ground state). The results are
//                         those of a call without it, bit for bit. Drawn pieces
//                         (grid_pieces_drawn(), the default) keep them in the host store, a block
//                         per host that its nodes share (pieces of a host's block are drawn on that
//                         host in every call): each point's kernel weighted as the lanes apply it
//                         (16 doubles closed, 36 open; 1 and 3 for kind 0) and its weight, in the
//                         order of the pieces (grid_piece_position, grid_pieces.h); a store beyond
//                         2^28 doubles, or one that the hosts cannot make, is not taken, and every
//                         call then forms the kernels again. The pieces' terms are summed exactly
//                         (grid_walk_drawn_sum, the used columns of the lanes alone), the same
//                         bits on any number of processes. Dealt points keep them in `kernels`
//                         (every node its own points); with `plans`
//                         (several nodes) the dealt walk deals whole shells by the plan of its
//                         grid, or, walking without a plan and with kept kernels read (or none
//                         kept), makes that plan from the basis functions each shell's points
//                         evaluate (grid_xc_fit_vector, xc_fit_services.h); the next call then
//                         takes the kernels of its own points again.
//                         With `kept` holding the run's molecule and fitting basis, they, the grid
//                         and its weights come from there (xc_common.h).
//
// Checked in tests/dft/test_xc_response.cpp: fa1 and fb1 against the central differences of fa
// and fb along (da1, db1) to 1e-6 relative (open and closed shell, PBE and Slater, both grids),
// fb1 = fa1 when closed, zero response of a zero density change, two independent sets in one
// call, the coupling of the spins, d2loc, and equal results on 1, 2 and 3 nodes.
#pragma once

#include "dft/grid/grid_points.h"
#include "dft/xc_integration/xc_common.h"

#include <cstdint>
#include <vector>

namespace molvane {

// The kept kernels and what they belong to. A point's kernel is kept weighted, as the lanes apply
// it: w (F_aa + F_ab) by rows for a closed shell, the upper triangle of w F open (stride - 1
// doubles). Dealt points: the kernels of the points this node visited and the weights of all the
// points it handles (in walk order). Drawn pieces: `store`, the host store (runtime/mp_host.h)
// that the nodes of a host share, `stride` doubles for every point of the grid: the kernels of
// all points, then their weights, each in the order of the pieces; null when nothing is kept
// there.
struct xc_response_kernels {
  std::int64_t fock_builds = -1, points = -1, filled = -1;
  int grid = -1, closed = -1, planned = -1, stride = 0;
  std::vector<double> blocks, weights;
  double* store = nullptr;
  xc_response_kernels() = default;
  xc_response_kernels(const xc_response_kernels&) = delete;
  xc_response_kernels& operator=(const xc_response_kernels&) = delete;
  // Gives the host store back when it holds this record's kernels (on every node alike).
  ~xc_response_kernels();
};

void xc_kernel_apply(const double* second_aa, const double* second_ab, const double* second_bb,
                     const double* u_a, const double* u_b, double* t_a, double* t_b, int kind,
                     int n);

void xc_kernel3_apply(const double* third_aaa, const double* third_aab, const double* third_abb,
                      const double* third_bbb, const double* u_a, const double* u_b, double* t_a,
                      double* t_b, int kind, int n);

void xc_kernel_apply_lanes(const double* second, int kind, bool closed, const double* u_a,
                           const double* u_b, double* s_a, double* s_b, int width, double w);

void grid_xc_response_fit();
// For tests: the largest host store of the drawn walk's kernels, in doubles (beyond it the walk
// forms the kernels at every call); negative: the default (2^28 doubles, 2 GiB).
void xc_response_store_limit_for_tests(std::int64_t doubles);
// A caller that walks several responses of one ground state in a row (the Newton step's Hessian
// products) reads the walk's settings once (xc_response_read_settings, collective: node 0's
// `functional`, `closed`, `grid_fine`, `d2loc`, `ND1` and, with `kernels`, `NevalF`[0], to every
// node in one message) and hands them to each walk in `held`, with node 0's first-order fit
// vectors `da1`, `db1` (in place of the records `da1`, `db1`) and its places for the results `fa1`,
// `fb1` (in place of the records `fa1`, `fb1`, then not written); null pointers: the records.
struct xc_response_settings {
  xc_settings settings;
  std::int32_t flags[3] = {0, 0, 0}; // d2loc, ND1, NevalF[0]
};
struct xc_response_held {
  const xc_response_settings* read = nullptr;
  const double *da1 = nullptr, *db1 = nullptr;
  double *fa1 = nullptr, *fb1 = nullptr;
};
xc_response_settings xc_response_read_settings(bool kernels);
void grid_xc_response_fit_kept(xc_response_kernels* kernels, grid_shell_plans* plans = nullptr,
                               xc_run_inputs* kept = nullptr, const xc_response_held& held = {});

} // namespace molvane
