// Bonds of a structure and the redundant internal coordinates built on them.
//
// Structures are 3N doubles in bohr (atom a at 3a); atomic numbers are N ints
// in 0 to 105. Neighbour rows hold `capacity` ints per atom (row a at
// a * capacity) with a count per atom; bonds are symmetric and each row keeps
// its partners in the order found: covalent (ascending), hydrogen bonds
// (ascending), then fragment joins.
//
// Failures print one line and make the fatal stop: "connect?\n" (a bond found
// in only one of its two rows), " too many bonds.\n" (an atom would get more
// than `capacity` neighbours), "MaxK=%d\n" (a list longer than MaxK), and an
// atomic number outside 0 to 105 (named with its atom).
#pragma once

#include "coordinates/ic_record.h"

namespace molvane {

inline constexpr int ic_bond_capacity = 64;

// Covalent and hydrogen-bond distance tables (bohr), indexed by Z = 0..105.
double ic_covalent_radius(int z);
double ic_hbond_distance(int z);

// Bond threshold in bohr. kind 1 (covalent): R_a + R_b + 4x R_a R_b /
// (R_a + R_b), 0 for two atoms of radius 0 (such a pair is never bonded);
// kind 0 (hydrogen bond): 2x R_H + H(larger Z) when the smaller Z is 1 and
// the larger above 1, else 0. Callers pass x = 0.3. A threshold of 0 bonds
// nothing.
double ic_bond_threshold(int za, int zb, int kind, double x);

// 0 when the angle a-b-c is clearly bent (1 - cos^2 > x^2, cos the cosine
// between b - a and c - b), +1 near 180 degrees, -1 near 0.
int ic_collinear_test(const double* a, const double* b, const double* c, double x);

// T = u.(v x w)/(|u||v||w|) with u = b - a, v = c - b, w = d - c: 0 when
// T > x, else +1 for T > 0 and -1 for T <= 0.
int ic_triple_product_test(const double* a, const double* b, const double* c, const double* d,
                           double x);

// Adds covalent bonds, then hydrogen bonds (a pair that already shares a
// neighbour is skipped), then joins the fragments closest pair first (every
// pair of the two fragments within 1.3 times the closest distance) until one
// connected structure remains. Counts must be valid on entry.
void ic_connectivity(int* rows, int* counts, const double* x, const int* z, int n, int capacity);

// The redundant coordinate list of one structure: stretches, bends,
// torsions, out-of-plane torsions, then for every nearly linear chain the
// chain-spanning torsions and bend-1/bend-2 pairs. `list` has room for
// max_k records and a terminator; returns the count.
int ic_build_coordinates(ic_record* list, const double* x, const int* z, int n, int max_k);

// One list valid for both structures and those between them: the union of
// both structures' bonds, every geometric test made in both (a candidate
// goes when either excludes it), bends kept unless straight to 0.001.
int ic_build_coordinates_pair(ic_record* list, const double* x1, const double* x2, const int* z,
                              int n, int max_k);

// Prints the list as the " coord=" block of the optimiser input: stretches
// grouped by max(i, j), bends by j, the other types by max(j, k), six records
// "  %1d,%*d,%*d,%*d,%*d," (atoms from 1) per line.
void ic_print_coordinates(const ic_record* list);

} // namespace molvane
