// The atomic calculations: every atom of the molecule gets its spherical-atom
// solution in its block of `Basis` (atomic orbitals, energies, occupations,
// minimal-basis and core counts, highest valence l) and, with a fitting
// basis, its fitted spherical density in `atomic_d`; `da` and `db` start as
// half of it. The initial guess, the partition weights of the grid and the
// first Kohn-Sham iteration start from these.
//
// Reads `Molecule`, `four`, `Necp`, `fit`, `fitxc`, `functional`, `Atoms`,
// `Basis`, with core potentials `ECP` and with fitting `Basis2`; writes
// `Basis` (with the totals min_total, core_total, valence_total and
// min_offset in its header) and, with fitting, `atomic_d`, `da`, `db`.
#pragma once

namespace molvane {

// Collective only through the timer "atomic calculations" (every node calls
// it at the same point); the work is node 0's. With the print word ATOMIC
// node 0 prints " atomic solutions:" and every atom's orbitals.
void atom_calculations();

} // namespace molvane
