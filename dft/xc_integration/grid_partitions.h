// Atomic partitions of the fitted density: charges and spins of the atoms by a stockholder
// partition on the accurate molecular grid.
//
// Atom a receives, at every point r that its radial shells place (weight w = 4 pi r^2 w_r w_i
// of the placed sphere, no partition weight),
//   w rho_a(r) / S(r) * rho_sigma,k(r),   S = sum_i rho_i over the shell's neighbours i,
// where rho_i is the free atom's fitted density (the atomic coefficients over atom i's fit
// functions) and rho_sigma,k the fitted density of spin sigma and set k over the neighbours'
// functions. Points with S <= 0 give nothing. Every point is counted once, by the atom that owns
// it, so the charges add up to the grid integral of the fitted density.
//
// Report (node 0): "\n Atomic partitions of the density:\n   atom    charge    spin", one row
// " %3d %2s" per atom followed, per set k, by "  %8.4lf  %8.4lf" with Z_a - A - B and A - B
// (A, B the alpha and beta counts of set k, plus those of set 0 for k > 0), and the line
// "  total" with, per set k alone, the electron count sum(A + B) and the spin sum(A - B).
// Tests: tests/e2e/test_analysis.py (water, CH3; 1 and 3 processes).
#pragma once

#include <string_view>

namespace molvane {

// Collective; node 0 prints, nothing is written. Reads `Molecule`, `Grid`, `Basis2` and the
// records `atomic` (Nfit doubles), `alpha` and `beta` (sets x Nfit doubles, set k at k Nfit).
void grid_atomic_partitions(std::string_view atomic, std::string_view alpha, std::string_view beta,
                            int sets);

} // namespace molvane
