// What the integral-direct four-index builds share: the Fock build (eri_fock_direct.h) and the
// two-electron gradient (eri_grad_direct.h) set up the same data and walk the same quartets;
// only the work done on a quartet differs.
//
// eri_direct_setup (collective): the shell sizes and pair offsets (sint_shell_pair_offsets), the
// densities in the shell-pair block layout (nspin interleaved slots, sint_gather_scatter in
// packed mode) with X, the shell-pair sums of |D| added over the densities
// (sint_pair_abs_sums, packed), and the shell-pair estimates Q of the estimate record (node 0
// reads, every node gets the broadcast). The densities are packed matrices of P = n(n+1)/2
// doubles that matter on node 0 only; each is broadcast in turn. xmax = largest |X|,
// qmax = largest |Q|.
//
// eri_direct_plan: the quartet plan over atom pairs at threshold / xmax (pair-pair folding on),
// which fills `predicted`.
//
// eri_direct_walk(setup, plan, lists, work): the quartets of this node, in this order: outer atom
// pairs (A >= B) whose plan entry is this node; inner atom pairs (E, F) not after (A, B) (E <= A,
// F <= (E < A ? E : B)) that hold a significant shell pair (the plan's ket table); shells
// i of A, j of B with j <= i and a non-empty pair list; shells k of E, l of F with l <= k and a
// non-empty list; within one atom pair only (k, l) not after (i, j) in packed pair order. Every
// such quartet is handed to work(q); the work applies its own density screening. The pair lists
// come from `lists` (atom_pair_lists.h): the bra lists of (B, A), the ket lists of (F, E).
//
// Tests: through the direct Fock build and gradient (tests/integrals/test_eri_fock_direct.cpp).
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/pair_list.h"
#include "integrals/two_electron/atom_pair_lists.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/sint_fock.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {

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
  mem_array<double> Q, X, D;
  double qmax = 0, xmax = 0;

  std::span<const double> q() const { return {Q.data(), static_cast<std::size_t>(pairs)}; }
  sint_block_frame frame() const { return {off.data(), size.data(), ns}; }
  // Start of block (a, b) of the blocked densities.
  const double* block(int a, int b) const {
    return D.data() + off[std::int64_t{a} * ns + b] * nspin;
  }
};

// Collective; identical on every node.
void eri_direct_plan(const eri_direct_setup& setup, double threshold, eri_plan& plan,
                     eri_counts& predicted);

// One quartet of the walk: global shells i, j (bra, j <= i) on atoms A, B and k, l (ket,
// l <= k) on atoms E, F, their pair estimates and primitive-pair lists.
struct eri_direct_quartet {
  int i, j, k, l;
  int A, B, E, F;
  double qij, qkl;
  const prim_pair_record *bra, *ket;
  int count_bra, count_ket;
};

template <class Work>
void eri_direct_walk(const eri_direct_setup& s, const eri_plan& plan, atom_pair_list_cache& lists,
                     Work&& work) {
  const basis_record& basis = s.basis;
  const int node = mp_node();
  eri_direct_quartet q;
  for (int A = 0; A < basis.atoms; ++A)
    for (int B = 0; B <= A; ++B) {
      if (plan.node[eri_pair_index(A, B)] != node) continue;
      const atom_pair_lists_use bra(lists, A, B);
      const int a0 = basis.atom_shell_cum[A], na = basis.atom_block[A]->nc;
      const int b0 = basis.atom_shell_cum[B], nb = basis.atom_block[B]->nc;
      q.A = A, q.B = B;
      for (int E = 0; E <= A; ++E)
        for (int F = 0; F <= (E < A ? E : B); ++F) {
          if (!plan.ket[eri_pair_index(E, F)]) continue;
          const atom_pair_lists_use ket(lists, E, F);
          const bool same = E == A && F == B;
          const int e0 = basis.atom_shell_cum[E], ne = basis.atom_block[E]->nc;
          const int f0 = basis.atom_shell_cum[F], nf = basis.atom_block[F]->nc;
          q.E = E, q.F = F;
          for (int y = 0; y < na; ++y)
            for (int x = 0; x < nb; ++x) {
              q.i = a0 + y, q.j = b0 + x;
              if (q.j > q.i) break;
              q.count_bra = bra->count(y, x);
              if (q.count_bra == 0) continue;
              q.bra = bra->list(y, x);
              const std::int64_t ij = eri_pair_index(q.i, q.j);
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
                  q.qkl = s.Q[kl];
                  work(q);
                }
            }
        }
    }
}

} // namespace molvane
