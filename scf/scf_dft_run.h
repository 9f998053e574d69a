// The Kohn-Sham SCF driver: the iterations of the default DFT energy.
//
// Every iteration forms the densities, the Fock matrices and the energy, the
// rotation gradient, and a quasi-Newton (BFGS) or Newton step in the
// occupied-virtual rotation angles. While the orbitals are poor (guess
// `scf_Gmax` >= 0.1) the exchange-correlation term is integrated on the
// coarse grid with the fitted density; the driver switches once to the
// accurate grid (and the `fitxc` setting of the input) when the gradient
// falls below `grid_accuracy`[1], or at the latest three iterations before
// the limit. Only an iteration on the accurate grid can converge: the test
// is `convergence`[0] > `scf_Gmax`, strictly.
//
// The Newton steps take the exchange-correlation response on the coarse grid
// when `grid_spare` is set. With the fitted exchange-correlation, a gradient on
// the accurate grid more than ten times the one the previous Newton step
// predicted there shows that this Hessian belongs to another energy surface
// (the steps would converge only linearly): the rest of the run takes the
// response on the accurate grid (`grid_spare` 0, restored after the loop).
//
// For the loop the driver keeps the three-index integrals in the memory pool when every
// node's share fits in half its free pool (scf/scf_fit_store.h; the Fock and first-order builds
// then contract them instead of computing them in every pass), and the response's kernels
// while the ground state stays the same (grid_xc_response_fit_kept). Both go before the
// final diagonalisation.
//
// Records read: `convergence`, `iterations` ([0] SCF limit, [1] Newton inner
// limit), `scf_procedure` (1 BFGS, otherwise Newton), `scf_diag`[0],
// `scf_Gmax`, `grid`, `fitxc`, `grid_adapt`, `grid_accuracy`, `grid_spare`,
// `functional`, `restrict`, `closed`. Written: `scf_iter`, `grid_fine`, `grid_new`,
// `fitxc` (forced to 1 on the coarse grid, restored at the switch),
// `scf_diag`[1]; the steps write the orbitals, `ESCF`, `scf_Gmax`, `W`, `ET`,
// `Ev`, `Dipole`. The store holds the same records before and after a run.
//
// Prints "\n SCF Equations:", the header, one line per iteration, the lines
// of the steps, " converged!" or " no convergence!" and the timers.
//
// Refused before any SCF work (one message from node 0, then the fatal
// stop): a functional with exact exchange or of the fitted model forms
// (these builds have neither term), and with the Newton procedure an inner
// limit `iterations`[1] <= 0 or a restricted open shell. `iterations`[0] < 0
// only forms the densities of the stored orbitals and reports the timers.
//
// Collective. Tests: tests/scf/test_scf_dft_run.cpp, tests/e2e/test_dft_energy.py.
#pragma once

#include "chem/functional.h"

#include <string>
#include <string_view>

namespace molvane {

// Why the Kohn-Sham driver cannot use `f` (empty when it can): exact
// exchange, and the fitted model forms, are not part of its Fock build.
// The message names the keyword of the `dft` group (node 0 reads it), the
// theory and, for exact exchange, the remedy.
std::string scf_dft_functional_refusal(const functional_record& f, std::string_view theory = "DFT",
                                       std::string_view remedy = "use theory RIDFT");

void scf_dft_run();

// Node 0: whether the last run ended with " converged!" (accurate grid and
// `convergence`[0] > `scf_Gmax`).
bool scf_dft_converged();

} // namespace molvane
