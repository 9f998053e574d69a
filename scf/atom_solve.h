// The spherical-atom solver: one atom of the molecule gets its atomic
// orbitals, orbital energies and occupations, written into its block of the
// orbital basis record, and the coefficients of its spherical density fitted
// onto the s-type functions of its fitting block.
//
// Two methods: without core potentials a screened-nucleus model Hamiltonian
// (the nucleus plus the Gaussian charges of the other Z - 1 electrons),
// diagonalised once per l and followed by a Coulomb-metric fit of the
// resulting density; with core potentials the radial-grid atomic SCF
// (scf/atom_scf.h), which also fits its density.
//
// Orbitals are blocked by l (four < 2) or by spinor component (four >= 2:
// component 0 s, 2l-1 the j = l-1/2 and 2l the j = l+1/2 spinors of l).
#pragma once

#include "chem/basis.h"
#include "chem/ecp.h"
#include "chem/functional.h"
#include "scf/atom_scf.h"

#include <cstdint>
#include <span>

namespace molvane {

// Everything the solver reads of one atom besides its basis blocks.
struct atom_solve_input {
  std::span<const std::int32_t> atoms_row; // the element's row of `Atoms` (28 integers)
  const ecp_entry* ecp = nullptr;          // core potential, or null without core potentials
  int z = 0;                               // atomic number
  double xi = 0.0;                         // Gaussian nucleus exponent, 0 for a point nucleus
  functional_record functional;            // the run's functional (copied, then adjusted)
  int fitxc = 0;
  int four = 0;
  int atom = 0; // 1-based atom number for messages
};

// Solves one atom: fills the block's atomic solution (`vectors`, `energies`,
// `occupations`, `min_count`, `core_count`, `valence_l`) and, with a fitting
// block, the atom's slice of the fit vector (one double per fitting function
// of the atom, zeroed by the caller) at the first function of each s shell.
// A centre with z <= 0 gets an empty solution (no minimal-basis or core
// orbitals, valence_l = -1, zero orbitals) and leaves the fit slice zero.
// Stops the run with a message when the core potential does not remove whole
// shells (" Ncore = %d?"), when the electrons of some l need more shells than
// the basis has, when the model atom has no screening charges (z > 102), and
// for core potentials with four != 0.
void atom_solve(basis_atom_block& b, const basis_atom_block* fit, const atom_solve_input& in,
                double* fit_slice);

// The steps of the solver, for its tests.

// Highest occupied l: 0, raised while l+1 <= 3 has electrons in the row.
int atom_highest_occupied_l(std::span<const std::int32_t> atoms_row);
// Core electrons per l (l = 0..3) removed by a core potential of `ncore`
// electrons, shells in the order 1s; 2s 2p; 3s 3p 3d; 4s 4p 4d 4f; 5s ...
// with l capped at lo. A core that ends inside a shell stops the run with
// " Ncore = %d?".
void atom_core_electrons(int ncore, int lo, int* ncore_l);
// Fills P, Q, O of the n orbitals of l with `electrons` (high spin: each
// orbital alpha first, then beta, before the next one). More electrons than
// the n orbitals hold stops the run naming atom, element and l.
void atom_occupy(atom_occupations& occ, int electrons, int l, int n, int atom, int z);
// Replaces what the atomic SCF cannot evaluate: the DFT-exchange scale is
// set to 1; exchange-only, the fitted forms and VT2 become B88 exchange with
// its standard parameter and no correlation.
functional_record atom_functional(functional_record f);

// Model-Hamiltonian orbitals per l (four = 0, 1) or per component (four >= 2).
void atom_model_orbitals(std::span<atom_orbitals> orbitals, const basis_atom_block& b, int z,
                         double xi, int four, int atom);
void atom_model_spinors(std::span<atom_orbitals> components, const basis_atom_block& b, int z,
                        double xi, int atom);
// Sign rule of the model orbitals: the largest lobe of r phi(r) on 129 radii
// between 0 and 10 bohr is positive.
void atom_orbital_signs(std::span<atom_orbitals> orbitals, const basis_atom_block& b);

// Coulomb-metric fit of the atom's density onto the s-type fitting
// functions (nf_s coefficients).
void atom_fit_density(std::span<const atom_orbitals> orbitals,
                      std::span<const atom_occupations> occupations, double* coefficients,
                      const basis_atom_block& b, const basis_atom_block& fit, int four);
void atom_fit_density_spinor(std::span<const atom_orbitals> components,
                             std::span<const atom_occupations> occupations, double* coefficients,
                             const basis_atom_block& b, const basis_atom_block& fit);

// Write-back into the block: core, valence and virtual columns, each range by
// ascending energy (selection sort, the first minimum on ties).
void atom_store_orbitals(basis_atom_block& b, std::span<const atom_orbitals> orbitals,
                         std::span<const atom_occupations> occupations, const int* active,
                         const int* core);
void atom_store_spinors(basis_atom_block& b, std::span<const atom_orbitals> components,
                        std::span<const atom_occupations> occupations, const int* active,
                        const int* core);

} // namespace molvane
