// The le-DFT SCF (theory LEDFT): a Kohn-Sham SCF without exact exchange in which the density and
// every potential go through the pair-atomic fit (ri_pair.h, records IC and Cmnn), with
// quasi-Newton orbital rotations and no diagonalisation.
//
// ledft_fit_coulomb_vector(molecule, fit basis, out, in): y = V x for the first Nfit doubles of
//   `in` (V the Coulomb metric of the fitting basis, fit2c_metric_apply: timer "Coulomb-type
//   Integrals"); node 0 writes y at offset 0 of `out` (which may be `in`). Collective.
//
// ledft_scf(names, settings, functional, nuclear, energy), every pass:
//   densities Da (Db) from the first Na (Nb) orbitals of Ca (Cb, or Ca when restricted); node 0
//     copies them into DJ (closed shell, restricted with Na = Nb: Da only, k = 1; else k = 2);
//   d = ri_pair_density_to_fit; scf_split_spin_vector: da, db, and dJ[0] = da + db;
//   scf_grid_xc_fit: Ex, Ec and the raw potentials fa, fb (grid adapted on pass 0 when
//     grid_adapt, weights on pass 0);
//   scf_join_vectors: dJ = (d, fa, fb); dJ[0] := V d (ledft_fit_coulomb_vector);
//   FJ = ri_pair_fit_to_matrix of the k + 1 vectors: J, Vxc_a (, Vxc_b); Fa := Vxc_a, Fb := Vxc_b;
//   scf_fock_energy with exchange scale 0 and Fa, Fb as the exchange inputs: F_s = H + J + Vxc_s,
//     energy[0] = Enuc + E1 + EJ + Ex + Ec, [1] E1, [2] EJ = tr(J D) / 2, [3] Ex, [4] Ec;
//   on pass 0 and on the last pass canonicalisation, denominators (gap 0.25) and a fresh BFGS
//     history; rotation gradient g; BFGS step limited to 0.25;
//   " %3d%18.10lf%15.10lf%13.8lf%13.8lf%9.1lf" (pass, energy, change (0 on pass 0), g, step,
//     CPU seconds of "SCF Equations") under "\n le-DFT:" and the header
//     " it.       energy       energy change    g            x            time";
//   stop after the last pass; otherwise rotate; the next pass is the last when g < convergence
//     (" converged!", strictly below) or when pass + 2 >= iterations (so with iterations <= 2
//     pass 1 is the last).
// A run that ends at the limit prints " no convergence!" after its last line. Afterwards W, and
// the six timers "Coulomb-type Integrals", "Transformation (m|nn) -> (m|no)", "Transformation
// (m|no) -> (m|oo)", "Exchange Matrix", "Numerical Integration", "SCF Equations" are reported.
// Returns 1 when converged (every node). Node 0 creates DJ, FJ, dJ, scfG, scfX, scfH and frees
// them in reverse order; the caller creates the orbital, density, Fock and fit-vector records and
// the pair fit. A restricted run copies Ca to Cb and ea to eb at the end.
//
// With one atom the pair fit is the full charge-constrained fit, so the energy is the fitted-XC
// Kohn-Sham energy of the same fitting set and grid up to the charge constraint.
//
// Collective. Tests: tests/correlation/test_ledft_scf.cpp, tests/e2e/test_ledft.py.
#pragma once

#include "chem/functional.h"
#include "scf/scf_ridft.h"

#include <string_view>

namespace molvane {

void ledft_fit_coulomb_vector(std::string_view molecule, std::string_view fit_basis,
                              std::string_view out, std::string_view in);

// names: as scf_ridft_names with index = "IC", data = "Cmnn" (ledft_names()).
scf_ridft_names ledft_names();
// settings: restrict, na, nb, n, nfit, convergence, grid_adapt, iterations (xmax, gradient,
// direct are not used).
int ledft_scf(const scf_ridft_names& names, const scf_ridft_settings& settings,
              const functional_record& functional, double nuclear, double energy[5]);

} // namespace molvane
