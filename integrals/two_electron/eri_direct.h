// What the integral-direct four-index builds share: the Fock build (eri_fock_direct.h) and the
// two-electron gradient (eri_grad_direct.h) set up the same data, deal the same pieces of work
// to the nodes and walk the same quartets; only the density screen and the work done on a
// quartet differ.
//
// eri_direct_setup (collective): the shell sizes and pair offsets (sint_shell_pair_offsets), the
// densities in the shell-pair block layout (nspin interleaved slots, sint_gather_scatter in
// packed mode) with X, the shell-pair sums of |D| added over the densities
// (sint_pair_abs_sums, packed), Y, the shell-pair largest |D| element added over the densities
// (sint_pair_abs_largest), and the shell-pair estimates Q of the estimate record (node 0 reads,
// every node gets the broadcast). The densities are packed matrices of P = n(n+1)/2 doubles that
// matter on node 0 only; each is broadcast in turn. xmax = largest |X|, ymax = largest Y,
// qmax = largest |Q|.
//
// Density screens of a quartet (ij|kl) (X, Y at the packed index of the larger shell first); the
// quartet is computed when Q(ij) Q(kl) times its factor is above the threshold:
//   fock         X_ij + X_kl + X_ik + X_il + X_jk + X_jl           (at most 6 xmax)
//   fock_change  max(4 Y_ij, 4 Y_kl, Y_ik, Y_il, Y_jk, Y_jl)       (at most 4 ymax)
//   gradient     X_ij X_kl + X_ik X_jl + X_il X_jk                 (at most 3 xmax^2)
// fock bounds every element a quartet adds to the Coulomb and exchange matrices; fock_change,
// for the builds of a change of the densities between whole builds, bounds each integral's
// largest term, with the Coulomb terms weighted as they enter the Fock matrix (an integral
// reaches 2J through both orders of a pair), as is usual for incremental Fock builds. A quartet
// it drops moves the matrices by about the threshold times the block size, where fock keeps it;
// such differences do not build up past the next whole build.
//
// eri_direct_deal (collective; the same share on every node): the pieces of work are the bra
// shell pairs, so that the work splits finely however few atoms there are. A shell pair is a
// candidate when Q qmax times the screen's largest factor is above the threshold, so that no
// quartet that passes the screen is left out; an atom pair holding a candidate is a ket (ket
// table). The cost of a candidate bra is estimated over its quartets in the walk below that pass
// the screen, from the primitive pairs of the pair lists and the Hermite orders and sizes of the
// kernel; the bras are dealt largest cost first, each to the node with the smallest total so far
// (ties: the lower bra index first, the lower node); a bra without such quartets goes to no
// node. The estimates are spread over the nodes by the bra's position; with one node every
// candidate goes to node 0 without them.
//
// eri_direct_run: the deal and the walk, the screen applied, the work on what passes (and the
// walk's end calls).
//
// eri_direct_counts_sum: the counters of this node's blocks and elements (entry mp_node()) go to
// the last entry and both arrays are summed onto node 0, which then holds every node's counts
// and their totals.
//
// eri_direct_walk(setup, share, lists, work): the quartets of this node, in this order: outer
// atom pairs (A >= B) holding a bra of this node; inner atom pairs (E, F) not after (A, B)
// (E <= A, F <= (E < A ? E : B)) of the ket table; shells i of A, j of B with j <= i, (i, j)
// dealt to this node, and a non-empty pair list; shells k of E, l of F with l <= k and a
// non-empty list; within one atom pair only (k, l) not after (i, j) in packed pair order. Every
// such quartet is handed to work(q); the work applies its density screen. After the kets of one
// bra shell pair and one inner atom pair, end() is called, while their lists are still valid
// (a work that holds quartets computes them there). The pair lists come
// from `lists` (atom_pair_lists.h): the bra lists of (B, A), the ket lists of (F, E). On one node
// the walk visits the quartets in the same order whatever the deal.
//
// Tests: tests/integrals/test_eri_fock_direct.cpp (the builds through the walk, on 1, 2 and 3
// processes; every quartet that passes a screen visited by exactly one node).
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/pair_list.h"
#include "integrals/two_electron/atom_pair_lists.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/sint_fock.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {

enum class eri_direct_screen { fock, fock_change, gradient };

struct eri_direct_setup {
  // Collective; `densities` holds nspin packed matrices (node 0).
  eri_direct_setup(const basis_record& basis, std::span<const double* const> densities,
                   std::string_view estimate_record);

  const basis_record& basis;
  int ns, nspin;
  std::int64_t pairs; // ns (ns + 1) / 2
  std::vector<std::int32_t> first;
  mem_array<std::int32_t> size;
  mem_array<std::int64_t> off;
  mem_array<double> Q, X, Y, D;
  double qmax = 0, xmax = 0, ymax = 0;

  std::span<const double> q() const { return {Q.data(), static_cast<std::size_t>(pairs)}; }
  sint_block_frame frame() const { return {off.data(), size.data(), ns}; }
  // Start of block (a, b) of the blocked densities.
  const double* block(int a, int b) const {
    return D.data() + off[std::int64_t{a} * ns + b] * nspin;
  }
  double x(int a, int b) const { return X[eri_pair_index(a, b)]; }
  double y(int a, int b) const { return Y[eri_pair_index(a, b)]; }
  // The density factor of quartet (ij|kl) under `screen`, and its largest value.
  double factor(eri_direct_screen screen, int i, int j, int k, int l) const {
    switch (screen) {
    case eri_direct_screen::fock:
      return x(i, j) + x(k, l) + x(i, k) + x(i, l) + x(j, k) + x(j, l);
    case eri_direct_screen::fock_change:
      return std::max(4 * std::max(y(i, j), y(k, l)),
                      std::max(std::max(y(i, k), y(i, l)), std::max(y(j, k), y(j, l))));
    case eri_direct_screen::gradient:
      break;
    }
    return x(i, j) * x(k, l) + x(i, k) * x(j, l) + x(i, l) * x(j, k);
  }
  double largest_factor(eri_direct_screen screen) const {
    switch (screen) {
    case eri_direct_screen::fock:
      return 6 * xmax;
    case eri_direct_screen::fock_change:
      return 4 * ymax;
    case eri_direct_screen::gradient:
      break;
    }
    return 3 * xmax * xmax;
  }
  // Whether quartet (ij|kl) passes the screen.
  bool significant(eri_direct_screen screen, int i, int j, int k, int l, double qij, double qkl,
                   double threshold) const {
    const double f = factor(screen, i, j, k, l);
    return screen == eri_direct_screen::gradient ? f * qij * qkl > threshold
                                                 : qij * qkl * f > threshold;
  }
};

// The share of the work: per shell pair (packed) the node that takes it as a bra, or -1; per
// atom pair (packed) the ket table and whether this node holds a bra in it.
struct eri_direct_share {
  explicit eri_direct_share(const eri_direct_setup& s)
      : node(s.pairs + 1), ket(std::int64_t{s.basis.atoms} * (s.basis.atoms + 1) / 2 + 1),
        mine(std::int64_t{s.basis.atoms} * (s.basis.atoms + 1) / 2 + 1) {}
  mem_array<std::int32_t> node;
  mem_array<std::uint8_t> ket, mine;
};

// Collective; identical on every node except `mine`.
void eri_direct_deal(const eri_direct_setup& s, eri_direct_screen screen, double threshold,
                     atom_pair_list_cache& lists, eri_direct_share& share);

// Collective.
void eri_direct_counts_sum(eri_counts& counts);

// One quartet of the walk: global shells i, j (bra, j <= i) on atoms A, B and k, l (ket,
// l <= k) on atoms E, F, their pair estimates and primitive-pair lists; ket_twin is the ket
// list's twin index within the lists of (E, F) (atom_pair_lists::twin).
struct eri_direct_quartet {
  int i, j, k, l;
  int A, B, E, F;
  double qij, qkl;
  const prim_pair_record *bra, *ket;
  int count_bra, count_ket;
  int ket_twin;
};

// Nothing to do at the end of a ket atom pair.
struct eri_direct_no_end {
  void operator()() const {}
};

template <class Work, class End = eri_direct_no_end>
void eri_direct_walk(const eri_direct_setup& s, const eri_direct_share& share,
                     atom_pair_list_cache& lists, Work&& work, End&& end = End{}) {
  const basis_record& basis = s.basis;
  const int node = mp_node();
  eri_direct_quartet q;
  for (int A = 0; A < basis.atoms; ++A)
    for (int B = 0; B <= A; ++B) {
      if (!share.mine[eri_pair_index(A, B)]) continue;
      const atom_pair_lists_use bra(lists, A, B);
      const int a0 = basis.atom_shell_cum[A], na = basis.atom_block[A]->nc;
      const int b0 = basis.atom_shell_cum[B], nb = basis.atom_block[B]->nc;
      q.A = A, q.B = B;
      for (int E = 0; E <= A; ++E)
        for (int F = 0; F <= (E < A ? E : B); ++F) {
          if (!share.ket[eri_pair_index(E, F)]) continue;
          const atom_pair_lists_use ket(lists, E, F);
          const bool same = E == A && F == B;
          const int e0 = basis.atom_shell_cum[E], ne = basis.atom_block[E]->nc;
          const int f0 = basis.atom_shell_cum[F], nf = basis.atom_block[F]->nc;
          q.E = E, q.F = F;
          for (int y = 0; y < na; ++y)
            for (int x = 0; x < nb; ++x) {
              q.i = a0 + y, q.j = b0 + x;
              if (q.j > q.i) break;
              const std::int64_t ij = eri_pair_index(q.i, q.j);
              if (share.node[ij] != node) continue;
              q.count_bra = bra->count(y, x);
              if (q.count_bra == 0) continue;
              q.bra = bra->list(y, x);
              q.qij = s.Q[ij];
              for (int w = 0; w < ne; ++w)
                for (int z = 0; z < nf; ++z) {
                  q.k = e0 + w, q.l = f0 + z;
                  if (q.l > q.k) break;
                  q.count_ket = ket->count(w, z);
                  if (q.count_ket == 0) continue;
                  const std::int64_t kl = eri_pair_index(q.k, q.l);
                  if (same && kl > ij) continue;
                  q.ket = ket->list(w, z);
                  q.ket_twin = ket->twin(w, z);
                  q.qkl = s.Q[kl];
                  work(q);
                }
              end(); // the ket lists of (E, F) stay valid until here
            }
        }
    }
}

// The deal under `screen`, then this node's quartets of the walk that pass the screen, each
// handed to work(q); the pair lists are cut at `cut` (with the derivative vectors under the
// gradient screen). Collective.
template <class Work, class End = eri_direct_no_end>
void eri_direct_run(const eri_direct_setup& s, eri_direct_screen screen, double threshold,
                    double cut, Work&& work, End&& end = End{}) {
  eri_direct_share share(s);
  atom_pair_list_cache lists(s.basis, cut, screen == eri_direct_screen::gradient);
  eri_direct_deal(s, screen, threshold, lists, share);
  eri_direct_walk(
      s, share, lists,
      [&](const eri_direct_quartet& q) {
        if (s.significant(screen, q.i, q.j, q.k, q.l, q.qij, q.qkl, threshold)) work(q);
      },
      end);
}

} // namespace molvane
