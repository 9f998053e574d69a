#include "correlation/detci/casci_kernels.h"

#include "correlation/detci/casci_walk.h"
#include "correlation/detci/detci_operand.h"
#include "correlation/detci/detci_row_sums.h"
#include "correlation/detci/detci_spin_strings.h"
#include "linalg/vec.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace molvane {

casci_integrals::casci_integrals(const double* h_packed, const double* v_packed, int offset, int m)
    : m_(m), pairs_(std::int64_t{m} * (m + 1) / 2), h_(std::int64_t{m} * m), v_(pairs_ * pairs_) {
  for (int q = 0; q < m; ++q)
    for (int p = 0; p < m; ++p)
      h_[std::int64_t{q} * m + p] = h_packed[casci_pair(offset + q, offset + p)];
  for (int p = 0; p < m; ++p)
    for (int q = 0; q <= p; ++q) {
      const std::int64_t pq = casci_pair(offset + p, offset + q);
      for (int r = 0; r < m; ++r)
        for (int s = 0; s <= r; ++s)
          v_[casci_pair(p, q) * pairs_ + casci_pair(r, s)] =
              v_packed[casci_pair(pq, casci_pair(offset + r, offset + s))];
    }
}

namespace {

std::int64_t pair_count(int orbitals) {
  return std::int64_t{orbitals} * (orbitals + 1) / 2;
}

// The same-spin part of H for the strings of one spin, each string's couplings merged by
// target string: the singles with h(q, p) and the same-spin doubles (re-insertions included),
// so that a scatter meets every target once; couplings that sum to zero are left out.
struct merged_coupling {
  std::int64_t target;
  double value;
};
class spin_operator {
public:
  // The couplings of the strings s with s mod stride = own; the others have none.
  spin_operator(const casci_string_tables& t, const casci_integrals& g, int stride = 1, int own = 0)
      : start_(t.strings() + 1), entries_((t.strings() + stride - 1) / stride *
                                          (t.singles_per_string() + t.doubles_per_string())) {
    std::vector<double> sum(static_cast<std::size_t>(t.strings()), 0.0);
    std::vector<char> listed(sum.size(), 0);
    std::vector<std::int64_t> order;
    std::int64_t n = 0;
    for (std::int64_t s = 0; s < t.strings(); ++s) {
      start_[s] = n;
      if (s % stride != own) continue;
      const auto add = [&](std::int64_t target, double value) {
        const auto k = static_cast<std::size_t>(target);
        if (!listed[k]) {
          listed[k] = 1;
          order.push_back(target);
        }
        sum[k] += value;
      };
      const casci_single* single = t.singles(s);
      for (std::int64_t i = 0; i < t.singles_per_string(); ++i)
        add(single[i].target, single[i].sign * g.h(single[i].q, single[i].p));
      const casci_double* twice = t.doubles(s);
      for (std::int64_t i = 0; i < t.doubles_per_string(); ++i)
        add(twice[i].target,
            twice[i].sign * g.antisymmetrised(twice[i].u, twice[i].v, twice[i].x, twice[i].y));
      for (const std::int64_t target : order) {
        const auto k = static_cast<std::size_t>(target);
        if (sum[k] != 0) entries_[n++] = {target, sum[k]};
        sum[k] = 0.0;
        listed[k] = 0;
      }
      order.clear();
    }
    start_[t.strings()] = n;
  }
  // Every target t becomes f(t) (the row that holds string t).
  template <class F> void retarget(F f) {
    for (std::int64_t k = 0; k < start_[start_.size() - 1]; ++k)
      entries_[k].target = f(entries_[k].target);
  }
  const merged_coupling* begin(std::int64_t s) const { return entries_.data() + start_[s]; }
  const merged_coupling* end(std::int64_t s) const { return entries_.data() + start_[s + 1]; }

private:
  mem_array<std::int64_t> start_;
  mem_array<merged_coupling> entries_;
};

// The node's beta singles of one pair are taken in pieces of at most this many; the sums of
// rows run over column chunks of this many in registers.
constexpr std::int64_t casci_piece = 64;
constexpr int casci_chunk = 32;

// The same-spin part of sigma for the rows s = first, first + step, ... below `end` of a matrix
// whose rows are the strings of one spin: out row (s - first) / step gains sum over t of F_s(t)
// row t of c, with F the merged couplings of that spin; rows of c and of out `ldc` and `ldo`
// apart, `width` columns (with `padded`, readable up to the next multiple of 4).
struct same_spin_rows {
  std::int64_t first, step, end;
  const double* c;
  std::int64_t ldc;
  double* out;
  std::int64_t ldo, width;
  bool padded;
};
void casci_sigma_same_spin(const spin_operator& op, const same_spin_rows& r) {
  for (std::int64_t s = r.first, k = 0; s < r.end; s += r.step, ++k) {
    const merged_coupling* e = op.begin(s);
    const std::int64_t n = op.end(s) - e;
    if (n == 0) continue;
    const auto term = [&](std::int64_t i) {
      return detci_row_term{e[i].value, r.c + e[i].target * r.ldc};
    };
    double* row = r.out + k * r.ldo;
    detci_sum_rows<casci_chunk>(detci_terms_by{n, term}, r.width, r.padded,
                                [&](std::int64_t x0, const double* sum, std::int64_t count) {
                                  for (std::int64_t x = 0; x < count; ++x) row[x0 + x] += sum[x];
                                });
  }
}

// to[j ldt + i] := from[i ldf + j] (or += with `add`) for a rows x columns matrix `from`, in
// tiles.
void transpose(double* to, std::int64_t ldt, const double* from, std::int64_t ldf,
               std::int64_t rows, std::int64_t columns, bool add) {
  constexpr std::int64_t tile = 32;
  for (std::int64_t i0 = 0; i0 < rows; i0 += tile)
    for (std::int64_t j0 = 0; j0 < columns; j0 += tile)
      for (std::int64_t i = i0; i < std::min(rows, i0 + tile); ++i)
        for (std::int64_t j = j0; j < std::min(columns, j0 + tile); ++j)
          to[j * ldt + i] = (add ? to[j * ldt + i] : 0.0) + from[i * ldf + j];
}

std::int64_t round_up(std::int64_t n, std::int64_t multiple) {
  return (n + multiple - 1) / multiple * multiple;
}

// The first row of node k when the rows of all nodes lie node after node (node 0's rows, then
// node 1's, ...), the layout of the copy of c that casci_sigma works on: node k's rows arrive
// in one piece and every node's own rows lie together.
std::int64_t first_row(const casci_dimensions& d, int k) {
  std::int64_t first = 0;
  for (int l = 0; l < k; ++l) first += casci_own_rows(d, l);
  return first;
}
struct node_after_node {
  std::vector<std::int64_t> first;
  explicit node_after_node(const casci_dimensions& d) {
    for (int k = 0; k <= mp_nodes(); ++k) first.push_back(first_row(d, k));
  }
  // The row of beta string b.
  std::int64_t row(std::int64_t b) const {
    const std::int64_t nodes = mp_nodes();
    return first[static_cast<std::size_t>(b % nodes)] + b / nodes;
  }
};

// Node k's `count` rows (`from`, one after the other) stored into, or with `add` added to, their
// places in the vector `result`.
void file_rows(double* result, const double* from, int k, std::int64_t count,
               const casci_dimensions& d, bool add) {
  const int nodes = mp_nodes();
  for (std::int64_t j = 0; j < count; ++j) {
    double* out = result + (k + j * nodes) * d.ca;
    const double* in = from + j * d.ca;
    for (std::int64_t a = 0; a < d.ca; ++a) out[a] = (add ? out[a] : 0.0) + in[a];
  }
}

// Collects every node's rows into node 0's vector `result`, adding them with `add`, else storing
// them: on one host through the host area (every node writes its rows there, node after node),
// otherwise one message from each node.
void collect_rows(double* result, const double* rows, const casci_dimensions& d, bool add) {
  const int nodes = mp_nodes();
  if (double* area = casci_shared_area(d.nt)) {
    const std::int64_t own = casci_own_rows(d, mp_node());
    std::copy(rows, rows + own * d.ca, area + first_row(d, mp_node()) * d.ca);
    mp_host_area_fence();
    if (mp_master())
      for (int k = 0; k < nodes; ++k)
        file_rows(result, area + first_row(d, k) * d.ca, k, casci_own_rows(d, k), d, add);
    return;
  }
  if (!mp_master()) {
    if (const std::int64_t own = casci_own_rows(d, mp_node()); own > 0)
      mp(const_cast<double*>(rows), own * d.ca, mp_double, 0, 's');
    return;
  }
  // None has more rows than node 0.
  std::optional<mem_array<double>> incoming;
  if (nodes > 1) incoming.emplace(std::max<std::int64_t>(casci_own_rows(d, 0), 1) * d.ca);
  for (int k = 0; k < nodes; ++k) {
    const std::int64_t count = casci_own_rows(d, k);
    if (count == 0) continue;
    const double* from = rows;
    if (k > 0) {
      mp(incoming->data(), count * d.ca, mp_double, k, 'r');
      from = incoming->data();
    }
    file_rows(result, from, k, count, d, add);
  }
}

} // namespace

std::int64_t casci_own_rows(const casci_dimensions& d, int k) {
  const int nodes = mp_nodes();
  return d.cb > k ? (d.cb - k + nodes - 1) / nodes : 0;
}

void casci_deal_rows(double* rows, const double* vector, const casci_dimensions& d) {
  const int nodes = mp_nodes();
  // On one host node 0 places the vector in the host area and every node copies its rows.
  if (double* area = casci_shared_area(d.nt)) {
    if (mp_master()) std::copy(vector, vector + d.nt, area);
    mp_host_area_fence();
    const int node = mp_node();
    for (std::int64_t j = 0; j < casci_own_rows(d, node); ++j) {
      const double* from = area + (node + j * nodes) * d.ca;
      std::copy(from, from + d.ca, rows + j * d.ca);
    }
    return;
  }
  if (!mp_master()) {
    if (const std::int64_t own = casci_own_rows(d, mp_node()); own > 0)
      mp(rows, own * d.ca, mp_double, 0, 'r');
    return;
  }
  std::optional<mem_array<double>> outgoing;
  if (nodes > 1) outgoing.emplace(std::max<std::int64_t>(casci_own_rows(d, 0), 1) * d.ca);
  for (int k = nodes - 1; k >= 0; --k) {
    const std::int64_t count = casci_own_rows(d, k);
    if (count == 0) continue;
    double* to = k == 0 ? rows : outgoing->data();
    for (std::int64_t j = 0; j < count; ++j)
      std::copy(vector + (k + j * nodes) * d.ca, vector + (k + j * nodes + 1) * d.ca,
                to + j * d.ca);
    if (k > 0) mp(to, count * d.ca, mp_double, k, 's');
  }
}

void casci_collect_rows(double* vector, const double* rows, const casci_dimensions& d) {
  collect_rows(vector, rows, d, false);
}

// An alpha single as the alpha-beta part reads it: the target string, the orbital pair and the
// phase.
struct casci_opposite_term {
  std::int32_t target, pair;
  double sign;
};

// What casci_sigma keeps for one Hamiltonian. The node's rows of sigma are the beta strings
// b = node + j nodes (j < own): their beta-beta couplings, every alpha string's alpha-alpha
// couplings, the alpha singles of every string, and the node's beta singles filed by orbital
// pair in pieces of at most 64 (`from` the row j, `to` the row of the target string). Rows of c
// are read from a copy laid out node after node (`layout`): the beta couplings and the pieces
// name rows of that copy, not strings.
struct casci_sigma_tables {
  casci_dimensions d;
  std::int64_t own = 0;
  std::optional<node_after_node> layout;
  detci_pair_lists pieces;
  std::vector<std::int64_t> pair_of_piece;
  std::optional<casci_integrals> g;
  std::optional<casci_string_tables> alpha, beta;
  std::optional<spin_operator> alpha_op, beta_op;
  // The alpha singles p -> q with p != q filed by p m + q (string `from`, target `to`), for S^2.
  std::vector<std::int64_t> alpha_moves_start;
  std::vector<detci_pair_move> alpha_moves;
  // The alpha singles as the alpha-beta part reads them, for each group of beta pairs whose
  // integrals (pq|rs) vanish for the same alpha pairs rs: the singles of string a in group k
  // are opposite_terms[opposite_start[k ca + a] .. opposite_start[k ca + a + 1]), those whose
  // integral vanishes for every pair of the group left out. The group of each piece.
  std::vector<std::int64_t> opposite_start;
  std::vector<casci_opposite_term> opposite_terms;
  std::vector<std::int64_t> group_of_piece;
  const casci_string_tables& beta_strings() const { return beta ? *beta : *alpha; }
};

namespace {

// t.alpha_moves: the alpha singles p -> q (p != q) of every string, filed by p m + q, each
// list by ascending string.
void file_alpha_moves(casci_sigma_tables& t) {
  const casci_string_tables& alpha = *t.alpha;
  const std::int64_t m = t.d.m;
  const auto each_move = [&](auto f) {
    for (std::int64_t a = 0; a < alpha.strings(); ++a) {
      const casci_single* s = alpha.singles(a);
      for (std::int64_t i = 0; i < alpha.singles_per_string(); ++i)
        if (s[i].q != s[i].p) f(a, static_cast<std::size_t>(s[i].q * m + s[i].p), s[i]);
    }
  };
  std::vector<std::int64_t>& start = t.alpha_moves_start;
  start.assign(static_cast<std::size_t>(m * m + 1), 0);
  each_move([&](std::int64_t, std::size_t key, const casci_single&) { ++start[key + 1]; });
  for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
  t.alpha_moves.resize(static_cast<std::size_t>(start.back()));
  std::vector<std::int64_t> next(start.begin(), start.end() - 1);
  each_move([&](std::int64_t a, std::size_t key, const casci_single& s) {
    t.alpha_moves[static_cast<std::size_t>(next[key]++)] = {static_cast<std::int32_t>(a), s.target,
                                                            s.sign};
  });
}

// At most this many groups of beta pairs by the alpha pairs their integrals vanish for (the
// symmetry blocks of the integrals); with more, one group of all pairs.
constexpr std::size_t casci_pair_groups = 8;

// t.opposite_*: the beta pairs grouped by the set of alpha pairs with a nonzero integral
// (first appearance in pair order numbers the groups; all pairs in one group with the union of
// the sets when there are more than casci_pair_groups), and each string's alpha singles in
// walk order, those outside its group's set left out. The group of each piece.
void file_opposite_terms(casci_sigma_tables& t) {
  const casci_integrals& g = *t.g;
  const casci_string_tables& alpha = *t.alpha;
  const std::int64_t pairs = g.pairs(), words = (pairs + 63) / 64, ca = alpha.strings();
  std::vector<std::vector<std::uint64_t>> sets;
  std::vector<std::size_t> group(static_cast<std::size_t>(pairs));
  for (std::int64_t pq = 0; pq < pairs; ++pq) {
    std::vector<std::uint64_t> set(static_cast<std::size_t>(words), 0);
    for (std::int64_t rs = 0; rs < pairs; ++rs)
      if (g.v(pq, rs) != 0) set[static_cast<std::size_t>(rs / 64)] |= std::uint64_t{1} << (rs % 64);
    const auto found = std::find(sets.begin(), sets.end(), set);
    group[static_cast<std::size_t>(pq)] = static_cast<std::size_t>(found - sets.begin());
    if (found == sets.end()) sets.push_back(std::move(set));
  }
  if (sets.size() > casci_pair_groups) {
    for (std::size_t k = 1; k < sets.size(); ++k)
      for (std::int64_t w = 0; w < words; ++w)
        sets[0][static_cast<std::size_t>(w)] |= sets[k][static_cast<std::size_t>(w)];
    sets.resize(1);
    std::fill(group.begin(), group.end(), 0);
  }
  t.opposite_start.assign(1, 0);
  t.opposite_terms.clear();
  for (const std::vector<std::uint64_t>& set : sets)
    for (std::int64_t a = 0; a < ca; ++a) {
      const casci_single* s = alpha.singles(a);
      for (std::int64_t i = 0; i < alpha.singles_per_string(); ++i)
        if (set[static_cast<std::size_t>(s[i].pair / 64)] >> (s[i].pair % 64) & 1)
          t.opposite_terms.push_back({s[i].target, s[i].pair, static_cast<double>(s[i].sign)});
      t.opposite_start.push_back(static_cast<std::int64_t>(t.opposite_terms.size()));
    }
  t.group_of_piece.clear();
  for (const std::int64_t pq : t.pair_of_piece)
    t.group_of_piece.push_back(static_cast<std::int64_t>(group[static_cast<std::size_t>(pq)]));
}

} // namespace

casci_sigma_operator::casci_sigma_operator(const double* h, const double* v, int na, int nb, int m)
    : t_(std::make_unique<casci_sigma_tables>()) {
  casci_sigma_tables& t = *t_;
  const casci_dimensions& d = t.d = casci_space(na, nb, m);
  const int nodes = mp_nodes(), node = mp_node();
  t.own = casci_own_rows(d, node);
  const node_after_node& layout = t.layout.emplace(d);
  // h and v in one message; small next to a vector.
  const std::int64_t pairs = pair_count(m), packed = pairs * (pairs + 1) / 2;
  std::vector<double> hv(static_cast<std::size_t>(pairs + packed));
  if (mp_master()) {
    std::copy(h, h + pairs, hv.begin());
    std::copy(v, v + packed, hv.begin() + pairs);
  }
  mp_bcast(hv.data(), pairs + packed);
  t.g.emplace(hv.data(), hv.data() + pairs, 0, m);
  // With Na = Nb one table serves both spins.
  t.alpha.emplace(na, m);
  if (na != nb) t.beta.emplace(nb, m, nodes, node);
  const casci_string_tables& beta = t.beta_strings();
  t.alpha_op.emplace(*t.alpha, *t.g);
  t.beta_op.emplace(beta, *t.g, nodes, node);
  t.beta_op->retarget([&](std::int64_t b) { return layout.row(b); });
  detci_pair_lists by_pair(static_cast<std::size_t>(pairs));
  for (std::int64_t j = 0; j < t.own; ++j) {
    const casci_single* s = beta.singles(node + j * nodes);
    for (std::int64_t i = 0; i < beta.singles_per_string(); ++i)
      by_pair[static_cast<std::size_t>(s[i].pair)].push_back(
          {static_cast<std::int32_t>(j), static_cast<std::int32_t>(layout.row(s[i].target)),
           s[i].sign});
  }
  file_alpha_moves(t);
  constexpr std::size_t piece = casci_piece;
  for (std::int64_t pq = 0; pq < pairs; ++pq) {
    const std::vector<detci_pair_move>& list = by_pair[static_cast<std::size_t>(pq)];
    for (std::size_t begin = 0; begin < list.size(); begin += piece) {
      const std::size_t end = std::min(list.size(), begin + piece);
      t.pieces.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(begin),
                            list.begin() + static_cast<std::ptrdiff_t>(end));
      t.pair_of_piece.push_back(pq);
    }
  }
  file_opposite_terms(t);
}

casci_sigma_operator::~casci_sigma_operator() = default;

namespace {

// The alpha-beta doubles of the node's rows, the hot part:
//   outt[a][j] += sum over the beta singles b_j -> b' (pair pq) and alpha singles a -> a'
//                 (pair rs) of sign sign' (pq|rs) c[b'][a'].
// For each piece of the node's beta singles of one pair, the rows b' it reaches are gathered
// with their signs as the columns of G[a'][x] = sign_x c[b'_x][a'], and every alpha string a
// sums its singles' rows of G, factor sign (rs|pq), in registers before the sums are scattered
// to outt[a][j_x]. The factors are formed as the sums read them (the singles of the pair's
// group, t.opposite_terms), nothing stored per string and piece.
void casci_sigma_opposite(const casci_sigma_tables& t, const double* c, double* outt,
                          std::int64_t ldo) {
  const std::int64_t ca = t.d.ca;
  mem_array<double> gathered(ca * casci_piece);
  for (std::size_t k = 0; k < t.pieces.size(); ++k) {
    const std::vector<detci_pair_move>& list = t.pieces[k];
    const std::int64_t width = static_cast<std::int64_t>(list.size());
    const std::int64_t stride = round_up(width, 4);
    constexpr std::int64_t tile = 64;
    for (std::int64_t a0 = 0; a0 < ca; a0 += tile) {
      const std::int64_t a1 = std::min(ca, a0 + tile);
      for (std::int64_t x = 0; x < width; ++x) {
        const detci_pair_move& move = list[static_cast<std::size_t>(x)];
        const double* row = c + move.to * ca;
        const double sign = move.sign;
        for (std::int64_t a = a0; a < a1; ++a) gathered[a * stride + x] = sign * row[a];
      }
      for (std::int64_t a = a0; a < a1; ++a)
        for (std::int64_t x = width; x < stride; ++x) gathered[a * stride + x] = 0;
    }
    const double* v = t.g->v_row(t.pair_of_piece[k]);
    const double* g = gathered.data();
    const std::int64_t* start = t.opposite_start.data() + t.group_of_piece[k] * ca;
    for (std::int64_t a = 0; a < ca; ++a) {
      const casci_opposite_term* e = t.opposite_terms.data() + start[a];
      const std::int64_t n = start[a + 1] - start[a];
      if (n == 0) continue;
      const auto term = [&](std::int64_t i) {
        return detci_row_term{e[i].sign * v[e[i].pair], g + e[i].target * stride};
      };
      double* target = outt + a * ldo;
      detci_sum_rows<casci_chunk>(detci_terms_by{n, term}, width, true,
                                  [&](std::int64_t x0, const double* sum, std::int64_t count) {
                                    for (std::int64_t x = 0; x < count; ++x)
                                      target[list[static_cast<std::size_t>(x0 + x)].from] += sum[x];
                                  });
    }
  }
}

// Adds every matrix element of I's excitations to H(I, J) for J <= I (row I of the lower
// triangle).
struct row_visitor {
  const casci_integrals& g;
  double* row; // h_matrix + I (I + 1)/2
  std::int64_t i = 0;
  void single(std::int64_t j, int sign, int q, int p) {
    if (j <= i) row[j] += sign * g.h(q, p);
  }
  void same_spin(std::int64_t j, int sign, int u, int v, int x, int y) {
    if (j <= i) row[j] += sign * g.antisymmetrised(u, v, x, y);
  }
  void opposite(std::int64_t j, int sign, const casci_single& a, const casci_single& b) {
    if (j <= i) row[j] += sign * g.v(a.pair, b.pair);
  }
};

// Sums H(I, J) c(J) over the excitations I -> J of one determinant.
struct gather_visitor {
  const casci_integrals& g;
  const double* c;
  double sum = 0;
  void single(std::int64_t j, int sign, int q, int p) { sum += sign * g.h(q, p) * c[j]; }
  void same_spin(std::int64_t j, int sign, int u, int v, int x, int y) {
    sum += sign * g.antisymmetrised(u, v, x, y) * c[j];
  }
  void opposite(std::int64_t j, int sign, const casci_single& a, const casci_single& b) {
    sum += sign * g.v(a.pair, b.pair) * c[j];
  }
};

// The frame of casci_sigma_by_rows: node 0's c and integrals broadcast, body(d, g, alpha,
// beta, c, sigma) adds this node's part to sigma (node 0's or zeros), the parts summed onto
// node 0.
template <class Body>
void sigma_on_nodes(double* sigma, const double* c, const double* h, const double* v, int na,
                    int nb, int m, Body body) {
  const casci_dimensions d = casci_space(na, nb, m);
  const std::int64_t pairs = pair_count(m);
  const detci_operand result(sigma, d.nt, true), x(c, d.nt), hp(h, pairs),
      vp(v, pairs * (pairs + 1) / 2);
  mp_bcast(x.data(), d.nt);
  mp_bcast(hp.data(), pairs);
  mp_bcast(vp.data(), pairs * (pairs + 1) / 2);
  {
    const casci_integrals g(hp.data(), vp.data(), 0, m);
    const casci_string_tables alpha(na, m), beta(nb, m);
    body(d, g, alpha, beta, x.data(), result.data());
  }
  mp_sum(result.data(), d.nt);
}

} // namespace

void casci_sigma_by_rows(double* sigma, const double* c, const double* h, const double* v, int na,
                         int nb, int m) {
  // Each element is one node's: the other nodes add exact zeros.
  sigma_on_nodes(
      sigma, c, h, v, na, nb, m,
      [](const casci_dimensions& d, const casci_integrals& g, const casci_string_tables& alpha,
         const casci_string_tables& beta, const double* x, double* out) {
        gather_visitor w{g, x};
        casci_for_own_determinants(d, [&](std::int64_t a, std::int64_t b, std::int64_t index) {
          w.sum = 0;
          casci_walk(alpha, beta, a, b, w);
          out[index] += w.sum;
        });
      });
}

namespace {

// Adds this node's rows of H c to out (own rows of C(m, Na)); c whole, laid out node after node.
void sigma_own_rows(const casci_sigma_tables& t, const double* c, double* out) {
  const casci_dimensions& d = t.d;
  const int nodes = mp_nodes(), node = mp_node();
  // The node's rows of c and the alpha parts alpha-major in xt and outt, padded to whole lanes
  // of 4.
  const std::int64_t own = t.own, ws = round_up(std::max<std::int64_t>(own, 1), 4);
  mem_array<double> xt(d.ca * ws), outt(d.ca * ws);
  vec_fill(xt.data(), 0.0, d.ca * ws);
  vec_fill(outt.data(), 0.0, d.ca * ws);
  casci_sigma_same_spin(*t.beta_op, {node, nodes, d.cb, c, d.ca, out, d.ca, d.ca, false});
  const double* own_rows = c + t.layout->first[static_cast<std::size_t>(node)] * d.ca;
  if (own > 0) transpose(xt.data(), ws, own_rows, d.ca, own, d.ca, false);
  casci_sigma_same_spin(*t.alpha_op, {0, 1, d.ca, xt.data(), ws, outt.data(), ws, own, true});
  casci_sigma_opposite(t, c, outt.data(), ws);
  transpose(out, d.ca, outt.data(), ws, d.ca, own, true);
}

// Adds this node's rows of S^2 c to out; c as in sigma_own_rows. S^2 holds
// (Na - Nb)^2/4 + (Na + Nb)/2 less the number of orbitals both spins hold on its diagonal, and
// minus the product of the two phases between determinants that differ by an alpha electron p
// turned into a beta one and a beta q turned into an alpha one (p held by alpha alone, q by
// beta alone): for each beta single q -> p (p != q) of a row, the alpha singles p -> q of every
// alpha string that has one (t.alpha_moves), each row summed in a buffer in the order of its
// beta singles.
void spin_own_rows(const casci_sigma_tables& t, const double* c, double* out) {
  const casci_dimensions& d = t.d;
  const casci_string_tables& alpha = *t.alpha;
  const casci_string_tables& beta = t.beta_strings();
  const int nodes = mp_nodes(), node = mp_node();
  const double base = 0.25 * (d.na - d.nb) * (d.na - d.nb) + 0.5 * (d.na + d.nb);
  const double* own_rows = c + t.layout->first[static_cast<std::size_t>(node)] * d.ca;
  // The strings as sets of orbitals (several words when m > 64).
  const int words = (d.m + 63) / 64;
  const auto masks = [&](const casci_string_tables& s, int n) {
    std::vector<std::uint64_t> all(static_cast<std::size_t>(s.strings() * words), 0);
    for (std::int64_t k = 0; k < s.strings(); ++k)
      for (int i = 0; i < n; ++i) {
        const int p = s.string(k)[i];
        all[static_cast<std::size_t>(k * words + p / 64)] |= std::uint64_t{1} << (p % 64);
      }
    return all;
  };
  const std::vector<std::uint64_t> ma = masks(alpha, d.na), mb = masks(beta, d.nb);
  std::vector<double> row(static_cast<std::size_t>(d.ca));
  for (std::int64_t j = 0; j < t.own; ++j) {
    const std::int64_t b = node + j * nodes;
    const std::uint64_t* sb_set = mb.data() + b * words;
    const double* x = own_rows + j * d.ca;
    for (std::int64_t a = 0; a < d.ca; ++a) {
      const std::uint64_t* sa_set = ma.data() + a * words;
      int both = 0;
      for (int w = 0; w < words; ++w) both += std::popcount(sa_set[w] & sb_set[w]);
      row[static_cast<std::size_t>(a)] = (base - both) * x[a];
    }
    const casci_single* sb = beta.singles(b);
    for (std::int64_t i = 0; i < beta.singles_per_string(); ++i) {
      if (sb[i].q == sb[i].p) continue;
      const double* from = c + t.layout->row(sb[i].target) * d.ca;
      const double sign = sb[i].sign;
      const std::int64_t key = std::int64_t{sb[i].p} * d.m + sb[i].q;
      for (std::int64_t k = t.alpha_moves_start[static_cast<std::size_t>(key)];
           k < t.alpha_moves_start[static_cast<std::size_t>(key + 1)]; ++k) {
        const detci_pair_move& e = t.alpha_moves[static_cast<std::size_t>(k)];
        row[static_cast<std::size_t>(e.from)] -= e.sign * sign * from[e.to];
      }
    }
    double* y = out + j * d.ca;
    for (std::int64_t a = 0; a < d.ca; ++a) y[a] += row[static_cast<std::size_t>(a)];
  }
}

// c(b, a) = c(a, b) := their mean for the whole of c, laid out node after node (Na = Nb); in
// tiles, so that the column walk stays in cache.
void mirror_whole(const casci_sigma_tables& t, double* c) {
  const std::int64_t n = t.d.ca;
  std::vector<double*> row(static_cast<std::size_t>(n));
  for (std::int64_t b = 0; b < n; ++b) row[static_cast<std::size_t>(b)] = c + t.layout->row(b) * n;
  constexpr std::int64_t tile = 32;
  for (std::int64_t b0 = 0; b0 < n; b0 += tile)
    for (std::int64_t a0 = b0; a0 < n; a0 += tile)
      for (std::int64_t b = b0; b < std::min(n, b0 + tile); ++b)
        for (std::int64_t a = std::max(a0, b + 1); a < std::min(n, a0 + tile); ++a) {
          double& x = row[static_cast<std::size_t>(b)][a];
          double& y = row[static_cast<std::size_t>(a)][b];
          x = y = 0.5 * (x + y);
        }
}

// The node's rows of the mirror of c (the mean of c(b, a) and c(a, b)) into `rows`, read from
// the whole of c laid out node after node (Na = Nb): the same values as mirror_whole.
void mirror_own_rows(const casci_sigma_tables& t, const double* c, double* rows) {
  const std::int64_t n = t.d.ca;
  const int nodes = mp_nodes(), node = mp_node();
  for (std::int64_t j = 0; j < t.own; ++j) {
    const std::int64_t b = node + j * nodes;
    const double* x = c + t.layout->row(b) * n;
    double* out = rows + j * n;
    for (std::int64_t a = 0; a < n; ++a) out[a] = x[a];
  }
  // The columns b of every row a, in tiles of rows.
  std::vector<const double*> row(static_cast<std::size_t>(n));
  for (std::int64_t a = 0; a < n; ++a) row[static_cast<std::size_t>(a)] = c + t.layout->row(a) * n;
  constexpr std::int64_t tile = 32;
  for (std::int64_t a0 = 0; a0 < n; a0 += tile)
    for (std::int64_t j = 0; j < t.own; ++j) {
      const std::int64_t b = node + j * nodes;
      double* out = rows + j * n;
      for (std::int64_t a = a0; a < std::min(n, a0 + tile); ++a)
        if (a != b) out[a] = 0.5 * (out[a] + row[static_cast<std::size_t>(a)][b]);
    }
}

} // namespace

void casci_sigma(double* sigma, const double* c, const casci_sigma_operator& op) {
  const casci_sigma_tables& t = op.tables();
  const casci_dimensions& d = t.d;
  // c whole on every node, node 0's rows first, then node 1's, ...: placed in the host area by
  // node 0 when the nodes share one host, else one broadcast.
  std::optional<mem_array<double>> copy;
  const double* x = c;
  if (mp_nodes() > 1) {
    double* whole = casci_shared_area(d.nt);
    if (!whole) whole = copy.emplace(d.nt).data();
    if (mp_master())
      for (std::int64_t b = 0; b < d.cb; ++b)
        std::copy(c + b * d.ca, c + (b + 1) * d.ca, whole + t.layout->row(b) * d.ca);
    if (copy)
      mp_bcast(whole, d.nt);
    else
      mp_host_area_fence();
    x = whole;
  }
  mem_array<double> rows(std::max<std::int64_t>(t.own, 1) * d.ca);
  vec_fill(rows.data(), 0.0, t.own * d.ca);
  sigma_own_rows(t, x, rows.data());
  collect_rows(sigma, rows.data(), d, true);
}

void casci_sigma(double* sigma, const double* c, const double* h, const double* v, int na, int nb,
                 int m) {
  const casci_sigma_operator op(h, v, na, nb, m);
  casci_sigma(sigma, c, op);
}

void casci_sigma_rows(double* sigma_rows, double* c_rows, const casci_sigma_operator& op,
                      double* spin_rows, bool mirror) {
  const casci_sigma_tables& t = op.tables();
  const casci_dimensions& d = t.d;
  const int nodes = mp_nodes();
  mirror = mirror && d.na == d.nb;
  const std::int64_t own = t.own * d.ca,
                     first = t.layout->first[static_cast<std::size_t>(mp_node())] * d.ca;
  // c whole, node after node: in the host area when the nodes share one host (each node writes
  // its rows; with `mirror` each then writes its mirrored rows to a second copy, which is the c
  // used), else in a copy of this node's by one broadcast from every node.
  std::optional<mem_array<double>> copy;
  double* c = c_rows;
  if (nodes > 1) {
    if (double* area = casci_shared_area(mirror ? 2 * d.nt : d.nt)) {
      std::copy(c_rows, c_rows + own, area + first);
      mp_host_area_fence();
      c = area;
      if (mirror) {
        mirror_own_rows(t, area, c_rows);
        c = area + d.nt;
        std::copy(c_rows, c_rows + own, c + first);
        mp_host_area_fence();
      }
    } else {
      c = copy.emplace(d.nt).data();
      std::copy(c_rows, c_rows + own, c + first);
      for (int k = 0; k < nodes; ++k)
        if (const std::int64_t count = casci_own_rows(d, k); count > 0)
          mp_bcast(c + t.layout->first[static_cast<std::size_t>(k)] * d.ca, count * d.ca, k);
      if (mirror) {
        mirror_whole(t, c);
        std::copy(c + first, c + first + own, c_rows);
      }
    }
  } else if (mirror) {
    mirror_whole(t, c);
  }
  if (spin_rows) spin_own_rows(t, c, spin_rows);
  sigma_own_rows(t, c, sigma_rows);
}

void casci_diagonal_rows(double* rows, const double* h, const double* v, int na, int nb, int m) {
  const casci_dimensions d = casci_space(na, nb, m);
  // h(p,p), J(p,q) = (pp|qq) and K(p,q) = (pq|pq), from node 0.
  const std::int64_t mm = std::int64_t{m} * m;
  mem_array<double> hjk(m + 2 * mm);
  double* hd = hjk.data();
  double* coulomb = hd + m;
  double* exchange = coulomb + mm;
  if (mp_master())
    for (int p = 0; p < m; ++p) {
      hd[p] = h[casci_pair(p, p)];
      for (int q = 0; q < m; ++q) {
        coulomb[p * m + q] = v[casci_pair(casci_pair(p, p), casci_pair(q, q))];
        exchange[p * m + q] = v[casci_pair(casci_pair(p, q), casci_pair(p, q))];
      }
    }
  mp_bcast(hjk.data(), hjk.size());
  const int nodes = mp_nodes(), node = mp_node();
  const casci_string_tables alpha(na, m), beta(nb, m);
  for (std::int64_t b = node, row = 0; b < d.cb; b += nodes, ++row) {
    const std::int32_t* ob = beta.string(b);
    for (std::int64_t a = 0; a < d.ca; ++a) {
      const std::int32_t* oa = alpha.string(a);
      double e = 0;
      for (int i = 0; i < na; ++i) e += hd[oa[i]];
      for (int i = 0; i < nb; ++i) e += hd[ob[i]];
      for (int j = 1; j < na; ++j)
        for (int i = 0; i < j; ++i) e += coulomb[oa[i] * m + oa[j]] - exchange[oa[i] * m + oa[j]];
      for (int j = 1; j < nb; ++j)
        for (int i = 0; i < j; ++i) e += coulomb[ob[i] * m + ob[j]] - exchange[ob[i] * m + ob[j]];
      for (int i = 0; i < nb; ++i)
        for (int j = 0; j < na; ++j) e += coulomb[ob[i] * m + oa[j]];
      rows[row * d.ca + a] = e;
    }
  }
}

void casci_diagonal(double* diagonal, const double* h, const double* v, int na, int nb, int m) {
  const casci_dimensions d = casci_space(na, nb, m);
  mem_array<double> rows(std::max<std::int64_t>(casci_own_rows(d, 0), 1) * d.ca);
  casci_diagonal_rows(rows.data(), h, v, na, nb, m);
  collect_rows(diagonal, rows.data(), d, false);
}

void casci_hamiltonian(double* h_matrix, const double* h, const double* v, int offset, int na,
                       int nb, int m) {
  const casci_dimensions d = casci_space(na, nb, m);
  const std::int64_t size = d.nt * (d.nt + 1) / 2;
  const std::int64_t pairs = pair_count(offset + m);
  const detci_operand result(h_matrix, size), hp(h, pairs), vp(v, pairs * (pairs + 1) / 2);
  vec_fill(result.data(), 0.0, size);
  mp_bcast(hp.data(), pairs);
  mp_bcast(vp.data(), pairs * (pairs + 1) / 2);
  {
    const casci_integrals g(hp.data(), vp.data(), offset, m);
    const casci_string_tables alpha(na, m), beta(nb, m);
    row_visitor w{g, nullptr};
    casci_for_own_determinants(d, [&](std::int64_t a, std::int64_t b, std::int64_t index) {
      w.i = index;
      w.row = result.data() + index * (index + 1) / 2;
      casci_walk(alpha, beta, a, b, w);
    });
  }
  mp_sum(result.data(), size);
}

} // namespace molvane
