#include "correlation/detci/detci_density_strings.h"

#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_spin_strings.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace molvane {

namespace {

using i64 = std::int64_t;

double dot(const double* x, const double* y, i64 n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  i64 i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += x[i] * y[i];
    s1 += x[i + 1] * y[i + 1];
    s2 += x[i + 2] * y[i + 2];
    s3 += x[i + 3] * y[i + 3];
  }
  for (; i < n; ++i) s0 += x[i] * y[i];
  return (s0 + s1) + (s2 + s3);
}

// D_s and the same-spin part of G on the matrix whose rows are spin s's strings (cs) and whose
// columns are the other spin's (levels up to other_top).
void one_spin(double* d, double* g, const double* cs, const detci_spin_strings& str,
              const detci_layout& lay, bool alpha_rows, int other_top, int n, int nodes, int node) {
  const int m = str.m;
  const i64 mm = i64{m} * m;
  const i64 listed = str.listed();
  std::vector<double> w(static_cast<std::size_t>(listed), 0.0);
  std::vector<char> seen(static_cast<std::size_t>(listed), 0);
  std::vector<i64> touched;
  const auto width_of = [&](int ko) { return alpha_rows ? lay.ntb(ko) : lay.nta(ko); };
  const auto block = [&](int ks, int ko) {
    return alpha_rows ? lay.block_offset(ks, ko) : lay.block_offset(ko, ks);
  };
  const auto target = [&](const detci_string_move* x) { return str.global(x->level, x->rank); };
  // G transposed, gt[rs][pq], so that the inner loop below writes within one row.
  std::vector<double> gt(static_cast<std::size_t>(mm * mm), 0.0);
  for (int ks = 0; ks <= str.space_top; ++ks)
    for (i64 r = 0; r < str.count[static_cast<std::size_t>(ks)]; ++r) {
      const i64 gi = str.global(ks, r);
      if (gi % nodes != node) continue;
      // W(J, I) of the strings J one or two moves away within the space, formed at first use.
      const auto overlap = [&](i64 gj) {
        if (seen[static_cast<std::size_t>(gj)]) return w[static_cast<std::size_t>(gj)];
        seen[static_cast<std::size_t>(gj)] = 1;
        touched.push_back(gj);
        const int kj = str.level_of(gj);
        const i64 rj = gj - str.start[static_cast<std::size_t>(kj)];
        double sum = 0;
        for (int ko = 0; ko <= std::min(other_top, n - std::max(ks, kj)); ++ko) {
          const i64 width = width_of(ko);
          if (width == 0) continue;
          sum += dot(cs + block(kj, ko) + rj * width, cs + block(ks, ko) + r * width, width);
        }
        return w[static_cast<std::size_t>(gj)] = sum;
      };
      // E_rs |I> = s |K>, then E_pq |K> = s' |J>: G[pq][rs] gains s s' W(J, I).
      for (const detci_string_move* a = str.moves_begin(gi); a != str.moves_end(gi); ++a) {
        const i64 gk = target(a);
        if (a->level <= n) d[a->ij] += a->sign * overlap(gk);
        double* row = gt.data() + a->ij * mm;
        for (const detci_string_move* b = str.moves_begin(gk); b != str.moves_end(gk); ++b)
          if (b->level <= n) row[b->ij] += a->sign * b->sign * overlap(target(b));
      }
      for (const i64 gj : touched) seen[static_cast<std::size_t>(gj)] = 0;
      touched.clear();
    }
  for (i64 pq = 0; pq < mm; ++pq)
    for (i64 rs = 0; rs < mm; ++rs) g[pq * mm + rs] += gt[static_cast<std::size_t>(rs * mm + pq)];
  // a+_p a+_r a_s a_q = E_pq E_rs - d_qr E_ps within one spin, on this node's share of D.
  for (int p = 0; p < m; ++p)
    for (int q = 0; q < m; ++q)
      for (int s = 0; s < m; ++s) g[((p * m + q) * m + q) * m + s] -= d[p * m + s];
}

// <E_pq E'_rs> of the row spin's pair pq and the column spin's pair rs, added at G[pq][rs] and
// G[rs][pq], for the kets whose block (row level, column level) satisfies keep(...).
template <class Offset, class Keep>
void both_spins(double* g, const double* cs, const detci_spin_strings& rows,
                const detci_spin_strings& cols, const detci_pair_lists& by_pair, Offset&& offset,
                Keep&& keep, int n, int nodes, int node) {
  const i64 mm = i64{rows.m} * rows.m;
  std::vector<double> bra, ket, column(static_cast<std::size_t>(mm));
  for (const int kl : detci_pairs_of_node(by_pair, nodes, node)) {
    const std::vector<detci_pair_move>& list = by_pair[static_cast<std::size_t>(kl)];
    // <E_pq E'_kl> for every row pair pq, gathered here and added to G once.
    std::fill(column.begin(), column.end(), 0.0);
    detci_pair_groups(list, cols, [&](std::size_t begin, std::size_t end, int kb, int kj) {
      const i64 width = static_cast<i64>(end - begin);
      const int ja_top = std::min(rows.space_top, n - kj),
                ia_top = std::min(rows.space_top, n - kb);
      int kept = -1;
      for (int ka = 0; ka <= ia_top; ++ka)
        if (keep(ka, kb)) kept = ka;
      if (ja_top < 0 || kept < 0) return;
      const int gather_top = std::min(ja_top, kept + 1);
      const detci_pair_move* moves = list.data() + begin;
      // bra rows C'[Ja][x] = s_x C[Ja][Jb_x] up to gather_top, ket rows C[Ia][Ib_x] up to kept.
      const auto gather = [&](std::vector<double>& to, int top, int column_level, bool signed_to) {
        const i64 strings =
            rows.start[static_cast<std::size_t>(top)] + rows.count[static_cast<std::size_t>(top)];
        if (to.size() < static_cast<std::size_t>(strings * width))
          to.resize(static_cast<std::size_t>(strings * width));
        const i64 columns = cols.count[static_cast<std::size_t>(column_level)];
        const i64 first = cols.start[static_cast<std::size_t>(column_level)];
        for (int ka = 0; ka <= top; ++ka) {
          if (!signed_to && !keep(ka, kb)) continue;
          const double* source = cs + offset(ka, column_level);
          for (i64 r = 0; r < rows.count[static_cast<std::size_t>(ka)]; ++r) {
            double* row = to.data() + rows.global(ka, r) * width;
            const double* c_row = source + r * columns;
            if (signed_to)
              for (i64 x = 0; x < width; ++x) row[x] = moves[x].sign * c_row[moves[x].to - first];
            else
              for (i64 x = 0; x < width; ++x) row[x] = c_row[moves[x].from - first];
          }
        }
      };
      gather(bra, gather_top, kj, true);
      gather(ket, kept, kb, false);
      for (int ka = 0; ka <= kept; ++ka) {
        if (!keep(ka, kb)) continue;
        for (i64 r = 0; r < rows.count[static_cast<std::size_t>(ka)]; ++r) {
          const i64 ga = rows.global(ka, r);
          const double* y = ket.data() + ga * width;
          for (const detci_string_move* a = rows.moves_begin(ga); a != rows.moves_end(ga); ++a) {
            if (a->level > gather_top) continue;
            column[static_cast<std::size_t>(a->ij)] +=
                a->sign * dot(bra.data() + rows.global(a->level, a->rank) * width, y, width);
          }
        }
      }
    });
    for (i64 pq = 0; pq < mm; ++pq) {
      g[pq * mm + kl] += column[static_cast<std::size_t>(pq)];
      g[kl * mm + pq] += column[static_cast<std::size_t>(pq)];
    }
  }
}

} // namespace

void detci_density_strings(double* d, double* g, const double* c, const detci_string_space& space,
                           int nodes, int node) {
  const detci_layout& lay = space.lay;
  const detci_spin_strings &alpha = space.alpha, &beta = space.beta;
  const int m = lay.m, n = lay.n;
  const mem_array<double> ca(lay.nk), cb(lay.nk);
  detci_string_matrices(ca.data(), cb.data(), c, lay, alpha, beta);
  const i64 mm = i64{m} * m;
  one_spin(d, g, ca.data(), alpha, lay, true, beta.space_top, n, nodes, node);
  one_spin(d + mm, g, cb.data(), beta, lay, false, alpha.space_top, n, nodes, node);
  both_spins(
      g, ca.data(), alpha, beta, space.beta_pairs,
      [&](int ka, int kb) { return lay.block_offset(ka, kb); },
      [&](int ka, int kb) { return lay.ntb(kb) >= lay.nta(ka); }, n, nodes, node);
  both_spins(
      g, cb.data(), beta, alpha, space.alpha_pairs,
      [&](int kb, int ka) { return lay.block_offset(ka, kb); },
      [&](int kb, int ka) { return lay.ntb(kb) < lay.nta(ka); }, n, nodes, node);
}

} // namespace molvane
