#include "integrals/two_electron/eri_direct.h"

#include "integrals/kernels/packed_order.h"
#include "integrals/two_electron/sint_layout.h"
#include "runtime/dic.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace molvane {

using i64 = std::int64_t;

eri_direct_setup::eri_direct_setup(const basis_record& basis,
                                   std::span<const double* const> densities,
                                   std::string_view estimate_record)
    : basis(basis), ns(basis.shells), nspin(static_cast<int>(densities.size())),
      pairs(i64{basis.shells} * (basis.shells + 1) / 2),
      first(basis.shell_first_block, basis.shell_first_block + basis.shells + 1),
      size(ns > 0 ? ns : 1), off(i64{ns} * ns + 1), Q(pairs + 1), X(pairs + 1), Y(pairs + 1),
      D(nspin * i64{basis.nbasis} * basis.nbasis + 1) {
  const int n = basis.nbasis;
  const i64 P = i64{n} * (n + 1) / 2;
  sint_shell_pair_offsets(off.data(), size.data(), first.data(), ns);
  std::fill(X.begin(), X.end(), 0.0);
  std::fill(Y.begin(), Y.end(), 0.0);
  {
    mem_array<double> packed(P + 1);
    for (int t = 0; t < nspin; ++t) {
      if (mp_master()) std::copy(densities[t], densities[t] + P, packed.data());
      mp(packed.data(), P, mp_double, 0, 'b');
      sint_gather_scatter(packed.data(), D.data(), first.data(), off.data(), t, ns, nspin,
                          sint_packed, 1);
      sint_pair_abs_sums(packed.data(), X.data(), first.data(), ns, 0);
      sint_pair_abs_largest(packed.data(), Y.data(), first.data(), ns);
    }
  }
  if (mp_master()) dic_read(estimate_record, 0, Q.data(), 8 * pairs);
  mp(Q.data(), pairs, mp_double, 0, 'b');
  qmax = eri_estimates_largest(q());
  for (i64 p = 0; p < pairs; ++p) {
    xmax = std::max(xmax, std::fabs(X[p]));
    ymax = std::max(ymax, Y[p]);
  }
}

namespace {

// A candidate shell pair: its shells, atoms and estimate, in the walk's bra order (atom pairs
// A >= B, then shells i of A and j <= i of B).
struct candidate {
  int i, j, A, B;
  double q;
};

// Estimated cost of one quartet: per primitive quartet the seeds and the Hermite cube, the table
// and the contraction of the inner side's vectors over both Hermite orders; per outer record the
// products with its vectors; the Fock or gradient contraction per element. Units of about a
// nanosecond on the machines measured. The gradient kernel works one order higher on both
// sides, with seven vector blocks.
double quartet_cost(eri_direct_screen screen, int count_bra, int count_ket, int lbra, int lket,
                    int vbra, int vket) {
  const bool grad = screen == eri_direct_screen::gradient;
  const int up = grad ? 1 : 0;
  const bool bra_outer = count_bra <= count_ket;
  const int co = bra_outer ? count_bra : count_ket;
  const int lo = (bra_outer ? lbra : lket) + up, li = (bra_outer ? lket : lbra) + up;
  const int vo = bra_outer ? vbra : vket, vi = bra_outer ? vket : vbra;
  const double no = packed_count(lo), ni = packed_count(li);
  const double prims = double(count_bra) * count_ket;
  const double per_prim = 25 + 2.0 * (lo + li + 1) + 0.6 * ni * no * (grad ? vi + vo : vi) / 4;
  const double per_outer = 0.5 * vo * vi * no * (grad ? 12 : 1) / 4;
  const double per_element = grad ? 20.0 : 6.0;
  return prims * per_prim + co * per_outer + per_element * vbra * vket;
}

} // namespace

void eri_direct_deal(const eri_direct_setup& s, eri_direct_screen screen, double threshold,
                     atom_pair_list_cache& lists, eri_direct_share& share) {
  const basis_record& basis = s.basis;
  const int nodes = mp_nodes(), node = mp_node(), atoms = basis.atoms;
  const double bound = s.largest_factor(screen) * (1 + 0x1p-40);
  std::fill(share.node.begin(), share.node.end(), -1);
  std::fill(share.ket.begin(), share.ket.end(), std::uint8_t{0});
  std::fill(share.mine.begin(), share.mine.end(), std::uint8_t{0});

  std::vector<candidate> bras;
  for (int A = 0; A < atoms; ++A)
    for (int B = 0; B <= A; ++B)
      for (int i = basis.atom_shell_cum[A]; i < basis.atom_shell_cum[A + 1]; ++i)
        for (int j = basis.atom_shell_cum[B]; j < basis.atom_shell_cum[B + 1] && j <= i; ++j) {
          const double q = s.Q[eri_pair_index(i, j)];
          if (!(q * s.qmax * bound > threshold)) continue;
          bras.push_back({i, j, A, B, q});
          share.ket[eri_pair_index(A, B)] = 1;
        }
  const i64 n = static_cast<i64>(bras.size());
  if (nodes == 1) {
    for (const candidate& c : bras) {
      share.node[eri_pair_index(c.i, c.j)] = 0;
      share.mine[eri_pair_index(c.A, c.B)] = 1;
    }
    return;
  }

  // Primitive pairs of every candidate, from the lists the walk uses (built now; the arrays
  // here are not taken from the pool, whose blocks the kept lists must follow).
  std::vector<std::int32_t> prims(n);
  for (i64 p = 0; p < n;) {
    const int A = bras[p].A, B = bras[p].B;
    const atom_pair_lists_use use(lists, A, B);
    for (; p < n && bras[p].A == A && bras[p].B == B; ++p)
      prims[p] =
          use->count(bras[p].i - basis.atom_shell_cum[A], bras[p].j - basis.atom_shell_cum[B]);
  }

  // The cost of bra p: its kets are the candidates t <= p (the walk order) with a non-empty
  // list whose quartet passes the screen, searched among the candidates by descending
  // estimate. The bras are spread over the nodes by position for this count.
  std::vector<i64> order(n);
  std::vector<double> cost(n, 0.0);
  std::iota(order.begin(), order.end(), i64{0});
  std::stable_sort(order.begin(), order.end(), [&](i64 x, i64 y) { return bras[x].q > bras[y].q; });
  auto order_of = [&](int a, int b) { return (s.size[a] - 1) / 2 + (s.size[b] - 1) / 2; };
  for (i64 p = node; p < n; p += nodes) {
    const candidate& b = bras[p];
    if (prims[p] == 0) continue;
    const int lb = order_of(b.i, b.j), vb = s.size[b.i] * s.size[b.j];
    for (i64 r = 0; r < n; ++r) {
      const i64 t = order[r];
      const candidate& k = bras[t];
      if (!(b.q * k.q * bound > threshold)) break;
      if (t > p || prims[t] == 0) continue;
      if (!s.significant(screen, b.i, b.j, k.i, k.j, b.q, k.q, threshold)) continue;
      cost[p] += quartet_cost(screen, prims[p], prims[t], lb, order_of(k.i, k.j), vb,
                              s.size[k.i] * s.size[k.j]);
    }
  }
  mp(cost.data(), n, mp_double, 0, '+');
  mp(cost.data(), n, mp_double, 0, 'b');

  // Largest first, each to the node with the smallest total; bras without work go nowhere.
  std::iota(order.begin(), order.end(), i64{0});
  std::stable_sort(order.begin(), order.end(), [&](i64 x, i64 y) { return cost[x] > cost[y]; });
  std::vector<double> load(nodes, 0.0);
  for (i64 r = 0; r < n && cost[order[r]] > 0; ++r) {
    const candidate& b = bras[order[r]];
    const int k = static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin());
    load[k] += cost[order[r]];
    share.node[eri_pair_index(b.i, b.j)] = k;
    if (k == node) share.mine[eri_pair_index(b.A, b.B)] = 1;
  }
}

void eri_direct_counts_sum(eri_counts& counts) {
  const int nodes = mp_nodes(), node = mp_node();
  counts.blocks[nodes] = counts.blocks[node];
  counts.values[nodes] = counts.values[node];
  mp(counts.blocks.data(), nodes + 1, mp_int64, 0, '+');
  mp(counts.values.data(), nodes + 1, mp_int64, 0, '+');
}

} // namespace molvane
