// Effective core potentials: the reader of the group `ecp`.
#pragma once

#include "chem/ecp.h"

#include <cstdio>
#include <string_view>

namespace molvane {

// Node 0: reads the group `ecp` of the file `path` (the main input when
// empty), gives every atom of a listed element its potential, lowers the
// nuclear charges in `Molecule` by the core electrons, prints the potentials
// and writes `ECP` (when any atom has one) and always `Necp` = {core
// orbitals, core orbitals of fragment 1}.
void setup_read_ecp(std::string_view path);
void setup_read_ecp(std::FILE* stream);

} // namespace molvane
