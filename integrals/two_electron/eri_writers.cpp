/*
 * Computes one node's share of the two-electron integrals and writes it as a record. A writer
 * checks that the plan has the right groups, opens a frame (record writer plus counters), and
 * walks the bra pairs the plan deals to this node against the kets up to the bra, or against all
 * kets in the unfolded form. Primitive pair lists are built for bra and ket and given to a kernel;
 * the result reaches the writer's staging area as shell-quartet blocks in record order, and `put`
 * screens, weights and appends them. Each bra pair's unit must be announced before its blocks.
 */
#include "integrals/two_electron/eri_writers.h"

#include "integrals/kernels/kern_coulomb.h"
#include "integrals/kernels/kern_eri.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/two_electron/eri_record.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_integrals = "Two-Electron Integrals";
constexpr const char* timer_magnetic = "Magnetic Two-Electron Integrals";

// ---- Basis views -------------------------------------------------------------------------------

struct atom_ref {
  const basis_atom_block& block;
  const double* pos;
  int first_shell; // global index of the atom's first shell
};

// The result refers to the basis's own block and positions, so it must not outlive the basis.
// Positions are packed three to an atom: atom 2 starts at element 6.
atom_ref atom_of(const basis_record& basis, int a) {
  return {*basis.atom_block[a], basis.positions + 3 * a, basis.atom_shell_cum[a]};
}

// A shell group: atom, L, first global shell and shell count.
struct group_ref {
  int atom, l, first, count;
};

// An L above the atom's largest gives a group of count 0 instead of an index past the atom's
// tables; the traversals skip such groups.
group_ref group_of(const basis_record& basis, int atom, int l) {
  const basis_atom_block& b = *basis.atom_block[atom];
  if (l > b.lmax) return {atom, l, 0, 0};
  return {atom, l, basis.atom_shell_cum[atom] + b.shells_cum[l], b.shells_per_l[l]};
}

// Shell groups in the order of eri_shell_groups.
std::vector<group_ref> shell_groups(const basis_record& basis) {
  std::vector<group_ref> g;
  // A group's place in this list is its index in the plan's pair tables, so an L without shells
  // still takes its place with count 0. Leaving it out would shift every later group onto another
  // pair's node, unit and ket flag.
  for (int a = 0; a < basis.atoms; ++a)
    for (int l = 0; l <= basis.atom_block[a]->lmax; ++l) g.push_back(group_of(basis, a, l));
  return g;
}

// Index in a packed lower triangle, for g >= h: (2, 0) gives 3, (2, 1) gives 4, (3, 0) gives 6. It
// rises with g first and then with h, so comparing two indices compares the pairs, which the
// duplicate tests below rely on. The 64-bit arguments keep the product from overflowing an int.
i64 pair_of(i64 g, i64 h) {
  return g * (g + 1) / 2 + h;
}

int nf(int l) {
  return 2 * l + 1;
}

// ---- Variants of the group writers ---------------------------------------------------------

enum class variant { values, ls, magnetic, c4 };

// The filler's vectors and the doubles per element of a group-quartet array.
struct variant_info {
  pair_variant fill;
  int width;
};

// The width multiplies the F function quartets of a shell quartet. Magnetic has six components.
// Four-component has two spins for each of four functions, 16 combinations, times two complex
// numbers of two doubles: 16 * 4 = 64.
variant_info info_of(variant v) {
  switch (v) {
  case variant::values:
    return {pair_variant::values, 1};
  case variant::ls:
    return {pair_variant::ls, 1};
  case variant::magnetic:
    return {pair_variant::magnetic, 6};
  case variant::c4:
    return {pair_variant::c4, 64};
  }
  return {pair_variant::values, 1};
}

// Largest array of one window of a four-component group quartet.
constexpr i64 group_quartet_window_bytes = i64{32} << 20;

// Pool kept free for the traversal when atom-pair lists are cached.
constexpr i64 list_cache_reserve = i64{64} << 20;

// ---- Pair lists held for a scope -------------------------------------------------------------

// Lists per contracted shell pair of atoms (lower, upper): list of shells (y of upper, x of
// lower) at y * shells(lower) + x.
class contraction_lists {
public:
  // The lower atom comes first here, while `list` and `count` take the upper atom's shell first.
  // nx_, the number of shells of the lower atom, is the row length: with nx_ = 3, upper shell 2
  // and lower shell 1 stand at 2 * 3 + 1 = 7.
  contraction_lists(const atom_ref& lower, const atom_ref& upper, double cut)
      : nx_(lower.block.nc) {
    pair_lists_by_contraction(&starts_, &counts_, lower.block, upper.block, lower.pos, upper.pos, 0,
                              1, cut);
    pair_hermite_coefs(starts_, lower.block, upper.block, lower.pos, upper.pos);
  }
  // Freeing is a call and not a destructor because objects of this class live in vectors, which
  // copy them bitwise when they grow; a destructor that freed would take the lists away from the
  // copies. Whoever holds the object must call this once on the surviving copy, after the last use
  // of its lists.
  void release() {
    if (starts_) mem_free(starts_);
    starts_ = nullptr;
  }
  const prim_pair_record* list(int y, int x) const { return starts_[y * nx_ + x]; }
  int count(int y, int x) const { return counts_[y * nx_ + x]; }

private:
  int nx_;
  prim_pair_record** starts_ = nullptr;
  int* counts_ = nullptr;
};

// Lists for every (L upper, L lower) of two atoms, filled for the variant.
class shell_type_lists {
public:
  shell_type_lists(const atom_ref& lower, const atom_ref& upper, variant v, double cut) {
    const pair_variant pv = info_of(v).fill;
    pair_lists_by_shell(lists_, counts_, lower.block, upper.block, lower.pos, upper.pos,
                        pair_variant_extra_l(pv), pair_variant_vectors(pv), cut);
    if (!lists_[0]) return;
    // Every variant other than values and ls gets the magnetic fill here, so this class serves
    // traverse_atoms, which is run with values, ls and magnetic. The four-component fill is in
    // shell_pair_list.
    if (v == variant::values)
      pair_hermite_coefs_lists(lists_, counts_, lower.block, upper.block, lower.pos, upper.pos);
    else if (v == variant::ls)
      pair_hermite_coefs_lists_ls(lists_, counts_, lower.block, upper.block, lower.pos, upper.pos);
    else
      pair_hermite_coefs_lists_magnetic(lists_, counts_, lower.block, upper.block, lower.pos,
                                        upper.pos);
  }
  ~shell_type_lists() {
    // The lists are freed through the first pointer alone, and a null there stands for an atom
    // pair without lists. Copying is deleted because a copy would free the same memory again.
    if (lists_[0]) mem_free(lists_[0]);
  }
  shell_type_lists(const shell_type_lists&) = delete;
  shell_type_lists& operator=(const shell_type_lists&) = delete;
  bool empty() const { return lists_[0] == nullptr; }
  // A fixed 10 by 10 table with the upper atom's L as the row, so both L must lie in 0 to 9: a d
  // shell on the upper and a p shell on the lower atom use entry 21.
  const prim_pair_record* list(int l_upper, int l_lower) const {
    return lists_[l_upper * 10 + l_lower];
  }
  int count(int l_upper, int l_lower) const { return counts_[l_upper * 10 + l_lower]; }

private:
  prim_pair_record* lists_[100];
  int counts_[100];
};

// The list of one shell-group pair, filled for the variant.
class shell_pair_list {
public:
  shell_pair_list(const basis_record& basis, const group_ref& lower, const group_ref& upper,
                  variant v, double cut) {
    const atom_ref lo = atom_of(basis, lower.atom), up = atom_of(basis, upper.atom);
    const pair_variant pv = info_of(v).fill;
    pair_list_shell(&list_, &count_, lo.block, up.block, lo.pos, up.pos, lower.l, upper.l,
                    pair_variant_extra_l(pv), pair_variant_vectors(pv), cut);
    if (!list_) return;
    // The last branch here is the four-component fill, not the magnetic one as in
    // shell_type_lists: traverse_groups is run with values, ls and c4 only. A new variant needs
    // its own branch in both classes.
    if (v == variant::values)
      pair_hermite_coefs_shell(list_, lo.block, up.block, lo.pos, up.pos, count_, lower.l, upper.l);
    else if (v == variant::ls)
      pair_hermite_coefs_shell_ls(list_, lo.block, up.block, lo.pos, up.pos, count_, lower.l,
                                  upper.l);
    else
      pair_hermite_coefs_shell_4c(list_, lo.block, up.block, lo.pos, up.pos, count_, lower.l,
                                  upper.l);
  }
  ~shell_pair_list() {
    if (list_) mem_free(list_);
  }
  shell_pair_list(const shell_pair_list&) = delete;
  shell_pair_list& operator=(const shell_pair_list&) = delete;
  const prim_pair_record* list() const { return list_; }
  int count() const { return count_; }

private:
  prim_pair_record* list_ = nullptr;
  int count_ = 0;
};

// The lists of the first significant atom pairs in pair order, kept for a whole writer: a ket
// pair is visited by every bra at or after it, so the early pairs are the most used. Only pairs
// up to the node's last bra are kept, in at most half of the pool that is free at the start
// beyond a reserve for the lists and kernels of the traversal itself.
class atom_pair_cache {
public:
  atom_pair_cache(const basis_record& basis, const eri_plan& plan, double cut)
      : cut_(cut), slot_(static_cast<std::size_t>(basis.atoms) * (basis.atoms + 1) / 2, -1) {
    // With 1 GiB of the pool free the budget is (1024 - 64) / 2 = 480 MiB. With 64 MiB or less it
    // is zero or negative and nothing is kept, so that every list is built when needed.
    const i64 start = mem_available(), budget = (start - list_cache_reserve) / 2;
    i64 last = -1;
    for (i64 p = 0; p < static_cast<i64>(slot_.size()); ++p)
      if (plan.node[p] == mp_node()) last = p;
    for (int c = 0; c < basis.atoms; ++c)
      for (int d = 0; d <= c; ++d) {
        // Pairs come in rising index order, so the first one past the node's last bra ends the
        // work. A node without bras has last = -1 and returns at pair 0.
        if (pair_of(c, d) > last) return;
        if (!plan.ket[pair_of(c, d)]) continue;
        if (budget <= 0) return;
        kept_.emplace_back(atom_of(basis, d), atom_of(basis, c), cut);
        // The size of a pair's lists is known only once they are built, so the pair that goes over
        // the budget is built, released and dropped. Its slot stays -1, and the release must come
        // before pop_back, which frees nothing by itself.
        if (start - mem_available() > budget) {
          kept_.back().release();
          kept_.pop_back();
          return;
        }
        slot_[pair_of(c, d)] = static_cast<int>(kept_.size()) - 1;
      }
  }
  ~atom_pair_cache() {
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) it->release();
  }
  atom_pair_cache(const atom_pair_cache&) = delete;
  atom_pair_cache& operator=(const atom_pair_cache&) = delete;
  // The kept lists of atoms (upper, lower), or null.
  const contraction_lists* find(int upper, int lower) const {
    // The pointer leads into kept_, which no longer grows once the constructor is done, so it
    // stays valid as long as the cache does.
    const int s = slot_[pair_of(upper, lower)];
    return s < 0 ? nullptr : &kept_[s];
  }
  double cut() const { return cut_; }

private:
  double cut_;
  std::vector<contraction_lists> kept_;
  std::vector<int> slot_;
};

// The lists of an atom pair from the cache, or built for this scope.
class cached_or_built {
public:
  cached_or_built(const atom_pair_cache& cache, const atom_ref& lower, const atom_ref& upper,
                  int lower_atom, int upper_atom)
      : kept_(cache.find(upper_atom, lower_atom)) {
    // Lists built here use the cache's cutoff, so a pair gives the same integrals whether or not
    // it was kept.
    if (!kept_) built_.emplace(lower, upper, cache.cut());
  }
  ~cached_or_built() {
    // Only lists built here are released; kept ones belong to the cache, which must outlive this
    // object.
    if (built_) built_->release();
  }
  cached_or_built(const cached_or_built&) = delete;
  cached_or_built& operator=(const cached_or_built&) = delete;
  const contraction_lists& lists() const { return kept_ ? *kept_ : *built_; }

private:
  const contraction_lists* kept_;
  std::optional<contraction_lists> built_;
};

// ---- The frame -------------------------------------------------------------------------------

// The record writer with the counters: cleared on entry (the predictions sized the record),
// filled and summed onto node 0 by `finish`.
class frame {
public:
  frame(std::string_view record, eri_record_kind kind, std::span<const std::int32_t> first,
        int lmax, const eri_plan& plan, eri_counts& counts)
      : counts_(counts), writer_(record, kind, first, lmax, counts.blocks[mp_node()],
                                 counts.values[mp_node()], eri_plan_units(plan, mp_node())) {
    // The writer was constructed from the predictions before this body runs, so they can be
    // cleared now. The entries of the other nodes must be zero for the sums in `finish` to come
    // out right.
    std::fill(counts.blocks.begin(), counts.blocks.end(), 0);
    std::fill(counts.values.begin(), counts.values.end(), 0);
  }
  eri_record_writer& writer() { return writer_; }
  void finish() {
    writer_.finish();
    const int nodes = mp_nodes(), node = mp_node();
    // Each node fills its own entry and the total entry, so one sum gives both: nodes storing 5, 7
    // and 4 blocks leave 5, 7, 4 and 16 on node 0. The writer must be finished first.
    counts_.blocks[node] = counts_.blocks[nodes] = writer_.blocks();
    counts_.values[node] = counts_.values[nodes] = writer_.values();
    mp(counts_.blocks.data(), nodes + 1, mp_int64, 0, '+');
    mp(counts_.values.data(), nodes + 1, mp_int64, 0, '+');
  }

private:
  eri_counts& counts_;
  eri_record_writer writer_;
};

// Record element order from the kernels' order: a shell quartet's elements stand as (ket pair,
// bra pair) with the bra pair fastest; the record wants the ket pair fastest. `e` doubles per
// element, `parts` consecutive such matrices.
void to_record_order(double* dst, const double* src, i64 nbra, i64 nket, int e, int parts) {
  // Each part is transposed on its own, with the e doubles of an element kept together. For nbra =
  // 2 and nket = 3, the element of bra 0 and ket 1 moves from place 1 * 2 + 0 = 2 to place 0 * 3 +
  // 1 = 1. Source and destination must not overlap.
  for (int p = 0; p < parts; ++p) {
    const double* s = src + p * nbra * nket * e;
    double* d = dst + p * nbra * nket * e;
    for (i64 k = 0; k < nket; ++k)
      for (i64 b = 0; b < nbra; ++b)
        for (int x = 0; x < e; ++x) d[(b * nket + k) * e + x] = s[(k * nbra + b) * e + x];
  }
}

// Cuts a group-quartet array (kernel layout: shell quartet (i, j, k, l) at
// (((k - k0) nl + l - l0) nw + y - y0) units of F, y = (i - i0) nj + j - j0 the bra pair, the
// array holding the bra pairs y0 to y0 + nw - 1) into weighted blocks.
void cut_group_quartet(eri_record_writer& w, const double* out, const group_ref& gi,
                       const group_ref& gj, const group_ref& gk, const group_ref& gl, bool same,
                       variant v, double tau, i64 y0, i64 nw) {
  const bool spinor = v == variant::c4;
  const int spin = spinor ? 2 : 1;
  // The spin factor doubles each shell's functions in the four-component case: two p shells give 6
  // * 6 = 36 spinor pairs instead of 9.
  const i64 nbra = i64{spin * nf(gi.l)} * spin * nf(gj.l);
  const i64 nket = i64{spin * nf(gk.l)} * spin * nf(gl.l);
  const int e = spinor ? 4 : 1; // doubles per element
  const int parts = v == variant::magnetic ? 6 : 1;
  const i64 block = nbra * nket * e * parts; // doubles of one shell quartet
  // `put` counts in record units, and a four-component unit is one complex number, so the doubles
  // are halved: 64 F doubles make 32 F units, the 32 values per element of the record.
  const i64 units = spinor ? block / 2 : block;
  for (i64 y = y0; y < y0 + nw; ++y) {
    const int i = gi.first + static_cast<int>(y / gj.count);
    const int j = gj.first + static_cast<int>(y % gj.count);
    // A `continue`, since y runs over all j of one i and then goes on to the next i; stopping here
    // would lose the later shells of the group. It bites only when both groups are the same one,
    // where the kernel also fills the pairs with j > i.
    if (j > i) continue;
    const i64 ij = pair_of(i, j);
    for (int kk = 0; kk < gk.count; ++kk) {
      const int k = gk.first + kk;
      // If the first l already puts the ket pair after the bra pair, all later l and k do so too.
      // What is dropped is the mirror image of a quartet stored with bra and ket exchanged.
      if (same && pair_of(k, gl.first) > ij) break;
      for (int ll = 0; ll < gl.count; ++ll) {
        const int l = gl.first + ll;
        if (l > k || (same && pair_of(k, l) > ij)) break;
        // The bra pair is counted from the start of the window, because the array holds only nw of
        // them. With gl.count = 2, nw = 3, kk = 1, ll = 0 and y = y0 + 2 the block is number 2 * 3
        // + 2 = 8.
        const i64 sub = (i64{kk} * gl.count + ll) * nw + y - y0;
        to_record_order(w.stage(), out + sub * block, nbra, nket, e, parts);
        w.put(i, j, k, l, units, eri_weight_unique(i, j, k, l), tau);
      }
    }
  }
}

// Evaluates one group quartet into a pool array and cuts it. The four-component array of a
// group quartet of many shells (64 doubles per element) would take gigabytes: it is evaluated
// in windows of bra shell pairs of at most group_quartet_window_bytes (one pair at least), which
// keeps every value and the order of the blocks.
void group_quartet(eri_record_writer& w, const basis_record& basis, const prim_pair_record* bra,
                   int count_bra, const prim_pair_record* ket, int count_ket, const group_ref& gi,
                   const group_ref& gj, const group_ref& gk, const group_ref& gl, bool same,
                   variant v, double tau, double tau_p) {
  const atom_ref ai = atom_of(basis, gi.atom), aj = atom_of(basis, gj.atom);
  const atom_ref ak = atom_of(basis, gk.atom), al = atom_of(basis, gl.atom);
  const i64 F = i64{nf(gi.l)} * nf(gj.l) * nf(gk.l) * nf(gl.l);
  const i64 bra_pairs = i64{gi.count} * gj.count, ket_pairs = i64{gk.count} * gl.count;
  const variant_info vi = info_of(v);
  if (v == variant::c4) {
    // Bytes for one bra shell pair against all ket pairs. With four p shells (F = 81) and 100 ket
    // pairs this is 8 * 81 * 64 * 100 = 4,147,200, so 8 bra pairs fit into 32 MiB. The callers
    // skip empty groups, which keeps per_pair above zero and bra_pairs at 1 or more, as the
    // division and the clamp need.
    const i64 per_pair = 8 * F * vi.width * ket_pairs;
    const i64 nw = std::clamp(group_quartet_window_bytes / per_pair, i64{1}, bra_pairs);
    mem_array<double> out(F * vi.width * ket_pairs * nw);
    // The array is reused for each window, so the callback must cut the blocks out before the next
    // window is evaluated. `first` and `count` become y0 and nw of the cut.
    kern_eri_quartet_4c(reinterpret_cast<std::complex<double>*>(out.data()), bra, ket, aj.block,
                        ai.block, al.block, ak.block, count_bra, count_ket, gj.l, gi.l, gl.l, gk.l,
                        tau_p, static_cast<int>(nw), true, [&](int first, int count) {
                          cut_group_quartet(w, out.data(), gi, gj, gk, gl, same, v, tau, first,
                                            count);
                        });
    return;
  }
  mem_array<double> out(F * vi.width * bra_pairs * ket_pairs);
  switch (v) {
  case variant::values:
    // Within each pair the lower atom and its L go first (j before i, l before k), the same order
    // in which the lists were built. Exchanging them would pair the lists with the wrong shells.
    kern_eri_quartet(out.data(), bra, ket, aj.block, ai.block, al.block, ak.block, count_bra,
                     count_ket, gj.l, gi.l, gl.l, gk.l, tau_p);
    break;
  case variant::ls:
    kern_eri_quartet_ls(out.data(), bra, ket, aj.block, ai.block, al.block, ak.block, count_bra,
                        count_ket, gj.l, gi.l, gl.l, gk.l, tau_p);
    break;
  case variant::magnetic:
    kern_eri_quartet_magnetic(out.data(), bra, ket, aj.block, ai.block, al.block, ak.block,
                              count_bra, count_ket, gj.l, gi.l, gl.l, gk.l, tau_p);
    break;
  case variant::c4:
    break;
  }
  cut_group_quartet(w, out.data(), gi, gj, gk, gl, same, v, tau, 0, bra_pairs);
}

// A writer's plan must be over the groups its traversal uses.
void check_plan(const eri_plan& plan, const basis_record& basis, bool shell_groups) {
  // The traversals index the plan by pair_of over their own groups, so a plan over the other kind
  // would deal out wrong pairs. Only the number of groups is compared: O with L up to 2 and two H
  // with L up to 1 make 3 + 2 + 2 = 7 shell groups but 3 atoms.
  const int groups =
      shell_groups ? static_cast<int>(eri_shell_groups(basis).size()) - 1 : basis.atoms;
  if (plan.groups != groups)
    mp_fatal("\n the quartet plan has %d groups; this two-electron integral writer needs a plan "
             "over %s (%d groups)\n",
             plan.groups, shell_groups ? "shell groups" : "atoms", groups);
}

// ---- Traversals ------------------------------------------------------------------------------

// Atom pairs (a >= b) of this node as bras, kets (c >= d) up to the bra's with plan.ket set.
void traverse_atoms(eri_record_writer& w, const basis_record& basis, const eri_plan& plan,
                    variant v, double tau, double tau_p) {
  const int node = mp_node();
  for (int a = 0; a < basis.atoms; ++a)
    for (int b = 0; b <= a; ++b) {
      if (plan.node[pair_of(a, b)] != node) continue;
      // Announced before any of the tests that can skip the pair, so a unit starts even when its
      // bra pair stores nothing.
      w.unit(plan.unit[pair_of(a, b)]);
      const atom_ref A = atom_of(basis, a), B = atom_of(basis, b);
      const shell_type_lists bra(B, A, v, tau_p);
      if (bra.empty()) continue;
      for (int c = 0; c <= a; ++c)
        for (int d = 0; d <= c; ++d) {
          if (c == a && d > b) break;
          if (!plan.ket[pair_of(c, d)]) continue;
          const atom_ref C = atom_of(basis, c), D = atom_of(basis, d);
          const shell_type_lists ket(D, C, v, tau_p);
          if (ket.empty()) continue;
          // Only for the same atom pair can a shell quartet turn up twice, with bra and ket
          // exchanged, so only then are shell pairs compared. For different atom pairs the
          // exchanged case is never visited, and a block may well have (k, l) after (i, j).
          const bool same = c == a && d == b;
          for (int la = 0; la <= A.block.lmax; ++la)
            for (int lb = 0; lb <= B.block.lmax; ++lb) {
              // On one atom the pair (lb, la) is the mirror of (la, lb), so only lb <= la is
              // taken. The ket loop does the same.
              if (a == b && lb > la) break;
              const group_ref gi = group_of(basis, a, la), gj = group_of(basis, b, lb);
              const int count_bra = bra.count(la, lb);
              if (gi.count == 0 || gj.count == 0 || count_bra == 0) continue;
              for (int lc = 0; lc <= C.block.lmax; ++lc)
                for (int ld = 0; ld <= D.block.lmax; ++ld) {
                  if (c == d && ld > lc) break;
                  const group_ref gk = group_of(basis, c, lc), gl = group_of(basis, d, ld);
                  const int count_ket = ket.count(lc, ld);
                  if (gk.count == 0 || gl.count == 0 || count_ket == 0) continue;
                  // Saves the kernel call when even the first ket shell pair lies after the last
                  // bra shell pair. With s shells 0 and 1 and p shell 2 on one atom, the bra (s,
                  // s) ends at pair (1, 1), index 2, and the ket (p, s) starts at (2, 0), index 3,
                  // so it is skipped. Partial overlaps are left to cut_group_quartet.
                  if (same && pair_of(gk.first, gl.first) >
                                  pair_of(gi.first + gi.count - 1, gj.first + gj.count - 1))
                    continue;
                  group_quartet(w, basis, bra.list(la, lb), count_bra, ket.list(lc, ld), count_ket,
                                gi, gj, gk, gl, same, v, tau, tau_p);
                }
            }
        }
    }
}

// Shell-group pairs (g >= h) of this node as bras, kets (e >= f) with pair index up to the
// bra's and plan.ket set.
void traverse_groups(eri_record_writer& w, const basis_record& basis, const eri_plan& plan,
                     variant v, double tau, double tau_p) {
  const int node = mp_node();
  const std::vector<group_ref> groups = shell_groups(basis);
  const int G = static_cast<int>(groups.size());
  for (int g = 0; g < G; ++g)
    for (int h = 0; h <= g; ++h) {
      const i64 gh = pair_of(g, h);
      if (plan.node[gh] != node) continue;
      w.unit(plan.unit[gh]);
      const group_ref& gi = groups[g];
      const group_ref& gj = groups[h];
      if (gi.count == 0 || gj.count == 0) continue;
      const shell_pair_list bra(basis, gj, gi, v, tau_p);
      if (bra.count() == 0) continue;
      for (int e = 0; e <= g; ++e)
        for (int f = 0; f <= e; ++f) {
          const i64 ef = pair_of(e, f);
          // Can be reached only for e = g, where f passes h; for e < g every pair index lies below
          // the bra's.
          if (ef > gh) break;
          if (!plan.ket[ef]) continue;
          const group_ref& gk = groups[e];
          const group_ref& gl = groups[f];
          if (gk.count == 0 || gl.count == 0) continue;
          const shell_pair_list ket(basis, gl, gk, v, tau_p);
          if (ket.count() == 0) continue;
          group_quartet(w, basis, bra.list(), bra.count(), ket.list(), ket.count(), gi, gj, gk, gl,
                        ef == gh, v, tau, tau_p);
        }
    }
}

std::span<const std::int32_t> first_table(const basis_record& basis) {
  return {basis.shell_first_block, static_cast<std::size_t>(basis.shells) + 1};
}

// One writer run: timer, frame, traversal, counts.
template <class Traverse>
void run_writer(std::string_view record, const basis_record& basis, const eri_plan& plan,
                eri_counts& counts, eri_record_kind kind, std::span<const std::int32_t> first,
                const char* timer_name, Traverse&& traverse) {
  timer(timer_name, '-');
  {
    // The inner scope destroys the frame, and with it the writer, before the timer call that
    // follows. `finish` must come after the traversal, since it writes out the rest of the buffer
    // and the real counts.
    frame fr(record, kind, first, basis.lmax, plan, counts);
    traverse(fr.writer());
    fr.finish();
  }
  timer(timer_name, '+');
}

// Shell-pair loops of the two primitive writers for one bra shell pair (i, j) against the ket
// lists of atoms (c, d).
struct prim_quartets {
  eri_record_writer& w;
  const basis_record& basis;
  std::span<const double> Q;
  double tau, tau_p;
  bool unfolded;

  void run(int i, int j, const prim_pair_record* bra, int count_bra, const atom_ref& C,
           const atom_ref& D, const contraction_lists& ket, bool same) {
    const int* first = basis.shell_first_block;
    const int nbra = (first[i + 1] - first[i]) * (first[j + 1] - first[j]);
    const double qij = Q[pair_of(i, j)];
    const i64 ij = pair_of(i, j);
    // y counts the shells of the upper atom C and x those of the lower atom D, the order in which
    // contraction_lists are indexed. Global shell numbers rise with both, which is why l > k may
    // end the inner loop.
    for (int y = 0; y < C.block.nc; ++y) {
      const int k = C.first_shell + y;
      for (int x = 0; x < D.block.nc; ++x) {
        const int l = D.first_shell + x;
        if (l > k) break;
        // Screens the quartet by the product of its pair estimates before any kernel work. Written
        // as a negated test, it also skips a quartet whose estimate is not a number.
        if (!(qij * Q[pair_of(k, l)] > tau)) continue;
        if (same && pair_of(k, l) > ij) continue;
        const int count_ket = ket.count(y, x);
        if (count_ket == 0) continue;
        const int nket = (first[k + 1] - first[k]) * (first[l + 1] - first[l]);
        // The ket arguments stand before the bra's, and the result goes straight into the staging
        // area without to_record_order: the ket pair must come out fastest, as the record wants
        // it. `put` still drops the block if its largest value is not above tau.
        kern_coulomb_hermite(w.stage(), ket.list(y, x), bra, count_ket, count_bra, nket, nbra,
                             tau_p);
        const double weight =
            unfolded ? eri_weight_unfolded(i, j, k, l) : eri_weight_unique(i, j, k, l);
        w.put(i, j, k, l, i64{nbra} * nket, weight, tau);
      }
    }
  }
};

} // namespace

// Turns the integral threshold into a cutoff for primitive pairs, smaller the larger the biggest
// pair estimate: tau = 1e-10 and qmax = 0.5 give 1e-10 / 4 = 2.5e-11. When all estimates are zero,
// tau itself is returned and no division by zero happens.
double eri_pair_threshold(double tau, double qmax) {
  return qmax > 0 ? tau / (8 * qmax) : tau;
}

// Goes through atom pairs as traverse_atoms does, but works on lists per contracted shell pair and
// screens every shell quartet with Q. The ket atoms are the outer loop and the bra shells the
// inner one, so a ket list that is not in the cache is built once per bra atom pair and not once
// per bra shell pair.
void eri_store_prim(std::string_view record, const basis_record& basis, std::span<const double> Q,
                    const eri_plan& plan, eri_counts& counts, double tau, double tau_p) {
  check_plan(plan, basis, false);
  run_writer(record, basis, plan, counts, eri_record_kind::ordinary, first_table(basis),
             timer_integrals, [&](eri_record_writer& w) {
               const int node = mp_node();
               // Made inside the traversal, when the frame already stands, so the budget is taken
               // from what the writer has left free. It must be declared before the bra and ket
               // objects that point into it.
               const atom_pair_cache cache(basis, plan, tau_p);
               prim_quartets quartets{w, basis, Q, tau, tau_p, false};
               for (int a = 0; a < basis.atoms; ++a)
                 for (int b = 0; b <= a; ++b) {
                   if (plan.node[pair_of(a, b)] != node) continue;
                   w.unit(plan.unit[pair_of(a, b)]);
                   const atom_ref A = atom_of(basis, a), B = atom_of(basis, b);
                   const cached_or_built bra(cache, B, A, b, a);
                   for (int c = 0; c <= a; ++c)
                     for (int d = 0; d <= c; ++d) {
                       if (c == a && d > b) break;
                       if (!plan.ket[pair_of(c, d)]) continue;
                       const atom_ref C = atom_of(basis, c), D = atom_of(basis, d);
                       const cached_or_built ket(cache, D, C, d, c);
                       const bool same = c == a && d == b;
                       for (int y = 0; y < A.block.nc; ++y) {
                         const int i = A.first_shell + y;
                         for (int x = 0; x < B.block.nc; ++x) {
                           const int j = B.first_shell + x;
                           if (j > i) break;
                           if (bra.lists().count(y, x) == 0) continue;
                           quartets.run(i, j, bra.lists().list(y, x), bra.lists().count(y, x), C, D,
                                        ket.lists(), same);
                         }
                       }
                     }
                 }
             });
}

// Stores every quartet under both orders of bra and ket. Two different pairs are met twice with
// half the weight each, 1/2 + 1/2 = 1; equal pairs are met once with 1/2, which is also their
// unique weight. All significant lists are held together for the whole run, with no memory budget
// as in atom_pair_cache.
void eri_store_prim_unfolded(std::string_view record, const basis_record& basis,
                             std::span<const double> Q, const eri_plan& plan, eri_counts& counts,
                             double tau, double tau_p) {
  check_plan(plan, basis, false);
  run_writer(record, basis, plan, counts, eri_record_kind::ordinary, first_table(basis),
             timer_integrals, [&](eri_record_writer& w) {
               const int node = mp_node();
               // The lists of every significant atom pair, built once.
               std::vector<contraction_lists> kept;
               std::vector<int> slot(static_cast<std::size_t>(basis.atoms) * (basis.atoms + 1) / 2,
                                     -1);
               for (int c = 0; c < basis.atoms; ++c)
                 for (int d = 0; d <= c; ++d)
                   if (plan.ket[pair_of(c, d)]) {
                     slot[pair_of(c, d)] = static_cast<int>(kept.size());
                     kept.emplace_back(atom_of(basis, d), atom_of(basis, c), tau_p);
                   }
               prim_quartets quartets{w, basis, Q, tau, tau_p, true};
               for (int a = 0; a < basis.atoms; ++a)
                 for (int b = 0; b <= a; ++b) {
                   // An atom pair without kept lists has no significant pairs to serve as a bra
                   // either; the test also keeps -1 from being used as an index into `kept`.
                   if (plan.node[pair_of(a, b)] != node || slot[pair_of(a, b)] < 0) continue;
                   w.unit(plan.unit[pair_of(a, b)]);
                   const atom_ref A = atom_of(basis, a), B = atom_of(basis, b);
                   const contraction_lists& bra = kept[slot[pair_of(a, b)]];
                   for (int y = 0; y < A.block.nc; ++y) {
                     const int i = A.first_shell + y;
                     for (int x = 0; x < B.block.nc; ++x) {
                       const int j = B.first_shell + x;
                       if (j > i) break;
                       if (bra.count(y, x) == 0) continue;
                       // Runs over all atom pairs, not just those up to the bra's, and passes same
                       // = false, so that `run` does not drop the second order of a quartet.
                       for (int c = 0; c < basis.atoms; ++c)
                         for (int d = 0; d <= c; ++d) {
                           if (slot[pair_of(c, d)] < 0) continue;
                           quartets.run(i, j, bra.list(y, x), bra.count(y, x), atom_of(basis, c),
                                        atom_of(basis, d), kept[slot[pair_of(c, d)]], false);
                         }
                     }
                   }
                 }
               // The vector's own destructor would not free the lists, so each one is released
               // here.
               for (auto it = kept.rbegin(); it != kept.rend(); ++it) it->release();
             });
}

// Needs a plan over atoms. Whole shell groups go through the kernel at once and are cut into shell
// quartets, and no Q is passed: screening rests on the plan, the primitive cutoff tau_p and the
// test in `put`.
void eri_store_shells(std::string_view record, const basis_record& basis, const eri_plan& plan,
                      eri_counts& counts, double tau, double tau_p) {
  check_plan(plan, basis, false);
  run_writer(
      record, basis, plan, counts, eri_record_kind::ordinary, first_table(basis), timer_integrals,
      [&](eri_record_writer& w) { traverse_atoms(w, basis, plan, variant::values, tau, tau_p); });
}

// The same integrals as eri_store_shells, but with a plan over shell groups, so the work is dealt
// in smaller portions and a ket list is built for each pair of groups.
void eri_store_shell_groups(std::string_view record, const basis_record& basis,
                            const eri_plan& plan, eri_counts& counts, double tau, double tau_p) {
  check_plan(plan, basis, true);
  run_writer(
      record, basis, plan, counts, eri_record_kind::ordinary, first_table(basis), timer_integrals,
      [&](eri_record_writer& w) { traverse_groups(w, basis, plan, variant::values, tau, tau_p); });
}

void eri_store_shells_ls(std::string_view record, const basis_record& basis, const eri_plan& plan,
                         eri_counts& counts, double tau, double tau_p) {
  check_plan(plan, basis, false);
  run_writer(
      record, basis, plan, counts, eri_record_kind::ordinary, first_table(basis), timer_integrals,
      [&](eri_record_writer& w) { traverse_atoms(w, basis, plan, variant::ls, tau, tau_p); });
}

void eri_store_shell_groups_ls(std::string_view record, const basis_record& basis,
                               const eri_plan& plan, eri_counts& counts, double tau, double tau_p) {
  check_plan(plan, basis, true);
  run_writer(
      record, basis, plan, counts, eri_record_kind::ordinary, first_table(basis), timer_integrals,
      [&](eri_record_writer& w) { traverse_groups(w, basis, plan, variant::ls, tau, tau_p); });
}

// Makes its own estimates and plan, so whatever the caller has in `counts` is replaced, first by
// this plan's predictions and then by the real counts. That is why it does not go through
// run_writer, which expects a finished plan. The groups must be atoms, as traverse_atoms needs.
void eri_store_magnetic(std::string_view record, std::string_view estimate_record,
                        const basis_record& basis, eri_counts& counts, double tau) {
  timer(timer_magnetic, '-');
  {
    eri_plan plan(basis.atoms);
    mem_array<double> Q(i64{basis.shells} * (basis.shells + 1) / 2);
    eri_pair_estimates_exact(basis, {Q.data(), static_cast<std::size_t>(Q.size())}, tau);
    // Node 0 may write before the broadcast, since its own values are the ones sent out.
    if (!estimate_record.empty() && mp_master())
      dic_write(estimate_record, 0, Q.data(), 8 * Q.size());
    mp(Q.data(), Q.size(), mp_double, 0, 'b');
    const std::vector<std::int32_t> groups = eri_atom_groups(basis);
    const std::span<const double> q{Q.data(), static_cast<std::size_t>(Q.size())};
    eri_quartet_plan(q, first_table(basis), groups, 1, tau, plan, counts);
    const double tau_p = eri_pair_threshold(tau, eri_estimates_largest(q));
    // Must follow the planning, because the frame sizes the record from the predictions in
    // `counts`.
    frame fr(record, eri_record_kind::magnetic, first_table(basis), basis.lmax, plan, counts);
    traverse_atoms(fr.writer(), basis, plan, variant::magnetic, tau, tau_p);
    fr.finish();
  }
  timer(timer_magnetic, '+');
}

void eri_store_4c(std::string_view record, const basis_record& basis, const eri_plan& plan,
                  eri_counts& counts, double tau, double tau_p) {
  check_plan(plan, basis, true);
  // The record counts spinor functions, two per function: a table 0, 1, 4 is stored as 0, 2, 8.
  // The copy leaves the basis's own table alone and must live until run_writer returns, which only
  // gets a view of it.
  std::vector<std::int32_t> doubled(first_table(basis).begin(), first_table(basis).end());
  for (std::int32_t& f : doubled) f *= 2;
  run_writer(
      record, basis, plan, counts, eri_record_kind::four_component, doubled, timer_integrals,
      [&](eri_record_writer& w) { traverse_groups(w, basis, plan, variant::c4, tau, tau_p); });
}

} // namespace molvane
