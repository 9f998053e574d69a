/*
 * Builds the table of active shells, core shells and electrons per l that the atomic solver reads,
 * one row per element. Built-in defaults are laid down first, the input group `atoms` is read over
 * them, and the core model then replaces core counts, so it wins over core values given in the
 * input. Each element's final counts are checked before they are condensed into its row together
 * with the orbital sums and the valence l.
 */
#include "scf/atoms_group.h"

#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mp.h"

#include <algorithm>
#include <vector>

namespace molvane {
namespace {

// The built-in table by ranges of Z. Within a range the electrons of one
// angular momentum (`rising`, -1 for none) are Z - `offset`; the other
// entries are constant.
struct shell_range {
  int first, last;
  std::int32_t active[4], core[4], electrons[4];
  int rising, offset;
};

// In a range with a rising l the constant electron counts add up to `offset`, so the total is Z.
// For Z = 26 the d count is 26 - 20 = 6, and 8 + 12 + 6 = 26. The ranges cover 0 to 105 without
// gap or overlap; a new one must keep both properties.
constexpr shell_range shell_ranges[] = {
    {0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, -1, 0},
    {1, 2, {1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0},
    {3, 4, {2, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0},
    {5, 10, {2, 1, 0, 0}, {1, 0, 0, 0}, {4, 0, 0, 0}, 1, 4},
    {11, 12, {3, 2, 0, 0}, {1, 0, 0, 0}, {0, 6, 0, 0}, 0, 6},
    {13, 18, {3, 2, 0, 0}, {2, 1, 0, 0}, {6, 0, 0, 0}, 1, 6},
    {19, 20, {4, 3, 0, 0}, {2, 1, 0, 0}, {0, 12, 0, 0}, 0, 12},
    {21, 30, {4, 3, 1, 0}, {2, 1, 0, 0}, {8, 12, 0, 0}, 2, 20},
    {31, 36, {4, 3, 1, 0}, {3, 2, 1, 0}, {8, 0, 10, 0}, 1, 18},
    {37, 38, {5, 4, 1, 0}, {3, 2, 1, 0}, {0, 18, 10, 0}, 0, 28},
    {39, 48, {5, 4, 2, 0}, {3, 2, 1, 0}, {10, 18, 0, 0}, 2, 28},
    {49, 54, {5, 4, 2, 0}, {4, 3, 2, 0}, {10, 0, 20, 0}, 1, 30},
    {55, 56, {6, 5, 2, 0}, {4, 3, 2, 0}, {0, 24, 20, 0}, 0, 44},
    {57, 57, {6, 5, 3, 0}, {4, 3, 2, 0}, {12, 24, 21, 0}, -1, 0},
    // The lanthanides keep one d electron and a smaller core.
    {58, 70, {6, 5, 3, 1}, {3, 2, 1, 0}, {12, 24, 21, 0}, 3, 57},
    {71, 80, {6, 5, 3, 1}, {4, 3, 2, 1}, {12, 24, 0, 14}, 2, 50},
    {81, 86, {6, 5, 3, 1}, {5, 4, 3, 1}, {12, 0, 30, 14}, 1, 56},
    {87, 88, {7, 6, 3, 1}, {5, 4, 3, 1}, {0, 30, 30, 14}, 0, 74},
    {89, 89, {7, 6, 4, 1}, {5, 4, 3, 1}, {14, 30, 31, 14}, -1, 0},
    // The actinides likewise.
    {90, 102, {7, 6, 4, 2}, {4, 3, 2, 1}, {14, 30, 31, 0}, 3, 75},
    {103, 105, {7, 6, 4, 2}, {5, 4, 3, 2}, {14, 30, 0, 28}, 2, 72},
};

// Core shells s p d f set by the core model; -1 leaves the count alone.
// Columns: mcore < 0, then mcore = 1..5.
struct core_model_range {
  int first, last;
  std::int8_t core[6][4];
};

// clang-format off
constexpr core_model_range core_model_ranges[] = {
    //          mcore < 0         1                 2                 3                 4                 5
    {0, 2,     {{0, -1, -1, -1}, {0, -1, -1, -1}, {0, -1, -1, -1}, {0, -1, -1, -1}, {0, -1, -1, -1}, {0, -1, -1, -1}}},
    {3, 4,     {{0, 0, -1, -1},  {0, 0, -1, -1},  {0, 0, -1, -1},  {0, 0, -1, -1},  {0, 0, -1, -1},  {0, 0, -1, -1}}},
    {5, 10,    {{1, 0, -1, -1},  {0, 0, -1, -1},  {0, 0, -1, -1},  {0, 0, -1, -1},  {0, 0, -1, -1},  {0, 0, -1, -1}}},
    {11, 12,   {{1, 0, -1, -1},  {1, 0, -1, -1},  {0, 0, -1, -1},  {0, 0, -1, -1},  {0, 0, -1, -1},  {0, 0, -1, -1}}},
    {13, 18,   {{2, 1, -1, -1},  {1, 0, -1, -1},  {0, 0, -1, -1},  {0, 0, -1, -1},  {0, 0, -1, -1},  {0, 0, -1, -1}}},
    {19, 30,   {{2, 1, 0, -1},   {2, 1, 0, -1},   {1, 0, 0, -1},   {0, 0, 0, -1},   {0, 0, 0, -1},   {0, 0, 0, -1}}},
    {31, 36,   {{3, 2, 1, -1},   {2, 1, 0, -1},   {1, 0, 0, -1},   {0, 0, 0, -1},   {0, 0, 0, -1},   {0, 0, 0, -1}}},
    {37, 48,   {{3, 2, 1, -1},   {3, 2, 1, -1},   {2, 1, 0, -1},   {1, 0, 0, -1},   {0, 0, 0, -1},   {0, 0, 0, -1}}},
    {49, 54,   {{4, 3, 2, -1},   {3, 2, 1, -1},   {2, 1, 0, -1},   {1, 0, 0, -1},   {0, 0, 0, -1},   {0, 0, 0, -1}}},
    {55, 56,   {{4, 3, 2, -1},   {4, 3, 2, -1},   {3, 2, 1, -1},   {2, 1, 0, -1},   {1, 0, 0, -1},   {0, 0, 0, -1}}},
    {57, 57,   {{4, 3, 2, 0},    {4, 3, 2, 0},    {3, 2, 1, 0},    {2, 1, 0, 0},    {1, 0, 0, 0},    {0, 0, 0, 0}}},
    {58, 70,   {{3, 2, 1, 0},    {3, 2, 1, 0},    {3, 2, 1, 0},    {2, 1, 0, 0},    {1, 0, 0, 0},    {0, 0, 0, 0}}},
    {71, 80,   {{4, 3, 2, 1},    {4, 3, 2, 1},    {3, 2, 1, 0},    {2, 1, 0, 0},    {1, 0, 0, 0},    {0, 0, 0, 0}}},
    {81, 86,   {{5, 4, 3, 1},    {4, 3, 2, 1},    {3, 2, 1, 0},    {2, 1, 0, 0},    {1, 0, 0, 0},    {0, 0, 0, 0}}},
    {87, 89,   {{5, 4, 3, 1},    {5, 4, 3, 1},    {4, 3, 2, 1},    {3, 2, 1, 0},    {2, 1, 0, 0},    {1, 0, 0, 0}}},
    {90, 102,  {{4, 3, 2, 1},    {4, 3, 2, 1},    {4, 3, 2, 1},    {3, 2, 1, 0},    {2, 1, 0, 0},    {1, 0, 0, 0}}},
    {103, 105, {{5, 4, 3, 2},    {5, 4, 3, 2},    {4, 3, 2, 1},    {3, 2, 1, 0},    {2, 1, 0, 0},    {1, 0, 0, 0}}},
};
// clang-format on

// Slots of the group `atoms`: 10 per element, slot 10 Z + l.
constexpr int group_slots = atoms_elements * atoms_l_slots;
// Slots 1..1049 can be given; element 105 keeps its defaults.
constexpr int group_given = group_slots - 1 - atoms_l_slots;

} // namespace

// Defaults reach only l = 0 to 3. A z outside the table gives an all-zero row instead of an error.
atom_default_shells atom_default_row(int z) {
  for (const shell_range& r : shell_ranges) {
    if (z < r.first || z > r.last) continue;
    atom_default_shells row{};
    std::copy(r.active, r.active + 4, row.active);
    std::copy(r.core, r.core + 4, row.core);
    std::copy(r.electrons, r.electrons + 4, row.electrons);
    // The table holds 0 in the rising slot, and this assignment fills it.
    if (r.rising >= 0) row.electrons[r.rising] = z - r.offset;
    return row;
  }
  return atom_default_shells{};
}

void atom_core_model(std::span<std::int32_t, 4> core, int z, int mcore) {
  // 0 leaves the core counts as they are, and a value above 5 has no column in the table, so it
  // changes nothing either.
  if (mcore == 0 || mcore > 5) return;
  // All negative values share the first column.
  const int column = mcore < 0 ? 0 : mcore;
  for (const core_model_range& r : core_model_ranges) {
    if (z < r.first || z > r.last) continue;
    // For Z = 26, mcore = 1 sets the s, p, d core to 2, 1, 0 and mcore = 2 to 1, 0, 0. The f entry
    // is -1 in both, so an f core count from the input survives.
    for (int l = 0; l < 4; ++l)
      if (r.core[column][l] >= 0) core[l] = r.core[column][l];
    return;
  }
}

void atom_make_row(const std::int32_t* active, const std::int32_t* core,
                   const std::int32_t* electrons, std::int32_t* row) {
  std::fill(row, row + atoms_columns, 0);
  // Stays 7 when active and core differ for every l from 0 to 7.
  row[atoms_valence_l] = 7;
  bool equal_found = false;
  for (int l = 0; l < 8; ++l) {
    row[atoms_active + l] = active[l];
    row[atoms_core + l] = core[l];
    row[atoms_electrons + l] = electrons[l];
    // The sums count m components, so the row must start from zero. Carbon, with active 2, 1 and
    // core 1, 0, gets 2 + 3 = 5 minimal-basis orbitals and 1 core orbital.
    row[atoms_min_orbitals] += (2 * l + 1) * active[l];
    row[atoms_core_orbitals] += (2 * l + 1) * core[l];
    // The first l without shells outside the core ends the valence range. Carbon matches at l = 2
    // with 0 = 0, giving 1. Gallium also matches at l = 2, where its one d shell is core, and gets
    // 1 too. A match at l = 0 gives -1.
    if (!equal_found && active[l] == core[l]) {
      row[atoms_valence_l] = l - 1;
      equal_found = true;
    }
  }
}

std::vector<std::int32_t> atom_read_atoms_group(std::FILE* input) {
  // Ten slots per element, of which l = 0 to 7 reach the table. The defaults have to be in place
  // before grp_read, which is given these same arrays as targets.
  std::vector<std::int32_t> active(group_slots, 0), core(group_slots, 0), electrons(group_slots, 0);
  for (int z = 0; z < atoms_elements; ++z) {
    const atom_default_shells d = atom_default_row(z);
    for (int l = 0; l < 4; ++l) {
      active[atoms_l_slots * z + l] = d.active[l];
      core[atoms_l_slots * z + l] = d.core[l];
      electrons[atoms_l_slots * z + l] = d.electrons[l];
    }
  }
  // "active(60) = 3 2" starts at slot 60: the group reader's 1-based start
  // index is the slot number itself, so the lists begin at slot 1.
  std::int32_t mcore = 0;
  // Slot 60 is 10 * 6 + 0, the s entry of element 6, so the example sets 3 active s shells and 2
  // active p shells for carbon.
  const grp_key keys[] = {{"active", grp_int, group_given, active.data() + 1},
                          {"core", grp_int, group_given, core.data() + 1},
                          {"mcore", grp_int, 1, &mcore},
                          {"occupation", grp_int, group_given, electrons.data() + 1}};
  grp_read(input, "atoms", keys);

  std::vector<std::int32_t> table(atoms_elements * atoms_columns);
  for (int z = 0; z < atoms_elements; ++z) {
    std::int32_t* a = active.data() + atoms_l_slots * z;
    std::int32_t* c = core.data() + atoms_l_slots * z;
    std::int32_t* e = electrons.data() + atoms_l_slots * z;
    // Applied before the check because it can raise core above an active count given in the input.
    // For Z = 26 a negative mcore sets two s core shells, so a given active s count of 1 stops the
    // run below.
    atom_core_model(std::span<std::int32_t, 4>(c, 4), z, mcore);
    // Negative counts, or more core than active shells, would give
    // negative orbital counts further on; counts beyond any atom would
    // overflow the orbital and electron sums of the row.
    constexpr std::int32_t most = 10000;
    // Core needs no upper bound of its own, since it may not exceed active. With at most 10000
    // shells per l the orbital sum is at most 64 * 10000 = 640000, well inside 32 bits.
    for (int l = 0; l < 8; ++l)
      if (a[l] < 0 || c[l] < 0 || e[l] < 0 || c[l] > a[l] || a[l] > most || e[l] > most)
        mp_fatal("*** error in '$atoms' : element %d, l = %d: %d active, %d core shells, "
                 "%d electrons\n",
                 z, l, a[l], c[l], e[l]);
    atom_make_row(a, c, e, table.data() + atoms_columns * z);
  }
  return table;
}

} // namespace molvane
