// The internal coordinate record, the coordinate list and the layouts of the
// derivative blocks shared by every routine that works with internal
// coordinates.
//
// Record: five 32-bit ints (type, i, j, k, l); atoms are 0-based indices into
// a structure of 3N doubles (atom a at 3a). Types: 1 stretch i-j, 2 bend
// i-j-k (vertex j), 3 torsion i-j-k-l about j-k, 4 bend-1 and 5 bend-2 (the
// two components of the near-linear angle j-k-l with vertex k and reference
// atom i; i == j selects a fixed Cartesian axis, see ic_linear_bend.h).
// Unused atom fields hold -1 in generated lists. A list is records one after
// another, ended by a record of type 0 (only its type is read).
//
// Derivative block: 12 doubles per coordinate, rows i, j, k, l of three
// (d/dx, d/dy, d/dz); rows of atoms the type does not use are zero. An array
// of blocks in list order is the Wilson B-matrix.
//
// Second-derivative block: 78 doubles per coordinate, the lower triangle of
// the 12 x 12 matrix over the record's atoms as ten atom-pair sub-blocks
// (P, Q), P >= Q, at the offsets of ic_subblock_offset. A diagonal sub-block
// holds xx, yx, yy, zx, zy, zz; an off-diagonal one the nine elements
// row-major, the row being the component of the later atom P:
// element 3a + b = d2q / dx_{P,a} dx_{Q,b}.
#pragma once

#include <array>

namespace molvane {

struct ic_record {
  int type = 0;
  int i = -1, j = -1, k = -1, l = -1;
};

inline constexpr int ic_stretch_type = 1;
inline constexpr int ic_bend_type = 2;
inline constexpr int ic_torsion_type = 3;
inline constexpr int ic_bend1_type = 4;
inline constexpr int ic_bend2_type = 5;

inline constexpr int ic_block_size = 12;
inline constexpr int ic_second_block_size = 78;

// First double of sub-block (P, Q) in storage order (0,0), (1,0), (1,1),
// (2,0), (2,1), (2,2), (3,0), (3,1), (3,2), (3,3).
inline constexpr std::array<int, 10> ic_subblock_offsets = {0, 6, 15, 21, 30, 39, 45, 54, 63, 72};
constexpr int ic_subblock_offset(int p, int q) {
  return ic_subblock_offsets[p * (p + 1) / 2 + q];
}

// Printed name of a type ("stretch", "bend", "torsion", "bend-1", "bend-2";
// "?" for anything else).
const char* ic_type_name(int type);

// Number of records before the terminator.
int ic_count(const ic_record* list);

// Number of atoms a type uses (2, 3 or 4; 0 outside 1 to 5).
constexpr int ic_atoms_of_type(int type) {
  return type == 1 ? 2 : type == 2 ? 3 : (type >= 3 && type <= 5) ? 4 : 0;
}

// The record's atoms in the order i, j, k, l.
constexpr int ic_atom(const ic_record& r, int slot) {
  return slot == 0 ? r.i : slot == 1 ? r.j : slot == 2 ? r.k : r.l;
}

} // namespace molvane
