// Reading `molecule` groups into the Molecule record.
//
// The group holds a header (charge, multiplicity, units, radius, connect),
// then atoms as Cartesian lines "Z x y z" or as z-matrix lines, each with
// optional "mass=", "type=" and "k=" (connection list) items, and "set=",
// "/" (fragment separator) and per-fragment "charge=" / "mult=" lines.
#pragma once

#include "chem/molecule.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace molvane {

constexpr int mol_max_atoms = 16384;
constexpr int mol_max_fragments = 16383;
constexpr double bohr_per_angstrom = 1.8897259885789233;

// What one group holds, as parsed (positions in bohr once parsing ends).
struct mol_input {
  std::vector<std::int32_t> z;
  std::vector<double> xyz; // [A][3]
  std::vector<double> mass;
  std::vector<std::int32_t> zmat;    // [A][15], see molecule.h
  std::vector<std::int32_t> connect; // [A][32] 0-based partners, -1 empty
  std::vector<std::int32_t> set_index, fragment;
  std::vector<std::array<char, 32>> set_name, type_name;
  std::vector<std::int32_t> charge{0}, mult{1}; // entry 0 molecule, f+1 fragment f
  double radius = 0;                            // fragment neighbour radius
  char units = 'A';                             // 'A' Angstrom, 'B' bohr
  bool connect_by_radii = false;
  int atoms() const { return static_cast<int>(z.size()); }
};

// Reads the occurrence-th group `group` of `stream` (rewound first). Returns
// the number of atoms, or -1 when the group does not exist. Stops the run
// with a message on any error in the group.
int mol_parse_group(mol_input& out, std::FILE* stream, std::string_view group, int occurrence);

// Node 0: reads the group from the file `path` (the main input when empty),
// derives electron counts, fragments and nuclear data (point nuclei or the
// finite model) and prints the summary when `print` is set. Returns the
// molecule, or null when the group does not exist.
pool_ptr<molecule> mol_read_molecule(std::string_view path, std::string_view group, int occurrence,
                                     bool print, bool point_nuclei);
// The same from an open stream; `label` is the name printed for it.
pool_ptr<molecule> mol_read_molecule(std::FILE* stream, std::string_view label,
                                     std::string_view group, int occurrence, bool print,
                                     bool point_nuclei);

// Every `molecule` group of the input: the first structure and the positions
// of all of them (structure after structure, 3N doubles each).
struct path_molecules {
  pool_ptr<molecule> first;
  std::vector<double> positions;
  int count = 0;
};
// Node 0: reads them all; every structure must have the atoms of the first.
path_molecules setup_read_path_molecules(std::FILE* input, bool point_nuclei);

// Z-matrix placements of a new atom at distance r from atom A, with
// reference atoms B and D (D may be null). Angles in radians. Return 0 on
// success, 1 when the reference atoms are collinear (or coincide), 2 when
// the values cannot be realised by any position.
int mol_zmat_place_dihedral(double r, double theta, double phi, const double* a, const double* b,
                            const double* d, double* out);
int mol_zmat_place_two_angles(double r, double alpha, double beta, const double* a, const double* b,
                              const double* d, double* out);
int mol_zmat_place_distance_dihedral(double r, double r2, double phi, const double* a,
                                     const double* b, const double* d, double* out);
int mol_zmat_place_three_distances(double r, double r2, double r3, const double* a, const double* b,
                                   const double* d, double* out);

// Replaces the connection lists by the atoms within bonding distance.
void mol_connect_by_radii(std::int32_t* connect, const double* xyz, const std::int32_t* z,
                          int atoms, int slots = 32);
// Makes the connections mutual; stops the run when a list overflows.
void mol_symmetrize_connect(std::int32_t* connect, int atoms);
// Prints "  k=%d" and ",%d" for the partners of one atom (1-based), then a
// newline.
void mol_print_connect_list(const std::int32_t* partners);

// Atom lists of the fragments: row f (at f * atoms) holds fragment f's atoms
// and then those of other fragments closer than `radius` to one of them;
// counts[2f] own atoms, counts[2f+1] own plus neighbours.
void mol_fragment_neighbours(const double* xyz, const std::int32_t* fragment, std::int32_t* lists,
                             std::int32_t* counts, int atoms, int fragments, double radius);

// Alpha and beta electrons of `electrons` with the multiplicity; stops the
// run with " illegal charge/multiplicity: " and the reason (the parity the
// electron count needs, and where charge and multiplicity are set: the group
// header, or fragment `fragment` counted from 0) when they do not exist.
void mol_electron_counts(std::int64_t electrons, std::int64_t multiplicity, int& na, int& nb,
                         int fragment = -1);
// Stops the run when two atoms with nuclear charge lie closer than 1e-3
// bohr (atoms of atomic number 0 may share a place).
void mol_check_coincident_nuclei(const double* xyz, const std::int32_t* z, int atoms);

} // namespace molvane
