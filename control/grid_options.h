// The option groups `grid`, `ci`, `mcscf` and the NDDO starting orbitals
// (`order`, `ce`). Each reader runs on node 0 only and reads the main input
// unless given another stream.
#pragma once

#include "chem/molecule.h"

#include <cstdint>
#include <cstdio>

namespace molvane {

// Per-element radial grid sizes and scales, thresholds, and the grid of
// `mol`; writes `grid.Nrad`, `Ngrid`, `grid_accuracy`, `grid_spare`,
// `grid_fine`, `Grid`, and creates `grid_W` and `grid_W1` when
// `reserve_weights` is set: a theory without a grid does not reserve the
// point weights of the largest grid in the scratch store.
void setup_read_grid_options(const molecule& mol, std::FILE* input = stdin,
                             bool reserve_weights = true);

// The CI options; the iteration limit defaults to the SCF's; a DIIS depth outside 1..8 or an
// iteration limit below 1 given in the group stops with a message. Writes
// `ci_Niter`, `ci_ndiis`, `ci_v4`, `ci_ecut`.
void setup_read_ci_options(std::int32_t scf_iterations, std::FILE* input = stdin);

// The active space of the multiconfiguration theories for na alpha and nb
// beta electrons in nbasis orbitals (0: unknown); writes the records
// `MCSCF.Nc`, `.Nd`, `.Na`, `.Nb`, `.No`, `.NCI`, `.conv`, `.Niter`, `.diag`.
void setup_read_mcscf_options(std::int32_t na, std::int32_t nb, std::int32_t nbasis,
                              std::FILE* input = stdin);

// Orbital order and starting vectors of the NDDO model for `atoms` atoms;
// writes `guess_na`, `guess_nc`, `guess_Ca`, `guess_ea`.
void setup_read_nddo_guess(std::int32_t atoms, std::FILE* input = stdin);

} // namespace molvane
