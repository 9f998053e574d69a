// Helpers of the molecular-input tests: a molecule, a basis set and core
// potentials read from text and saved as the set-up saves them. The shared
// fixtures (store, captured output, temporary files) come with it.
#pragma once

#include "chem/molecule.h"
#include "control/setup.h"
#include "tests/test_support.h"

#include <string>

namespace molvane::testing {

// Reads a `molecule` group given as text (point nuclei) and saves it as the
// set-up does: the record `Molecule` with its counts.
void read_molecule_text(const std::string& group_text, bool print = false);
// Node 0: the record `Molecule`.
pool_ptr<molecule> load_molecule();
// Node 0: the core potentials of the file for the record `Molecule`, saved
// as the set-up saves them; returns what was printed.
std::string read_ecp_and_save(const std::string& path);
// Node 0: a basis set of the file for the record `Molecule`, saved as the
// set-up saves it; returns what was printed.
std::string read_basis_and_save(const std::string& path, const char* group, basis_kind kind,
                                int dual = 0, int four = 0, int normalisation = 0);
// Node 0: `input_text` read as a run reads its input (on standard input): the
// control settings read and saved, then the molecule and basis set-up
// (task_setup); what it prints is dropped.
void setup_from_input(const std::string& input_text);

} // namespace molvane::testing
