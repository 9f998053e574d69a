// The Hamiltonian of the general CI (gci_space.h) as a sparse list of its lower triangle, rows
// dealt to the nodes (row j to node j mod P), each node's rows in its own store record:
//
//   offset 0        int64   n, the node's entries
//   8 + 16 e        double  entry e: the element H(j, k)
//   16 + 16 e       int32   entry e: column k
//   20 + 16 e       int32   entry e: row j (k <= j)
//
// Entries stand by ascending row, columns ascending inside a row, the diagonal last. Every pair
// whose alpha and beta lists differ in at most two orbitals together is stored, exact zeros
// included (no threshold); a counting pass over occupation bit masks reserves the record at its
// real size (8 + 16 n), and the entries are written in chunks of max(NT, 1024). Blocks of 32
// consecutive configurations whose common and joint orbitals rule out a coupling to a row are
// skipped whole (the entries are the same).
//
// Elements by the Slater-Condon rules from F (the core Fock matrix over the M correlated
// orbitals, packed, F(p,q) at pair(p,q)), R ((pq|rs) at pair(pair(p,q), pair(r,s))) and E0:
// the lists of column k and row j are compared with orbital_list_phase (k's list first), s the
// product of the two phases, p the orbitals of k not in j, q those of j not in k:
//   diagonal:   E0 + sum_r F(r,r) over both lists + same-spin pairs (rr|r'r') - (rr'|rr')
//               + opposite-spin pairs (rr|r'r');
//   one alpha:  s [F(p,q) + sum_{r in a(j)} ((pq|rr) - (pr|qr)) + sum_{r in b(j)} (pq|rr)]
//               (beta alike);
//   two alpha:  s [(p1 q1|p2 q2) - (p2 q1|p1 q2)] (beta alike);
//   one each:   s (pq|tu).
//
// Tests: tests/correlation/test_gci.cpp (against casci_hamiltonian and a dense matrix).
#pragma once

#include "correlation/detci/gci_space.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace molvane {

struct gci_matrix_entry {
  double value;
  std::int32_t column, row;
};
static_assert(sizeof(gci_matrix_entry) == 16);

// Collective: writes each node's record `name`. e0, f, r and `list` (NT (La + Lb) integers,
// gci_configurations) are read on node 0 only; the others may pass empty spans.
void gci_build_matrix(std::string_view name, double e0, std::span<const double> f,
                      std::span<const double> r, std::span<const std::int32_t> list, int m, int la,
                      int lb, std::int64_t nt);

// Collective: node 0's `block` (packed lower triangle, (j, k) at j (j + 1)/2 + k) receives the
// block of configurations 0 .. nt0-1.
void gci_matrix_reference_block(std::string_view name, double* block, std::int64_t nt0);

// Collective: node 0 writes the nt diagonal elements to the record `diagonal` (reserved by the
// caller).
void gci_matrix_diagonal(std::string_view name, std::string_view diagonal, std::int64_t nt);

// Collective: for the trial vectors first .. first+count-1 of the record `trials` (vector i at
// 8 nt i), node 0 writes H times each at the same position of the record `products`.
void gci_sigma(std::string_view name, std::string_view trials, std::string_view products,
               std::int64_t first, std::int64_t count, std::int64_t nt);

// Every node: the entries of its record.
std::int64_t gci_matrix_entries(std::string_view name);

} // namespace molvane
