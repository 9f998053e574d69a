// The SCF, integral and functional options: the groups `scf`, `integral`
// and `dft`, the electron and orbital counts, the calculation summary and the
// records the SCF and correlation drivers read.
#pragma once

#include "dft/xc/xc_functional.h"

#include <cstdio>
#include <string_view>

namespace molvane {

// Completes `f` from the functional keyword (upper case, exact match): the
// exchange and correlation codes, the kind, the exact-exchange fraction a and
// the exchange scale b, the parameter presets and, for the fitted forms, the
// form index n[4] and the parameter count (from n[0..2]). `f` holds the
// parameters p and n of the group `dft` when called. Returns false, leaving
// `f` unchanged, for a keyword not in the table.
bool functional_from_keyword(std::string_view keyword, functional_record& f);

// Node 0 (other nodes return at once). Reads `Molecule`, `Atoms`, `Necp`,
// `ECP` (with core potentials), `four`, `theory`, `dual`, `Nbasis`, `Nbasis1`
// (dual basis), `fit` and `Nfit`, and the groups `scf`, `integral`, `dft`
// (and `mcscf` for the multiconfiguration theories) from `input`; prints the
// summary and writes the count records `Na`, `Nb`, `Ncore`, `Nactive`, the
// option records, zeroed energy records and pre-sized matrix records.
void setup_read_scf_options(std::FILE* input = stdin);

} // namespace molvane
