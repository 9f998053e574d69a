// The SCF, integral and functional options: the groups `scf`, `integral`
// and `dft`, the electron and orbital counts, the calculation summary and the
// records the SCF and correlation drivers read.
#pragma once

#include "chem/ecp.h"
#include "chem/functional.h"
#include "chem/molecule.h"

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

namespace molvane {

// Completes `f` from the functional keyword (upper case, exact match): the
// exchange and correlation codes, the kind, the exact-exchange fraction a and
// the exchange scale b, the parameter presets and, for the fitted forms, the
// form index n[4] and the parameter count (from n[0..2]). `f` holds the
// parameters p and n of the group `dft` when called. Returns false, leaving
// `f` unchanged, for a keyword not in the table.
bool functional_from_keyword(std::string_view keyword, functional_record& f);

// What the SCF options depend on, from the earlier steps of the set-up.
struct scf_setup_inputs {
  std::string_view theory;                  // upper case
  std::int32_t four = 0, dual = 0, fit = 0; // fit letter or 0
  std::int32_t nbasis = 0, nbasis1 = 0, nfit = 0;
  const molecule* mol = nullptr;
  std::span<const std::int32_t> atoms_table; // the `Atoms` rows
  std::span<const ecp_entry> ecp;            // one per atom, empty without core potentials
  std::int32_t necp[2] = {0, 0};
};

// Node 0: reads the groups `scf`, `integral`, `dft` (and `mcscf` for the
// multiconfiguration theories) from `input`; prints the summary and writes
// the count records `Na`, `Nb`, `Ncore`, `Nactive`, the option records,
// zeroed energy records and pre-sized matrix records.
struct scf_setup_result {
  std::int32_t restrict = 0;           // restricted orbitals
  std::int32_t iterations[2] = {0, 0}; // iteration limits
};
scf_setup_result setup_read_scf_options(const scf_setup_inputs& in, std::FILE* input = stdin);

} // namespace molvane
