// Effective core potentials: the reader of the group `ecp`.
#pragma once

#include "chem/ecp.h"
#include "chem/molecule.h"

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace molvane {

// The core potentials of a molecule: one entry per atom (empty when no atom
// has one) and the core orbitals they remove {molecule, fragment 1}.
struct ecp_set {
  std::vector<ecp_entry> entries;
  std::int32_t necp[2] = {0, 0};
};

// Node 0: reads the group `ecp` of the file `path` (the main input when
// empty), gives every atom of a listed element its potential, lowers the
// nuclear charges of `mol` by the core electrons and prints the potentials.
ecp_set setup_read_ecp(std::string_view path, molecule& mol);
ecp_set setup_read_ecp(std::FILE* stream, molecule& mol);

} // namespace molvane
