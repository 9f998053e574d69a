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
// Counters: per node blocks and values (elements, one per function quartet), nodes + 1 signed
// 64-bit entries each, entry `nodes` the total; the per-group-pair counts are 64-bit as well
// (32 bits overflow near 3,300 functions). The plan fills them with its predictions (exactly the
// quartets a writer evaluates before its drop test, so upper bounds); a writer replaces them
// with the stored numbers on node 0.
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
        ket(std::int64_t{groups} * (groups + 1) / 2) {}
  int groups;
  mem_array<std::int32_t> node; // bra node, or -1
  mem_array<std::uint8_t> ket;  // 1: the group pair holds a significant shell pair
};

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
// (bra not below ket in list order), unique = 0 both orders. Collective; plan and predictions
// identical on every node on return.
void eri_quartet_plan(std::span<const double> Q, std::span<const std::int32_t> shell_first,
                      std::span<const std::int32_t> group_first, int unique, double tau,
                      eri_plan& plan, eri_counts& predicted);

// The plan of the local-MP2 direct transformation: E holds m numbers per shell (shell-major);
// the quartet of shells (l, l2) of atom pair (a >= b) and entries x of l, y of l2 counts when
// E[x] E[y] > tau. Atom pairs dealt by index; plan over atom groups, ket table = counted.
// Collective; identical on every node.
void eri_pair_quartet_counts(std::span<const double> E, int m,
                             std::span<const std::int32_t> shell_first,
                             std::span<const std::int32_t> atom_first_shell, double tau,
                             eri_plan& plan, eri_counts& predicted);

} // namespace molvane
