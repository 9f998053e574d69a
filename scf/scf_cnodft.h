// Theory DFT_CNO: one evaluation of the closed-shell Kohn-Sham energy terms for occupied orbitals
// that need not be orthonormal, with the gradient of the energy with respect to them.
//
// The first o columns Co of the orbital record give the density D = Co Doo Co^T with
// Doo = (Co^T S Co)^(-1) (so D S D = D; any non-singular mixing of the occupied orbitals leaves
// D unchanged); the total density is 2 D. Printed in this order: "Soo:" Co^T S Co, "Doo:" its
// inverse (from the eigenvectors scaled by 1/sqrt|l|), "EH=" 2 tr(H D) with H = T + V (no core
// potentials), "EJ=" 2 b.c with b the fit right-hand side of D and c = V^-1 b over the fitting
// basis, the grid adapted to the fitted density (" grid:", the record rewritten) and its
// accurate-grid weights (record `weights`), "Ex=" and "Ec=" of the fitted density of both
// spins, "Foo:" Co^T F Co with F = H + sum_K w_K (mn|K), w = V^-1 x + 2c (x the exchange-
// correlation fit vector), "Woo:" Doo Foo Doo and "Gno:" the orbital gradient
// F Co Doo - S Co Woo (n rows, o columns). No result is stored for the engine; the total energy
// (EH + EJ + Ex + Ec and the nuclear repulsion) is not formed. The matrices live in the pool of
// node 0 for the call only.
//
// cnodft_run(molecule, basis, fit basis, grid, weights, atomic, orbitals, functional, o,
// threshold), collective.
//
// Tests: tests/e2e/test_cno.py (water PBE: the self-consistent orbitals give unit Soo and Doo,
// Woo = Foo and Gno = 0; the energy terms sum to the SCF energy; mixed and scaled orbitals give
// the same terms).
#pragma once

#include "chem/functional.h"

#include <string_view>

namespace molvane {

void cnodft_run(std::string_view molecule, std::string_view basis, std::string_view fit_basis,
                std::string_view grid, std::string_view weights, std::string_view atomic,
                std::string_view orbitals, const functional_record& functional, int occupied,
                double threshold);

} // namespace molvane
