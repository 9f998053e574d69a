#include "correlation/detci/detci_solve.h"

#include "correlation/ci/detci_strings.h"
#include "correlation/detci/casci_walk.h"
#include "correlation/detci/detci_blocks.h"
#include "correlation/detci/detci_density_strings.h"
#include "correlation/detci/detci_diagonal.h"
#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_sigma.h"
#include "correlation/detci/detci_sigma_strings.h"
#include "linalg/eigen.h"
#include "linalg/print.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace molvane {

namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

constexpr int max_passes = 24;
constexpr int start_determinants_per_state = 8;
constexpr i64 bytes = sizeof(double);

i64 one_size(int m) {
  return i64{m} * (m + 1) / 2;
}
i64 two_size(int m) {
  return one_size(m) * (one_size(m) + 1) / 2;
}

bool holds(const detci_layout& lay, int ka, int kb) {
  return ka >= 0 && kb >= 0 && ka + kb <= lay.n && lay.block_size(ka, kb) > 0;
}

// Calls f(ka, kb) for every block that holds determinants, in vector order.
template <class F> void for_each_block(const detci_layout& lay, F&& f) {
  for (int level = 0; level <= lay.n; ++level)
    for (int kb = 0; kb <= level; ++kb)
      if (holds(lay, level - kb, kb)) f(level - kb, kb);
}

// Node 0's block transfers: block (ka, kb) of slot `slot` of a vector record.
void read_block(std::string_view record, i64 slot, const detci_layout& lay, int ka, int kb,
                double* buffer) {
  dic_read(record, (slot * lay.nk + lay.block_offset(ka, kb)) * bytes, buffer,
           lay.block_size(ka, kb) * bytes);
}
void write_block(std::string_view record, i64 slot, const detci_layout& lay, int ka, int kb,
                 const double* buffer) {
  dic_write(record, (slot * lay.nk + lay.block_offset(ka, kb)) * bytes, buffer,
            lay.block_size(ka, kb) * bytes);
}

// The active operators read from their records on node 0 with the reference Fock matrices and
// energy; empty on the other nodes.
struct reference_operators {
  vec h, v, fa, fb;
  double e_ref = 0;
  reference_operators(std::string_view h_record, std::string_view v_record, const detci_space& s) {
    if (!mp_master()) return;
    h.resize(static_cast<std::size_t>(one_size(s.m)));
    v.resize(static_cast<std::size_t>(two_size(s.m)));
    fa.resize(h.size());
    fb.resize(h.size());
    dic_read(h_record, 0, h.data(), one_size(s.m) * bytes);
    dic_read(v_record, 0, v.data(), two_size(s.m) * bytes);
    detci_reference_fock(fa.data(), fb.data(), &e_ref, h.data(), v.data(), s.na, s.nb, s.m);
  }
};

// A node-0 pool buffer of `n` doubles (none on the other nodes).
i64 node0(i64 n) {
  return mp_master() ? n : 0;
}

// A determinant by its occupations (alpha orbitals 0 .. m-1, then beta m .. 2m-1) and the sign
// that turns its stored element into the ascending determinant.
struct chosen_determinant {
  std::vector<char> occ;
  int parity = 1;
};

// The element of the in-place lists a (Na entries) and b (Nb entries).
chosen_determinant chosen_of(const int* a, const int* b, const detci_space& s) {
  chosen_determinant d{std::vector<char>(2 * static_cast<std::size_t>(s.m), 0), 1};
  int inversions = 0;
  for (int x = 0; x < s.na; ++x) {
    d.occ[static_cast<std::size_t>(a[x])] = 1;
    for (int y = x + 1; y < s.na; ++y) inversions += a[x] > a[y];
  }
  for (int x = 0; x < s.nb; ++x) {
    d.occ[static_cast<std::size_t>(s.m + b[x])] = 1;
    for (int y = x + 1; y < s.nb; ++y) inversions += b[x] > b[y];
  }
  d.parity = inversions % 2 ? -1 : 1;
  return d;
}

// <J| H |I> between two different elements (the sort parities included): zero beyond two
// replacements; a single i -> a of spin t gives h(a, i) + sum over the occupied k of I of
// (ai|kk) - d(t, spin k) (ak|ki), a double i -> a, j -> b gives (ai|bj) - (aj|bi) (the second
// for one spin only), each times the sign of a+_a a_i (a+_b a_j) on the ascending I.
double determinant_coupling(const chosen_determinant& J, const chosen_determinant& I,
                            const reference_operators& g, int m) {
  int from[2], to[2], moved = 0, gained = 0;
  for (int p = 0; p < 2 * m; ++p) {
    if (I.occ[static_cast<std::size_t>(p)] == J.occ[static_cast<std::size_t>(p)]) continue;
    if (I.occ[static_cast<std::size_t>(p)]) {
      if (moved == 2) return 0;
      from[moved++] = p;
    } else {
      if (gained == 2) return 0;
      to[gained++] = p;
    }
  }
  if (moved != gained || moved == 0) return 0;
  // The replacement i -> a of the same spin: the sign of a+_a a_i on occ, and occ updated.
  std::vector<char> occ = I.occ;
  const auto replace = [&](int i, int a) {
    if (i / m != a / m) return 0;
    int between = 0;
    for (int p = std::min(i, a) + 1; p < std::max(i, a); ++p)
      between += occ[static_cast<std::size_t>(p)];
    occ[static_cast<std::size_t>(i)] = 0;
    occ[static_cast<std::size_t>(a)] = 1;
    return between % 2 ? -1 : 1;
  };
  const auto eri = [&](int p, int q, int r, int t) {
    return g.v[static_cast<std::size_t>(
        casci_pair(casci_pair(p % m, q % m), casci_pair(r % m, t % m)))];
  };
  const int parity = I.parity * J.parity;
  if (moved == 1) {
    const int i = from[0], a = to[0];
    const int sign = replace(i, a);
    if (sign == 0) return 0;
    double x = g.h[static_cast<std::size_t>(casci_pair(a % m, i % m))];
    for (int k = 0; k < 2 * m; ++k) {
      if (!I.occ[static_cast<std::size_t>(k)]) continue;
      x += eri(a, i, k, k);
      if (k / m == i / m) x -= eri(a, k, k, i);
    }
    return parity * sign * x;
  }
  // Two replacements: pair the holes with particles of their spins (i -> a, j -> b).
  int i = from[0], j = from[1], a = to[0], b = to[1];
  if (i / m != a / m) std::swap(a, b);
  if (i / m != a / m || j / m != b / m) return 0;
  const int first = replace(j, b); // a+_b a_j acts first
  const int sign = first * replace(i, a);
  double x = eri(a, i, b, j);
  if (i / m == j / m) x -= eri(a, j, b, i);
  return parity * sign * x;
}

// Node-0 streaming over whole vectors of NK doubles in pieces of at most MT.
class vector_stream {
public:
  explicit vector_stream(const detci_layout& lay)
      : nk_(lay.nk), mt_(lay.mt), a_(node0(lay.mt)), b_(node0(lay.mt)), c_(node0(lay.mt)) {}

  // f(offset, length) for every piece.
  template <class F> void pieces(F&& f) const {
    for (i64 at = 0; at < nk_; at += mt_) f(at, std::min(mt_, nk_ - at));
  }
  void read(std::string_view record, i64 slot, i64 at, i64 length, double* to) const {
    dic_read(record, (slot * nk_ + at) * bytes, to, length * bytes);
  }
  void write(std::string_view record, i64 slot, i64 at, i64 length, const double* from) const {
    dic_write(record, (slot * nk_ + at) * bytes, from, length * bytes);
  }
  void copy(std::string_view to, i64 j, std::string_view from, i64 i) const {
    pieces([&](i64 at, i64 length) {
      read(from, i, at, length, a_.data());
      write(to, j, at, length, a_.data());
    });
  }
  void scale(std::string_view record, i64 slot, double factor) const {
    pieces([&](i64 at, i64 length) {
      read(record, slot, at, length, a_.data());
      for (i64 k = 0; k < length; ++k) a_[k] *= factor;
      write(record, slot, at, length, a_.data());
    });
  }
  double* a() const { return a_.data(); }
  double* b() const { return b_.data(); }
  double* c() const { return c_.data(); }

private:
  i64 nk_, mt_;
  mem_array<double> a_, b_, c_;
};

void print_header(const detci_layout& lay) {
  std::printf(" Configuration Interaction:\n");
  for (int k = 0; k <= lay.n; ++k)
    std::printf(" K = %2d: NTa = %6lld, NTb = %6lld, NT = %8lld\n", k,
                static_cast<long long>(lay.nta(k)), static_cast<long long>(lay.ntb(k)),
                static_cast<long long>(lay.nt[static_cast<std::size_t>(k)]));
  std::printf(" NK = %9lld, MT = %6lld\n", static_cast<long long>(lay.nk),
              static_cast<long long>(lay.mt));
}

} // namespace

void detci_reference_fock(double* fa, double* fb, double* e_ref, const double* h, const double* v,
                          int na, int nb, int m) {
  if (!mp_master()) return;
  const auto eri = [v](i64 p, i64 q, i64 r, i64 s) {
    return v[casci_pair(casci_pair(p, q), casci_pair(r, s))];
  };
  for (int p = 0; p < m; ++p)
    for (int q = 0; q <= p; ++q) {
      const i64 pq = casci_pair(p, q);
      double a = h[pq], b = h[pq];
      for (int i = 0; i < na; ++i) {
        a += eri(p, q, i, i) - eri(p, i, q, i);
        b += eri(p, q, i, i);
      }
      for (int i = 0; i < nb; ++i) {
        a += eri(p, q, i, i);
        b += eri(p, q, i, i) - eri(p, i, q, i);
      }
      fa[pq] = a;
      fb[pq] = b;
    }
  double e = 0;
  for (int i = 0; i < na; ++i) e += 0.5 * h[casci_pair(i, i)];
  for (int i = 0; i < nb; ++i) e += 0.5 * h[casci_pair(i, i)];
  for (int i = 0; i < na; ++i) e += 0.5 * fa[casci_pair(i, i)];
  for (int i = 0; i < nb; ++i) e += 0.5 * fb[casci_pair(i, i)];
  *e_ref = e;
}

namespace {

// What the products of one space share, on every node: the active operators and reference Fock
// matrices (read on node 0 and broadcast), their unpacked form and the strings.
struct product_context {
  reference_operators g;
  detci_sigma_operands operands;
  detci_string_space strings;
  product_context(std::string_view h, std::string_view v, const detci_space& s)
      : g(shared_operators(h, v, s)), operands(g.fa.data(), g.fb.data(), g.v.data(), s.m),
        strings(s.na, s.nb, s.m, s.n) {}

  static reference_operators shared_operators(std::string_view h, std::string_view v,
                                              const detci_space& s) {
    reference_operators g(h, v, s);
    const i64 fock_size = one_size(s.m), v_size = two_size(s.m);
    if (!mp_master()) {
      g.fa.resize(static_cast<std::size_t>(fock_size));
      g.fb.resize(static_cast<std::size_t>(fock_size));
      g.v.resize(static_cast<std::size_t>(v_size));
    }
    mp_bcast(g.fa.data(), fock_size);
    mp_bcast(g.fb.data(), fock_size);
    mp_bcast(g.v.data(), v_size);
    return g;
  }
};

// Collective: slot `slot` of sigma becomes (H - E_ref) times slot `slot` of basis. One broadcast
// of the source, the string-driven product without messages over each node's share, one sum.
void product(const product_context& x, std::string_view sigma, std::string_view basis, i64 slot) {
  const i64 nk = x.strings.lay.nk;
  const mem_array<double> target(nk), source(nk);
  std::fill(target.begin(), target.end(), 0.0);
  if (mp_master()) dic_read(basis, slot * nk * bytes, source.data(), nk * bytes);
  mp_bcast(source.data(), nk);
  detci_sigma_strings(target.data(), source.data(), x.operands, x.strings, mp_nodes(), mp_node());
  mp_sum(target.data(), nk);
  if (mp_master()) dic_write(sigma, slot * nk * bytes, target.data(), nk * bytes);
}

// detci_state_density over strings listed beforehand.
void state_density(std::string_view vectors, const detci_records& r, double weight, int state,
                   const detci_string_space& strings);

} // namespace

void detci_sigma(std::string_view sigma, std::string_view basis, std::string_view h,
                 std::string_view v, double* e_ref, int slot, const detci_space& s) {
  const product_context x(h, v, s);
  if (mp_master()) *e_ref = x.g.e_ref;
  product(x, sigma, basis, slot);
}

void detci_state_density(std::string_view vectors, const detci_records& r, double weight, int state,
                         const detci_space& s) {
  state_density(vectors, r, weight, state, detci_string_space(s.na, s.nb, s.m, s.n));
}

namespace {

void state_density(std::string_view vectors, const detci_records& r, double weight, int state,
                   const detci_string_space& strings) {
  const detci_layout& lay = strings.lay;
  const int m = lay.m;
  const i64 one = one_size(m), two = two_size(m), mm = i64{m} * m;
  // The whole vector on every node, each node's share of the string-driven sums, one sum.
  vec d(static_cast<std::size_t>(2 * mm), 0.0), G(static_cast<std::size_t>(mm * mm), 0.0);
  {
    const mem_array<double> c(lay.nk);
    if (mp_master()) dic_read(vectors, state * lay.nk * bytes, c.data(), lay.nk * bytes);
    mp_bcast(c.data(), lay.nk);
    detci_density_strings(d.data(), G.data(), c.data(), strings, mp_nodes(), mp_node());
  }
  mp_sum(d.data(), 2 * mm);
  mp_sum(G.data(), mm * mm);
  if (!mp_master()) return;
  // Da, Db and D packed; P the average over the index orders of each packed element, halved.
  vec da(static_cast<std::size_t>(one)), db(da), dt(da), p(static_cast<std::size_t>(two), 0.0);
  for (int x = 0; x < m; ++x)
    for (int y = 0; y <= x; ++y) {
      const auto at = static_cast<std::size_t>(casci_pair(x, y));
      da[at] =
          0.5 * (d[static_cast<std::size_t>(x * m + y)] + d[static_cast<std::size_t>(y * m + x)]);
      db[at] = 0.5 * (d[static_cast<std::size_t>(mm + x * m + y)] +
                      d[static_cast<std::size_t>(mm + y * m + x)]);
      dt[at] = da[at] + db[at];
    }
  for (i64 pq = 0; pq < mm; ++pq)
    for (i64 rs = 0; rs < mm; ++rs)
      p[static_cast<std::size_t>(
          casci_pair(casci_pair(pq / m, pq % m), casci_pair(rs / m, rs % m)))] +=
          G[static_cast<std::size_t>(pq * mm + rs)];
  for (int x = 0; x < m; ++x)
    for (int y = 0; y <= x; ++y)
      for (int u = 0; u < m; ++u)
        for (int v = 0; v <= u; ++v) {
          const i64 w = casci_pair(x, y), f = casci_pair(u, v);
          if (f > w) continue;
          const double orders = (x != y ? 2 : 1) * (u != v ? 2 : 1) * (w != f ? 2 : 1);
          p[static_cast<std::size_t>(casci_pair(w, f))] *= 0.5 / orders;
        }
  dic_write(r.da, state * one * bytes, da.data(), one * bytes);
  dic_write(r.db, state * one * bytes, db.data(), one * bytes);
  dic_write(r.d, state * one * bytes, dt.data(), one * bytes);
  dic_write(r.p, state * two * bytes, p.data(), two * bytes);
  // The weighted sums over the states so far.
  const auto accumulate = [&](std::string_view record, const vec& values) {
    vec sum(values.size(), 0.0);
    const i64 size = static_cast<i64>(values.size()) * bytes;
    if (state > 0) dic_read(record, 0, sum.data(), size);
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += weight * values[i];
    dic_write(record, 0, sum.data(), size);
  };
  accumulate(r.weighted_da, da);
  accumulate(r.weighted_db, db);
  accumulate(r.weighted_d, dt);
  accumulate(r.weighted_p, p);
}

} // namespace

void detci_initial_guess(std::string_view h, std::string_view v, std::string_view basis,
                         double* e_ref, std::span<double> energies, const detci_space& s,
                         int states, int select) {
  const detci_layout lay = count_strings_by_level(s.na, s.nb, s.m, s.n);
  const reference_operators g(h, v, s);
  if (mp_master()) *e_ref = g.e_ref;
  const int nsel = static_cast<int>(std::min<i64>(select, lay.nk));
  const mem_array<double> target(node0(lay.mt));
  double* t = target.data();
  // The nsel lowest diagonals (value, index), ascending; a later equal value goes behind.
  std::vector<std::pair<double, i64>> kept;
  for_each_block(lay, [&](int ka, int kb) {
    detci_diagonal_block(t, g.fa.data(), g.fb.data(), g.v.data(), s.na, s.nb, s.m, ka, kb);
    if (!mp_master()) return;
    const i64 offset = lay.block_offset(ka, kb);
    for (i64 i = 0; i < lay.block_size(ka, kb); ++i) {
      const auto at = std::upper_bound(
          kept.begin(), kept.end(), t[i],
          [](double value, const std::pair<double, i64>& k) { return value < k.first; });
      if (static_cast<int>(kept.size()) < nsel) {
        kept.insert(at, {t[i], offset + i});
      } else if (at != kept.end()) {
        kept.insert(at, {t[i], offset + i});
        kept.pop_back();
      }
    }
  });
  std::vector<i64> chosen(static_cast<std::size_t>(nsel));
  vec diagonal(static_cast<std::size_t>(nsel));
  if (nsel == lay.nk) {
    for (int i = 0; i < nsel; ++i) chosen[static_cast<std::size_t>(i)] = i;
    for (const auto& [value, index] : kept) diagonal[static_cast<std::size_t>(index)] = value;
  } else if (mp_master()) {
    for (int i = 0; i < nsel; ++i) {
      chosen[static_cast<std::size_t>(i)] = kept[static_cast<std::size_t>(i)].second;
      diagonal[static_cast<std::size_t>(i)] = kept[static_cast<std::size_t>(i)].first;
    }
  }
  mp(chosen.data(), nsel, mp_int64, 0, 'b');
  // Position in the list of every chosen index, by index.
  std::vector<std::pair<i64, int>> by_index(static_cast<std::size_t>(nsel));
  for (int i = 0; i < nsel; ++i)
    by_index[static_cast<std::size_t>(i)] = {chosen[static_cast<std::size_t>(i)], i};
  std::sort(by_index.begin(), by_index.end());
  const auto in_block = [&](int ka, int kb) {
    const i64 first = lay.block_offset(ka, kb), last = first + lay.block_size(ka, kb);
    const auto lo =
        std::lower_bound(by_index.begin(), by_index.end(), std::pair<i64, int>{first, -1});
    const auto hi =
        std::lower_bound(by_index.begin(), by_index.end(), std::pair<i64, int>{last, -1});
    return std::make_pair(lo, hi);
  };
  // H among the chosen determinants on node 0: their diagonals from the selection, the
  // couplings from their occupations.
  if (!mp_master()) return;
  std::vector<chosen_determinant> det(static_cast<std::size_t>(nsel));
  for_each_block(lay, [&](int ka, int kb) {
    const auto [lo, hi] = in_block(ka, kb);
    if (lo == hi) return;
    const i64 offset = lay.block_offset(ka, kb);
    const i64 row_length = lay.block_size(ka, kb) / (binomial(s.na, ka) * binomial(s.nb, kb));
    std::vector<int> a(static_cast<std::size_t>(s.na) + 1), b(static_cast<std::size_t>(s.nb) + 1);
    detci_walk_block(
        s.na, s.nb, s.m, ka, kb,
        [&](i64 row) {
          const auto at =
              std::lower_bound(lo, hi, std::pair<i64, int>{offset + row * row_length, -1});
          return at != hi && at->first < offset + (row + 1) * row_length;
        },
        [&](i64 index, const int* ha, const int* hb, const int* pa, const int* pb) {
          const auto at = std::lower_bound(lo, hi, std::pair<i64, int>{offset + index, -1});
          if (at == hi || at->first != offset + index) return;
          detci_string_list(a.data(), s.na, ka, ha, pa);
          detci_string_list(b.data(), s.nb, kb, hb, pb);
          det[static_cast<std::size_t>(at->second)] = chosen_of(a.data(), b.data(), s);
        });
  });
  vec H(static_cast<std::size_t>(i64{nsel} * (nsel + 1) / 2), 0.0);
  for (int i = 0; i < nsel; ++i) {
    H[static_cast<std::size_t>(casci_pair(i, i))] = diagonal[static_cast<std::size_t>(i)];
    for (int j = 0; j < i; ++j)
      H[static_cast<std::size_t>(casci_pair(i, j))] = determinant_coupling(
          det[static_cast<std::size_t>(i)], det[static_cast<std::size_t>(j)], g, s.m);
  }
  if (!mp_master()) return;
  vec U(static_cast<std::size_t>(nsel) * nsel), e(static_cast<std::size_t>(nsel));
  eigen_serial(H.data(), U.data(), e.data(), nsel);
  for (int j = 0; j < states; ++j) {
    energies[static_cast<std::size_t>(j)] = e[static_cast<std::size_t>(j)];
    for_each_block(lay, [&](int ka, int kb) {
      std::fill(t, t + lay.block_size(ka, kb), 0.0);
      const auto [lo, hi] = in_block(ka, kb);
      for (auto d = lo; d != hi; ++d)
        t[d->first - lay.block_offset(ka, kb)] =
            U[static_cast<std::size_t>(j) * nsel + static_cast<std::size_t>(d->second)];
      write_block(basis, j, lay, ka, kb, t);
    });
  }
}

void detci_precondition(std::string_view h, std::string_view v, std::string_view correction,
                        std::string_view residual, int state, const detci_space& s) {
  const detci_layout lay = count_strings_by_level(s.na, s.nb, s.m, s.n);
  const reference_operators g(h, v, s);
  // Node 0 alone, block by block; the first denominator that vanishes or is not finite (it
  // would put infinities into the correction) stops every node, naming its block.
  double bad[3] = {1, 0, 0};
  if (mp_master()) {
    const mem_array<double> in(lay.mt), out(lay.mt);
    std::vector<double> eps(2 * static_cast<std::size_t>(s.m));
    for (int p = 0; p < s.m; ++p) {
      eps[static_cast<std::size_t>(p)] = g.fa[static_cast<std::size_t>(casci_pair(p, p))];
      eps[static_cast<std::size_t>(s.m + p)] = g.fb[static_cast<std::size_t>(casci_pair(p, p))];
    }
    for_each_block(lay, [&](int ka, int kb) {
      if (bad[0] != 1) return;
      std::fill(out.data(), out.data() + lay.block_size(ka, kb), 0.0);
      if (ka + kb >= 1) {
        read_block(residual, state, lay, ka, kb, in.data());
        detci_walk_block(
            s.na, s.nb, s.m, ka, kb, [](i64) { return true; },
            [&](i64 i, const int* ha, const int* hb, const int* pa, const int* pb) {
              const double d = detci_excitation_energy(eps.data(), eps.data() + s.m, s.na, s.nb, ka,
                                                       kb, ha, hb, pa, pb);
              if (!(std::fabs(d) >= 1e-12) || !std::isfinite(d)) {
                if (bad[0] == 1) {
                  bad[0] = d;
                  bad[1] = ka;
                  bad[2] = kb;
                }
                return;
              }
              out[i] = in[i] / d;
            });
      }
      if (bad[0] == 1) write_block(correction, state, lay, ka, kb, out.data());
    });
  }
  mp_bcast(bad, 3);
  if (bad[0] != 1)
    mp_fatal_collective("\n CI: the orbital-energy denominator %g in block (%d, %d) (alpha "
                        "level %d, beta level %d) cannot precondition the correction\n",
                        bad[0], static_cast<int>(bad[1]), static_cast<int>(bad[2]),
                        static_cast<int>(bad[1]), static_cast<int>(bad[2]));
}

void detci_solve(const detci_records& r, double e_core, std::span<double> energies,
                 std::span<const double> weights, const detci_space& s, int states, bool restart,
                 double threshold, bool print) {
  const detci_layout lay = count_strings_by_level(s.na, s.nb, s.m, s.n);
  if (lay.nk > 2147483647)
    mp_fatal_collective("\n CI: the space of %lld determinants is too large (at most 2^31 - 1)\n",
                        static_cast<long long>(lay.nk));
  if (states < 1 || states > lay.nk)
    mp_fatal_collective("\n CI: %d states asked for, but the space holds NK = %lld determinants\n",
                        states, static_cast<long long>(lay.nk));
  if (print && mp_master()) print_header(lay);
  const i64 nk = lay.nk;
  // The operators and strings of every product and density of the solve, listed once.
  const product_context context(r.h, r.v, s);
  const int mv = static_cast<int>(std::min<i64>(i64{max_passes} * states, nk));
  static constexpr const char* work[] = {"ci.G", "ci.X", "ci.TL", "ci.GL"};
  if (mp_master()) {
    dic_alloc(work[0], i64{states} * nk * bytes);
    dic_alloc(work[1], i64{states} * nk * bytes);
    dic_alloc(work[2], i64{mv} * nk * bytes);
    dic_alloc(work[3], i64{mv} * nk * bytes);
  }
  vec lambda(static_cast<std::size_t>(states), 0.0);
  double e0 = e_core;
  {
    const vector_stream io(lay);
    double e_ref = 0;
    if (!restart) {
      detci_initial_guess(r.h, r.v, "ci.TL", &e_ref, lambda, s, states,
                          start_determinants_per_state * states);
    } else if (mp_master()) {
      for (int j = 0; j < states; ++j) io.copy("ci.TL", j, r.vectors, j);
    }
    // Node 0's subspace: S packed, its eigenvectors and eigenvalues.
    vec S(static_cast<std::size_t>(node0(i64{mv} * (mv + 1) / 2)), 0.0);
    // Node 0's pieces of two vectors per state for the sweeps.
    vec sweep(static_cast<std::size_t>(node0(2 * i64{states} * lay.mt)));
    vec g(static_cast<std::size_t>(states), 0.0);
    std::vector<int> converged(static_cast<std::size_t>(states), 0);
    int nold = 0, nv = states, pass = 0;
    for (;;) {
      for (int i = nold; i < nv; ++i) product(context, "ci.GL", "ci.TL", i);
      if (mp_master()) {
        e0 = e_core + context.g.e_ref;
        // One sweep over the records per task, each piece of a vector read once: the new
        // columns of S, then the Ritz vectors and residuals of every state together.
        double* const piece = io.c();
        io.pieces([&](i64 at, i64 length) {
          for (int j = nold; j < nv; ++j)
            io.read("ci.GL", j, at, length, sweep.data() + (j - nold) * lay.mt);
          for (int i = 0; i < nv; ++i) {
            io.read("ci.TL", i, at, length, piece);
            for (int j = std::max(nold, i); j < nv; ++j) {
              double& sum = S[static_cast<std::size_t>(casci_pair(j, i))];
              const double* y = sweep.data() + (j - nold) * lay.mt;
              for (i64 k = 0; k < length; ++k) sum += piece[k] * y[k];
            }
          }
        });
        vec A(S.begin(), S.begin() + static_cast<std::ptrdiff_t>(i64{nv} * (nv + 1) / 2));
        vec U(static_cast<std::size_t>(nv) * nv), e(static_cast<std::size_t>(nv));
        eigen_serial(A.data(), U.data(), e.data(), nv);
        vec norm2(static_cast<std::size_t>(states), 0.0);
        io.pieces([&](i64 at, i64 length) {
          const auto x = [&](int j) { return sweep.data() + 2 * j * lay.mt; };
          const auto res = [&](int j) { return sweep.data() + (2 * j + 1) * lay.mt; };
          for (int j = 0; j < states; ++j) {
            std::fill(x(j), x(j) + length, 0.0);
            std::fill(res(j), res(j) + length, 0.0);
          }
          for (int i = 0; i < nv; ++i) {
            io.read("ci.TL", i, at, length, piece);
            for (int j = 0; j < states; ++j) {
              const double u = U[static_cast<std::size_t>(j) * nv + static_cast<std::size_t>(i)];
              double* to = x(j);
              for (i64 k = 0; k < length; ++k) to[k] += u * piece[k];
            }
            io.read("ci.GL", i, at, length, piece);
            for (int j = 0; j < states; ++j) {
              const double u = U[static_cast<std::size_t>(j) * nv + static_cast<std::size_t>(i)];
              double* to = res(j);
              for (i64 k = 0; k < length; ++k) to[k] += u * piece[k];
            }
          }
          for (int j = 0; j < states; ++j) {
            const double l = e[static_cast<std::size_t>(j)];
            double *xj = x(j), *rj = res(j);
            for (i64 k = 0; k < length; ++k) {
              rj[k] -= l * xj[k];
              norm2[static_cast<std::size_t>(j)] += rj[k] * rj[k];
            }
            io.write(r.vectors, j, at, length, xj);
            io.write("ci.G", j, at, length, rj);
          }
        });
        for (int j = 0; j < states; ++j) {
          lambda[static_cast<std::size_t>(j)] = e[static_cast<std::size_t>(j)];
          g[static_cast<std::size_t>(j)] = std::sqrt(norm2[static_cast<std::size_t>(j)]);
          converged[static_cast<std::size_t>(j)] = g[static_cast<std::size_t>(j)] < threshold;
        }
        std::printf(" it. %2d: E =", pass);
        for (int j = 0; j < states; ++j)
          std::printf(" %9.6lf", lambda[static_cast<std::size_t>(j)]);
        std::printf("  g =");
        for (int j = 0; j < states; ++j) std::printf(" %5.0e", g[static_cast<std::size_t>(j)]);
        std::printf("\n");
        std::fflush(stdout);
      }
      ++pass;
      if (pass == max_passes) break;
      mp_bcast(converged.data(), states);
      for (int j = 0; j < states; ++j)
        if (!converged[static_cast<std::size_t>(j)])
          detci_precondition(r.h, r.v, "ci.X", "ci.G", j, s);
      nold = nv;
      if (mp_master())
        for (int j = 0; j < states; ++j) {
          if (converged[static_cast<std::size_t>(j)] || nv >= mv) continue;
          // Its overlaps with the basis and its own norm in one sweep, X read once.
          vec c(static_cast<std::size_t>(nv), 0.0);
          double length2 = 0;
          io.pieces([&](i64 at, i64 length) {
            double *y = io.a(), *in = io.b();
            io.read("ci.X", j, at, length, y);
            for (int i = 0; i < nv; ++i) {
              io.read("ci.TL", i, at, length, in);
              double& sum = c[static_cast<std::size_t>(i)];
              for (i64 k = 0; k < length; ++k) sum += y[k] * in[k];
            }
            for (i64 k = 0; k < length; ++k) length2 += y[k] * y[k];
          });
          double norm2 = 0;
          io.pieces([&](i64 at, i64 length) {
            double *y = io.a(), *in = io.b();
            io.read("ci.X", j, at, length, y);
            for (int i = 0; i < nv; ++i) {
              io.read("ci.TL", i, at, length, in);
              for (i64 k = 0; k < length; ++k) y[k] -= c[static_cast<std::size_t>(i)] * in[k];
            }
            for (i64 k = 0; k < length; ++k) norm2 += y[k] * y[k];
            io.write("ci.TL", nv, at, length, y);
          });
          // The share of the correction that is new to the basis decides, not its length
          // (about the residual over the orbital-energy gaps, so that a length test would drop
          // the corrections of states whose residual is still above the threshold).
          const double norm = std::sqrt(norm2);
          if (norm > threshold * std::sqrt(length2)) {
            io.scale("ci.TL", nv, 1.0 / norm);
            ++nv;
          }
        }
      mp_bcast(&nv, 1);
      if (nv == nold) break;
    }
    // The sign of a state is arbitrary, and which of two coefficients of equal magnitude (the
    // pairs of a triplet) the subspace eigenvectors make largest depends on rounding: every
    // state leaves with its first coefficient of largest magnitude (to 1e-8) positive, so that
    // vectors and listings are the same on any number of processes.
    if (mp_master())
      for (int j = 0; j < states; ++j) {
        double largest = 0, first = 0;
        io.pieces([&](i64 at, i64 length) {
          io.read(r.vectors, j, at, length, io.a());
          for (i64 k = 0; k < length; ++k) largest = std::max(largest, std::fabs(io.a()[k]));
        });
        io.pieces([&](i64 at, i64 length) {
          if (first != 0) return;
          io.read(r.vectors, j, at, length, io.a());
          for (i64 k = 0; k < length && first == 0; ++k)
            if (std::fabs(io.a()[k]) >= (1 - 1e-8) * largest) first = io.a()[k];
        });
        if (first < 0) io.scale(r.vectors, j, -1.0);
      }
    // The iteration limit, or corrections that did not survive orthogonalisation, can end the
    // solve with states whose residual is not below the threshold: say so.
    if (mp_master() && std::count(converged.begin(), converged.end(), 0) > 0) {
      std::printf(" CI not converged after %d iterations:", pass);
      for (int j = 0; j < states; ++j)
        if (!converged[static_cast<std::size_t>(j)])
          std::printf(" state %d g = %.1e", j, g[static_cast<std::size_t>(j)]);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  // The work records go before the densities, whose weighted records the first state may create.
  if (mp_master())
    for (int k = 3; k >= 0; --k) dic_free(work[k]);
  if (mp_master())
    for (int j = 0; j < states; ++j)
      energies[static_cast<std::size_t>(j)] = e0 + lambda[static_cast<std::size_t>(j)];
  for (int j = 0; j < states; ++j)
    state_density(r.vectors, r, mp_master() ? weights[static_cast<std::size_t>(j)] : 0.0, j,
                  context.strings);
  if (print && mp_master()) {
    const double listing = nk <= 50 ? 0.0 : 0.05;
    const i64 one = one_size(s.m);
    vec d(static_cast<std::size_t>(one));
    const mem_array<double> block(lay.mt);
    for (int j = 0; j < states; ++j) {
      std::printf("\n CI State %2d: Energy = %15.8lf\n", j, energies[static_cast<std::size_t>(j)]);
      for_each_block(lay, [&](int ka, int kb) {
        read_block(r.vectors, j, lay, ka, kb, block.data());
        detci_print_block(block.data(), listing, s.na, s.nb, s.m, ka, kb);
      });
      std::printf(" density matrix:\n");
      dic_read(r.d, j * one * bytes, d.data(), one * bytes);
      print_matrix(d.data(), s.m, 0);
    }
    std::fflush(stdout);
  }
}

} // namespace molvane
