// The option groups `grid`, `ci`, `mcscf` and the NDDO starting orbitals
// (`order`, `ce`). Each reader runs on node 0 only (other nodes return at
// once) and reads the main input unless given another stream.
#pragma once

#include <cstdio>

namespace molvane {

// Per-element radial grid sizes and scales, thresholds; writes `grid.Nrad`,
// `Ngrid`, `grid_accuracy`, `grid_spare`, `grid_fine`, `Grid`, and creates
// `grid_W` and `grid_W1`.
void setup_read_grid_options(std::FILE* input = stdin);

// Writes `ci_Niter`, `ci_ndiis`, `ci_v4`, `ci_ecut`.
void setup_read_ci_options(std::FILE* input = stdin);

// The active space of the multiconfiguration theories; writes the records
// `MCSCF.Nc`, `.Nd`, `.Na`, `.Nb`, `.No`, `.NCI`, `.conv`, `.Niter`, `.diag`.
void setup_read_mcscf_options(std::FILE* input = stdin);

// Orbital order and starting vectors of the NDDO model; writes `guess_na`,
// `guess_nc`, `guess_Ca`, `guess_ea`.
void setup_read_nddo_guess(std::FILE* input = stdin);

} // namespace molvane
