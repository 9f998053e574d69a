// The force-field parameter record and its file: the group "$mmdata" read
// into one fixed-size record (stored as "mmdata" by the set-up), and written
// back in the same grammar.
//
// Grammar (free layout, white space between tokens; a token beginning with
// "#" where a keyword or the first name of an entry may stand comments out
// the rest of its line, up to a newline or "$"):
//   type      name ...                      (first, once; at most 128 names of <= 31 characters)
//   atom      T        i0 i1 v0 v1 v2 v3 v4  (atom energy, base charge, pair radius a,
//                                             steepness b, carried)
//   bond      A B      i0 i1 v0 v1 v2        (r0, k, charge increment: A loses it, B gains it)
//   pair      A B      i0 i1 v0 v1 v2        (carried only)
//   angle     I J K    i0 i1 v0 v1 v2 v3 v4  (J the centre: theta0, k_theta, stretch-stretch,
//                                             stretch-bend of the bonds J-I and J-K)
//   torsion1  I J K L  n  i1 v0 v1 v2        (chain I-J-K-L: phi0, V, carried)
//   torsion2  I J K L  n  i1 v0 v1 v2        (J the centre, K on the axis: phi0, V, carried)
// The sections after "type" come in any order, each as often as wanted.
// Angle and torsion lines need the bonds they name on earlier bond lines.
// Everything is in atomic units (hartree, bohr, radians, elementary charges).
//
// Record layout (little-endian, offsets in bytes; 5,744,648 bytes; every
// index table -1 where unset). Types are numbered in the order of the type
// section; bond line b has the bond end 2b on its second type and 2b+1 on its
// first; each type keeps up to 32 bond ends in slots, in bond-line order (a
// bond of two atoms of one type takes one slot, holding 2b+1).
//        0  ntypes, nslots (= 32)                       int32
//        8  type_name[128][32]                          NUL-terminated
//     4104  bond_slot[i + ntypes * j]: slot of the i-j bond in the list of type j
//    69640  type_bonds[32 t + s]: bond end held by slot s of type t
//    86024  angle_index[(32 c + s1) * 32 + s2]: angle entry of centre type c whose
//           bonds sit in slots s1 and s2 of c (both orders)
//   610312  torsion1_index[(32 e + s1) * 32 + s2], e a bond end: for the chain I-J-K-L at
//           [end of J-K in K][slot of L in K][slot of I in J] and
//           [end of J-K in J][slot of I in J][slot of L in K]
//  2707464  torsion2_index likewise: [end of J-K in K][slot of L in J][slot of I in J] and
//           [..][slot of I in J][slot of L in J]
//  4804616  atom_entry[128]
//  4810760  bond_entry[256] (bond lines, charge increment for the orientation lower type
//           index to higher), then atom_given[128] (1 where the type has an atom line)
//  4835336  pair_entry[512] at max(i,j)(max(i,j)+1)/2 + min(i,j)
//  4859912  angle_entry[2048] (v3 belongs to the end of lower type index)
//  4958216  torsion1_entry[8192]
//  5351432  torsion2_entry[8192]
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace molvane {

// One parameter entry: two integers, five values (48 bytes).
struct mm_entry {
  std::int32_t ints[2];
  double values[5];
};
static_assert(sizeof(mm_entry) == 48);

inline constexpr int mm_max_types = 128;
inline constexpr int mm_slots = 32;
inline constexpr int mm_max_bonds = 256;
inline constexpr int mm_max_pairs = 512;
inline constexpr int mm_max_angles = 2048;
inline constexpr int mm_max_torsions = 8192;
inline constexpr int mm_name_size = 32;

struct mmdata_record {
  std::int32_t ntypes;
  std::int32_t nslots;
  char type_name[mm_max_types][mm_name_size];
  std::int32_t bond_slot[mm_max_types * mm_max_types];
  std::int32_t type_bonds[mm_max_types * mm_slots];
  std::int32_t angle_index[mm_max_types * mm_slots * mm_slots];
  std::int32_t torsion1_index[2 * mm_max_bonds * mm_slots * mm_slots];
  std::int32_t torsion2_index[2 * mm_max_bonds * mm_slots * mm_slots];
  mm_entry atom_entry[mm_max_types];
  mm_entry bond_entry[mm_max_bonds];
  std::int32_t atom_given[mm_max_types];
  char unused[mm_max_bonds * sizeof(mm_entry) - mm_max_types * 4];
  mm_entry pair_entry[mm_max_pairs];
  mm_entry angle_entry[mm_max_angles];
  mm_entry torsion1_entry[mm_max_torsions];
  mm_entry torsion2_entry[mm_max_torsions];
};
static_assert(offsetof(mmdata_record, bond_slot) == 4104);
static_assert(offsetof(mmdata_record, type_bonds) == 69640);
static_assert(offsetof(mmdata_record, angle_index) == 86024);
static_assert(offsetof(mmdata_record, torsion1_index) == 610312);
static_assert(offsetof(mmdata_record, torsion2_index) == 2707464);
static_assert(offsetof(mmdata_record, atom_entry) == 4804616);
static_assert(offsetof(mmdata_record, bond_entry) == 4810760);
static_assert(offsetof(mmdata_record, pair_entry) == 4835336);
static_assert(offsetof(mmdata_record, angle_entry) == 4859912);
static_assert(offsetof(mmdata_record, torsion1_entry) == 4958216);
static_assert(offsetof(mmdata_record, torsion2_entry) == 5351432);
static_assert(sizeof(mmdata_record) == 5744648);

// The store record of the theory "MM", written by the set-up.
inline constexpr const char* mm_record_name = "mmdata";

// Packed index of the type pair (i, j).
constexpr int mm_pair_index(int i, int j) {
  return i > j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

// Node 0: reads the group "$mmdata" of the file `path` (the main input, standard input, when
// `path` is empty), prints "\n mm file: '<path>'\n" and stores the record under `record_name`.
void mm_read_data_file(const char* path, const char* record_name);

// Node 0: parses the group `group` of `stream` (searched from the start) into `data`, which it
// clears first. Every fault of the file stops the run with a message that names it.
void mm_read_group(std::FILE* stream, const char* group, mmdata_record& data);

// Node 0: prints the record as a group "$mmdata" (bond lines lower type index first; pair
// entries are not written).
void mm_write_data_file(const mmdata_record& data);

} // namespace molvane
