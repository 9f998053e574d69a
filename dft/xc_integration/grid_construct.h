// The adaptive molecular grid and its point weights.
//
// grid_construct_adaptive chooses the Lebedev size of every radial shell on both grids by
// climbing the angular ladder
//   L = 26, 50, 110, 194, 302, 434, 590, 770, 974, 1202, 1454, 1730, 2030, 2354, 2702, 3074,
//       3470, 3890, 4334, 4802, 5294, 5810
// level by level. At level k every open shell integrates its exchange-correlation energy
//   E_k = sum over the L[k] sphere points of w (ex + ec),  w = 4 pi r^2 w_r omega x (partition
//   weight from the fitted atomic densities `atomic_d`)
// with the fitted densities `da`, `db` (alpha again when `closed`) and the run's functional, or
// Slater exchange alone when the grid's use43 is set. With d = |E_k - E_(k-1)| (E_(-1) = 0):
//   d > accuracy[1]  the coarse size becomes L[k];
//   d > accuracy[g]  the accurate size becomes L[k] and the shell stays open;
//   otherwise        the shell closes with the accurate size L[k-1] (26 at level 0),
// g = 0 when `grid_fine` is set, else 1 (then both grids come out equal). Shells open after
// level 21 keep 5810 on both grids. It sets the frames (grid_orientation), the sizes, the
// per-atom and total point counts of `Grid`, writes `Grid` and `Ngrid` and prints
// " Grid: %8d points" with the accurate grid's count. The energies of a shell are summed point
// by point in index order on node 0, so every decision, and the grid, is the same on any
// number of nodes.
//
// grid_construct_weights_fit and grid_construct_weights write the point weights of the coarse
// (`grid_W1`) and the accurate grid (`grid_W`), exactly as many as the walk visits, in the grid's
// point order: the sphere weight times the atomic partition weight (dft/grid/partition_weights.h)
// from the fitted atomic densities on `Basis2`, or from the atomic solutions on `Basis`. A grid
// whose Lebedev sizes add up to more points than its record's counts stops the run.
//
// All three are collective and run under the timer "Grid Construction"; node 0 reads the
// records (then broadcast) and writes the results. Basis extents: cutoff[g] for the construction,
// cutoff[0] for both weight passes.
//
// Checked in tests/dft/test_grid_construct.cpp: water's default grid, the loose, open and
// single-atom ladders, grid_fine = 0, weight counts, quadrature of Gaussians and densities, and
// equal results on 1 to 3 nodes.
//
// The same level loop serves the correlated methods that have no Kohn-Sham SCF, from density
// matrices on the orbital basis:
//   grid_scan_xc(mol, basis, grid, Da, Db, f, restricted, fine)
//     the sizes of `grid` (in memory on every node: frames, sizes, counts; nothing stored)
//     from the packed density matrices Da, Db (node 0; Db unused when restricted) with the
//     functional f (Slater exchange alone when use43 is set; kind 2 is refused), partition
//     weights from the atomic solutions on `basis`, accuracy and cutoff of grid fine ? 0 : 1.
//     Node 0 prints from level 1 on " ns = %4d: nr =%6d, e = %12.10lf" (the previous level's
//     size, the shells closed at this level, the largest change of the level) and, with shells
//     still open after the last level, " ns = 5810: nr =..., e =  ?" with their number.
//   grid_scan_weights(mol, basis, grid, weights, fine)
//     node 0's weights[points[g]] of grid g: sphere weight times the partition weight from the
//     atomic solutions.
// Both run under "Grid Construction" and "Numerical Integration".
#pragma once

#include "chem/basis.h"
#include "chem/functional.h"
#include "chem/molecule.h"
#include "dft/grid/grid_record.h"

#include <array>

namespace molvane {

// The angular ladder of the adaptive construction (a subset of the Lebedev sizes).
inline constexpr std::array<int, 22> grid_ladder = {26,   50,   110,  194,  302,  434,  590,  770,
                                                    974,  1202, 1454, 1730, 2030, 2354, 2702, 3074,
                                                    3470, 3890, 4334, 4802, 5294, 5810};

struct xc_run_inputs;

// With `kept` (a Kohn-Sham run's inputs, xc_common.h) the molecule, and the fitting basis where
// one is used, are the run's instead of read and broadcast for the call; the weights constructions
// also leave both grids' weights in kept->weights on every node.
void grid_construct_adaptive(const xc_run_inputs* kept = nullptr);
void grid_construct_weights_fit(xc_run_inputs* kept = nullptr);
void grid_construct_weights(xc_run_inputs* kept = nullptr);

void grid_scan_xc(const molecule& mol, basis_record& basis, grid_record& grid, const double* Da,
                  const double* Db, const functional_record& functional, int restricted, int fine);
void grid_scan_weights(const molecule& mol, basis_record& basis, const grid_record& grid,
                       double* weights, int fine);

} // namespace molvane
