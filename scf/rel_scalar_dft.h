// The scalar-relativistic Kohn-Sham model (Hamiltonian code `four` = 1): its SCF and its
// analytic nuclear gradient.
//
// The model is one-component: the orbitals are real combinations of the functions of `Basis`,
// each of which carries a second contraction set (the small-component set, divided by the speed
// of light when the basis is read). All relativistic content sits in the metric S and the bare
// Hamiltonian H0 of int1e_rel.h, and in the fitted density, whose orbital products include a
// quarter of the gradient products of the second set (the one-component three-index services of
// int3c_coulomb.h). Everything else is the Kohn-Sham SCF of the default model: the fitted
// exchange-correlation (`fitxc` is 1 during the run), the canonicalisation within the occupied
// and the virtual spaces, the rotation gradient, and second-order steps (scf_dft_newton_step)
// whose exchange-correlation response is taken on the coarse grid (`grid_spare` is 1 during the
// run). The first-order densities of the steps use the plain products, or the one-component
// ones with `d1small` set.
//
// rel_scalar_dft_scf (collective): prints "\n Scalar Relativistic Density Functional
// Calculation:", the set-up timers, the header " it.       energy       energy change
// gradient     time" and one line per iteration (then the lines of the Newton steps); ends with
// " converged!" (on the accurate grid, `convergence`[0] > `scf_Gmax`) or " no convergence!"
// after `iterations`[0] iterations, then the timers "Coulomb-type Integrals", "Grid
// Construction", "Numerical Integration", "Diagonalization", "Matrix Multiply", "Plane
// Rotations" and "SCF Equations". Grid schedule: the accurate grid from the start when the
// guess's `scf_Gmax` is below 0.1; otherwise switched on once the predicted gradient of a Newton
// step falls below 100 `grid_accuracy`[1], or at the latest for the last iteration; with
// `grid_adapt` the grid is rebuilt in the first iteration and once more after the switch.
// Writes the records of the Kohn-Sham SCF (`S`, `H0`, `Enn`, `invA`, `Ca`/`Cb`, `ea`/`eb`,
// `Da`/`Db`, `D`, `da`/`db`/`d`, `fa`/`fb`, `Fa`/`Fb`, `EJ`, `Ex`, `Ec`, `ESCF`, `Energy`,
// `scf_Gmax`, `scf_iter`, `grid_fine`, `W`, `NevalF`); restores `fitxc`, `grid_spare` and
// `scf_diag`. Refused with one message before any SCF work: a functional with exact exchange or
// of the fitted model forms, a fit other than the Coulomb metric ('V'), the restricted open
// shell, an inner limit `iterations`[1] <= 0, core potentials (no relativistic form).
//
// The analytic gradient of the model is scf_dft_gradient (scf/scf_dft_gradient.h), which takes
// the scalar-relativistic one-electron and three-index terms when `four` is 1.
//
// Tests: tests/e2e/test_rel_dft.py (HBr end to end on 1 to 3 processes, the non-relativistic
// limit, the gradient against central differences, the refusals).
#pragma once

namespace molvane {

void rel_scalar_dft_scf();

} // namespace molvane
