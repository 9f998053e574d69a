// Printers that read their records themselves: overlap populations, the
// fitted density, the grid and the "mm>" dump.
#pragma once

namespace molvane {

// Collective: the overlap population analysis of the orbitals `Ca`, `Cb`.
void mol_print_populations();

// Node 0: the fitted density per atom from `da`, `db` and `atomic_d`.
void print_fit_density();

// Node 0: the angular grid sizes of the `Grid` record ("grid>").
void print_grid();

// Node 0: the structure and the given results as "mm>" lines.
void print_mm_dump();

} // namespace molvane
