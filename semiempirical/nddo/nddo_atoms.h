// The NDDO atom table, function numbering and array layouts shared by the matrix-element
// routines.
//
// Atom A carries, for every l = 0..L of its element, one shell of 2l+1 real spherical
// components (m = 0, +1, -1, ...); shell l, component k has the local index l^2 + k and the
// global index first(A) + l^2 + k. Whether two functions or a function and a core share a
// centre is decided by the atom (the address of its coordinate triple), never by comparing
// coordinates: two atoms at one position are two centres.
//
// Every entry point takes, after its arrays, the molecule view below. Layouts (N = Nf,
// NH = N(N+1)/2):
//   packed matrix          NH doubles, (mu, nu) at max(max+1)/2 + min (storage mode 0)
//   three dipole matrices  3 NH, x, y, z one after another
//   pair-packed            NH(NH+1)/2, (mu nu|la si) at pair(p, q), p = pair(mu, nu),
//                          q = pair(la, si), pair(a, b) = max(max+1)/2 + min
//   one-centre-pair blocked  Nff(Nff+1)/2, (AA|BB) blocks atom pair after atom pair
//   ket-one-centre         NH Nff, (mu nu|la si), la and si on atom K, at
//                          pair(mu, nu) + NH (O_K + pair(la_loc, si_loc)), O_K = sum over atoms
//                          before K of nbf(nbf+1)/2
//   moment vector          9: dipole x, y, z, then xx, yy, zz, xy, xz, yz about the origin
//   gradient               3 per atom; entry points add into it
// Atom blocks are column-major nbf_A x nbf_B (A the row atom); several components follow one
// another as whole blocks; derivatives are x, y, z with respect to the first atom of a
// two-centre builder, in the order the centres are passed otherwise.
//
// The routines are node-local, print nothing and keep no state.
#pragma once

#include "semiempirical/nddo/nddo_data.h"
#include "semiempirical/nddo/nddo_sto.h"

#include <cstdint>
#include <vector>

namespace molvane {

// What every entry point reads: coordinates (3 per atom, bohr), the element record of each atom,
// the atom count.
struct nddo_molecule {
  const double* xyz;
  const nddo_element_record* const* element;
  int atoms;
  const double* at(int i) const { return xyz + 3 * i; }
  const nddo_element_record& el(int i) const { return *element[i]; }
};

// The atom table of one evaluation.
struct nddo_atom_table_record {
  std::vector<const nddo_element_record*> element; // per atom
  std::vector<int> first;                          // first function per atom, then Nf
  int electrons = 0, nf = 0, nff = 0;
};

// Builds the table for the atomic numbers `z` from a loaded parameter set (55 records). An atom
// whose element the set does not hold (model word 0 below 0) stops the run naming the element.
nddo_atom_table_record nddo_atom_table(const nddo_element_record* data, const int* z, int atoms);

// The first function of every atom and Nf at the end, from the element records.
std::vector<int> nddo_first_functions(const nddo_molecule& mol);
// The number of one-centre pairs, sum of nbf(nbf+1)/2.
int nddo_pair_count(const nddo_molecule& mol);

// The Slater shell of l on atom position `at` with exponent `zeta`, n = nr[l].
inline nddo_shell nddo_valence_shell(const double* at, const nddo_element_record& e, int l,
                                     double zeta) {
  return {at, zeta, e.nr[l], l};
}

// pair(a, b) = max(max+1)/2 + min.
inline std::int64_t nddo_pair(std::int64_t a, std::int64_t b) {
  return a > b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a;
}

// Copies the component blocks of one shell pair (la of A, lb of B; `comps` blocks of
// (2la+1) x (2lb+1)) into the atom blocks (nbf_A x nbf_B each, `comps` of them), scaled.
void nddo_place_shell_block(double* atom_block, int nbf_a, int nbf_b, const double* shell_block,
                            int la, int lb, int comps, double scale);

} // namespace molvane
