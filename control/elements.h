// Element data by atomic number: symbols and default atomic masses.
#pragma once

namespace molvane {

constexpr int max_atomic_number = 105;

// The symbol of element z (at most two characters); "?" outside 1..105.
const char* elem_symbol(int z);
// The default mass of element z in atomic mass units; 0 outside 1..105.
double elem_mass(int z);

} // namespace molvane
