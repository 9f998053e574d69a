// Operations on one block (ka, kb) of an excitation-class CI vector (detci_layout.h), each
// visiting the block by the canonical walk.
// Tests: tests/correlation/test_detci_layout.cpp (1, 2 and 3 processes).
#pragma once

#include <cstdint>

namespace molvane {

// Excitation energy of an element from the diagonals of the alpha and beta reference Fock
// matrices (eps_a, eps_b over the m orbitals): the beta terms, then the alpha terms, each hole
// before its particle: sum eps_b(Nb + particle) - eps_b(hole) + sum eps_a(Na + particle) -
// eps_a(hole).
double detci_excitation_energy(const double* eps_a, const double* eps_b, int na, int nb, int ka,
                               int kb, const int* ha, const int* hb, const int* pa, const int* pb);

// Collective (every node calls it with the same integers; the arrays and the shift are read on
// node 0 only, fa and fb packed symmetric over the m orbitals): node 0's out block gains in /
// (delta - shift) for every element of block (ka, kb), delta its excitation energy. An element
// whose |delta - shift| is below 1e-12 gains nothing. Hole row r is handled by node r mod nodes and
// the partial blocks are summed onto node 0.
void detci_denominator_update(double* out, const double* in, const double* fa, const double* fb,
                              double shift, int na, int nb, int m, int ka, int kb);

// Node 0 only: for every element, c^2 added to each pair of its occupied orbitals (the lists
// with holes replaced in place): paa and pbb packed symmetric over m (each unordered pair of one
// list once, the orbital with itself included), pab dense m x m at (t, u) = m t + u for beta
// orbital t and alpha orbital u. Nb = 0 adds to paa only.
void detci_block_pair_occupations(const double* block, double* paa, double* pbb, double* pab,
                                  int na, int nb, int m, int ka, int kb);

// Node 0 only: one line " |<alpha>|<beta>|  %10.7lf" per element whose |c| is at least the
// threshold, the strings '1' at every occupied and '0' at every empty orbital, orbital 0 first.
void detci_print_block(const double* block, double threshold, int na, int nb, int m, int ka,
                       int kb);

} // namespace molvane
