// The writers of the stored two-electron integral record (layout in eri_record.h).
//
// Every node evaluates the shell quartets of the bra group pairs the quartet plan gives it and
// writes them into its own store. The common frame: timer "Two-Electron Integrals" (magnetic:
// "Magnetic Two-Electron Integrals") started; the record allocated from the node's predictions
// and its header written; the counters cleared; the traversal, each candidate block dropped
// unless its largest |value| is above tau, weighted, given its index word and appended through
// the buffer; the buffer written, the real counts put into the header; each node's blocks and
// values in its own entry and the total entry, summed onto node 0 (64-bit); timer stopped.
// Collective: all nodes call the same writer. On return node 0's counters hold every node's
// stored blocks and values and the totals.
//
// Traversals (bra group pairs with plan.node = this node, ket group pairs not after the bra
// with plan.ket = 1, shells j <= i and l <= k, and for the bra's own pair kl <= ij in packed
// order):
//   eri_store_prim            atom pairs; lists per contracted shell pair; Q(ij) Q(kl) > tau
//                             screen; kern_coulomb_hermite per shell quartet (tau_p); the lists
//                             of the first atom pairs kept for the whole writer as far as half
//                             the free pool (beyond 64 MB) allows, the others rebuilt for every
//                             bra atom pair
//   eri_store_prim_unfolded   as eri_store_prim, but every significant atom pair's lists built
//                             once and kept; for every bra shell pair every ket pair (both
//                             orders, no same-pair bound); unfolded weights
//   eri_store_shells          atom pairs; lists per (La, Lb) for the two atoms; kern_eri_quartet
//                             per group quartet (tau_p), no estimate screen
//   eri_store_shell_groups    shell-group pairs; one list per group pair; kern_eri_quartet
//   eri_store_shells_ls       as eri_store_shells with the second coefficient set
//                             (kern_eri_quartet_ls)
//   eri_store_shell_groups_ls as eri_store_shell_groups with the second coefficient set
//   eri_store_magnetic        as eri_store_shells with the magnetic vectors
//                             (kern_eri_quartet_magnetic, six values per element); makes its
//                             own exact estimates and plan over atoms
//   eri_store_4c              as eri_store_shell_groups with the four-component vectors
//                             (kern_eri_quartet_4c, complex, 32 values per element), the
//                             record's first-function table doubled; a group quartet is
//                             evaluated in windows of bra shell pairs of at most 32 MB (the
//                             whole array of 60 s shells of a decontracted basis is 6.6 GB)
//
// A block never goes past the record's allocation: each is checked for room first, and the
// writer stops with a message naming the record if the predictions did not bound the content
// (they do for the ordinary record, since |(ab|cd)| <= Q(ij) Q(kl); the magnetic and
// four-component contents are not bounded by estimates of the ordinary integrals).
//
// The quartet kernels screen primitive quartets at tau_p, the cut-off of the pair lists, in every
// writer: screening kern_coulomb_hermite at tau left errors of up to 50 tau in the stored values
// (5e-9 at tau = 1e-10 on water/cc-pVDZ against libint2; 1.1e-10 at tau_p).
//
// Tests: tests/integrals/test_eri_store_libint.cpp (every writer through the step against
// libint2 on water/cc-pVDZ, the ket-skip fixture, the second-set writers with a zero second
// set), test_eri_step.cpp (the union over 1, 2 and 3 processes, the list cache, a node without
// work), test_eri_special.cpp (L = 7 blocks, the magnetic record under translation, the
// four-component record with zero small components).
#pragma once

#include "chem/basis.h"
#include "integrals/two_electron/eri_plan.h"

#include <span>
#include <string_view>

namespace molvane {

// tau / (8 Qmax), the cut-off of the writers' pair lists (tau itself when Qmax is 0).
double eri_pair_threshold(double tau, double qmax);

void eri_store_prim(std::string_view record, const basis_record& basis, std::span<const double> Q,
                    const eri_plan& plan, eri_counts& counts, double tau, double tau_p);
void eri_store_prim_unfolded(std::string_view record, const basis_record& basis,
                             std::span<const double> Q, const eri_plan& plan, eri_counts& counts,
                             double tau, double tau_p);
void eri_store_shells(std::string_view record, const basis_record& basis, const eri_plan& plan,
                      eri_counts& counts, double tau, double tau_p);
void eri_store_shell_groups(std::string_view record, const basis_record& basis,
                            const eri_plan& plan, eri_counts& counts, double tau, double tau_p);
void eri_store_shells_ls(std::string_view record, const basis_record& basis, const eri_plan& plan,
                         eri_counts& counts, double tau, double tau_p);
void eri_store_shell_groups_ls(std::string_view record, const basis_record& basis,
                               const eri_plan& plan, eri_counts& counts, double tau, double tau_p);

// Makes the exact estimates (written by node 0 to `estimate_record` unless it is empty) and a
// plan over atoms itself; counts as the other writers, six stored values per element.
void eri_store_magnetic(std::string_view record, std::string_view estimate_record,
                        const basis_record& basis, eri_counts& counts, double tau);
// The plan is over shell groups; counts in complex numbers.
void eri_store_4c(std::string_view record, const basis_record& basis, const eri_plan& plan,
                  eri_counts& counts, double tau, double tau_p);

} // namespace molvane
