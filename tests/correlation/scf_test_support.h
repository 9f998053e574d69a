// A converged stored-integral Hartree-Fock reference in cc-pVDZ for the tests of the correlated
// methods on molecules beyond water/STO-3G.
#pragma once

#include "scf/scf_hf.h"

#include <vector>

namespace molvane::testing {

// psi4's Angstrom (the conversion of tests/e2e/data/hf_reference.json).
inline constexpr double psi4_bohr = 0.52917721067;

// Collective, for the molecule and basis in the store (records `Molecule`, `Basis`) with n
// functions: the one-electron (H, T, S, Sxyz) and stored two-electron (QNN, VNNNN) integrals, the
// core-Hamiltonian start orbitals in Ca and Cb and the Hartree-Fock work records; sets
// energy.nuclear.
void hf_start_records(int n, scf_energy_terms& energy);

// Collective: the molecule (atomic numbers, Angstrom) in cc-pVDZ with its one-electron and
// stored two-electron integrals (VNNNN), core-Hamiltonian start orbitals and the converged
// Hartree-Fock (restricted or, with restrict = 0, unrestricted; orbitals in Ca, Cb, energies
// in ea, eb, Fock matrices in Fa, Fb), whose energy node 0 checks against `scf` to 1e-9.
// Returns the number of basis functions.
int converged_scf(const std::vector<int>& z, const std::vector<double>& angstrom, int na, int nb,
                  int restrict, double scf);

} // namespace molvane::testing
