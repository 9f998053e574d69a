// The report after every SCF-type evaluation: the energy components, the
// length of the dipole moment, then the output that the words of `PRINT` ask
// for, in a fixed order: ENERGIES (printed unless "-ENERGIES"; a DFT-class
// theory without the word shows 8 occupied and 8 virtual levels, otherwise
// all), BONDS, CHARGES, VDW, DENSITY, ISODENSITY, MATRIX, MINIMAL, PLOT,
// VECTORS (with MOLDEN), LOCALIZE, FIT, GRID, EFG, ESR, DIPOLE.
// Tests: tests/properties/test_prop_print_results.cpp.
#pragma once

#include <string_view>

namespace molvane {

// Collective: every node calls it after the evaluation with the theory
// keyword; node 0 reads the records and prints.
void prop_print_results(std::string_view theory);

} // namespace molvane
