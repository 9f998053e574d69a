// The node plan of the stored three-index integrals (mn|P): which node computes and keeps the
// blocks of each own atom, which partner atoms can contribute, and how much each node holds.
//
// Estimates Q: packed over the orbital shells (eri_plan.h), Q(k, l) at max(max+1)/2 + min. A
// shell pair is significant when !(t > Q) (a NaN estimate counts as significant).
// B(i, j): significant shell pairs (k on atom i, l on atom j); F(i, j): the sum of nfun(k)
// nfun(l) over them (function pairs; symmetric).
//
// Neighbour table (A x A int32, row by row): row i lists ascending the atoms j with F(i, j) > 0,
// then -1 when fewer than A; the slots after the -1 are undefined. Atom plan: A int32, the node
// of each own atom (never -1 here). Node counters (eri_counts of eri_plan.h): blocks and integrals
// (`values`), nodes + 1 signed 64-bit entries each, entry `nodes` the total (set by the writers
// only).
//
// ri3c_plan_counts (node 0 alone, no message): counts B and F from Q, writes the neighbour
// table, balances the incoming plan (ri3c_plan_balance) and fills counter entries 0..nodes-1:
// blocks[p] = sum of B(i, j) over the atoms i of node p and all j. integrals[p] bounds what the
// writers store per fitting function: the sum of nfun(k) nfun(l) over the shell pairs (k on an
// atom of node p, l anywhere) with !(t > Q(k, l) s), s = max(1, fit_scale), fit_scale the
// largest sqrt((P|P)) of the fitting functions. A row lists an orbital shell l only for a value
// |(kl|P)| > t, and |(kl|P)| <= Q(k, l) sqrt((P|P)), so the data record of 8 Nfit integrals[p]
// bytes always holds the blocks; with Coulomb-normalised fitting functions (s = 1) this is the
// count of the significant pairs.
//
// ri3c_block_plan (collective; Q read on node 0 alone): the shell plan of the four-component
// writer (S int32, the node of every orbital shell). Node 0 spreads Q as a dense matrix; every
// node counts the shells k = node, node + nodes, ... against every atom (r(k) the significant
// shell pairs, s(k) the bounded function-pair count as in ri3c_plan_counts, and the function
// pairs F of k's atom with each atom); node 0 sums them, writes the neighbour rows from F and
// cuts the shells, in index order, into contiguous runs of about equal cost: with c(k) the sum
// of s over the shells before k, shell k goes to node min(nodes - 1, floor((c(k) + s(k) / 2)
// nodes / total)), adding r(k) and s(k) to its counters; a shell with s(k) = 0 gets -1 (no node).
// Few atoms thus still give every node work, and a node owns at most a few partly owned
// angular-momentum groups (which the writer computes whole on each of their nodes). Every node
// returns with the same table, plan and counter entries 0..nodes-1. With a writer whose rows hold
// spinor pairs, its data record is sized from these counts times its own factor per function
// pair.
//
// ri3c_atom_plan (collective; Q on every node): the plan of the magnetic writer, without a
// neighbour table. Every node counts the atoms i = node, node + nodes, ...: r(i) the significant
// shell pairs (j on i, k anywhere), s(i) the sum of nfun(j) nfun(k) over them; node 0 assigns
// them greedily, each atom in index order to the node with the smallest integrals counter so
// far (the lowest node on a tie; -1 for s(i) = 0), and every node returns with the same plan and
// counter entries 0..nodes-1.
//
// ri3c_plan_balance (node 0; prints): moves atoms so that every node holds about the same
// weight w(i) = sum_j F(i, j) while atoms with many common function pairs stay together.
// target = sum w / nodes, tolerance = max(1, target / 64) (integer division). A pass computes
// the loads, then a swap phase over the atom pairs (m, e < m) on different nodes pm, pe:
//   gain = a + b - c - d with a = sum F(e, g) over g on pm, b = F(m, g) on pe, c = F(e, g) on
//   pe, d = F(m, g) on pm (g other than e, m, all with the current plan); delta = the change of
//   |load[pe] - target| + |load[pm] - target| by the swap; nothing when the imbalance before
//   exceeds the tolerance and delta > 0, otherwise a swap when 8 gain - delta > 0;
// and a move phase over the atoms m and the nodes e other than its node pm:
//   gain = sum F(m, g) over g on e - sum F(m, g) over g on pm (g other than m); delta as above
//   for the move; a move when gain - delta > 0 unless blocked as for the swaps.
// Passes repeat while one changed something, at most 128. Prints "p:", one line of the loads
// (" %3lld" each), "f:" and per node l one line of " %6lld" per node n: the sum of F(f, g) over
// f on l and g on n. All sums are 64-bit (32-bit sums overflow near 46,000 basis functions).
//
// Tests: tests/integrals/test_ri3c_store.cpp (counts and neighbour rows of a small molecule,
// the empty row, a full row, one node: one pass and the printed blocks, balance of a chain).
#pragma once

#include "integrals/two_electron/eri_plan.h"
#include "runtime/mem.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {

void ri3c_plan_counts(std::span<const double> Q, std::span<const std::int32_t> shell_first,
                      std::span<const std::int32_t> atom_first_shell,
                      std::span<std::int32_t> neighbours, std::span<std::int32_t> plan,
                      eri_counts& counters, int nodes, double threshold, double fit_scale);

void ri3c_block_plan(std::span<const double> Q, std::span<const std::int32_t> shell_first,
                     std::span<const std::int32_t> atom_first_shell,
                     std::span<std::int32_t> neighbours, std::span<std::int32_t> shell_plan,
                     eri_counts& counters, double threshold, double fit_scale);

void ri3c_atom_plan(std::span<const double> Q, std::span<const std::int32_t> shell_first,
                    std::span<const std::int32_t> atom_first_shell, std::span<std::int32_t> plan,
                    eri_counts& counters, int shells, double threshold);

// F is atoms x atoms (row i at i atoms); the plan has a node for every atom.
void ri3c_plan_balance(std::span<const std::int64_t> F, std::span<std::int32_t> plan, int nodes);

// The plan (A int32) and the neighbour table (A x A) of the records written by the integral
// step, read on node 0 and broadcast (collective); held in a pool block.
class ri3c_plan_tables {
public:
  ri3c_plan_tables(std::string_view plan, std::string_view neighbours, int atoms);
  std::span<const std::int32_t> plan() const { return {ints_.data(), std::size_t(atoms_)}; }
  std::span<const std::int32_t> neighbours() const {
    return {ints_.data() + atoms_, std::size_t(atoms_) * atoms_};
  }

private:
  int atoms_;
  mem_array<std::int32_t> ints_;
};

} // namespace molvane
