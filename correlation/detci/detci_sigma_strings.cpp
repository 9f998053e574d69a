#include "correlation/detci/detci_sigma_strings.h"

#include "correlation/ci/detci_strings.h"
#include "correlation/detci/casci_walk.h"
#include "correlation/detci/detci_layout.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace molvane {

namespace {

using i64 = std::int64_t;

// E_ij |I> = sign |J>: J by level and rank within it, the orbital pair as i m + j and as the
// index of the unordered pair (casci_pair).
struct string_move {
  std::int32_t rank;
  std::int32_t ij, pair;
  std::int8_t level;
  std::int8_t sign;
};

// The strings of one spin at levels 0 .. top (the space's levels and, where it reaches, one
// more for the intermediates), with their occupations, sort parities and single replacements.
// A string of a space level keeps the moves to levels up to top; one of the level above the
// space keeps those back into the space.
struct spin_strings {
  int occupied = 0, m = 0, space_top = 0, top = 0;
  std::vector<i64> count, start; // per level
  std::vector<char> occ;         // m per string, by global index start[level] + rank
  std::vector<signed char> parity;
  std::vector<i64> first; // moves of string g at first[g] .. first[g + 1]
  std::vector<string_move> moves;

  spin_strings(int n_occ, int orbitals, int n) : occupied(n_occ), m(orbitals) {
    const int highest = std::min(n_occ, orbitals - n_occ);
    space_top = std::min(n, highest);
    top = std::min(n + 1, highest);
    i64 total = 0;
    for (int k = 0; k <= top; ++k) {
      count.push_back(binomial(n_occ, k) * binomial(orbitals - n_occ, k));
      start.push_back(total);
      total += count.back();
    }
    if (total > std::numeric_limits<std::int32_t>::max())
      mp_fatal("CI strings: %lld strings of one spin are more than this product can list",
               static_cast<long long>(total));
    occ.assign(static_cast<std::size_t>(total * m), 0);
    parity.assign(static_cast<std::size_t>(total), 1);
    std::vector<int> buffer(static_cast<std::size_t>(2 * top + 4));
    i64 g = 0;
    for (int k = 0; k <= top; ++k) {
      int* holes = detci_first_string(buffer.data(), k, n_occ);
      int* particles = detci_first_string(holes + k + 1, k, orbitals - n_occ);
      do {
        detci_first_string(particles - 1, k, orbitals - n_occ);
        i64 inversions = -i64{k} * (k - 1) / 2;
        for (int j = 0; j < k; ++j) inversions += n_occ - 1 - holes[j];
        do {
          char* o = occ.data() + g * m;
          for (int p = 0; p < n_occ; ++p) o[p] = 1;
          for (int j = 0; j < k; ++j) {
            o[holes[j]] = 0;
            o[n_occ + particles[j]] = 1;
          }
          parity[static_cast<std::size_t>(g)] = inversions % 2 ? -1 : 1;
          ++g;
        } while (detci_next_string(particles, k));
      } while (detci_next_string(holes, k));
    }
    list_moves(n);
  }

  i64 global(int level, i64 rank) const { return start[static_cast<std::size_t>(level)] + rank; }
  int level_of(i64 g) const {
    int k = 0;
    while (k < top && start[static_cast<std::size_t>(k + 1)] <= g) ++k;
    return k;
  }
  const char* occupation(i64 g) const { return occ.data() + g * m; }
  const string_move* moves_begin(i64 g) const {
    return moves.data() + first[static_cast<std::size_t>(g)];
  }
  const string_move* moves_end(i64 g) const {
    return moves.data() + first[static_cast<std::size_t>(g + 1)];
  }

private:
  void list_moves(int n) {
    const i64 total = static_cast<i64>(parity.size());
    first.assign(static_cast<std::size_t>(total + 1), 0);
    // choose[p (m + 1) + j] = C(p, j)
    std::vector<i64> choose(static_cast<std::size_t>((m + 1) * (m + 1)));
    for (int p = 0; p <= m; ++p)
      for (int j = 0; j <= m; ++j)
        choose[static_cast<std::size_t>(p * (m + 1) + j)] = binomial(p, j);
    const auto c = [&](int p, int j) { return choose[static_cast<std::size_t>(p * (m + 1) + j)]; };
    // The colex rank of a sorted list with `removed` taken out and `inserted` put in (-1: none).
    const auto edited_rank = [&](const std::vector<int>& list, int removed, int inserted) {
      i64 rank = 0;
      int j = 0;
      bool placed = inserted < 0;
      for (const int x : list) {
        if (x == removed) continue;
        if (!placed && inserted < x) {
          rank += c(inserted, ++j);
          placed = true;
        }
        rank += c(x, ++j);
      }
      if (!placed) rank += c(inserted, ++j);
      return rank;
    };
    std::vector<int> holes, particles, below(static_cast<std::size_t>(m) + 1);
    for (i64 g = 0; g < total; ++g) {
      const int k = level_of(g);
      const char* o = occupation(g);
      holes.clear();
      particles.clear();
      for (int p = 0; p < m; ++p) {
        below[static_cast<std::size_t>(p) + 1] = below[static_cast<std::size_t>(p)] + o[p];
        if (p < occupied && !o[p]) holes.push_back(p);
        if (p >= occupied && o[p]) particles.push_back(p - occupied);
      }
      for (int l = 0; l < m; ++l) {
        if (!o[l]) continue;
        for (int i = 0; i < m; ++i) {
          if (o[i] && i != l) continue;
          // Emptying a reference orbital adds a hole, filling one removes it.
          const int level = k + (l < occupied) - (i < occupied);
          if (level > top || (k > n && level > n)) continue;
          const bool same = i == l;
          const i64 hole_rank =
              edited_rank(holes, !same && i < occupied ? i : -1, !same && l < occupied ? l : -1);
          const i64 particle_rank =
              edited_rank(particles, !same && l >= occupied ? l - occupied : -1,
                          !same && i >= occupied ? i - occupied : -1);
          const int low = std::min(i, l), high = std::max(i, l);
          const int between = same ? 0
                                   : below[static_cast<std::size_t>(high)] -
                                         below[static_cast<std::size_t>(low)] - o[low];
          const i64 rank = hole_rank * c(m - occupied, level) + particle_rank;
          moves.push_back({static_cast<std::int32_t>(rank), i * m + l,
                           static_cast<std::int32_t>(casci_pair(i, l)),
                           static_cast<std::int8_t>(level),
                           static_cast<std::int8_t>(between % 2 ? -1 : 1)});
        }
      }
      first[static_cast<std::size_t>(g + 1)] = static_cast<i64>(moves.size());
    }
  }
};

// A row of a matrix times a factor.
struct term {
  double factor;
  const double* row;
};

// For columns x0 .. x0 + count - 1 (count up to 8), store(x0, sum, count) receives
// sum[x] = sum over the terms of factor row[x0 + x], formed in registers. `padded` says that
// every row may be read up to the next multiple of 8 columns.
template <class Store>
void sum_terms(const std::vector<term>& terms, i64 width, bool padded, Store&& store) {
  using four = double __attribute__((vector_size(32)));
  constexpr i64 chunk = 8;
  const i64 whole = padded ? width : width / chunk * chunk;
  double sum[chunk];
  for (i64 x0 = 0; x0 < whole; x0 += chunk) {
    four low = {0, 0, 0, 0}, high = low;
    for (const term& t : terms) {
      four a, b;
      std::memcpy(&a, t.row + x0, sizeof a);
      std::memcpy(&b, t.row + x0 + 4, sizeof b);
      low += t.factor * a;
      high += t.factor * b;
    }
    std::memcpy(sum, &low, sizeof low);
    std::memcpy(sum + 4, &high, sizeof high);
    store(x0, sum, std::min(chunk, width - x0));
  }
  if (whole >= width) return;
  std::fill(sum, sum + chunk, 0.0);
  for (const term& t : terms)
    for (i64 x = whole; x < width; ++x) sum[x - whole] += t.factor * t.row[x];
  store(whole, sum, width - whole);
}

// The operator of one spin: k_pq = h_pq - 1/2 sum_r (pr|rq) with h recovered from that spin's
// reference Fock matrix (m x m).
std::vector<double> one_electron(const detci_sigma_operands& g, int spin, int n_same, int n_other,
                                 int m) {
  std::vector<double> k(static_cast<std::size_t>(m * m));
  for (int p = 0; p < m; ++p)
    for (int q = 0; q < m; ++q) {
      double h = g.fock(spin, p, q);
      for (int j = 0; j < n_same; ++j) h -= g.eri(p, q, j, j) - g.eri(p, j, q, j);
      for (int j = 0; j < n_other; ++j) h -= g.eri(p, q, j, j);
      for (int r = 0; r < m; ++r) h -= 0.5 * g.eri(p, r, r, q);
      k[static_cast<std::size_t>(p * m + q)] = h;
    }
  return k;
}

// sigma1 or sigma2: the couplings within spin s's strings, on the matrices whose rows are spin
// s's strings (cs, ss) and whose columns are the other spin's (levels up to `other_top`).
void same_spin(double* ss, const double* cs, const spin_strings& str, const detci_layout& lay,
               bool alpha_rows, int other_top, const std::vector<double>& k1,
               const detci_sigma_operands& g, int n, int nodes, int node) {
  const i64 listed = str.start[static_cast<std::size_t>(str.space_top)] +
                     str.count[static_cast<std::size_t>(str.space_top)];
  std::vector<double> f(static_cast<std::size_t>(listed), 0.0);
  std::vector<i64> touched;
  std::vector<term> terms;
  std::vector<char> seen(static_cast<std::size_t>(listed), 0);
  const auto other_count = [&](int ko) { return alpha_rows ? lay.ntb(ko) : lay.nta(ko); };
  const auto block = [&](int ks, int ko) {
    return alpha_rows ? lay.block_offset(ks, ko) : lay.block_offset(ko, ks);
  };
  const auto add = [&](i64 j, double value) {
    if (!seen[static_cast<std::size_t>(j)]) {
      seen[static_cast<std::size_t>(j)] = 1;
      touched.push_back(j);
    }
    f[static_cast<std::size_t>(j)] += value;
  };
  for (int ks = 0; ks <= str.space_top; ++ks)
    for (i64 r = 0; r < str.count[static_cast<std::size_t>(ks)]; ++r) {
      const i64 gi = str.global(ks, r);
      if (gi % nodes != node) continue;
      for (const string_move* a = str.moves_begin(gi); a != str.moves_end(gi); ++a) {
        const i64 gk = str.global(a->level, a->rank);
        const int kl = a->ij;
        if (a->level <= n) add(gk, a->sign * k1[static_cast<std::size_t>(kl)]);
        for (const string_move* b = str.moves_begin(gk); b != str.moves_end(gk); ++b) {
          if (b->level > n) continue;
          add(str.global(b->level, b->rank),
              0.5 * a->sign * b->sign * g.eri_pairs(a->pair, b->pair));
        }
      }
      // The other spin's levels ko take every coupled string whose own level allows them.
      for (int ko = 0; ko <= std::min(other_top, n - ks); ++ko) {
        const i64 width = other_count(ko);
        if (width == 0) continue;
        terms.clear();
        for (const i64 gj : touched) {
          const double value = f[static_cast<std::size_t>(gj)];
          if (gj == gi || value == 0) continue;
          const int kj = str.level_of(gj);
          if (kj + ko > n) continue;
          const i64 rj = gj - str.start[static_cast<std::size_t>(kj)];
          terms.push_back({value, cs + block(kj, ko) + rj * width});
        }
        if (terms.empty()) continue;
        double* out = ss + block(ks, ko) + r * width;
        sum_terms(terms, width, false, [&](i64 x0, const double* sum, i64 count) {
          for (i64 x = 0; x < count; ++x) out[x0 + x] += sum[x];
        });
      }
      for (const i64 gj : touched) {
        f[static_cast<std::size_t>(gj)] = 0;
        seen[static_cast<std::size_t>(gj)] = 0;
      }
      touched.clear();
    }
}

// sigma3 on the matrices whose rows are the strings of one spin (`rows`) and whose columns those
// of the other (`cols`): the moves of the column strings by orbital pair kl, and for each pair
// and level of the column strings they leave, the rows. A target pair of levels (row level,
// column level) is formed here when keep(row level, column level) holds; the other orientation
// forms the rest, so that the inner loops run over the wider side.
template <class Offset, class Keep>
void alpha_beta(double* ss, const double* cs, const spin_strings& alpha, const spin_strings& beta,
                Offset&& offset, Keep&& keep, const detci_sigma_operands& g, int n, int nodes,
                int node) {
  const int m = alpha.m;
  // Here `alpha` names the row strings and `beta` the column strings.
  // The column moves within the space by orbital pair: (Ib global, Jb global, sign).
  struct beta_move {
    std::int32_t from, to;
    int sign;
  };
  std::vector<std::vector<beta_move>> by_pair(static_cast<std::size_t>(m * m));
  for (int kb = 0; kb <= beta.space_top; ++kb)
    for (i64 r = 0; r < beta.count[static_cast<std::size_t>(kb)]; ++r) {
      const i64 gb = beta.global(kb, r);
      for (const string_move* b = beta.moves_begin(gb); b != beta.moves_end(gb); ++b)
        if (b->level <= n)
          by_pair[static_cast<std::size_t>(b->ij)].push_back(
              {static_cast<std::int32_t>(gb),
               static_cast<std::int32_t>(beta.global(b->level, b->rank)), b->sign});
    }
  // The pairs dealt over the nodes, longest list first to the least loaded node.
  std::vector<int> order(static_cast<std::size_t>(m * m));
  for (int p = 0; p < m * m; ++p) order[static_cast<std::size_t>(p)] = p;
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    return by_pair[static_cast<std::size_t>(x)].size() >
           by_pair[static_cast<std::size_t>(y)].size();
  });
  std::vector<i64> load(static_cast<std::size_t>(nodes), 0);
  constexpr i64 chunk = 8;
  std::vector<term> terms;
  std::vector<double> gathered, w(static_cast<std::size_t>(m * m));
  for (const int kl : order) {
    const std::vector<beta_move>& list = by_pair[static_cast<std::size_t>(kl)];
    if (list.empty()) continue;
    const auto least = std::min_element(load.begin(), load.end()) - load.begin();
    load[static_cast<std::size_t>(least)] += static_cast<i64>(list.size());
    if (least != node) continue;
    const int k = kl / m, l = kl % m;
    for (int ij = 0; ij < m * m; ++ij)
      w[static_cast<std::size_t>(ij)] = g.eri(ij / m, ij % m, k, l);
    // The list runs by ascending level of Ib; one group per level.
    for (std::size_t begin = 0; begin < list.size();) {
      const int kb = beta.level_of(list[begin].from);
      std::size_t end = begin;
      while (end < list.size() && list[end].from < beta.start[static_cast<std::size_t>(kb)] +
                                                       beta.count[static_cast<std::size_t>(kb)])
        ++end;
      const i64 width = static_cast<i64>(end - begin);
      const int kj = beta.level_of(list[begin].to);
      const int ja_top = std::min(alpha.space_top, n - kj),
                ia_top = std::min(alpha.space_top, n - kb);
      // The highest row level formed here; its moves reach one level further.
      int kept = -1;
      for (int ka = 0; ka <= ia_top; ++ka)
        if (keep(ka, kb)) kept = ka;
      const int gather_top = std::min(ja_top, kept + 1);
      if (ja_top < 0 || ia_top < 0 || kept < 0) {
        begin = end;
        continue;
      }
      // The rows of the levels up to gather_top (the first strings), padded to whole chunks;
      // the padding (zeros or earlier values) only reaches sums that are not stored.
      const i64 stride = (width + chunk - 1) / chunk * chunk;
      const i64 rows = alpha.start[static_cast<std::size_t>(gather_top)] +
                       alpha.count[static_cast<std::size_t>(gather_top)];
      if (gathered.size() < static_cast<std::size_t>(rows * stride))
        gathered.resize(static_cast<std::size_t>(rows * stride));
      const i64 ntb_j = beta.count[static_cast<std::size_t>(kj)],
                ntb_i = beta.count[static_cast<std::size_t>(kb)];
      const i64 first_j = beta.start[static_cast<std::size_t>(kj)];
      const i64 first_i = beta.start[static_cast<std::size_t>(kb)];
      for (int ka = 0; ka <= gather_top; ++ka) {
        const double* source = cs + offset(ka, kj);
        for (i64 r = 0; r < alpha.count[static_cast<std::size_t>(ka)]; ++r) {
          double* row = gathered.data() + alpha.global(ka, r) * stride;
          const double* c_row = source + r * ntb_j;
          for (i64 x = 0; x < width; ++x) {
            const beta_move& e = list[begin + static_cast<std::size_t>(x)];
            row[x] = e.sign * c_row[e.to - first_j];
          }
        }
      }
      for (int ka = 0; ka <= ia_top; ++ka) {
        if (!keep(ka, kb)) continue;
        double* target = ss + offset(ka, kb);
        for (i64 r = 0; r < alpha.count[static_cast<std::size_t>(ka)]; ++r) {
          const i64 ga = alpha.global(ka, r);
          terms.clear();
          for (const string_move* a = alpha.moves_begin(ga); a != alpha.moves_end(ga); ++a) {
            if (a->level > gather_top) continue;
            if (k == l && a->ij % (m + 1) == 0) continue; // the diagonal
            const double factor = a->sign * w[static_cast<std::size_t>(a->ij)];
            if (factor == 0) continue;
            terms.push_back({factor, gathered.data() + alpha.global(a->level, a->rank) * stride});
          }
          if (terms.empty()) continue;
          double* t_row = target + r * ntb_i;
          // Each chunk of the other strings summed over the terms in registers, then scattered.
          const beta_move* from = list.data() + begin;
          sum_terms(terms, width, true, [&](i64 x0, const double* sum, i64 count) {
            for (i64 x = 0; x < count; ++x) t_row[from[x0 + x].from - first_i] += sum[x];
          });
        }
      }
      begin = end;
    }
  }
}

// The reference-relative diagonal of one spin's strings: sum_x s_x F(x, x) +
// 1/2 sum_{x, y} s_x s_y [(xx|yy) - (xy|yx)] over the string's holes (-1) and particles (+1).
std::vector<double> spin_diagonal(const spin_strings& str, const detci_sigma_operands& g,
                                  int spin) {
  const i64 listed = str.start[static_cast<std::size_t>(str.space_top)] +
                     str.count[static_cast<std::size_t>(str.space_top)];
  std::vector<double> e(static_cast<std::size_t>(listed));
  std::vector<int> orbital;
  std::vector<int> sign;
  for (i64 gi = 0; gi < listed; ++gi) {
    orbital.clear();
    sign.clear();
    const char* o = str.occupation(gi);
    for (int p = 0; p < str.m; ++p)
      if ((p < str.occupied) != (o[p] != 0)) {
        orbital.push_back(p);
        sign.push_back(o[p] ? 1 : -1);
      }
    double sum = 0;
    for (std::size_t x = 0; x < orbital.size(); ++x) {
      const int p = orbital[x];
      sum += sign[x] * g.fock(spin, p, p);
      for (std::size_t y = 0; y < orbital.size(); ++y) {
        const int q = orbital[y];
        sum += 0.5 * sign[x] * sign[y] * (g.eri(p, p, q, q) - g.eri(p, q, q, p));
      }
    }
    e[static_cast<std::size_t>(gi)] = sum;
  }
  return e;
}

} // namespace

void detci_sigma_strings(double* sigma, const double* c, const detci_sigma_operands& g, int na,
                         int nb, int m, int n, int nodes, int node) {
  const detci_layout lay = count_strings_by_level(na, nb, m, n);
  const spin_strings alpha(na, m, n), beta(nb, m, n);
  const i64 nk = lay.nk;
  // From the pool: four vectors' length, formed anew for every product.
  const mem_array<double> ca(nk), cb(nk), sa(nk), sb(nk);
  std::fill(sa.begin(), sa.end(), 0.0);
  std::fill(sb.begin(), sb.end(), 0.0);
  // Element (Hb, Ha, Pb, Pa) of block (ka, kb) is string Ha C(m - Na, ka) + Pa of alpha and
  // Hb C(m - Nb, kb) + Pb of beta; the matrices hold the ascending determinants.
  const auto for_each_element = [&](auto&& f) {
    for (int level = 0; level <= n; ++level)
      for (int kb = 0; kb <= level; ++kb) {
        const int ka = level - kb;
        if (ka > alpha.space_top || kb > beta.space_top) continue;
        const i64 nta = lay.nta(ka), ntb = lay.ntb(kb);
        if (nta == 0 || ntb == 0) continue;
        const i64 pa = binomial(m - na, ka), pb = binomial(m - nb, kb);
        const i64 ha = nta / pa, hb = ntb / pb;
        const i64 base = lay.block_offset(ka, kb);
        i64 index = base;
        for (i64 h_b = 0; h_b < hb; ++h_b)
          for (i64 h_a = 0; h_a < ha; ++h_a)
            for (i64 p_b = 0; p_b < pb; ++p_b)
              for (i64 p_a = 0; p_a < pa; ++p_a) {
                const i64 ra = h_a * pa + p_a, rb = h_b * pb + p_b;
                f(index++, ka, kb, ra, rb, base + ra * ntb + rb, base + rb * nta + ra);
              }
      }
  };
  for_each_element([&](i64 index, int ka, int kb, i64 ra, i64 rb, i64 at_a, i64 at_b) {
    const double x = alpha.parity[static_cast<std::size_t>(alpha.global(ka, ra))] *
                     beta.parity[static_cast<std::size_t>(beta.global(kb, rb))] * c[index];
    ca[at_a] = x;
    cb[at_b] = x;
  });

  same_spin(sb.data(), cb.data(), beta, lay, false, alpha.space_top, one_electron(g, 1, nb, na, m),
            g, n, nodes, node);
  same_spin(sa.data(), ca.data(), alpha, lay, true, beta.space_top, one_electron(g, 0, na, nb, m),
            g, n, nodes, node);
  // sigma3 with the inner loops over the beta strings where a block has at least as many beta
  // strings as alpha strings, over the alpha strings elsewhere.
  alpha_beta(
      sa.data(), ca.data(), alpha, beta, [&](int ka, int kb) { return lay.block_offset(ka, kb); },
      [&](int ka, int kb) { return lay.ntb(kb) >= lay.nta(ka); }, g, n, nodes, node);
  alpha_beta(
      sb.data(), cb.data(), beta, alpha, [&](int kb, int ka) { return lay.block_offset(ka, kb); },
      [&](int kb, int ka) { return lay.ntb(kb) < lay.nta(ka); }, g, n, nodes, node);

  // The diagonal: each spin's part and the coupling of the alpha with the beta excitations,
  // sum_{x alpha, y beta} s_x s_y (xx|yy) = sum_x s_x J(Ib)[x], by alpha string over the nodes.
  const std::vector<double> ea = spin_diagonal(alpha, g, 0), eb = spin_diagonal(beta, g, 1);
  const i64 beta_listed = static_cast<i64>(eb.size());
  std::vector<double> coulomb(static_cast<std::size_t>(beta_listed * m), 0.0);
  for (i64 gb = 0; gb < beta_listed; ++gb) {
    const char* o = beta.occupation(gb);
    for (int q = 0; q < m; ++q) {
      if ((q < nb) == (o[q] != 0)) continue;
      const int s = o[q] ? 1 : -1;
      for (int p = 0; p < m; ++p)
        coulomb[static_cast<std::size_t>(gb * m + p)] += s * g.eri(p, p, q, q);
    }
  }
  std::vector<std::vector<std::pair<int, int>>> excited(ea.size());
  for (i64 ga = 0; ga < static_cast<i64>(ea.size()); ++ga) {
    const char* o = alpha.occupation(ga);
    for (int p = 0; p < m; ++p)
      if ((p < na) != (o[p] != 0))
        excited[static_cast<std::size_t>(ga)].push_back({p, o[p] ? 1 : -1});
  }
  for_each_element([&](i64 index, int ka, int kb, i64 ra, i64 rb, i64 at_a, i64 at_b) {
    const i64 ga = alpha.global(ka, ra), gb = beta.global(kb, rb);
    const double parity =
        alpha.parity[static_cast<std::size_t>(ga)] * beta.parity[static_cast<std::size_t>(gb)];
    double value = sa[at_a] + sb[at_b];
    if (ga % nodes == node) {
      double d = ea[static_cast<std::size_t>(ga)] + eb[static_cast<std::size_t>(gb)];
      for (const auto& [p, s] : excited[static_cast<std::size_t>(ga)])
        d += s * coulomb[static_cast<std::size_t>(gb * m + p)];
      value += d * ca[at_a];
    }
    sigma[index] += parity * value;
  });
}

} // namespace molvane
