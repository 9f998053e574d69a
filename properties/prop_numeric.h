// The NUMERIC task: how well the occupied orbitals can be carried by numeric
// atom-centred functions. Each atom gets a logarithmic radial grid; at every
// radius the one-centre part of each occupied orbital (the contribution of
// the atom's own basis functions) is kept per real solid harmonic up to
// l = 3. The task stores the grids as the record `Radial`, prints them and
// the expansion, then rebuilds the orbitals from all atoms' expansions on
// 26-point spheres at the grid radii (Lagrange interpolation in the radius)
// and prints their overlap matrix over each sphere, atom after atom.
//
// Radial grid of atomic number Z: n = ceil(ln(R (c - 1) Z / a + 1) / ln c)
// intervals, r_k = R (c^k - 1) / (c^n - 1), k = 0..n (first step about a/Z).
// The task uses a = 0.001, R = 20 bohr, c = 1.1, L = 3, h = 1 (4-point
// interpolation); an atom without nuclear charge gets the grid of Z = 1.
//
// Record `Radial`: per atom six int32 {n, h, L, (L+1)^2 (n+1), 0, 0}, then all
// radii (atom after atom), then one reserved int32 per radius.
//
// Expansion: per atom, per radius, (L+1)^2 slots (harmonic index l^2 + j as in
// dft/harmonics/solid_harmonics.h), each with one value per occupied orbital
// (orbital fastest): the block of atom a's radius k starts at
// (first[a] + k) (L+1)^2 na.
// Tests: tests/properties/test_prop_numeric.cpp.
#pragma once

#include "chem/basis.h"
#include "chem/molecule.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {

struct numeric_radial_header {
  std::int32_t n, h, L, functions;
  std::int32_t reserved[2];
};
static_assert(sizeof(numeric_radial_header) == 24);

struct numeric_radial {
  std::vector<numeric_radial_header> header; // per atom
  std::vector<double> radii;                 // all atoms' radii
  std::vector<std::int64_t> first;           // atom a's radii from first[a]; entry A the total
  std::int64_t functions = 0;                // sum of the headers' function counts
  int slots() const { return (header.empty() ? 4 : (header[0].L + 1) * (header[0].L + 1)); }
};

// The grids of the atoms of atomic numbers `z`.
numeric_radial numeric_radial_build(std::span<const std::int32_t> z, double a, double R, double c,
                                    int L, int h);
// Node 0 writes the record (allocated to its full size first).
void numeric_radial_store(std::string_view record, const numeric_radial& grids);
// Collective: node 0 reads the record of `atoms` atoms, every node receives it.
numeric_radial numeric_radial_load(std::string_view record, int atoms);
// Node 0: " Numeric Parameters:", then per atom its centre line and radii.
void numeric_radial_print(const numeric_radial& grids, const molecule& mol);

// Collective, before the evaluation: a basis shell above l = 3 has no slot in
// the expansion; such a basis is refused with a message naming the shell.
void numeric_check_basis(std::string_view molecule_record, std::string_view basis_name);

// Node 0: prints the occupied vectors ("C:", then "C(a):" per atom with its
// block) and fills `expansion` from the na occupied vectors of `c` (vector k
// at k N), printing each radius with its slot block.
void numeric_orbital_projections(const numeric_radial& grids, const basis_record& basis,
                                 double* expansion, const double* c, int na);
// The na orbital values at `point` rebuilt from the expansion; an atom
// farther than its last radius contributes nothing.
void numeric_orbital_values(const numeric_radial& grids, std::span<const double> xyz,
                            const double* point, const double* expansion, double* values, int na);
// Collective: node 0's expansion is broadcast; the atoms are dealt over the
// nodes (atom i to node i mod nodes); for every interior radius r_k of each
// atom, the packed na x na matrix sum_p w_p v(p) v(p)^T over the 26-point
// sphere of radius r_k (weights 4 pi r_k^2 u_p). Node 0 prints "r=%12.8lf"
// and the matrix for every atom and radius, in atom order. `overlaps`
// (optional, node 0) receives them all, atom after atom, radius after radius.
void numeric_shell_overlaps(const numeric_radial& grids, std::span<const double> xyz,
                            std::span<double> expansion, int na,
                            std::vector<double>* overlaps = nullptr);

// The task (collective), after an evaluation has left `Ca` and `Na`.
void prop_numeric_radial();

} // namespace molvane
