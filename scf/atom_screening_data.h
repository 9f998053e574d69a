// The per-element Gaussian screening charges of the model atom, written at
// build time by scf/tools/atom_screening_fit.cpp (see there for how the rows
// are fitted). Row z (0..102) describes the other z - 1 electrons of element
// z by `terms` Gaussian charges, exponents descending, charges summing to
// z - 1.
#pragma once

namespace molvane {

struct atom_screening_entry {
  int terms;
  double exponent[6];
  double charge[6];
};

extern const atom_screening_entry atom_screening_data[103];

} // namespace molvane
