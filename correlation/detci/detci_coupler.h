// The determinants of one block of an excitation-class CI vector (detci_layout.h) coupled with a
// given determinant of another (or the same) block by a one- or two-electron operator: the walk
// shared by the sigma kernels (detci_sigma.cpp) and the density kernels (detci_density.cpp).
//
// After load() of an element of the walked block, couple() calls the visitor once per element
// of the other block (oa, ob) that differs from it by at most two electrons:
//   v.diagonal(index)                           the element itself (same block only)
//   v.single(index, sign, s, i, a)              one electron of spin s, i -> a
//   v.same_spin(index, sign, s, i, j, a, b)     i < j -> a < b within spin s
//   v.opposite(index, sign, i, a, j, b)         alpha i -> a with beta j -> b
// with the element's index in the other block and sign = <other| E |loaded> of the excitation
// operator E = a+_a a_i (singles), a+_a a_i a+_b a_j (doubles; alpha part left of beta) between
// the two elements as stored (their sort parities included). Orbitals are 0 .. m-1 within their
// spin. The excitations of the loaded element (holes -1, particles +1) and its occupations are
// readable during the visit.
//
// Cost: the moves of a spin string (their targets' address shares and signed parities) are
// formed on the string's first load in a walk of one block and kept per string rank, up to 2^20
// targets per spin and kind (single, same-spin double; 24 bytes each); beyond that they are
// formed per element. The order of the visits does not depend on it.
// Tests: tests/correlation/test_detci_sigma.cpp, tests/correlation/test_detci_solve.cpp.
#pragma once

#include "correlation/ci/detci_strings.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace molvane {

// An orbital of the loaded element's excitation set: a particle (+1) or a hole (-1).
struct detci_excitation {
  int orbital, sign;
};

class detci_coupler {
  using i64 = std::int64_t;

public:
  detci_coupler(int na, int nb, int m, int oa, int ob) : n_{na, nb}, m_(m), oa_(oa), ob_(ob) {
    width_ = std::max({na, m - na, nb, m - nb}) + 1;
    const int levels = std::max({oa, ob, 1});
    table_.resize(static_cast<std::size_t>(width_) * levels);
    detci_build_address_table(table_, width_, levels);
    holes_a_ = binomial(na, oa);
    particles_a_ = binomial(m - na, oa);
    particles_b_ = binomial(m - nb, ob);
    // The ranks of the strings a walk loads: levels up to two above the other block's.
    choose_levels_ = std::min(levels + 2, m);
    choose_.resize(static_cast<std::size_t>(choose_levels_) * (m + 1));
    for (int j = 1; j <= choose_levels_; ++j)
      for (int p = 0; p <= m; ++p)
        choose_[static_cast<std::size_t>((j - 1) * (m + 1) + p)] = binomial(p, j);
    for (int s = 0; s < 2; ++s) {
      occ_[s].assign(static_cast<std::size_t>(m), 0);
      below_[s].assign(static_cast<std::size_t>(m) + 1, 0);
    }
  }

  // Loads the walked element (ascending holes and particles of each spin at levels ka, kb).
  void load(int ka, int kb, const int* ha, const int* hb, const int* pa, const int* pb) {
    load_ka_ = ka;
    load_kb_ = kb;
    const int k[2] = {ka, kb};
    const int* holes[2] = {ha, hb};
    const int* particles[2] = {pa, pb};
    for (int s = 0; s < 2; ++s) {
      // A string loaded last time at the same levels keeps everything formed from it (the
      // beta string stays while the alpha particles run through a block).
      if (same_string(s, ka, kb, k[s], holes[s], particles[s])) continue;
      remember_string(s, ka, kb, k[s], holes[s], particles[s]);
      moved_valid_[s] = false;
      select_string(s, ka, kb, k[s], holes[s], particles[s]);
      char* occ = occ_[s].data();
      const int n = n_[s];
      for (int p = 0; p < m_; ++p) occ[p] = p < n;
      delta_[s].clear();
      for (int j = 0; j < k[s]; ++j) {
        occ[holes[s][j]] = 0;
        occ[n + particles[s][j]] = 1;
        delta_[s].push_back({holes[s][j], -1});
        delta_[s].push_back({n + particles[s][j], 1});
      }
      spin_parity_[s] = in_place_parity(s, k[s], holes[s]);
      mask_[s] = 0;
      if (m_ <= 64)
        for (int p = 0; p < m_; ++p) mask_[s] |= std::uint64_t{occ[p] != 0} << p;
      int* below = below_[s].data();
      below[0] = 0;
      for (int p = 0; p < m_; ++p) below[p + 1] = below[p] + occ[p];
      // A spin whose level the other block shares keeps its share of the address when only
      // the other spin moves.
      if (k[s] == (s == 0 ? oa_ : ob_)) cached_[s] = string_part(s, &cached_sign_[s]);
      lists_ready_[s] = false;
    }
    parity_ = spin_parity_[0] * spin_parity_[1];
  }

  // Visits every element of the other block coupled with the loaded one (the loaded one itself
  // included when the blocks coincide); (ka, kb) are the loaded element's levels.
  template <class Visitor> void couple(int ka, int kb, Visitor& v) {
    const int da = oa_ - ka, db = ob_ - kb;
    if (da == 0 && db == 0) v.diagonal(address(false, false));
    for (int s = 0; s < 2; ++s) {
      const int dk = s == 0 ? da : db, other = s == 0 ? db : da;
      if (other != 0) continue;
      if (dk >= -1 && dk <= 1) singles(s, dk, v);
      if (dk >= -2 && dk <= 2) same_spin_doubles(s, dk, v);
    }
    if (da >= -1 && da <= 1 && db >= -1 && db <= 1) opposite_doubles(da, db, v);
  }

  const std::vector<detci_excitation>& excitations(int s) const { return delta_[s]; }
  // 1 at the loaded element's occupied orbitals of spin s, 0 elsewhere (m entries).
  const char* occupied(int s) const { return occ_[s].data(); }

private:
  struct orbital_move {
    int i, a;
  };

  // The string last loaded for spin s: its block levels, then its holes and particles.
  bool same_string(int s, int ka, int kb, int k, const int* holes, const int* particles) const {
    const std::vector<int>& key = key_[s];
    if (key.size() != static_cast<std::size_t>(2 + 2 * k) || key[0] != ka || key[1] != kb)
      return false;
    return std::equal(holes, holes + k, key.begin() + 2) &&
           std::equal(particles, particles + k, key.begin() + 2 + k);
  }
  void remember_string(int s, int ka, int kb, int k, const int* holes, const int* particles) {
    std::vector<int>& key = key_[s];
    key.assign({ka, kb});
    key.insert(key.end(), holes, holes + k);
    key.insert(key.end(), particles, particles + k);
  }

  // The targets of the loaded string of one spin, kept per string of its level for the walk of
  // one block: the parts of the coupled strings in the other block's address with the phase of
  // the move times their sort parity, in the order the walk visits them.
  struct moved_string {
    i64 part;
    int sign;
    std::int16_t i = 0, a = 0, j = 0, b = 0; // the moves i -> a (and j -> b)
  };
  struct string_cache {
    bool ready = false, on = false;
    std::size_t stride = 0;
    std::vector<char> filled;
    std::vector<moved_string> entries;
  };
  // At most this many targets are kept per spin and kind (16 bytes each); a larger space forms
  // them for every element.
  static constexpr std::size_t cache_entries = std::size_t{1} << 20;

  // The string's own rank among the strings of its level (the combinatorial number of its holes
  // times the particle strings, plus that of its particles); a walk of another block (levels
  // ka, kb) starts the caches anew.
  void select_string(int s, int ka, int kb, int k, const int* holes, const int* particles) {
    if (ka != cache_ka_ || kb != cache_kb_) {
      cache_ka_ = ka;
      cache_kb_ = kb;
      for (int t = 0; t < 2; ++t) {
        singles_cache_[t] = string_cache{};
        doubles_cache_[t] = string_cache{};
        const int level = t == 0 ? ka : kb;
        particle_strings_[t] = binomial(m_ - n_[t], level);
        strings_[t] = binomial(n_[t], level) * particle_strings_[t];
      }
    }
    i64 h = 0, q = 0;
    for (int j = 0; j < k; ++j) {
      h += choose(holes[j], j + 1);
      q += choose(particles[j], j + 1);
    }
    rank_[s] = h * particle_strings_[s] + q;
  }

  // C(p, j) from the table of the low levels.
  i64 choose(int p, int j) const {
    return j <= choose_levels_ ? choose_[static_cast<std::size_t>((j - 1) * (m_ + 1) + p)]
                               : binomial(p, j);
  }

  // The cached targets of spin s's loaded string, formed by fill(destination) on the string's
  // first visit; nullptr when the cache would exceed its bound.
  // The count of targets is the same for every string of a level (it follows from the counts of
  // its reference and virtual orbitals), so it is taken from the first string's lists.
  template <class Count, class Fill>
  const moved_string* cached_targets(string_cache& c, int s, Count&& counted, Fill&& fill) {
    if (!c.ready) {
      const std::size_t count = counted();
      c.ready = true;
      c.stride = count;
      c.on = count > 0 && strings_[s] > 0 &&
             count * static_cast<std::size_t>(strings_[s]) <= cache_entries;
      if (c.on) {
        c.filled.assign(static_cast<std::size_t>(strings_[s]), 0);
        c.entries.resize(count * static_cast<std::size_t>(strings_[s]));
      }
    }
    if (!c.on) return nullptr;
    const std::size_t r = static_cast<std::size_t>(rank_[s]);
    moved_string* destination = c.entries.data() + r * c.stride;
    if (!c.filled[r]) {
      ensure_lists(s);
      fill(destination);
      c.filled[r] = 1;
    }
    return destination;
  }

  // The single moves of spin s's list for level change dk (the one load() formed).
  const moved_string* single_targets(int s, int dk) {
    const std::vector<orbital_move>& list = singles_[s][dk + 1];
    return cached_targets(
        singles_cache_[s], s,
        [&] {
          ensure_lists(s);
          return list.size();
        },
        [&](moved_string* out) {
          for (const orbital_move& x : list)
            *out++ = moved(s, {{x.i, x.a}}, single_phase(s, x.i, x.a));
        });
  }

  // The share in the address and the signed parity of spin s's string after the moves.
  moved_string moved(int s, std::initializer_list<orbital_move> moves, int phase) {
    for (const orbital_move& mv : moves) move(s, mv.i, mv.a);
    int sign = 1;
    const i64 part = string_part(s, &sign);
    for (const orbital_move& mv : moves) move(s, mv.a, mv.i);
    const orbital_move& x = *moves.begin();
    const orbital_move& y = *(moves.end() - 1); // the first move of a double: j -> b
    return {part,
            sign * phase,
            static_cast<std::int16_t>(x.i),
            static_cast<std::int16_t>(x.a),
            static_cast<std::int16_t>(y.i),
            static_cast<std::int16_t>(y.a)};
  }

  // The sign of a coupled element that only spin s's string tells apart from the loaded one.
  int unmoved_sign(int s) const { return spin_parity_[0] * spin_parity_[1] * cached_sign_[1 - s]; }

  // The move lists of spin s's loaded string, formed when first needed (a string whose targets
  // are cached needs none).
  void ensure_lists(int s) {
    if (lists_ready_[s]) return;
    lists_ready_[s] = true;
    const char* occ = occ_[s].data();
    const int n = n_[s];
    // Only the moves that reach the other block are listed: the singles of this spin's level
    // change dk (alone, or with a single of the other spin), the pairs when the other spin
    // keeps its level.
    const int ka = load_ka_, kb = load_kb_;
    const int dk = (s == 0 ? oa_ - ka : ob_ - kb), other = (s == 0 ? ob_ - kb : oa_ - ka);
    // Singles by level change (index change + 1), in the order i, then a, ascending.
    for (auto& list : singles_[s]) list.clear();
    if (dk >= -1 && dk <= 1 && other >= -1 && other <= 1) {
      std::vector<orbital_move>& list = singles_[s][dk + 1];
      for (int i = 0; i < m_; ++i) {
        if (!occ[i]) continue;
        // a +1 move empties a reference orbital into a virtual one, a -1 move the reverse,
        // a 0 move stays on its side.
        const bool reference = i < n;
        const int from = dk == 1 || (dk == 0 && !reference) ? n : 0;
        const int to = dk == -1 || (dk == 0 && reference) ? n : m_;
        if ((dk == 1 && !reference) || (dk == -1 && reference)) continue;
        for (int a = from; a < to; ++a)
          if (!occ[a]) list.push_back({i, a});
      }
    }
    // Pairs of one spin's occupied and of its empty orbitals, by their count of reference
    // (occupied pairs) or virtual (empty pairs) orbitals.
    for (int r = 0; r < 3; ++r) {
      occupied_pairs_[s][r].clear();
      empty_pairs_[s][r].clear();
    }
    if (other == 0 && dk >= -2 && dk <= 2)
      for (int j = 0; j < m_; ++j)
        for (int i = 0; i < j; ++i) {
          if (occ[i] && occ[j]) occupied_pairs_[s][(i < n) + (j < n)].push_back({i, j});
          if (!occ[i] && !occ[j]) empty_pairs_[s][(i >= n) + (j >= n)].push_back({i, j});
        }
  }

  static std::uint64_t low_bits(int n) {
    return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  }

  int in_place_parity(int s, int k, const int* holes) const {
    i64 inversions = -i64{k} * (k - 1) / 2;
    for (int j = 0; j < k; ++j) inversions += n_[s] - 1 - holes[j];
    return inversions % 2 ? -1 : 1;
  }

  // The share of spin s's string in the address of the determinant now in occ_ (which lies in
  // the other block), and its sort parity in *sign: the hole rank times the count of the
  // strings of lower significance below it, plus the particle rank times those below it.
  i64 string_part(int s, int* sign) const {
    const int n = n_[s];
    i64 holes = 0, particles = 0, inversions = 0;
    int j = 0;
    const auto hole = [&](int p) {
      holes += table_[static_cast<std::size_t>(j) * width_ + p];
      inversions += n - 1 - p - j; // the later holes are not inversions
      ++j;
    };
    if (m_ <= 64) {
      // By the bits of the occupation: k steps instead of m.
      const std::uint64_t occ = mask_[s];
      for (std::uint64_t h = ~occ & low_bits(n); h; h &= h - 1) hole(std::countr_zero(h));
      j = 0;
      for (std::uint64_t q = n < 64 ? occ >> n : 0; q; q &= q - 1)
        particles += table_[static_cast<std::size_t>(j++) * width_ + std::countr_zero(q)];
    } else {
      const char* occ = occ_[s].data();
      for (int p = 0; p < n; ++p)
        if (!occ[p]) hole(p);
      j = 0;
      for (int p = n; p < m_; ++p)
        if (occ[p]) particles += table_[static_cast<std::size_t>(j++) * width_ + p - n];
    }
    *sign = inversions % 2 ? -1 : 1;
    return s == 0 ? holes * particles_b_ * particles_a_ + particles
                  : (holes * holes_a_ * particles_b_ + particles) * particles_a_;
  }

  // Address of the determinant in occ_, recomputing the shares of the spins that moved.
  i64 address(bool alpha_moved, bool beta_moved) {
    int sa = cached_sign_[0], sb = cached_sign_[1];
    const i64 a = alpha_moved ? string_part(0, &sa) : cached_[0];
    const i64 b = beta_moved ? string_part(1, &sb) : cached_[1];
    other_parity_ = sa * sb;
    return a + b;
  }

  void move(int s, int from, int to) {
    occ_[s][static_cast<std::size_t>(from)] = 0;
    occ_[s][static_cast<std::size_t>(to)] = 1;
    if (m_ <= 64) mask_[s] ^= (std::uint64_t{1} << from) | (std::uint64_t{1} << to);
  }

  // Moves the electrons in occ_, forms the address and the sign of the coupled element, calls
  // `visit` with them and moves the electrons back.
  template <class Visit>
  void emit(int phase, std::initializer_list<std::pair<int, orbital_move>> moves, Visit&& visit) {
    for (const auto& [s, mv] : moves) move(s, mv.i, mv.a);
    bool moved[2] = {false, false};
    for (const auto& [s, mv] : moves) moved[s] = true;
    const i64 index = address(moved[0], moved[1]);
    visit(index, phase * parity_ * other_parity_);
    for (const auto& [s, mv] : moves) move(s, mv.a, mv.i);
  }

  // (-1)^(occupied orbitals strictly between i and a): the phase of a+_a a_i.
  int single_phase(int s, int i, int a) const {
    const int* below = below_[s].data();
    return (below[i] + below[a] - (i < a)) % 2 ? -1 : 1;
  }

  template <class Visitor> void singles(int s, int dk, Visitor& v) {
    if (const moved_string* t = single_targets(s, dk)) {
      const i64 base = cached_[1 - s];
      const int sign = unmoved_sign(s);
      for (const moved_string* end = t + singles_cache_[s].stride; t != end; ++t)
        v.single(base + t->part, sign * t->sign, s, t->i, t->a);
      return;
    }
    ensure_lists(s);
    const std::vector<orbital_move>& list = singles_[s][dk + 1];
    for (const orbital_move& x : list)
      emit(single_phase(s, x.i, x.a), {{s, x}},
           [&](i64 index, int sign) { v.single(index, sign, s, x.i, x.a); });
  }

  // i < j -> a < b within spin s, a+_a a_i a+_b a_j: the occupied pairs i < j grouped by the
  // reference orbitals among them (removing one adds a hole) and the empty pairs a < b by the
  // virtual orbitals among them; together they change the level by (occupied group + empty
  // group) - 2.
  // The phase of i < j -> a < b within spin s on the loaded string.
  int double_phase(int s, int i, int j, int a, int b) const {
    const int* below = below_[s].data();
    const int exponent = below[j] + below[b] - (j < b) + below[i] - (j < i) + (b < i) + below[a] -
                         (j < a) + (b < a) - (i < a);
    return exponent % 2 ? -1 : 1;
  }

  // f(i, j, a, b) for the same-spin doubles of spin s changing its level by dk, in walk order.
  template <class F> void for_each_double(int s, int dk, F&& f) const {
    for (int r = 0; r <= 2; ++r) {
      const int e = dk + 2 - r;
      if (e < 0 || e > 2) continue;
      for (const orbital_move& removed : occupied_pairs_[s][r])
        for (const orbital_move& added : empty_pairs_[s][e])
          f(removed.i, removed.a, added.i, added.a);
    }
  }

  template <class Visitor> void same_spin_doubles(int s, int dk, Visitor& v) {
    const auto count = [&] {
      ensure_lists(s);
      std::size_t n = 0;
      for (int r = 0; r <= 2; ++r) {
        const int e = dk + 2 - r;
        if (e >= 0 && e <= 2) n += occupied_pairs_[s][r].size() * empty_pairs_[s][e].size();
      }
      return n;
    };
    const moved_string* t = cached_targets(doubles_cache_[s], s, count, [&](moved_string* out) {
      // moved() records the first move as (i, a) and the last as (j, b).
      for_each_double(s, dk, [&](int i, int j, int a, int b) {
        *out++ = moved(s, {{i, a}, {j, b}}, double_phase(s, i, j, a, b));
      });
    });
    if (t) {
      const i64 base = cached_[1 - s];
      const int sign = unmoved_sign(s);
      for (const moved_string* end = t + doubles_cache_[s].stride; t != end; ++t)
        v.same_spin(base + t->part, sign * t->sign, s, t->i, t->j, t->a, t->b);
      return;
    }
    ensure_lists(s);
    const int* below = below_[s].data();
    for (int r = 0; r <= 2; ++r) {
      const int e = dk + 2 - r;
      if (e < 0 || e > 2) continue;
      for (const orbital_move& removed : occupied_pairs_[s][r])
        for (const orbital_move& added : empty_pairs_[s][e]) {
          const int i = removed.i, j = removed.a, a = added.i, b = added.a;
          const int exponent = below[j] + below[b] - (j < b) + below[i] - (j < i) + (b < i) +
                               below[a] - (j < a) + (b < a) - (i < a);
          emit(exponent % 2 ? -1 : 1, {{s, {j, b}}, {s, {i, a}}},
               [&](i64 index, int sign) { v.same_spin(index, sign, s, i, j, a, b); });
        }
    }
  }

  // Alpha i -> a with beta j -> b: the share of each spin's new string in the address and its
  // sign (phase of the move times the string's sort parity) are formed once per move.
  template <class Visitor> void opposite_doubles(int da, int db, Visitor& v) {
    const moved_string* targets[2] = {nullptr, nullptr};
    std::size_t counts[2] = {0, 0};
    for (int s = 0; s < 2; ++s) {
      targets[s] = single_targets(s, s == 0 ? da : db);
      if (targets[s]) {
        counts[s] = singles_cache_[s].stride;
        continue;
      }
      ensure_lists(s);
      counts[s] = singles_[s][(s == 0 ? da : db) + 1].size();
      if (moved_valid_[s]) continue;
      moved_valid_[s] = true;
      moved_[s].clear();
      for (const orbital_move& x : singles_[s][(s == 0 ? da : db) + 1])
        moved_[s].push_back(moved(s, {{x.i, x.a}}, single_phase(s, x.i, x.a)));
    }
    for (int s = 0; s < 2; ++s)
      if (!targets[s]) targets[s] = moved_[s].data();
    for (std::size_t j = 0; j < counts[1]; ++j) {
      const moved_string& sy = targets[1][j];
      for (std::size_t i = 0; i < counts[0]; ++i) {
        const moved_string& sx = targets[0][i];
        v.opposite(sx.part + sy.part, parity_ * sx.sign * sy.sign, sx.i, sx.a, sy.i, sy.a);
      }
    }
  }

  std::vector<moved_string> moved_[2];
  string_cache singles_cache_[2], doubles_cache_[2];
  int cache_ka_ = -1, cache_kb_ = -1;
  int load_ka_ = 0, load_kb_ = 0;
  bool lists_ready_[2] = {false, false}; // singles_ and the pair lists of spin s formed
  i64 strings_[2] = {0, 0}, particle_strings_[2] = {1, 1}, rank_[2] = {0, 0};
  int choose_levels_ = 0;
  std::vector<i64> choose_;              // C(p, j) at (j - 1)(m + 1) + p, j = 1 .. choose_levels_
  bool moved_valid_[2] = {false, false}; // moved_[s] formed from the string now loaded
  std::vector<int> key_[2];
  int spin_parity_[2] = {1, 1};

  int n_[2];
  int m_, oa_, ob_;
  int width_ = 1;
  std::vector<std::int32_t> table_;
  i64 holes_a_ = 1, particles_a_ = 1, particles_b_ = 1;
  std::vector<char> occ_[2];
  std::uint64_t mask_[2] = {0, 0}; // the occupations as bits when m <= 64
  std::vector<int> below_[2];
  std::vector<orbital_move> singles_[2][3];
  std::vector<orbital_move> occupied_pairs_[2][3], empty_pairs_[2][3]; // (lower, higher)
  std::vector<detci_excitation> delta_[2];
  int parity_ = 1, other_parity_ = 1;
  i64 cached_[2] = {0, 0};
  int cached_sign_[2] = {1, 1};
};

} // namespace molvane
