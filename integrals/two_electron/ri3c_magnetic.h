// The magnetic three-index integrals of the density-fitted NMR route: for a fitting function P,
// a function a of a partner shell (first centre A) and a function b of an own shell (second
// centre B), the three components c = x, y, z of
//   (P | ((B - A) x r)_c a b)
// (r from the coordinate origin), as kern_coulomb_hermite_magnetic gives them from the field
// vectors of pair_hermite_coefs_magnetic (pair lists per contracted shell pair, partner shells
// first) and the contracted fit lists of fit_shell_lists_contracted.
//
// ri3c_store_magnetic(call), collective: shell-pair estimates (eri_pair_estimates at t / s, s
// as the plain step's scale; complete on node 0, stored under `estimates` when named, then
// broadcast); the atom plan of ri3c_atom_plan at t; then on every node, for its own atoms:
//   index record: the layout of the plain index record (ri3c_store.h), exactly
//     4 (2S + F + n (S + F + 2)) + 20 bytes for n own shells;
//   data record: per own shell in row order, per own function, three planes x, y, z, each R x W
//     column-major (R the functions of the listed fitting shells, W those of the listed partner
//     shells, fitting function fastest). The record is sized from what the listing can store:
//     24 Nfit sum over the own shells of (2L + 1) x (the functions of the partner shells whose
//     pair list with it is not empty), so it always holds the listed blocks.
// Listing, per own shell: a partner shell (any atom) with a non-empty pair list is listed when a
// value of its blocks with any fitting shell exceeds t in absolute value; a fitting shell is
// listed when a value of its blocks with any partner shell does; the blocks of listed pairs are
// stored whole. The pair lists use the threshold t / (8 max Q).
// Counters on return, node 0: entry i the blocks (partner shells x fitting shells listed) and
// values written (3 R W (2L + 1) per own shell) of node i, entry `nodes` the totals. Timer
// "Coulomb-type Integrals" (started and stopped here).
//
// Tests: tests/integrals/test_ri3c_magnetic.cpp (the values under a translation against the
// plain three-index integrals, the record layout and sizes, the listing, the counters, the
// atom plan, a node without own atoms, 1, 2 and 3 processes).
#pragma once

#include "chem/basis.h"
#include "integrals/two_electron/eri_plan.h"

#include <string_view>

namespace molvane {

struct ri3c_magnetic_call {
  std::string_view data, index, estimates; // estimates empty: not stored
  const basis_record& basis;
  const basis_record& fit;
  eri_counts& counters;
  double threshold = 1e-10;
};

void ri3c_store_magnetic(const ri3c_magnetic_call& call);

} // namespace molvane
