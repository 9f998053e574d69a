// The task FRAGMENT_GUESS: where the electron pairs of the minimal-basis guess sit. The Na
// lowest orbitals of the guess's model Hamiltonian over the minimal-basis atomic orbitals
// (orthonormalised in order in their overlap) are localised by the Foster-Boys criterion; the
// report lists the atoms and the orbital centroids as centres of atomic number 0 (Angstrom),
// " Atomic Coordinates:" ... " #", then "pop:" with each localised orbital's population on
// every atom (atoms in rows) and "pop:" with its population on every fragment; with no alpha
// electron only the atoms are listed.
// Tests: tests/e2e/test_analysis.py (water; two fragments).
#pragma once

namespace molvane {

// Collective; reads `Molecule`, `Basis` with the atomic solutions and `Na`; writes nothing.
void guess_fragment_centroids();

} // namespace molvane
