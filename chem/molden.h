// The wave function in the Molden exchange format.
#pragma once

#include <string_view>

namespace molvane {

// Node 0 (other nodes return at once): prints the molecule, the orbital
// basis and the orbitals in Molden format, every line prefixed "mos>".
// The vectors records hold consecutive orbitals of N coefficients (N basis
// functions), the energies records one double per orbital. Alpha orbitals
// come first; beta orbitals follow unless `restricted`, in which case the
// alpha set carries both spins' occupations. With `occupied_only` only the
// first na alpha (nb beta) orbitals are written.
void write_molden(std::string_view molecule_record, std::string_view basis_record,
                  std::string_view alpha_vectors, std::string_view beta_vectors,
                  std::string_view alpha_energies, std::string_view beta_energies, int na, int nb,
                  bool restricted, bool occupied_only);

} // namespace molvane
