/*
 * Predicts how many shell quartets and integral values every pair of shell groups yields above a
 * threshold, and deals that work to the nodes. Two routines supply the estimates Q, from primitive
 * pairs or from contracted blocks; both leave the result on node 0, so it must be shared out
 * before eri_quartet_plan reads it. That routine and eri_pair_quartet_counts split the counting
 * over the nodes, sum the counts onto node 0 and pass them to assign_and_broadcast. There the
 * units are cut and given owners, and the finished plan is sent to all nodes.
 */
#include "integrals/two_electron/eri_plan.h"

#include "integrals/kernels/kern_coulomb.h"
#include "integrals/kernels/kern_eri.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "linalg/vec.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Predicted values of a unit of the four-index plan, per n^2 (n functions).
constexpr i64 unit_values_per_square = 8;

// An L above the atom's largest gives zero without touching shells_per_l.
int shells_of_l(const basis_atom_block& block, int l) {
  return l > block.lmax ? 0 : block.shells_per_l[l];
}

// Node 0 gets the caller's array, the others a private zeroed pool array; summed onto node 0.
class estimate_sum {
public:
  // Build it on every node with a Q of the same length, and call reduce() before it goes out of
  // scope: the destructor frees the private array without summing it.
  explicit estimate_sum(std::span<double> Q) : Q_(Q) {
    if (mp_master()) {
      data_ = Q.data();
    } else {
      own_ = static_cast<double*>(mem_alloc(mem_bytes(static_cast<i64>(Q.size()), 8)));
      data_ = own_;
    }
    // The zeros matter beyond the sum: shell pairs left with no primitive pairs are never written,
    // and must read as estimate 0.
    vec_fill(data_, 0.0, static_cast<i64>(Q.size()));
  }
  ~estimate_sum() {
    if (own_) mem_free(own_);
  }
  // A copy would share own_ and free it a second time.
  estimate_sum(const estimate_sum&) = delete;
  estimate_sum& operator=(const estimate_sum&) = delete;
  double* data() const { return data_; }
  void reduce() { mp(data_, static_cast<i64>(Q_.size()), mp_double, 0, '+'); }

private:
  std::span<double> Q_;
  double* data_ = nullptr;
  double* own_ = nullptr;
};

// Fenwick tree of counts and value sums over ranks.
class rank_sums {
public:
  // The tree is 1-based, hence n + 1 slots with slot 0 unused; index 0 would never advance under i
  // += i & -i.
  explicit rank_sums(i64 n) : n_(n), count_(n + 1), sum_(n + 1) {
    std::fill(count_.begin(), count_.end(), i64{0});
    std::fill(sum_.begin(), sum_.end(), i64{0});
  }
  void add(i64 rank, i64 size) {
    // Rank r sits in slot r + 1, and adding the lowest set bit climbs to each slot that covers it.
    // With n = 8, rank 2 updates slots 3, 4 and 8.
    for (i64 i = rank + 1; i <= n_; i += i & -i) count_[i] += 1, sum_[i] += size;
  }
  // Count and sum of the ranks below `end`.
  void prefix(i64 end, i64& count, i64& sum) const {
    count = sum = 0;
    // Removing the lowest set bit splits the range into disjoint slots: end = 5 adds slot 5 (rank
    // 4) and slot 4 (ranks 0 to 3). An end of 0 gives zero for both.
    for (i64 i = end; i > 0; i -= i & -i) count += count_[i], sum += sum_[i];
  }

private:
  i64 n_;
  mem_array<i64> count_, sum_;
};

// On node 0 the units (runs of group pairs in pair order, each closed once it holds `target`
// predicted values; target 0: every group pair with values alone) and their greedy assignment
// (each to the node with the smallest predicted values so far, ties to the lowest node), then the
// broadcasts of the plan and the predictions.
void assign_and_broadcast(const i64* quartets, const i64* values, i64 target, eri_plan& plan,
                          eri_counts& predicted) {
  const int nodes = mp_nodes();
  const i64 pairs = i64{plan.groups} * (plan.groups + 1) / 2;
  if (mp_master()) {
    std::fill(predicted.blocks.begin(), predicted.blocks.end(), 0);
    std::fill(predicted.values.begin(), predicted.values.end(), 0);
    // The cut.
    std::vector<i64> held; // predicted values per unit
    for (i64 p = 0; p < pairs; ++p) {
      if (values[p] == 0) {
        plan.node[p] = plan.unit[p] = -1;
        continue;
      }
      // A unit closes only after reaching the target, so it may overshoot. Values 5, 0, 4, 7 with
      // target 8 give unit 0 the first and third pairs (9 values), leave the second at -1 and open
      // unit 1 with 7. With target 0 the test holds for any existing unit, so each pair with
      // values opens its own.
      if (held.empty() || held.back() >= target) held.push_back(0);
      held.back() += values[p];
      plan.unit[p] = static_cast<std::int32_t>(held.size()) - 1;
    }
    // The dealing: single group pairs in pair order; merged units largest first (pair order
    // among equals), which balances units of many sizes better.
    const i64 units = static_cast<i64>(held.size());
    std::vector<i64> order(static_cast<std::size_t>(units));
    std::iota(order.begin(), order.end(), i64{0});
    if (target > 0)
      std::stable_sort(order.begin(), order.end(), [&](i64 a, i64 b) { return held[a] > held[b]; });
    std::vector<int> owner(static_cast<std::size_t>(units));
    std::vector<i64> load(static_cast<std::size_t>(nodes), 0);
    // Units of 9, 7 and 4 values on two nodes go to nodes 0, 1 and 1, for loads of 9 and 11. The
    // strict comparison is what keeps ties on the lowest node.
    for (const i64 u : order) {
      int k = 0;
      for (int c = 1; c < nodes; ++c)
        if (load[c] < load[k]) k = c;
      owner[u] = k;
      load[k] += held[u];
    }
    // Blocks and values are added up per group pair rather than per unit, because `held` carries
    // no quartet counts.
    for (i64 p = 0; p < pairs; ++p) {
      if (plan.unit[p] < 0) continue;
      const int k = owner[plan.unit[p]];
      plan.node[p] = k;
      predicted.blocks[k] += quartets[p];
      predicted.values[k] += values[p];
    }
    for (int k = 0; k < nodes; ++k) {
      predicted.blocks[nodes] += predicted.blocks[k];
      predicted.values[nodes] += predicted.values[k];
    }
  }
  // Until here only node 0 has filled these arrays. The ket table is not sent, so callers must set
  // it identically on every node.
  mp(plan.node.data(), pairs, mp_int, 0, 'b');
  mp(plan.unit.data(), pairs, mp_int, 0, 'b');
  mp(predicted.blocks.data(), nodes + 1, mp_int64, 0, 'b');
  mp(predicted.values.data(), nodes + 1, mp_int64, 0, 'b');
}

} // namespace

// Comparing with the last unit seen is enough because unit numbers rise along pair order. Pairs
// with node -1 inside a unit leave `last` alone, so they do not split it in two.
std::int64_t eri_plan_units(const eri_plan& plan, int node) {
  std::int64_t units = 0;
  std::int32_t last = -1;
  for (i64 p = 0; p < plan.node.size(); ++p)
    if (plan.node[p] == node && plan.unit[p] != last) {
      last = plan.unit[p];
      ++units;
    }
  return units;
}

// The braces pick the iterator-pair constructor, which copies atoms + 1 entries including the
// closing total.
std::vector<std::int32_t> eri_atom_groups(const basis_record& basis) {
  return {basis.atom_shell_cum, basis.atom_shell_cum + basis.atoms + 1};
}

// An atom with three s and two p shells, placed first, gives 0, 3, 5. An L without shells repeats
// the previous entry, which makes an empty group.
std::vector<std::int32_t> eri_shell_groups(const basis_record& basis) {
  std::vector<std::int32_t> first{0};
  for (int a = 0; a < basis.atoms; ++a) {
    const basis_atom_block& block = *basis.atom_block[a];
    for (int l = 0; l <= block.lmax; ++l) first.push_back(first.back() + shells_of_l(block, l));
  }
  return first;
}

double eri_estimates_largest(std::span<const double> Q) {
  return Q.empty() ? 0.0 : vec_max_abs(Q.data(), static_cast<i64>(Q.size()));
}

void eri_pair_estimates(const basis_record& basis, std::span<double> Q, double tau) {
  estimate_sum work(Q);
  double* q = work.data();
  const double cut = tau * tau;
  const int nodes = mp_nodes(), node = mp_node();
  i64 counter = 0;
  int widest = 1; // most shells of one L on one atom
  for (int a = 0; a < basis.atoms; ++a)
    for (int l = 0; l <= basis.atom_block[a]->lmax; ++l)
      widest = std::max(widest, shells_of_l(*basis.atom_block[a], l));
  // Sized once for the widest L pair, so every kernel call below can reuse it.
  mem_array<double> block(i64{widest} * widest);
  for (int a = 0; a < basis.atoms; ++a) {
    const basis_atom_block& A = *basis.atom_block[a];
    for (int b = 0; b <= a; ++b) {
      const basis_atom_block& B = *basis.atom_block[b];
      const double* pa = basis.positions + 3 * a;
      const double* pb = basis.positions + 3 * b;
      for (int la = 0; la <= A.lmax; ++la)
        for (int lb = 0; lb <= B.lmax; ++lb) {
          // On one atom (la, lb) and (lb, la) are the same shell pairs, so only lb <= la is
          // visited.
          if (b == a && lb > la) break;
          // The counter advances on every node and before the test for empty shells, so all nodes
          // number the combinations alike and each one has exactly one owner.
          if (counter++ % nodes != node) continue;
          const int na = shells_of_l(A, la), nb = shells_of_l(B, lb);
          if (na == 0 || nb == 0) continue;
          prim_pair_record* list = nullptr;
          int count = 0;
          pair_list_shell(&list, &count, B, A, pb, pa, lb, la, 0, 1, cut);
          if (count == 0) continue;
          pair_hermite_coefs_shell(list, B, A, pb, pa, count, lb, la);
          kern_eri_pair_estimate(block.data(), list, B, A, count, lb, la, cut);
          mem_free(list);
          // block[y nb + x]: x the shell of atom b, y the shell of atom a.
          const int i0 = basis.atom_shell_cum[a] + A.shells_cum[la];
          // Global shell number: the first shell of the atom plus the first shell of this L within
          // the atom.
          const int j0 = basis.atom_shell_cum[b] + B.shells_cum[lb];
          for (int y = 0; y < na; ++y)
            for (int x = 0; x < nb; ++x) {
              const int i = i0 + y, j = j0 + x;
              if (j > i) continue; // one atom, one L: the lower triangle holds every pair
              q[eri_pair_index(i, j)] = block[i64{y} * nb + x];
            }
        }
    }
  }
  work.reduce();
}

void eri_pair_estimates_exact(const basis_record& basis, std::span<double> Q, double tau) {
  estimate_sum work(Q);
  double* q = work.data();
  // The block holds squares of the estimate, as the square root below shows, so this cut
  // corresponds to tau / 10 on Q itself.
  const double cut = 0.01 * tau * tau;
  const int nodes = mp_nodes(), node = mp_node();
  const i64 f = 2 * i64{basis.lmax} + 1;
  // Room for the largest n x n block, n being the product of two shell sizes: lmax = 2 gives 5^4 =
  // 625 elements.
  mem_array<double> block(f * f * f * f);
  // The owner of atom a handles all its partners b <= a, so no element of Q is written by two
  // nodes before the sum.
  for (int a = node; a < basis.atoms; a += nodes) {
    const basis_atom_block& A = *basis.atom_block[a];
    for (int b = 0; b <= a; ++b) {
      const basis_atom_block& B = *basis.atom_block[b];
      const double* pa = basis.positions + 3 * a;
      const double* pb = basis.positions + 3 * b;
      prim_pair_record** starts = nullptr;
      int* counts = nullptr;
      pair_lists_by_contraction(&starts, &counts, B, A, pb, pa, 0, 1, cut);
      pair_hermite_coefs(starts, B, A, pb, pa);
      for (int y = 0; y < A.nc; ++y)
        for (int x = 0; x < B.nc; ++x) {
          const int i = basis.atom_shell_cum[a] + y, j = basis.atom_shell_cum[b] + x;
          const int list = y * B.nc + x;
          // Shells are numbered within the atom here, so for a == b the loops also meet the upper
          // triangle, which is skipped.
          if (j > i || counts[list] == 0) continue;
          const int n = (2 * A.shell_l[y] + 1) * (2 * B.shell_l[x] + 1);
          kern_coulomb_hermite(block.data(), starts[list], starts[list], counts[list], counts[list],
                               n, n, cut);
          q[eri_pair_index(i, j)] = std::sqrt(vec_max_abs(block.data(), i64{n} * n));
        }
      mem_free(starts);
    }
  }
  work.reduce();
}

// Both passes over the shell pairs apply the same test, because the first fixes the array lengths
// that the second fills. Within a diagonal group pair, m <= l keeps each shell pair once.
void eri_quartet_plan(std::span<const double> Q, std::span<const std::int32_t> shell_first,
                      std::span<const std::int32_t> group_first, int unique, double tau,
                      eri_plan& plan, eri_counts& predicted, std::int64_t unit_values) {
  const int G = plan.groups;
  const i64 pairs = i64{G} * (G + 1) / 2;
  const int nodes = mp_nodes(), node = mp_node();
  const double qmax = eri_estimates_largest(Q);

  // The significant shell pairs in group-pair order: their estimate, size and group pair.
  i64 n = 0;
  for (int g = 0; g < G; ++g)
    for (int h = 0; h <= g; ++h)
      for (int l = group_first[g]; l < group_first[g + 1]; ++l)
        for (int m = group_first[h]; m < group_first[h + 1] && m <= l; ++m)
          if (qmax * Q[eri_pair_index(l, m)] > tau) ++n;
  // The extra entry keeps these arrays at least one long when no shell pair is significant.
  mem_array<double> f(n + 1);
  mem_array<i64> size(n + 1), gpair(n + 1);
  std::fill(plan.ket.begin(), plan.ket.end(), std::uint8_t{0});
  {
    i64 p = 0;
    for (int g = 0; g < G; ++g)
      for (int h = 0; h <= g; ++h) {
        const i64 gp = i64{g} * (g + 1) / 2 + h;
        for (int l = group_first[g]; l < group_first[g + 1]; ++l)
          for (int m = group_first[h]; m < group_first[h + 1] && m <= l; ++m) {
            const double e = Q[eri_pair_index(l, m)];
            if (!(qmax * e > tau)) continue;
            f[p] = e;
            size[p] =
                i64{shell_first[l + 1] - shell_first[l]} * (shell_first[m + 1] - shell_first[m]);
            gpair[p] = gp;
            plan.ket[gp] = 1;
            ++p;
          }
      }
  }

  // For entry p, the entries q (q <= p with unique) with f[p] f[q] > tau: a search in the
  // entries sorted by descending estimate (the product is monotone in f[q]) and, with unique,
  // a Fenwick tree of the entries inserted so far.
  mem_array<i64> order(n + 1), rank(n + 1);
  std::iota(order.begin(), order.begin() + n, i64{0});
  std::stable_sort(order.begin(), order.begin() + n, [&](i64 x, i64 y) { return f[x] > f[y]; });
  mem_array<double> sorted(n + 1);
  // rank is the inverse of order: it tells where list entry p stands among the sorted estimates,
  // which is the position the tree uses.
  for (i64 r = 0; r < n; ++r) rank[order[r]] = r, sorted[r] = f[order[r]];
  mem_array<i64> quartets(pairs), values(pairs);
  std::fill(quartets.begin(), quartets.end(), i64{0});
  std::fill(values.begin(), values.end(), i64{0});
  // With sorted estimates 4, 2, 1, e = 2 and tau = 3, the products are 8, 4 and 2, so the search
  // returns 2. The result is also the end of the matching rank range.
  auto reach = [&](double e) { // number of sorted entries x with e x > tau
    i64 lo = 0, hi = n;
    while (lo < hi) {
      const i64 mid = (lo + hi) / 2;
      if (e * sorted[mid] > tau)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  if (unique) {
    rank_sums tree(n);
    for (i64 p = 0; p < n; ++p) {
      // Every node inserts every entry, even those it does not count, since later prefixes need
      // them all. Inserting p before its own query lets the pair p with itself count.
      tree.add(rank[p], size[p]);
      if (p % nodes != node) continue;
      i64 count, sum;
      tree.prefix(reach(f[p]), count, sum);
      quartets[gpair[p]] += count;
      // The values of all quartets with bra p are its size times the summed partner sizes, so no
      // loop over partners is needed.
      values[gpair[p]] += size[p] * sum;
    }
  } else {
    mem_array<i64> cumulative(n + 1);
    cumulative[0] = 0;
    // Without the ordering condition the partners of p are simply the first `end` sorted entries,
    // so a running sum of sizes replaces the tree.
    for (i64 r = 0; r < n; ++r) cumulative[r + 1] = cumulative[r] + size[order[r]];
    for (i64 p = node; p < n; p += nodes) {
      const i64 end = reach(f[p]);
      quartets[gpair[p]] += end;
      values[gpair[p]] += size[p] * cumulative[end];
    }
  }
  mp(quartets.data(), pairs, mp_int64, 0, '+');
  mp(values.data(), pairs, mp_int64, 0, '+');
  // The closing entry of the first-function table is the number of functions; 10 functions give a
  // default target of 800 values.
  const i64 functions = shell_first.empty() ? 0 : shell_first.back();
  const i64 target =
      unit_values >= 0 ? unit_values : unit_values_per_square * functions * functions;
  assign_and_broadcast(quartets.data(), values.data(), target, plan, predicted);
}

// For a == b the shell loops run over both orders of (l, l2), so off-diagonal shell pairs of one
// atom count twice.
void eri_pair_quartet_counts(std::span<const double> E, int m,
                             std::span<const std::int32_t> shell_first,
                             std::span<const std::int32_t> atom_first_shell, double tau,
                             eri_plan& plan, eri_counts& predicted) {
  const int A = plan.groups;
  const i64 pairs = i64{A} * (A + 1) / 2;
  const int nodes = mp_nodes(), node = mp_node();
  mem_array<i64> quartets(pairs), values(pairs);
  std::fill(quartets.begin(), quartets.end(), i64{0});
  std::fill(values.begin(), values.end(), i64{0});
  i64 index = 0;
  for (int a = 0; a < A; ++a)
    for (int b = 0; b <= a; ++b, ++index) {
      if (index % nodes != node) continue;
      for (int l = atom_first_shell[a]; l < atom_first_shell[a + 1]; ++l)
        for (int l2 = atom_first_shell[b]; l2 < atom_first_shell[b + 1]; ++l2) {
          const i64 s =
              i64{shell_first[l + 1] - shell_first[l]} * (shell_first[l2 + 1] - shell_first[l2]);
          for (int x = 0; x < m; ++x)
            for (int y = 0; y < m; ++y)
              if (E[i64{l} * m + x] * E[i64{l2} * m + y] > tau) {
                quartets[index] += 1;
                values[index] += s;
              }
        }
    }
  mp(quartets.data(), pairs, mp_int64, 0, '+');
  mp(values.data(), pairs, mp_int64, 0, '+');
  for (i64 p = 0; p < pairs; ++p) plan.ket[p] = 0;
  assign_and_broadcast(quartets.data(), values.data(), 0, plan, predicted);
  // This has to follow the broadcast, because before it only node 0 knows which atom pairs
  // received a node.
  for (i64 p = 0; p < pairs; ++p) plan.ket[p] = plan.node[p] >= 0;
}

} // namespace molvane
