/*
 * Decides which node computes which blocks of the three-index integrals, from shell-pair estimates
 * and a threshold. One planner refines an incoming atom plan by swaps and moves, one cuts the
 * shells into contiguous runs, one deals atoms out greedily. Each turns estimates into block and
 * function-pair counts, assigns owners, then adds the owned counts to the node counters. The first
 * runs without messages; the other two count in cyclic shares, sum onto node 0, decide there and
 * broadcast.
 */
#include "integrals/two_electron/ri3c_plan.h"

#include "integrals/two_electron/eri_plan.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The negated comparison lets a NaN estimate pass; estimate >= threshold would drop it.
bool significant(double estimate, double threshold) {
  return !(threshold > estimate);
}

// The significant shell pairs (k on atom i, l on atom j), their function pairs, and the function
// pairs of the pairs significant at the estimate times `scale`.
struct pair_counts {
  i64 blocks = 0, pairs = 0, bound = 0;
  pair_counts& operator+=(const pair_counts& o) {
    blocks += o.blocks, pairs += o.pairs, bound += o.bound;
    return *this;
  }
};
// The same for the pairs of one shell k with the shells of atom j.
template <class Estimate>
pair_counts count_shell_pairs(Estimate&& q_of, std::span<const std::int32_t> shell_first,
                              std::span<const std::int32_t> atom_first_shell, int k, int j,
                              double threshold, double scale) {
  pair_counts c;
  for (int l = atom_first_shell[j]; l < atom_first_shell[j + 1]; ++l) {
    const double q = q_of(k, l);
    const i64 pairs =
        i64{shell_first[k + 1] - shell_first[k]} * (shell_first[l + 1] - shell_first[l]);
    if (significant(q, threshold)) ++c.blocks, c.pairs += pairs;
    // With threshold 1e-10, scale 20 and q = 1e-11, shells of 3 and 5 functions add 15 to bound
    // and nothing to blocks or pairs, since q * scale is 2e-10. Callers pass scale >= 1.
    if (significant(q * scale, threshold)) c.bound += pairs;
  }
  return c;
}
template <class Estimate>
pair_counts count_pairs(Estimate&& q_of, std::span<const std::int32_t> shell_first,
                        std::span<const std::int32_t> atom_first_shell, int i, int j,
                        double threshold, double scale) {
  pair_counts c;
  for (int k = atom_first_shell[i]; k < atom_first_shell[i + 1]; ++k)
    c += count_shell_pairs(q_of, shell_first, atom_first_shell, k, j, threshold, scale);
  return c;
}

// Row i of the neighbour table: the atoms j with listed(j), ascending, then -1 when fewer than
// all.
template <class Listed>
void list_neighbours(std::span<std::int32_t> neighbours, int i, int atoms, Listed&& listed) {
  const std::size_t A = static_cast<std::size_t>(atoms);
  std::size_t n = 0;
  for (int j = 0; j < atoms; ++j)
    if (listed(j)) neighbours[std::size_t(i) * A + n++] = j;
  // A full row gets no terminator, since the -1 would land in the next row or past the table.
  // Readers must therefore also stop after `atoms` entries.
  if (n < A) neighbours[std::size_t(i) * A + n] = -1;
}

} // namespace

// Local search over single swaps and moves. It needs nodes > 0 and plan entries within 0..nodes-1,
// because they index load and on directly.
void ri3c_plan_balance(std::span<const i64> F, std::span<std::int32_t> plan, int nodes) {
  const int atoms = static_cast<int>(plan.size());
  const std::size_t A = static_cast<std::size_t>(atoms);
  std::vector<i64> weight(A, 0), load(static_cast<std::size_t>(nodes), 0);
  i64 total = 0;
  for (std::size_t i = 0; i < A; ++i) {
    for (std::size_t j = 0; j < A; ++j) weight[i] += F[i * A + j];
    total += weight[i];
  }
  // With total 1000 on 3 nodes, target is 333 and tolerance 333 / 64 = 5; the floor of 1 matters
  // for small totals.
  const i64 target = total / nodes, tolerance = std::max<i64>(target / 64, 1);
  const auto f = [&](int i, int j) { return F[std::size_t(i) * A + std::size_t(j)]; };
  // on[x nodes + p]: sum of F(x, g) over the atoms g on node p, kept current as atoms change.
  std::vector<i64> on(A * std::size_t(nodes), 0);
  const auto on_node = [&](int x, int p) -> i64& { return on[std::size_t(x) * nodes + p]; };
  for (int x = 0; x < atoms; ++x)
    for (int g = 0; g < atoms; ++g) on_node(x, plan[g]) += f(x, g);
  // Shifts column g between two nodes in every row x, one pass over the atoms instead of a full
  // resummation. It leaves load alone, so the caller has to update that.
  const auto relocate = [&](int g, int from, int to) {
    for (int x = 0; x < atoms; ++x) {
      on_node(x, from) -= f(x, g);
      on_node(x, to) += f(x, g);
    }
    plan[g] = to;
  };
  const auto imbalance = [&](i64 a, i64 b) {
    return std::llabs(a - target) + std::llabs(b - target);
  };

  for (int pass = 0; pass < 128; ++pass) {
    std::fill(load.begin(), load.end(), 0);
    for (int i = 0; i < atoms; ++i) load[plan[i]] += weight[i];
    int changes = 0;
    for (int m = 0; m < atoms; ++m)
      for (int e = 0; e < m; ++e) {
        // Read again for each e, because an accepted swap earlier in this loop may have moved m.
        const int pm = plan[m], pe = plan[e];
        if (pm == pe) continue;
        // Sums over g other than e and m: m lies on pm, e on pe.
        const i64 a = on_node(e, pm) - f(e, m), b = on_node(m, pe) - f(m, e);
        // The self terms F(e, e) and F(m, m) are taken out because they travel with their atom and
        // are no loss.
        const i64 c = on_node(e, pe) - f(e, e), d = on_node(m, pm) - f(m, m);
        const i64 gain = a + b - c - d;
        const i64 new_pe = load[pe] + weight[m] - weight[e],
                  new_pm = load[pm] + weight[e] - weight[m];
        const i64 before = imbalance(load[pe], load[pm]);
        const i64 delta = imbalance(new_pe, new_pm) - before;
        // Take target 100, loads 120 on pe and 80 on pm, weights 40 for e and 30 for m: the new
        // loads are 110 and 90, before is 40 and delta is 20 - 40 = -20. Two nodes further off
        // than the tolerance may not get worse, whatever the gain.
        if (before > tolerance && delta > 0) continue;
        // In the same example a gain of -2 still passes, as 8 * -2 + 20 = 4. The strict inequality
        // rejects neutral swaps, which would otherwise count as changes and keep the passes
        // running.
        if (8 * gain - delta > 0) {
          relocate(e, pe, pm);
          relocate(m, pm, pe);
          load[pe] = new_pe;
          load[pm] = new_pm;
          ++changes;
        }
      }
    for (int m = 0; m < atoms; ++m)
      for (int e = 0; e < nodes; ++e) {
        const int pm = plan[m];
        if (e == pm) continue;
        const i64 gain = on_node(m, e) - (on_node(m, pm) - f(m, m));
        const i64 new_e = load[e] + weight[m], new_pm = load[pm] - weight[m];
        const i64 before = imbalance(load[e], load[pm]);
        const i64 delta = imbalance(new_e, new_pm) - before;
        if (before > tolerance && delta > 0) continue;
        // Shared pairs weigh the same as balance here, so a move needs eight times the gain of a
        // swap to outweigh the same loss of balance.
        if (gain - delta > 0) {
          relocate(m, pm, e);
          load[e] = new_e;
          load[pm] = new_pm;
          ++changes;
        }
      }
    if (changes == 0) break;
  }

  std::printf("p:\n");
  for (int p = 0; p < nodes; ++p) std::printf(" %3lld", static_cast<long long>(load[p]));
  std::printf("\nf:\n");
  // Row l adds up to the load printed for node l, because an atom's on entries over the nodes sum
  // to its weight.
  for (int l = 0; l < nodes; ++l) {
    for (int n = 0; n < nodes; ++n) {
      i64 sum = 0;
      for (int x = 0; x < atoms; ++x)
        if (plan[x] == l) sum += on_node(x, n);
      std::printf(" %6lld", static_cast<long long>(sum));
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

// The plan is input and output: it must arrive with a valid node for each atom. The counters are
// filled after balancing, because that step changes the owners.
void ri3c_plan_counts(std::span<const double> Q, std::span<const std::int32_t> shell_first,
                      std::span<const std::int32_t> atom_first_shell,
                      std::span<std::int32_t> neighbours, std::span<std::int32_t> plan,
                      eri_counts& counters, int nodes, double threshold, double fit_scale) {
  const int atoms = static_cast<int>(plan.size());
  const std::size_t A = static_cast<std::size_t>(atoms);
  const double scale = std::max(1.0, fit_scale);
  std::vector<i64> B(A * A, 0), F(A * A, 0), bound(A, 0);
  for (int i = 0; i < atoms; ++i)
    for (int j = 0; j < atoms; ++j) {
      const pair_counts c = count_pairs([&](int k, int l) { return Q[eri_pair_index(k, l)]; },
                                        shell_first, atom_first_shell, i, j, threshold, scale);
      B[std::size_t(i) * A + j] = c.blocks;
      F[std::size_t(i) * A + j] = c.pairs;
      // The scaled count goes into the counters, while the neighbour rows and the balancing use
      // the unscaled F.
      bound[std::size_t(i)] += c.bound;
    }
  for (int i = 0; i < atoms; ++i)
    list_neighbours(neighbours, i, atoms,
                    [&](int j) { return F[std::size_t(i) * A + std::size_t(j)] > 0; });
  ri3c_plan_balance(F, plan, nodes);
  for (int p = 0; p < nodes; ++p) counters.blocks[p] = counters.values[p] = 0;
  for (std::size_t i = 0; i < A; ++i) {
    const int p = plan[i];
    for (std::size_t j = 0; j < A; ++j) counters.blocks[p] += B[i * A + j];
    counters.values[p] += bound[i];
  }
}

namespace {

// Node 0 gives each atom in turn to the node that holds the fewest integrals so far (the lowest
// node on a tie), adding its totals r (blocks) and s (function pairs) there; atoms with nothing
// to compute belong to no node (-1). The plan and counters are then broadcast.
void assign_greedy(const std::vector<i64>& r, const std::vector<i64>& s,
                   std::span<std::int32_t> plan, eri_counts& counters) {
  const int nodes = mp_nodes();
  if (mp_master()) {
    for (int p = 0; p < nodes; ++p) counters.blocks[p] = counters.values[p] = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      // min_element returns the first minimum, hence the lowest node on a tie. With two nodes and
      // s = 5, 3, 4, 2 the atoms go to nodes 0, 1, 1, 0 and both end at 7.
      const int p = static_cast<int>(
          std::min_element(counters.values.begin(), counters.values.begin() + nodes) -
          counters.values.begin());
      counters.blocks[p] += r[i];
      counters.values[p] += s[i];
      plan[i] = s[i] == 0 ? -1 : p;
    }
  }
  mp_bcast(plan.data(), static_cast<std::int64_t>(plan.size()));
  mp(counters.blocks.data(), nodes, mp_int64, 0, 'b');
  mp(counters.values.data(), nodes, mp_int64, 0, 'b');
}

} // namespace

void ri3c_block_plan(std::span<const double> Q, std::span<const std::int32_t> shell_first,
                     std::span<const std::int32_t> atom_first_shell,
                     std::span<std::int32_t> neighbours, std::span<std::int32_t> shell_plan,
                     eri_counts& counters, double threshold, double fit_scale) {
  const int shells = static_cast<int>(shell_plan.size()), nodes = mp_nodes(), node = mp_node();
  const int atoms = static_cast<int>(atom_first_shell.size()) - 1;
  const std::size_t A = static_cast<std::size_t>(atoms), S = static_cast<std::size_t>(shells);
  const double scale = std::max(1.0, fit_scale);
  // The dense estimates on every node.
  std::vector<double> dense(S * S, 0.0);
  if (mp_master())
    for (std::size_t k = 0; k < S; ++k)
      for (std::size_t l = 0; l < S; ++l) dense[l * S + k] = Q[eri_pair_index(int(k), int(l))];
  mp_bcast(dense.data(), static_cast<std::int64_t>(S * S));
  // Shells dealt cyclically: their totals and the function pairs of their atom with every atom,
  // summed onto node 0.
  std::vector<i64> r(S, 0), s(S, 0), F(A * A, 0);
  std::vector<std::int32_t> atom_of(S);
  for (int a = 0; a < atoms; ++a)
    for (int k = atom_first_shell[a]; k < atom_first_shell[a + 1]; ++k) atom_of[std::size_t(k)] = a;
  // The shells of one atom may be counted on different nodes, so a row of F is complete only after
  // the sum onto node 0.
  for (int k = node; k < shells; k += nodes)
    for (int j = 0; j < atoms; ++j) {
      const pair_counts c = count_shell_pairs(
          [&](int a, int b) { return dense[std::size_t(b) * S + std::size_t(a)]; }, shell_first,
          atom_first_shell, k, j, threshold, scale);
      r[std::size_t(k)] += c.blocks;
      s[std::size_t(k)] += c.bound;
      F[std::size_t(atom_of[std::size_t(k)]) * A + std::size_t(j)] += c.pairs;
    }
  mp(r.data(), static_cast<std::int64_t>(S), mp_int64, 0, '+');
  mp(s.data(), static_cast<std::int64_t>(S), mp_int64, 0, '+');
  mp(F.data(), static_cast<std::int64_t>(A * A), mp_int64, 0, '+');
  if (mp_master()) {
    for (int i = 0; i < atoms; ++i)
      list_neighbours(neighbours, i, atoms, [&](int j) { return F[std::size_t(i) * A + j] > 0; });
    // Contiguous runs of shells of about equal cost: a shell goes to the node whose share of
    // the total holds the middle of its cost.
    i64 total = 0, before = 0;
    for (const i64 v : s) total += v;
    for (int p = 0; p < nodes; ++p) counters.blocks[p] = counters.values[p] = 0;
    for (std::size_t k = 0; k < S; ++k) {
      if (s[k] == 0) {
        shell_plan[k] = -1;
        continue;
      }
      // For s = 4, 2, 2 on two nodes, total is 8 and the doubled middles are 4, 10 and 14; times 2
      // over 16 this gives nodes 0, 1, 1 with loads 4 and 4. The division is never by zero, as
      // s[k] > 0 here.
      const int p =
          static_cast<int>(std::min<i64>(nodes - 1, (2 * before + s[k]) * nodes / (2 * total)));
      shell_plan[k] = p;
      counters.blocks[p] += r[k];
      counters.values[p] += s[k];
      before += s[k];
    }
  }
  mp(neighbours.data(), static_cast<std::int64_t>(A * A), mp_int, 0, 'b');
  mp(shell_plan.data(), static_cast<std::int64_t>(S), mp_int, 0, 'b');
  mp(counters.blocks.data(), nodes, mp_int64, 0, 'b');
  mp(counters.values.data(), nodes, mp_int64, 0, 'b');
}

// Counts whole atoms, so each total comes from one node and the sum merely gathers them. Partners
// k run over the first `shells` shells. No fit scale is applied, so values holds the significant
// function pairs themselves.
void ri3c_atom_plan(std::span<const double> Q, std::span<const std::int32_t> shell_first,
                    std::span<const std::int32_t> atom_first_shell, std::span<std::int32_t> plan,
                    eri_counts& counters, int shells, double threshold) {
  const int atoms = static_cast<int>(plan.size()), nodes = mp_nodes(), node = mp_node();
  const std::size_t A = static_cast<std::size_t>(atoms);
  std::vector<i64> r(A, 0), s(A, 0);
  for (int i = node; i < atoms; i += nodes)
    for (int j = atom_first_shell[i]; j < atom_first_shell[i + 1]; ++j)
      for (int k = 0; k < shells; ++k)
        if (significant(Q[eri_pair_index(j, k)], threshold)) {
          ++r[std::size_t(i)];
          s[std::size_t(i)] +=
              i64{shell_first[j + 1] - shell_first[j]} * (shell_first[k + 1] - shell_first[k]);
        }
  mp(r.data(), static_cast<std::int64_t>(A), mp_int64, 0, '+');
  mp(s.data(), static_cast<std::int64_t>(A), mp_int64, 0, '+');
  assign_greedy(r, s, plan, counters);
}

// Plan and table share one block of A(A + 1) integers: for 3 atoms the plan takes entries 0 to 2
// and the table 3 to 11. Record lengths are in bytes, the broadcast count in elements.
ri3c_plan_tables::ri3c_plan_tables(std::string_view plan, std::string_view neighbours, int atoms)
    : atoms_(atoms), ints_(std::int64_t{atoms} * (atoms + 1)) {
  if (mp_master()) {
    dic_read(plan, 0, ints_.data(), 4 * std::int64_t{atoms});
    dic_read(neighbours, 0, ints_.data() + atoms, 4 * std::int64_t{atoms} * atoms);
  }
  mp_bcast(ints_.data(), std::int64_t{atoms} * (atoms + 1));
}

} // namespace molvane
