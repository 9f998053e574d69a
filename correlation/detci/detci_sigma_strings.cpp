#include "correlation/detci/detci_sigma_strings.h"

#include "correlation/ci/detci_strings.h"
#include "correlation/detci/casci_walk.h"
#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_row_sums.h"
#include "correlation/detci/detci_spin_strings.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace molvane {

namespace {

using i64 = std::int64_t;

using spin_strings = detci_spin_strings;
using string_move = detci_string_move;

using term = detci_row_term;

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
  const i64 listed = str.listed();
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
        detci_sum_rows(terms, width, false, [&](i64 x0, const double* sum, i64 count) {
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
                const detci_pair_lists& by_pair, Offset&& offset, Keep&& keep,
                const detci_sigma_operands& g, int n, int nodes, int node) {
  const int m = alpha.m;
  // Here `alpha` names the row strings and `beta` the column strings.
  // The column moves within the space by orbital pair (by_pair), dealt over the nodes.
  constexpr i64 chunk = 8;
  std::vector<term> terms;
  std::vector<double> gathered, w(static_cast<std::size_t>(m * m));
  for (const int kl : detci_pairs_of_node(by_pair, nodes, node)) {
    const std::vector<detci_pair_move>& list = by_pair[static_cast<std::size_t>(kl)];
    const int k = kl / m, l = kl % m;
    for (int ij = 0; ij < m * m; ++ij)
      w[static_cast<std::size_t>(ij)] = g.eri(ij / m, ij % m, k, l);
    // The list runs by ascending level of Ib; one group per level.
    detci_pair_groups(list, beta, [&](std::size_t begin, std::size_t end, int kb, int kj) {
      const i64 width = static_cast<i64>(end - begin);
      const int ja_top = std::min(alpha.space_top, n - kj),
                ia_top = std::min(alpha.space_top, n - kb);
      // The highest row level formed here; its moves reach one level further.
      int kept = -1;
      for (int ka = 0; ka <= ia_top; ++ka)
        if (keep(ka, kb)) kept = ka;
      const int gather_top = std::min(ja_top, kept + 1);
      if (ja_top < 0 || ia_top < 0 || kept < 0) return;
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
            const detci_pair_move& e = list[begin + static_cast<std::size_t>(x)];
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
          const detci_pair_move* from = list.data() + begin;
          detci_sum_rows(terms, width, true, [&](i64 x0, const double* sum, i64 count) {
            for (i64 x = 0; x < count; ++x) t_row[from[x0 + x].from - first_i] += sum[x];
          });
        }
      }
    });
  }
}

// The reference-relative diagonal of one spin's strings: sum_x s_x F(x, x) +
// 1/2 sum_{x, y} s_x s_y [(xx|yy) - (xy|yx)] over the string's holes (-1) and particles (+1).
std::vector<double> spin_diagonal(const spin_strings& str, const detci_sigma_operands& g,
                                  int spin) {
  const i64 listed = str.listed();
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
  detci_sigma_strings(sigma, c, g, detci_string_space(na, nb, m, n), nodes, node);
}

void detci_sigma_strings(double* sigma, const double* c, const detci_sigma_operands& g,
                         const detci_string_space& space, int nodes, int node) {
  const detci_layout& lay = space.lay;
  const spin_strings &alpha = space.alpha, &beta = space.beta;
  const int na = lay.na, nb = lay.nb, m = lay.m, n = lay.n;
  const i64 nk = lay.nk;
  // From the pool: four vectors' length, formed anew for every product.
  const mem_array<double> ca(nk), cb(nk), sa(nk), sb(nk);
  std::fill(sa.begin(), sa.end(), 0.0);
  std::fill(sb.begin(), sb.end(), 0.0);
  // The matrices hold the ascending determinants.
  const auto for_each_element = [&](auto&& f) { detci_for_each_element(lay, alpha, beta, f); };
  detci_string_matrices(ca.data(), cb.data(), c, lay, alpha, beta);

  same_spin(sb.data(), cb.data(), beta, lay, false, alpha.space_top, one_electron(g, 1, nb, na, m),
            g, n, nodes, node);
  same_spin(sa.data(), ca.data(), alpha, lay, true, beta.space_top, one_electron(g, 0, na, nb, m),
            g, n, nodes, node);
  // sigma3 with the inner loops over the beta strings where a block has at least as many beta
  // strings as alpha strings, over the alpha strings elsewhere.
  alpha_beta(
      sa.data(), ca.data(), alpha, beta, space.beta_pairs,
      [&](int ka, int kb) { return lay.block_offset(ka, kb); },
      [&](int ka, int kb) { return lay.ntb(kb) >= lay.nta(ka); }, g, n, nodes, node);
  alpha_beta(
      sb.data(), cb.data(), beta, alpha, space.alpha_pairs,
      [&](int kb, int ka) { return lay.block_offset(ka, kb); },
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
