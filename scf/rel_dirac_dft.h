// The two-block relativistic Kohn-Sham model (Hamiltonian code `four` = 2): its Fock build, its
// SCF with DIIS, and its analytic nuclear gradient.
//
// Every orbital has a large-component part C_L and a small-component part C_S, each a real
// column of N coefficients over `Basis`: the large component is built from the first
// contraction set of each function, the small one from the second (divided by the speed of light
// c = rel_light_speed() when the basis is read), as (sigma.p / 2) of it. The spin-free Dirac
// operator, shifted by the rest energy, then has the blocks (int1e_rel.h,
// nuclear_attraction.h, all separated forms)
//   S_LL = S11                         S_SS = 1/2 T22
//   H_LL = V11                         H_SS = 1/4 G22 - 2c^2 S_SS        H_LS = c T12
// (T the kinetic energy, V the nuclear attraction, G = <grad mu| V |grad nu>), and the Coulomb
// and exchange-correlation potentials of the fitted density act on the LL and SS blocks through
// the two-component three-index services (int3c_coulomb.h: component 0 the set-1 products,
// component 1 a quarter of the gradient products of set 2). Orbitals are normalised in the
// two-block metric: C_L^T S_LL C_L + C_S^T S_SS C_S = 1. The energy is E1 + EJ + Ex + Ec + Enn,
// E1 the one-electron energy of the occupied orbitals with all three H blocks. As c grows the
// model goes over into the non-relativistic Kohn-Sham model of the same basis.
//
// Records (N = `Nbasis`, NN = N(N+1)/2, M = `Nfit`; packed blocks one after another):
//   `S`        S_LL, S_SS (2 NN)            `H0`  H_LL, H_SS (2 NN), then H_LS (dense N x N,
//                                                  column-major, rows on the large side)
//   `Da`, `Db` D_LL, D_SS per spin (2 NN)    `Fa`, `Fb`  two-electron F_LL, F_SS per spin
//   `Ca`, `Cb` C_L, then C_S (N x N each, orbital j at j N in each block; only the first 2 N^2
//              doubles of the record are used: the spinor guess's record is larger)
//   `ea`, `eb` the N orbital energies, ascending (the electronic half of the 2N eigenvalues)
//   `D`        D_LL, D_SS of the total density, then D_LS = sum_spin C_L,occ C_S,occ^T (N x N)
//   `W`        W_LL = -sum C_L,occ e C_L,occ^T, W_SS = -sum C_S,occ e C_S,occ^T - 2c^2 D_SS, with
//              e the occupied block of the Fock matrix (symmetrised)
//   `da`, `db`, `d`, `fa`, `fb`, `invA`, `Enn`, `EJ`, `Ex`, `Ec`, `Q1` (occupied small-component
//   norm), `Ev` (nuclear attraction), `ET` (the rest: kinetic energy), `ESCF`, `Energy`,
//   `scf_Gmax` (largest element of the DIIS error vector), `scf_iter`, `grid_fine`, `grid_new`.
//
// rel_inverse_sqrt (collective; node 0's A): the packed symmetric n x n A := A^(-1/2), from its
// eigenvectors (eigen_serial) and mat_mult. An eigenvalue not above 1e-13 times the largest
// (or not positive) stops the run with a message naming `what` and the smallest eigenvalue (for
// the metrics a near-dependent basis): the inverse root would magnify rounding beyond use.
//
// rel_dft_fock (collective): with `scf_iter` < 0 the set-up (`Enn`, `S`, `H0`, `invA`, the fit
// metric's factor under "Inversion of V-Matrix"); otherwise one Fock build from `Da`/`Db`: the
// fitted density (`da`, `db`, `d`, `EJ` = 1/2 (b_a + b_b).d), the grid (rebuilt when `grid_new`
// is set; weights recomputed in the first build and after a rebuild), `Ex`, `Ec`, the potential
// vectors `fa`, `fb` (V^-1 times the XC part, plus d) and the two-electron blocks `Fa`, `Fb`
// (closed shell: `Fb` = `Fa`, `db` = `da`); `NevalF`[0] + 1.
//
// rel_dft_scf_diis (collective): the SCF. Prints "\n it.       energy       energy change
// gradient     time", one line " %3d%18.10lf%15.10lf%13.8lf%9.1lf" per iteration and "
// converged!" (on the accurate grid, `convergence`[0] > the largest error element) or " no
// convergence!" after `iterations`[0] iterations, then the timers "Coulomb-type Integrals",
// "Grid Construction", "Numerical Integration", "Diagonalization", "Matrix Multiply" and "SCF
// Equations". Each iteration builds the Fock blocks of the current occupied orbitals,
// extrapolates their two-electron part by DIIS over at most four iterations (error: the
// commutator of density and Fock matrix in the Loewdin basis X_L = S_LL^(-1/2), X_S =
// S_SS^(-1/2), its SS and LS blocks weighted by (c0/c)^2, c0 = speed_of_light; a rebuilt grid
// restarts the history), diagonalises the 2N x 2N Fock matrix in that basis on node 0, keeps the
// span of the upper N solutions and refines the orbitals in it by Rayleigh-Ritz with the blocks
// of the two-block basis (so that they stay accurate as c grows: the Loewdin form has the norm
// 2c^2). The first evaluation starts from the electronic solutions of the bare Hamiltonian (the
// guess holds complex spinors); later ones from the occupied orbitals of `Ca` (`Cb`; an open
// shell without `Cb` starts both spins from `Ca`), made orthonormal in the two-block metric. The
// grid is the accurate one from the start when the previous `scf_Gmax` is below 0.1, otherwise
// from the iteration after the error falls below `grid_accuracy`[1] (at the latest for the last
// iteration). Refused with one message before any SCF work: a functional with exact exchange or
// of the fitted model forms, a fit other than the Coulomb metric, core potentials, the
// restricted open shell, an applied field.
//
// rel_dirac_dft_gradient (collective): the record `Gradient` from the records the SCF left:
// nuclear repulsion, W dS (both blocks), 2 D_LS dH_LS, D_LL dV + D_SS d(G/4) under "One-Electron
// Gradient", the three-index and metric terms of the fit under "Coulomb-type Gradient", and the
// exchange-correlation term (grid_xc_gradient_fit) under "Ex. - Corr.  Gradient". The -2c^2 S_SS
// part of H_SS is carried by W_SS.
//
// Tests: tests/engine/test_rel_dirac_dft.cpp (rel_inverse_sqrt and its refusal, the blocks, two
// starts, the gradient against central differences on a fixed grid, on 1 to 3 processes);
// tests/e2e/test_rel_dirac_dft.py (end to end on 1 to 3 processes, the non-relativistic limit,
// the shifts, the gradient against central differences).
#pragma once

#include "chem/functional.h"

namespace molvane {

// Collective, on settings every node holds: the refusals shared by the relativistic Kohn-Sham
// models (`model` names it in the messages, with `four`): a functional the Kohn-Sham SCF cannot
// use (scf_dft_functional_refusal), core potentials, a fit other than the Coulomb metric ('V'),
// the restricted open shell.
void rel_dft_check_model(const char* model, int four, const functional_record& functional, int necp,
                         int fit, int restrict, int closed);

void rel_inverse_sqrt(double* A, int n, const char* what);
void rel_dft_fock();
void rel_dft_scf_diis();
void rel_dirac_dft_gradient();

} // namespace molvane
