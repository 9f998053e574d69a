// Shell-pair estimates and the quartet plan shared by the four-index paths.
//
// Estimates Q: one bound per pair of contracted shells, a packed symmetric S x S matrix,
// Q(i, j) at max(i,j)(max(i,j)+1)/2 + min(i,j). A shell quartet (ij|kl) is significant when
// Q(ij) Q(kl) > tau; a shell pair when Qmax Q(ij) > tau (Qmax the largest Q). The pair lists of
// the writers use tau_p = tau / (8 Qmax).
//
// Groups: contiguous runs of global shells given by a first-shell table of G + 1 entries. Atom
// groups are the atoms (the basis's per-atom first-shell table); shell groups are the (atom, L)
// for L = 0 .. the atom's largest L, atom-major, and may be empty. Group pair (g, h), g >= h, has
// index g(g+1)/2 + h.
//
// The plan gives every group pair the node that evaluates it as a bra (or -1 when it counts no
// quartet as a bra), and beside it the ket table: 1 for a group pair that holds a significant
// shell pair. Writers skip a ket group pair by the ket table, never by the bra plan: a group
// pair whose own bra count is zero may still pair with a later bra above tau.
//
// Units: the bra group pairs are cut, in pair order, into units of at least a target number of
// predicted values (the last one may be smaller; a group pair with no values belongs to none),
// and whole units are dealt to the nodes. The cut depends on the predictions and the target
// only, never on the number of nodes, so every unit's blocks are the same and in the same order
// on any number of nodes: the Fock builders sum a unit on its own and add the units' sums in an
// order-independent way (sint_fock.h). The four-index plan's target is 8 n^2 (n functions): each
// unit's sum costs a pass over n^2 elements, small beside the unit's contraction, while units
// stay small enough to balance the nodes.
//
// Counters: per node blocks and values (elements, one per function quartet), nodes + 1 signed
// 64-bit entries each, entry `nodes` the total; the per-group-pair counts are 64-bit as well
// (32 bits overflow near 3,300 functions). The plan fills them with its predictions (exactly the
// quartets a writer evaluates before its drop test, so upper bounds); a writer replaces them
// with the stored numbers on node 0.
//
// Dealing: each unit to the node with the smallest predicted values so far (ties to the lowest
// node); units of single group pairs (target 0) in pair order, merged units largest first (pair
// order among equals).
//
// Counting: for each significant shell pair p (dealt to the nodes by position) the partners q
// (q <= p in list order with unique, all otherwise) with Q(p) Q(q) > tau are found by a search
// in the pairs sorted by estimate (the product is monotone in Q(q)) and, with unique, a Fenwick
// tree of the pairs up to p: n log n instead of the n^2 of a plain double loop, same counts.
//
// Tests: tests/integrals/test_eri_plan.cpp (assignment, ties, unique = 0, -1 and the ket
// table, empty groups, the counts against the double loop, balance, the MP2 pair plan) and
// test_eri_store_libint.cpp (the estimates as bounds, the exact estimates), on 1, 2 and 3
// processes.
#pragma once

#include "chem/basis.h"
#include "runtime/mem.h"

#include <cstdint>
#include <span>
#include <vector>

namespace molvane {

inline std::int64_t eri_pair_index(std::int64_t i, std::int64_t j) {
  return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

struct eri_counts {
  std::vector<std::int64_t> blocks, values; // nodes + 1 entries
  explicit eri_counts(int nodes) : blocks(nodes + 1), values(nodes + 1) {}
};

// The quartet plan over G groups (pool arrays of G(G+1)/2 entries).
struct eri_plan {
  explicit eri_plan(int groups)
      : groups(groups), node(std::int64_t{groups} * (groups + 1) / 2),
        unit(std::int64_t{groups} * (groups + 1) / 2),
        ket(std::int64_t{groups} * (groups + 1) / 2) {}
  int groups;
  mem_array<std::int32_t> node; // bra node, or -1
  mem_array<std::int32_t> unit; // unit of the bra, or -1 (units numbered in pair order)
  mem_array<std::uint8_t> ket;  // 1: the group pair holds a significant shell pair
};

// The number of units the plan deals to `node`.
std::int64_t eri_plan_units(const eri_plan& plan, int node);

// Node 0 prints the counters of a writer: " %11lld blocks, %12lld integrals on node %2d" per node
// when there are two or more nodes, then " %11lld blocks, %12lld integrals total".
void eri_print_counts(const eri_counts& counts);

// First shells of the atom groups (A + 1 entries) and of the shell groups (G + 1 entries).
std::vector<std::int32_t> eri_atom_groups(const basis_record& basis);
std::vector<std::int32_t> eri_shell_groups(const basis_record& basis);

// Largest |Q|.
double eri_estimates_largest(std::span<const double> Q);

// Q from the primitive pairs: for every pair of shells the sum over the pair's primitive pairs
// of |c c'| sqrt(max |(ab|ab)|) (kern_eri_pair_estimate), so |(ab|cd)| <= Q(ij) Q(kl) for every
// element. The pairs stay where they are: the largest component of a block depends on its
// orientation, and a pair turned onto an axis can underestimate it (by 18 % for two p shells of
// water/cc-pVDZ). (Atom pair, L pair) combinations are dealt to the nodes by a running counter.
// Collective; the full Q exists on node 0 only (the other nodes' Q is left untouched).
void eri_pair_estimates(const basis_record& basis, std::span<double> Q, double tau);
// The exact contracted Schwarz factor sqrt(max |(ij|ij)|); atoms dealt by index. Collective;
// node 0 only.
void eri_pair_estimates_exact(const basis_record& basis, std::span<double> Q, double tau);

// The plan (every node's Q must be the same). unique != 0 counts each pair of shell pairs once
// (bra not below ket in list order), unique = 0 both orders. Units of at least `unit_values`
// predicted values (negative: 8 n^2; 0: every group pair alone).
// Collective; plan and predictions identical on every node on return.
void eri_quartet_plan(std::span<const double> Q, std::span<const std::int32_t> shell_first,
                      std::span<const std::int32_t> group_first, int unique, double tau,
                      eri_plan& plan, eri_counts& predicted, std::int64_t unit_values = -1);

// The plan of the local-MP2 direct transformation: E holds m numbers per shell (shell-major);
// the quartet of shells (l, l2) of atom pair (a >= b) and entries x of l, y of l2 counts when
// E[x] E[y] > tau. Atom pairs dealt by index; plan over atom groups, ket table = counted, every
// counted atom pair a unit of its own. Collective; identical on every node.
void eri_pair_quartet_counts(std::span<const double> E, int m,
                             std::span<const std::int32_t> shell_first,
                             std::span<const std::int32_t> atom_first_shell, double tau,
                             eri_plan& plan, eri_counts& predicted);

} // namespace molvane
