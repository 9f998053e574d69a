// Analytic nuclear gradient of the Kohn-Sham energy of the last SCF.
//
// scf_dft_gradient (collective; node 0 reads the records and owns the gradient) writes the
// record `Gradient` (x, y, z per atom in `Molecule` order, hartree/bohr) as the sum of
//   nuclear repulsion;
//   sum W dS + sum D dT + sum D dV (W the stored energy-weighted density, -sum C (C^T F C) C^T,
//   D = Da + Db), timer "One-Electron Gradient";
//   an applied field f (largest component not 0): -sum_e f_e sum D d<mu|r_e|nu>/dR and
//   f_k q_A on atom A, the derivative of -f . (electronic dipole) + f . (nuclear dipole) that
//   the set-up adds to H0 and Enn;
//   core potentials (`Necp` != 0): semi-local and local terms with D, timer "ECP Gradient";
//   the Coulomb terms of the Fock build (c = `d`, c_s = `da`/`db`, f_s = `fa`/`fb`, u_s =
//   `ua`/`ub`, V the Coulomb metric of the fit functions, (mu nu|m) the three-index integrals),
//   timers "Overlap-type Gradient" and "Coulomb-type Gradient":
//     fitxc = 0, fit 'J':   sum D d(mu nu|m) c - 1/2 c^T dV c  (energy 1/2 g^T V^-1 g);
//     fitxc = 0, otherwise: the exact Coulomb gradient of D;
//     fitxc != 0, fit 'S':  sum D d(mu nu|m) c - 1/2 c^T dV c, the overlap-type three-index
//                           terms of D_s with f_s and the multipliers u_s, and
//                           -sum_s c_s^T dS_fit f_s (closed shell: D, f_a, u_a and c alone);
//     fitxc != 0, 'V':      sum_s D_s d(mu nu|m) f_s + sum_s (-f_s + c/2)^T dV c_s (closed shell:
//                           D with f_a, and (-f_a + c/2)^T dV c);
//   and the exchange-correlation term on the moving grid (dft/xc_integration/xc_gradient.h):
//   grid_xc_gradient from `Da`, `Db` when fitxc = 0, grid_xc_gradient_fit from the fitted
//   densities otherwise, timer "Ex. - Corr.  Gradient".
// With f_s = A^-1 f_raw,s + c ('V'), the two-centre term equals
// -sum_s (A^-1 f_raw,s)^T dV c_s - 1/2 c^T dV c: the derivative of the energy through the fit
// coefficients. Integral thresholds: `cutij`[0].
//
// The scalar-relativistic model (`four` = 1, scf/rel_scalar_dft.h) takes its one-electron part
// from one_electron_gradient_rel (nuclear repulsion, W dS~ + D dT~ + D d(V + G/4), the field
// with the combined dipoles) and the three-index terms of the 'V' fit with the one-component
// products (int3c_coulomb_fit_gradient); the rest is the same.
//
// The engine calls it after an SCF whose largest orbital gradient is at most 1e-3; it reads the
// records that SCF left (`W`, `D`, `Da`, `Db` and the fit vectors of the last Fock build).
//
// Checked in tests/scf/test_scf_dft_gradient.cpp (zero sums over the atoms, the field and
// closed-shell cases, 1 to 3 processes) and tests/e2e/test_dft_gradient.py (central differences
// of the printed energy, psi4's gradients).
#pragma once

namespace molvane {

void scf_dft_gradient();

} // namespace molvane
