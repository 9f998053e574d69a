// Exchange-correlation energy and potential of the Kohn-Sham SCF on the stored grid.
//
// Both drivers integrate over grid g = 0 (accurate) when `grid_fine` is non-zero, else g = 1
// (coarse), with the weights `grid_W` / `grid_W1` in the grid's point order and basis extents at
// the grid's cutoff[g]:
//   Ex = sum_p w_p ex(p),  Ec = sum_p w_p ec(p)
// at the spin variables of every point (alpha from the alpha density; beta from the beta one,
// or the alpha one again when `closed` is non-zero).
//
//   grid_xc_fit_scf  fitted densities rho_s = sum_k d_s,k chi_k on the fitting basis `Basis2`
//                    (`da`, `db`), regularised at the grid's small[0]; writes `Ex`, `Ec` and the
//                    fit-vector potentials fa = dE/d(da), fb = dE/d(db) (`fa`, `fb`; fb = fa
//                    when closed). With `plans` the walk deals whole shells by the plan of
//                    grid g, or makes that plan from each shell's work (points times neighbour
//                    atoms) (grid_xc_fit_vector). With `kept` holding the run's molecule and
//                    fitting basis, they, the grid and its weights come from there (xc_common.h).
//   grid_xc_fock     density matrices `Da`, `Db` on the orbital basis `Basis` (packed),
//                    regularised at 1e-9; adds the exchange-correlation matrix dE/dDa to the
//                    stored `Fa` (and dE/dDb to `Fb` unless closed; `Db`, `Fb` are then neither
//                    read nor written) and writes `Ex`, `Ec`. With `kept` holding the run's
//                    molecule, fitting basis and orbital basis, they, the grid and its weights
//                    come from there.
//
// Functionals of kind 0 use the density, of kind 1 also its gradient; kind 2 (the fitted form
// "VT2") stops the run with a message, since its density variables are not formed here.
//
// Collective, under the timer "Numerical Integration"; node 0 alone reads the inputs (then
// broadcast) and writes the results. The nodes draw the walk's pieces as they come free
// (dft/xc_integration/grid_pieces.h) and each piece's energies and vectors or matrix terms are
// added exactly onto node 0 (grid_xc_fock: over the pairs of the functions that the piece's points
// list), so the results have the same bits on any number of nodes and from run to run. With
// grid_pieces_drawn off, point i of each shell goes to the node i mod nodes (grid_xc_fit_scf: or
// the whole shells a plan gives it, dft/grid/grid_points.h) and the sums are plain ones, equal up
// to their order. The stored Fock matrix is read on node 0 only and added once, after the walk.
//
// Checked in tests/dft/test_xc_integration.cpp: the potentials against central differences of
// Ex + Ec, the closed-shell cases, 1 to 3 nodes, Slater exchange of a spherical atom against a
// radial quadrature, and PBE of psi4's water density against psi4.
#pragma once

#include "dft/grid/grid_points.h"

namespace molvane {

struct xc_run_inputs; // xc_common.h

void grid_xc_fit_scf(grid_shell_plans* plans = nullptr, xc_run_inputs* kept = nullptr);
void grid_xc_fock(xc_run_inputs* kept = nullptr);

} // namespace molvane
