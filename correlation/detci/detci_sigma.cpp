#include "correlation/detci/detci_sigma.h"

#include "correlation/ci/detci_strings.h"
#include "correlation/detci/casci_walk.h"
#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_operand.h"
#include "runtime/mp.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace molvane {

namespace {

using i64 = std::int64_t;

// Which Fock matrices a kernel reads (and node 0 broadcasts).
enum sigma_fock { fock_none = 0, fock_alpha = 1, fock_beta = 2, fock_both = 3 };

// One coupled pair of blocks: the walked block (wa, wb), the other block (oa, ob), and whether
// the walked block is the target (down kernels) or the source (all others).
struct sigma_pair {
  int wa, wb, oa, ob;
  bool walked_is_target;
  sigma_fock fock;
};

// The operands as the inner loops read them: the Fock matrices dense m x m, the packed
// integrals through a table of orbital-pair indices.
class sigma_operands {
public:
  sigma_operands(const double* fa, const double* fb, const double* v, int m)
      : m_(m), v_(v), pair_(static_cast<std::size_t>(m) * m),
        fock_(2 * static_cast<std::size_t>(m) * m, 0.0) {
    for (int p = 0; p < m; ++p)
      for (int q = 0; q < m; ++q) {
        const std::int64_t pq = casci_pair(p, q);
        pair_[static_cast<std::size_t>(p * m + q)] = pq;
        if (fa) fock_[static_cast<std::size_t>(p * m + q)] = fa[pq];
        if (fb) fock_[static_cast<std::size_t>((m + p) * m + q)] = fb[pq];
      }
  }
  double fock(int spin, int p, int q) const {
    return fock_[static_cast<std::size_t>((spin * m_ + p) * m_ + q)];
  }
  double eri(int p, int q, int r, int s) const {
    const std::int64_t pq = pair_[static_cast<std::size_t>(p * m_ + q)];
    const std::int64_t rs = pair_[static_cast<std::size_t>(r * m_ + s)];
    return pq >= rs ? v_[pq * (pq + 1) / 2 + rs] : v_[rs * (rs + 1) / 2 + pq];
  }

private:
  int m_;
  const double* v_;
  std::vector<std::int64_t> pair_;
  std::vector<double> fock_;
};

// Change of the excitation level of a spin with n electrons when orbital `removed` empties and
// `added` fills: +1 (a new hole-particle pair), -1 (one fewer) or 0.
int level_change(int n, int removed, int added) {
  return ((removed < n ? 1 : -1) + (added >= n ? 1 : -1)) / 2;
}

std::uint64_t low_bits(int n) {
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// A move of one electron i -> a within one spin.
struct orbital_move {
  int i, a;
};

// The couplings of one determinant of the walked block with the determinants of the other
// block, as (H - E_ref) matrix elements between the two elements. The moves of the loaded
// determinant are grouped by the level change they make, so that a kernel visits only the
// moves that reach its other block.
class sigma_coupler {
public:
  sigma_coupler(const sigma_operands& g, int na, int nb, int m, int oa, int ob)
      : g_(g), n_{na, nb}, m_(m), oa_(oa), ob_(ob) {
    width_ = std::max({na, m - na, nb, m - nb}) + 1;
    const int levels = std::max({oa, ob, 1});
    table_.resize(static_cast<std::size_t>(width_) * levels);
    detci_build_address_table(table_, width_, levels);
    holes_a_ = binomial(na, oa);
    particles_a_ = binomial(m - na, oa);
    particles_b_ = binomial(m - nb, ob);
    for (int s = 0; s < 2; ++s) {
      occ_[s].assign(static_cast<std::size_t>(m), 0);
      below_[s].assign(static_cast<std::size_t>(m) + 1, 0);
    }
  }

  // Loads the walked element (ascending holes and particles of each spin at levels ka, kb).
  void load(int ka, int kb, const int* ha, const int* hb, const int* pa, const int* pb) {
    const int k[2] = {ka, kb};
    const int* holes[2] = {ha, hb};
    const int* particles[2] = {pa, pb};
    parity_ = 1;
    for (int s = 0; s < 2; ++s) {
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
      parity_ *= in_place_parity(s, k[s], holes[s]);
      mask_[s] = 0;
      if (m_ <= 64)
        for (int p = 0; p < m_; ++p) mask_[s] |= std::uint64_t{occ[p] != 0} << p;
      int* below = below_[s].data();
      below[0] = 0;
      for (int p = 0; p < m_; ++p) below[p + 1] = below[p] + occ[p];
      // A spin whose level the other block shares keeps its share of the address when only
      // the other spin moves.
      if (k[s] == (s == 0 ? oa_ : ob_)) cached_[s] = string_part(s, &cached_sign_[s]);
      // Singles by level change (index change + 1).
      for (auto& list : singles_[s]) list.clear();
      for (int i = 0; i < m_; ++i) {
        if (!occ[i]) continue;
        for (int a = 0; a < m_; ++a)
          if (!occ[a]) singles_[s][level_change(n, i, a) + 1].push_back({i, a});
      }
      // Pairs of one spin's occupied and of its empty orbitals, by their count of reference
      // (occupied pairs) or virtual (empty pairs) orbitals.
      for (int r = 0; r < 3; ++r) {
        occupied_pairs_[s][r].clear();
        empty_pairs_[s][r].clear();
      }
      for (int j = 0; j < m_; ++j)
        for (int i = 0; i < j; ++i) {
          if (occ[i] && occ[j]) occupied_pairs_[s][(i < n) + (j < n)].push_back({i, j});
          if (!occ[i] && !occ[j]) empty_pairs_[s][(i >= n) + (j >= n)].push_back({i, j});
        }
    }
  }

  // Calls add(index in the other block, value) for every element of the other block coupled
  // with the loaded one (the loaded one itself included when the blocks coincide).
  template <class Add> void couple(int ka, int kb, Add&& add) {
    const int da = oa_ - ka, db = ob_ - kb;
    if (da == 0 && db == 0) add(address(false, false), diagonal());
    for (int s = 0; s < 2; ++s) {
      const int dk = s == 0 ? da : db, other = s == 0 ? db : da;
      if (other != 0) continue;
      if (dk >= -1 && dk <= 1) singles(s, dk, add);
      if (dk >= -2 && dk <= 2) same_spin_doubles(s, dk, add);
    }
    if (da >= -1 && da <= 1 && db >= -1 && db <= 1) opposite_doubles(da, db, add);
  }

private:
  struct excitation {
    int orbital, sign;
  };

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

  double diagonal() const {
    double e = 0;
    for (int s = 0; s < 2; ++s)
      for (const excitation& x : delta_[s]) {
        e += x.sign * g_.fock(s, x.orbital, x.orbital);
        for (int t = 0; t < 2; ++t)
          for (const excitation& y : delta_[t]) {
            double w = g_.eri(x.orbital, x.orbital, y.orbital, y.orbital);
            if (s == t) w -= g_.eri(x.orbital, y.orbital, y.orbital, x.orbital);
            e += 0.5 * x.sign * y.sign * w;
          }
      }
    return e;
  }

  // F_s(a, i) with the two-electron corrections of the loaded determinant's excitations.
  double single_value(int s, int i, int a) const {
    double e = g_.fock(s, a, i);
    for (int t = 0; t < 2; ++t)
      for (const excitation& x : delta_[t]) {
        double w = g_.eri(a, i, x.orbital, x.orbital);
        if (s == t) w -= g_.eri(a, x.orbital, x.orbital, i);
        e += x.sign * w;
      }
    return e;
  }

  void move(int s, int from, int to) {
    occ_[s][static_cast<std::size_t>(from)] = 0;
    occ_[s][static_cast<std::size_t>(to)] = 1;
    if (m_ <= 64) mask_[s] ^= (std::uint64_t{1} << from) | (std::uint64_t{1} << to);
  }

  // Moves the electrons in occ_, emits the coupling and moves them back.
  template <class Add>
  void emit(int phase, double value, std::initializer_list<std::pair<int, orbital_move>> moves,
            Add& add) {
    for (const auto& [s, mv] : moves) move(s, mv.i, mv.a);
    bool moved[2] = {false, false};
    for (const auto& [s, mv] : moves) moved[s] = true;
    const i64 index = address(moved[0], moved[1]);
    add(index, phase * parity_ * other_parity_ * value);
    for (const auto& [s, mv] : moves) move(s, mv.a, mv.i);
  }

  // (-1)^(occupied orbitals strictly between i and a): the phase of a+_a a_i.
  int single_phase(int s, int i, int a) const {
    const int* below = below_[s].data();
    return (below[i] + below[a] - (i < a)) % 2 ? -1 : 1;
  }

  template <class Add> void singles(int s, int dk, Add& add) {
    for (const orbital_move& x : singles_[s][dk + 1])
      emit(single_phase(s, x.i, x.a), single_value(s, x.i, x.a), {{s, x}}, add);
  }

  // i < j -> a < b within spin s, a+_a a_i a+_b a_j: the occupied pairs i < j grouped by the
  // reference orbitals among them (removing one adds a hole) and the empty pairs a < b by the
  // virtual orbitals among them; together they change the level by (occupied group + empty
  // group) - 2.
  template <class Add> void same_spin_doubles(int s, int dk, Add& add) {
    const int* below = below_[s].data();
    for (int r = 0; r <= 2; ++r) {
      const int e = dk + 2 - r;
      if (e < 0 || e > 2) continue;
      for (const orbital_move& removed : occupied_pairs_[s][r])
        for (const orbital_move& added : empty_pairs_[s][e]) {
          const int i = removed.i, j = removed.a, a = added.i, b = added.a;
          const double value = g_.eri(a, i, b, j) - g_.eri(a, j, b, i);
          const int exponent = below[j] + below[b] - (j < b) + below[i] - (j < i) + (b < i) +
                               below[a] - (j < a) + (b < a) - (i < a);
          emit(exponent % 2 ? -1 : 1, value, {{s, {j, b}}, {s, {i, a}}}, add);
        }
    }
  }

  // Alpha i -> a with beta j -> b: the share of each spin's new string in the address and its
  // sign (phase of the move times the string's sort parity) are formed once per move.
  template <class Add> void opposite_doubles(int da, int db, Add& add) {
    for (int s = 0; s < 2; ++s) {
      moved_[s].clear();
      for (const orbital_move& x : singles_[s][(s == 0 ? da : db) + 1]) {
        move(s, x.i, x.a);
        int sign = 1;
        const i64 part = string_part(s, &sign);
        move(s, x.a, x.i);
        moved_[s].push_back({part, sign * single_phase(s, x.i, x.a)});
      }
    }
    const std::vector<orbital_move>& alpha = singles_[0][da + 1];
    const std::vector<orbital_move>& beta = singles_[1][db + 1];
    for (std::size_t j = 0; j < beta.size(); ++j) {
      const orbital_move& y = beta[j];
      const moved_string& sy = moved_[1][j];
      for (std::size_t i = 0; i < alpha.size(); ++i) {
        const orbital_move& x = alpha[i];
        const moved_string& sx = moved_[0][i];
        add(sx.part + sy.part, parity_ * sx.sign * sy.sign * g_.eri(x.a, x.i, y.a, y.i));
      }
    }
  }

  struct moved_string {
    i64 part;
    int sign;
  };
  std::vector<moved_string> moved_[2];

  const sigma_operands& g_;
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
  std::vector<excitation> delta_[2];
  int parity_ = 1, other_parity_ = 1;
  i64 cached_[2] = {0, 0};
  int cached_sign_[2] = {1, 1};
};

i64 block_size(int na, int nb, int m, int ka, int kb) {
  return binomial(na, ka) * binomial(m - na, ka) * binomial(nb, kb) * binomial(m - nb, kb);
}

// The common protocol: operands to every node, the walked block's rows dealt over the nodes,
// the partial targets summed onto node 0.
void sigma_kernel(double* sigma, const double* c, const double* fa, const double* fb,
                  const double* v, int na, int nb, int m, const sigma_pair& pair) {
  const i64 walked = block_size(na, nb, m, pair.wa, pair.wb);
  const i64 other = block_size(na, nb, m, pair.oa, pair.ob);
  if (walked <= 0 || other <= 0 || pair.oa < 0 || pair.ob < 0) return;
  const i64 target_size = pair.walked_is_target ? walked : other;
  const i64 source_size = pair.walked_is_target ? other : walked;
  const i64 fock_size = i64{m} * (m + 1) / 2;
  const i64 v_size = fock_size * (fock_size + 1) / 2;

  const detci_operand target(sigma, target_size, true);
  const detci_operand source(c, source_size);
  mp_bcast(source.data(), source_size);
  const detci_operand alpha(fa, pair.fock & fock_alpha ? fock_size : 0);
  if (pair.fock & fock_alpha) mp_bcast(alpha.data(), fock_size);
  const detci_operand beta(fb, pair.fock & fock_beta ? fock_size : 0);
  if (pair.fock & fock_beta) mp_bcast(beta.data(), fock_size);
  const detci_operand integrals(v, v_size);
  mp_bcast(integrals.data(), v_size);

  const sigma_operands g(pair.fock & fock_alpha ? alpha.data() : nullptr,
                         pair.fock & fock_beta ? beta.data() : nullptr, integrals.data(), m);
  sigma_coupler coupler(g, na, nb, m, pair.oa, pair.ob);
  const int nodes = mp_nodes(), node = mp_node();
  detci_walk_block(
      na, nb, m, pair.wa, pair.wb, [&](i64 row) { return row % nodes == node; },
      [&](i64 index, const int* ha, const int* hb, const int* pa, const int* pb) {
        coupler.load(pair.wa, pair.wb, ha, hb, pa, pb);
        if (pair.walked_is_target) {
          double sum = 0;
          coupler.couple(pair.wa, pair.wb, [&](i64 o, double value) { sum += value * source[o]; });
          target[index] += sum;
        } else {
          const double x = source[index];
          if (x == 0) return;
          coupler.couple(pair.wa, pair.wb, [&](i64 o, double value) { target[o] += value * x; });
        }
      });
  mp_sum(target.data(), target_size);
}

} // namespace

void detci_sigma_diag(double* sigma, const double* c, const double* fa, const double* fb,
                      const double* v, int na, int nb, int m, int ka, int kb) {
  sigma_kernel(sigma, c, fa, fb, v, na, nb, m, {ka, kb, ka, kb, false, fock_both});
}

void detci_sigma_down_a(double* sigma, const double* c, const double* fa, const double* v, int na,
                        int nb, int m, int ka, int kb) {
  sigma_kernel(sigma, c, fa, nullptr, v, na, nb, m, {ka - 1, kb, ka, kb, true, fock_alpha});
}

void detci_sigma_down_b(double* sigma, const double* c, const double* fb, const double* v, int na,
                        int nb, int m, int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, fb, v, na, nb, m, {ka, kb - 1, ka, kb, true, fock_beta});
}

void detci_sigma_up_a(double* sigma, const double* c, const double* fa, const double* v, int na,
                      int nb, int m, int ka, int kb) {
  sigma_kernel(sigma, c, fa, nullptr, v, na, nb, m, {ka - 1, kb, ka, kb, false, fock_alpha});
}

void detci_sigma_up_b(double* sigma, const double* c, const double* fb, const double* v, int na,
                      int nb, int m, int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, fb, v, na, nb, m, {ka, kb - 1, ka, kb, false, fock_beta});
}

void detci_sigma_down_aa(double* sigma, const double* c, const double* v, int na, int nb, int m,
                         int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m, {ka - 2, kb, ka, kb, true, fock_none});
}

void detci_sigma_down_ab(double* sigma, const double* c, const double* v, int na, int nb, int m,
                         int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m, {ka - 1, kb - 1, ka, kb, true, fock_none});
}

void detci_sigma_down_bb(double* sigma, const double* c, const double* v, int na, int nb, int m,
                         int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m, {ka, kb - 2, ka, kb, true, fock_none});
}

void detci_sigma_up_aa(double* sigma, const double* c, const double* v, int na, int nb, int m,
                       int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m, {ka - 2, kb, ka, kb, false, fock_none});
}

void detci_sigma_up_ab(double* sigma, const double* c, const double* v, int na, int nb, int m,
                       int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m,
               {ka - 1, kb - 1, ka, kb, false, fock_none});
}

void detci_sigma_up_bb(double* sigma, const double* c, const double* v, int na, int nb, int m,
                       int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m, {ka, kb - 2, ka, kb, false, fock_none});
}

void detci_sigma_up_a_down_b(double* sigma, const double* c, const double* v, int na, int nb, int m,
                             int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m,
               {ka, kb, ka + 1, kb - 1, false, fock_none});
}

void detci_sigma_down_a_up_b(double* sigma, const double* c, const double* v, int na, int nb, int m,
                             int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m,
               {ka, kb, ka - 1, kb + 1, false, fock_none});
}

} // namespace molvane
