// The exact Coulomb matrix of one or more densities directly from primitive-pair lists of atom
// pairs, without four-index integrals: J^s(mu, nu) = sum_kl (mu nu | k l) D^s(k, l).
//
// eri_coulomb_matrix_compare(basis, J, D, k, threshold) and eri_coulomb_matrix_direct(basis, J,
// D, k, threshold), collective: D holds k packed symmetric matrices (node 0's are broadcast),
// J k packed matrices. _compare leaves on node 0 the sum over the nodes' contributions in J
// (the caller clears it), _direct adds J(D) to what node 0's J holds. Both run under the timer
// "Coulomb Matrix" / "Coulomb-type Integrals" ('-' and '+' only).
//
// Each atom pair (b <= a) has one pair list (first centre b, second a, pair_list_build at the
// threshold) carrying the Hermite expansion of the density block rows b x columns a (doubled
// when b != a: the pair stands for both triangles) and collecting the potential of every other
// pair (kern_coulomb_matrix_pairs, both sides; the pair with itself on one side only, so it
// counts once). The potentials become matrix blocks (pair_hermite_to_matrix). Each unordered
// pair of atom pairs is visited once, by the one with the larger first atom (the owning atom).
// _compare holds all lists of the owning atom at once and deals the owning atoms cyclically
// (atom i to node i mod nodes); _direct takes them in batches of more than 255 primitive pairs
// (or up to the last), so that every other list (l, m) is built once per batch; a batch list
// meets a rebuilt copy of itself on one side only. On more than one node, _direct cuts the
// batches into pieces by runs of the lists they meet, estimates each piece's cost from its
// lists' record counts and orders, and deals the pieces, most costly first, to the node with
// the least estimated cost so far; the plan depends only on the basis, the threshold and the
// number of nodes.
//
// Tests: tests/integrals/test_eri_fock_direct.cpp (half the Coulomb record of sint_jk_separate,
// one atom, adding to the matrix passed in; the gradient against central differences, one atom,
// translational invariance), on 1, 2 and 3 processes.
#pragma once

#include "chem/basis.h"

namespace molvane {

void eri_coulomb_matrix_compare(const basis_record& basis, double* J, const double* D, int k,
                                double threshold);
void eri_coulomb_matrix_direct(const basis_record& basis, double* J, const double* D, int k,
                               double threshold);
// Adds to node 0's gradient (3 doubles per atom) the gradient of (1/2) Tr D J(D) for one packed
// density, with the batches of eri_coulomb_matrix_direct over lists of one extra order; timer
// "Coulomb-type Gradient".
void eri_coulomb_gradient_direct(const basis_record& basis, const double* D, double* gradient,
                                 double threshold);

} // namespace molvane
