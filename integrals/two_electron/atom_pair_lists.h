// Primitive-pair lists of every contracted shell pair of two atoms, as the direct two-electron
// builds walk them: shell y of the upper atom, x of the lower at y * shells(lower) + x. With
// `gradient` the lists carry one extra order and the derivative vectors
// (pair_hermite_coefs_grad), otherwise the plain Hermite coefficients.
//
// atom_pair_list_cache keeps the lists of the atom pairs one build visits, so that a ket pair met
// under many bra pairs is built once per call; atom_pair_lists_use hands out one pair's lists.
// Tested through the direct Fock build and gradient (tests/integrals/test_eri_fock_direct.cpp).
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace molvane {

class atom_pair_lists {
public:
  atom_pair_lists(const basis_record& basis, int upper, int lower, double cut, bool gradient)
      : nx_(basis.atom_block[lower]->nc) {
    const basis_atom_block& lo = *basis.atom_block[lower];
    const basis_atom_block& up = *basis.atom_block[upper];
    const double* plo = basis.positions + 3 * lower;
    const double* pup = basis.positions + 3 * upper;
    pair_lists_by_contraction(&starts_, &counts_, lo, up, plo, pup, gradient ? 1 : 0,
                              gradient ? 7 : 1, cut);
    if (gradient)
      pair_hermite_coefs_grad(starts_, lo, up, plo, pup);
    else
      pair_hermite_coefs(starts_, lo, up, plo, pup);
    find_twins(up, lo);
  }
  ~atom_pair_lists() {
    if (starts_) mem_free(starts_);
  }
  atom_pair_lists(const atom_pair_lists&) = delete;
  atom_pair_lists& operator=(const atom_pair_lists&) = delete;
  const prim_pair_record* list(int y, int x) const { return starts_[y * nx_ + x]; }
  int count(int y, int x) const { return counts_[y * nx_ + x]; }
  // The first list (y' nx + x') of the pair whose shells have the angular momenta of y and x and
  // whose records equal those of list (y, x) in p, P and L, record by record (shells that share
  // their primitives, such as the core and valence s shells of a general contraction; K, which
  // carries the coefficients, may differ): y nx + x itself when no earlier list does.
  int twin(int y, int x) const { return twins_[y * nx_ + x]; }

private:
  void find_twins(const basis_atom_block& up, const basis_atom_block& lo) {
    const int lists = up.nc * nx_;
    twins_.resize(static_cast<std::size_t>(lists));
    auto same = [&](int a, int b) {
      if (counts_[a] != counts_[b] || up.shell_l[a / nx_] != up.shell_l[b / nx_] ||
          lo.shell_l[a % nx_] != lo.shell_l[b % nx_])
        return false;
      for (int r = 0; r < counts_[a]; ++r) {
        const prim_pair_record &x = starts_[a][r], &y = starts_[b][r];
        if (x.p != y.p || x.P[0] != y.P[0] || x.P[1] != y.P[1] || x.P[2] != y.P[2] || x.L != y.L)
          return false;
      }
      return true;
    };
    for (int a = 0; a < lists; ++a) {
      twins_[a] = a;
      for (int b = 0; b < a && counts_[a] > 0; ++b)
        if (twins_[b] == b && same(a, b)) {
          twins_[a] = b;
          break;
        }
    }
  }

  int nx_;
  prim_pair_record** starts_ = nullptr;
  int* counts_ = nullptr;
  std::vector<int> twins_;
};

// The lists of atom pairs (upper >= lower), each built on first use and kept in the pool until
// the cache goes. A list is kept only while the pool, after it, still has room for one bra and
// one ket list built on the spot (the largest lists these blocks can give) and for the fillers'
// and kernels' scratch, and at most max_kept lists are kept (four pool blocks each). From the
// first refusal on nothing more is kept: lists handed out after it are built for their one use,
// so that every pool block is released in the reverse order it was taken. Whatever the pool
// holds, a build that fitted without the cache fits with it.
class atom_pair_list_cache {
public:
  static constexpr int max_kept = 8192;
  static constexpr std::int64_t scratch_room = std::int64_t{16} << 20;

  atom_pair_list_cache(const basis_record& basis, double cut, bool gradient)
      : basis_(basis), cut_(cut), gradient_(gradient),
        slots_(static_cast<std::size_t>(basis.atoms) * (basis.atoms + 1) / 2) {
    std::vector<const basis_atom_block*> blocks;
    for (int a = 0; a < basis.atoms; ++a)
      if (std::find(blocks.begin(), blocks.end(), basis.atom_block[a]) == blocks.end())
        blocks.push_back(basis.atom_block[a]);
    std::int64_t largest = 0;
    for (const basis_atom_block* x : blocks)
      for (const basis_atom_block* y : blocks) largest = std::max(largest, room(*x, *y));
    reserve_ = 2 * largest + scratch_room;
  }
  ~atom_pair_list_cache() {
    for (auto p = order_.rbegin(); p != order_.rend(); ++p) slots_[*p].reset();
  }
  atom_pair_list_cache(const atom_pair_list_cache&) = delete;
  atom_pair_list_cache& operator=(const atom_pair_list_cache&) = delete;

private:
  friend class atom_pair_lists_use;

  std::int64_t room(const basis_atom_block& lower, const basis_atom_block& upper) const {
    return pair_lists_by_contraction_room(lower, upper, gradient_ ? 1 : 0, gradient_ ? 7 : 1);
  }

  // The kept lists of the pair, built now when there is room; null when they are not kept.
  const atom_pair_lists* kept(int upper, int lower) {
    const std::size_t p = static_cast<std::size_t>(upper) * (upper + 1) / 2 + lower;
    if (slots_[p]) return slots_[p].get();
    if (!open_) return nullptr;
    const std::int64_t need = room(*basis_.atom_block[lower], *basis_.atom_block[upper]);
    if (order_.size() >= max_kept || mem_available() - need < reserve_) {
      open_ = false;
      return nullptr;
    }
    slots_[p] = std::make_unique<atom_pair_lists>(basis_, upper, lower, cut_, gradient_);
    order_.push_back(p);
    return slots_[p].get();
  }

  const basis_record& basis_;
  double cut_;
  bool gradient_;
  std::vector<std::unique_ptr<atom_pair_lists>> slots_; // by upper (upper + 1) / 2 + lower
  std::vector<std::size_t> order_;                      // kept slots in the order built
  std::int64_t reserve_ = 0;
  bool open_ = true;
};

// One atom pair's lists: the cache's copy, or one built for this use and released with it.
class atom_pair_lists_use {
public:
  atom_pair_lists_use(atom_pair_list_cache& cache, int upper, int lower)
      : lists_(cache.kept(upper, lower)) {
    if (lists_) return;
    own_ =
        std::make_unique<atom_pair_lists>(cache.basis_, upper, lower, cache.cut_, cache.gradient_);
    lists_ = own_.get();
  }
  const atom_pair_lists* operator->() const { return lists_; }

private:
  const atom_pair_lists* lists_;
  std::unique_ptr<atom_pair_lists> own_;
};

} // namespace molvane
