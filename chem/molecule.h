// The Molecule record: the one description of the current structure.
//
// Stored layout (little-endian, fields without gaps; A atoms, F fragments):
//   0  radius of the fragment neighbour lists (double)
//   8  point-nucleus flag, A, Na, Nb, F, atoms of fragment 1, reserved (int32)
//  36  atomic numbers int[A]; positions double[A][3] (bohr); nuclear charges,
//      finite-nucleus exponents a and charge factors c, masses double[A];
//      fragment charges and multiplicities int[F+1] (entry 0 the molecule);
//      alpha and beta electrons per fragment int[F]; fragment of each atom
//      int[A]; per fragment own and own-plus-neighbour counts int[F][2];
//      atom lists int[F][A]; set names and type names char[A][32]; set
//      indices int[A]; z-matrix list int[A][15]; connections int[A][32].
// Size: (6F + A F + 80A) * 4 + 44 bytes.
#pragma once

#include "runtime/mem.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace molvane {

constexpr int mol_name_size = 32;   // set and type names: 31 characters and NUL
constexpr int mol_connections = 32; // partners per atom
constexpr int mol_zmat_ints = 15;   // z-matrix integers owned by one atom

// In-memory form: one pool block, header first, so that releasing the header
// releases the whole molecule.
struct molecule {
  double radius;            // neighbour radius of the fragment lists (bohr)
  std::int32_t point;       // non-zero: point nuclei
  std::int32_t atoms;       // A
  std::int32_t fragments;   // F, at least 1
  std::int32_t frag1_atoms; // own atoms of fragment 1
  std::int32_t reserved;
  std::int32_t na, nb;       // alpha and beta electrons of the molecule
  std::int32_t* z;           // [A] atomic numbers
  double* xyz;               // [A][3] positions (bohr)
  double* charge;            // [A] nuclear charges
  double* nuc_a;             // [A] finite-nucleus exponents
  double* nuc_c;             // [A] finite-nucleus charge factors
  double* mass;              // [A] masses (u)
  std::int32_t* frag_charge; // [F+1] entry 0 the molecule, f+1 fragment f
  std::int32_t* frag_mult;   // [F+1]
  std::int32_t* frag_na;     // [F] alpha electrons per fragment
  std::int32_t* frag_nb;     // [F]
  std::int32_t* fragment;    // [A] fragment of each atom (0-based)
  std::int32_t* frag_list;   // [F][A] own atoms, then neighbours, rest 0
  std::int32_t* frag_count;  // [F][2] own atoms, own plus neighbours
  std::int32_t* set_index;   // [A]
  std::int32_t* zmat;        // [A][15] z-matrix entries {type, atom, p1, p2, p3}
  std::int32_t* connect;     // [A][32] partners (0-based), empty slots -1
  char (*set_name)[mol_name_size];
  char (*type_name)[mol_name_size];
};

// Releases a pool block when it goes out of scope (blocks must be released
// in reverse order of allocation, which nested scopes guarantee).
struct pool_release {
  void operator()(void* block) const {
    if (block) mem_free(block);
  }
};
template <class T> using pool_ptr = std::unique_ptr<T, pool_release>;

// Bytes of the stored record.
std::int64_t mol_record_size(std::int32_t atoms, std::int32_t fragments);

// A zeroed molecule in the pool with its counts set (connections -1).
molecule* mol_alloc(std::int32_t atoms, std::int32_t fragments);

// Node 0: writes the molecule under `name` (creates the record or checks
// the size of an existing one).
void mol_save(std::string_view name, const molecule& mol);

// Reads the record into the pool. With `broadcast` the call is collective
// and every node receives node 0's molecule; without it only node 0 calls it.
molecule* mol_load(bool broadcast, std::string_view name);

// True when the molecule was given as a z-matrix (its list is not empty).
inline bool mol_has_zmatrix(const molecule& mol) {
  return mol.atoms > 0 && mol.zmat[0] != 0;
}

// Prints the molecule as a `molecule` group, every line beginning with
// `prefix`; Cartesian when `cartesian` is set or there is no z-matrix.
void mol_write_group(const molecule& mol, const char* prefix, bool cartesian);

// Centres the positions (unweighted) and rotates them onto the principal
// axes of the geometric inertia tensor, a right-handed frame. Outputs may be
// null; `out` may equal `in`. axes: vector 1, 2, 3, each x, y, z.
void mol_principal_axes(const double* in, double* out, double* centre, double* axes,
                        double* largest, int atoms);

// Splits the atoms into `groups` groups of fixed sizes that are compact in space: atom i
// starts in group i mod groups; sweeps over the atom pairs (l, m < l) in different groups swap
// them when that does not lower sum_d -1/|R_x - R_d| over the other atoms d of each one's group
// (the sums of the swapped pair within 1e-10 count as better), until a sweep swaps nothing, at
// most 128 sweeps. Tests: tests/chem/test_partition_atoms.cpp.
void mol_partition_atoms(const double* xyz, std::int32_t* group, int atoms, int groups);

} // namespace molvane
