// The RI route of the energy engine: theory RIDFT, the density-fitted Kohn-Sham SCF with exact
// exchange on stored three-index integrals or, with direct != 0, integral-direct.
//
// engine_ridft_check (before the initial guess): a functional of the fitted model forms stops
// the run with a message.
// engine_ridft_route: node 0 creates the metric record VMM (three packed Nfit blocks), PMM and
// the SCF records; the one-electron step (S, H, T, Sxyz; core potentials "ECP" when there are
// any); invert_v_matrix (at `ricut`); coulomb_type_integrals with IMNN and VMNN (`cutij`[0],
// `v_alg`); scf_ridft_hybrid; the result records Energy = ESCF, ET = tr(D T), Ev = E1 - ET, EJ,
// Ex, Ec and Dipole (nuclear moments - tr(D Sxyz)); the three-index records are freed (the
// next evaluation plans them anew); the orbitals are saved and the results printed.
// With derivative >= 1 the SCF prepares the gradient densities (after the gate of
// scf_check_for_derivatives) and, before the three-index records are freed, the gradient is
// assembled: one_electron_gradient (four = 0, core potentials "ECP" when there are any) or
// one_electron_gradient_rel, coulomb_type_gradient with IMNN, VMNN (now the gradient density)
// and PMM, and xc_fit_gradient of the fitted densities da, db. Second derivatives are central
// differences of these gradients.
// With direct != 0: node 0 also creates the total fit coefficients `d` (first); the integral
// step writes only the plan records; scf_ridft_hybrid_direct; the gradient is
// one_electron_gradient, fit_metric_gradient of PMM, coulomb_type_gradient_mno of VmnoA with Ca
// over Na (and, unrestricted, of VmnoB with Cb over Nb, VmnoB freed), VmnoA freed, then
// xc_fit_gradient.
// Collective.
//
// The LE route of theory LEDFT (correlation/local/ledft_scf.h):
// engine_ledft_check (before the initial guess): a derivative (le-DFT has no gradient), core
// potentials (the route has no core-potential terms), fitted model potentials and functionals
// with exact exchange (no exchange matrix is built) stop the run with a message.
// engine_ledft_route: node 0 creates VMM and PMM; the one-electron step (S, H, T, Sxyz);
// coulomb_type_integrals with the pair-fit records IC and Cmnn only (`cutij`[0], `ricut`);
// ledft_scf; the result records as above; Cmnn and IC freed; orbitals saved, results printed.
#pragma once

#include "chem/functional.h"

#include <string_view>

namespace molvane {

struct engine_ridft_settings {
  int na = 0, nb = 0, nbasis = 0, nfit = 0, four = 0, restrict = 0, necp = 0, direct = 0;
  int grid_adapt = 1, iterations = 48, v_alg = 1;
  double cutij0 = 1e-10, ricut = 1e-10, convergence = 1e-6;
  functional_record functional;
  const double* field = nullptr; // node 0
};

void engine_ridft_check(const engine_ridft_settings& s);
void engine_ridft_route(std::string_view theory, const engine_ridft_settings& s, int derivative);
void engine_ledft_check(const engine_ridft_settings& s, int derivative);
void engine_ledft_route(std::string_view theory, const engine_ridft_settings& s);

} // namespace molvane
