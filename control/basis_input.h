// Building basis sets for the current molecule from a basis-set group.
//
// Group grammar: optional "type = general | sto", optional "default = name",
// then "set = name|name|..." lines and element sections "Z shells", each
// shell "L primitives [s = scale]" followed by its primitives "exponent
// coefficient(s)" (coefficients of normalised primitives), or for Slater
// shells "L n Gaussians zeta".
#pragma once

#include "chem/basis.h"
#include "chem/basis_params.h"
#include "chem/molecule.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {

constexpr int basis_max_shells = 512; // per (element, set name) pair

// Node 0: builds the basis of `mol` from group `group` of the file `path`
// (the main input when empty), with the shell extents set. `dual` 1 takes
// the part after "&" of the set names; `normalisation` 1 normalises in the
// Coulomb metric (fitting basis). The function count is `nbasis` of the
// record, the first function of each atom `atom_first`.
pool_ptr<basis_record> basis_setup(std::string_view path, std::string_view group,
                                   const molecule& mol, int dual, int four, int normalisation);
// The same from an open stream; `label` is the file name printed.
pool_ptr<basis_record> basis_setup(std::FILE* stream, std::string_view label,
                                   std::string_view group, const molecule& mol, int dual, int four,
                                   int normalisation);

using set_name = std::array<char, 32>;

// The distinct (atomic number, set name) pairs in order of first appearance;
// pair_of_atom[i] is atom i's pair. Returns the number of pairs.
int basis_distinct_sets(int atoms, const std::int32_t* z, const char (*names)[32],
                        std::vector<std::int32_t>& pair_z, std::vector<set_name>& pair_name,
                        std::int32_t* pair_of_atom);

// Reads the group and gives every pair the shells of its element section
// (primitive-normalised coefficients). Returns the general-contraction flag.
int basis_read_group(std::vector<std::vector<shell_record>>& shells, int four,
                     std::span<const std::int32_t> pair_z, std::span<const set_name> pair_name,
                     std::FILE* stream, std::string_view group, int dual);

// 1 when `name` (its part before "&" for dual 0, after it for dual 1) is one
// whole item of the "|"-separated `list`.
int basis_set_name_match(std::string_view list, std::string_view name, int dual);

// An atom block from the shells of one pair, in a buffer of doubles.
std::vector<double> basis_make_atom_block(std::span<const shell_record> shells, int four);
inline basis_atom_block& atom_block_of(std::vector<double>& buffer) {
  return *reinterpret_cast<basis_atom_block*>(buffer.data());
}
// Normalises every shell to 1 in the overlap (0) or Coulomb (1) metric.
// The shell records of one atom's block; returns their number.
int basis_fill_shell_records(shell_record* out, const basis_atom_block& block, int atom,
                             int first_function);
// The whole basis in the pool from the pairs' blocks.
basis_record* basis_assemble_record(int atoms, const std::int32_t* pair_of_atom,
                                    std::span<std::vector<double>> pair_blocks,
                                    const molecule& mol);

// One summary line per atom.
void basis_fill_atoms(const basis_record& basis, const std::int32_t* z);
void basis_print_atom_summary(const basis_atom_block& block, int z, int atom);

} // namespace molvane
