// The per-element shell table `Atoms`: which atomic shells form the minimal
// basis of every element, which of them are core shells, and how many
// electrons each angular momentum holds. The input group `atoms` overrides
// the built-in table.
//
// Record layout: 106 rows (atomic number 0..105, row 0 a dummy element) of 28
// 32-bit integers:
//   0      minimal-basis orbitals, sum over l of (2l+1) * active shells
//   1      core orbitals, sum over l of (2l+1) * core shells
//   2      highest valence l: (first l whose active and core counts are
//          equal) - 1, or 7 when no l in 0..7 has equal counts
//   3      reserved (0)
//   4-11   active shells for l = 0..7 (core shells included)
//   12-19  core shells for l = 0..7
//   20-27  electrons for l = 0..7
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {

constexpr int atoms_elements = 106; // rows of `Atoms`, Z = 0..105
constexpr int atoms_columns = 28;   // integers per row
constexpr int atoms_l_slots = 10;   // l = 0..9 per element in the group `atoms`

// Column offsets within a row of `Atoms`.
enum atoms_column : int {
  atoms_min_orbitals = 0,
  atoms_core_orbitals = 1,
  atoms_valence_l = 2,
  atoms_active = 4,
  atoms_core = 12,
  atoms_electrons = 20,
};

// The built-in shells of element z (0..105) for l = 0..3 (s, p, d, f).
struct atom_default_shells {
  std::int32_t active[4];
  std::int32_t core[4];
  std::int32_t electrons[4];
};
atom_default_shells atom_default_row(int z);

// Rewrites the core shell counts core[0..3] (s p d f) of element z by the
// core model `mcore`: 0 and values from 6 up change nothing; a negative value
// restores the built-in core shells; 1..5 leave successively fewer core
// shells. Counts the model does not set keep their value.
void atom_core_model(std::span<std::int32_t, 4> core, int z, int mcore);

// The 28-integer row from the active, core and electron counts of l = 0..7.
void atom_make_row(const std::int32_t* active, const std::int32_t* core,
                   const std::int32_t* electrons, std::int32_t* row);

// Node 0: reads the group `atoms` from `input` over the built-in table and
// returns the table (`atoms_elements` rows of `atoms_columns`).
std::vector<std::int32_t> atom_read_atoms_group(std::FILE* input = stdin);

} // namespace molvane
