/*
 * Works out energies, weights and printed strings for the elements of one CI block, with
 * detci_walk_block supplying the holes, particles and index of each element. The denominator
 * update is shared work: node 0's orbital energies, shift and source block are broadcast, the rows
 * are split over the nodes, and a sum gathers the parts. The pair occupations and the printout run
 * on the master node alone. All coefficients are addressed by the walk's index, so a block must be
 * stored in the walk's order.
 */
#include "correlation/detci/detci_blocks.h"

#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_operand.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {

double detci_excitation_energy(const double* eps_a, const double* eps_b, int na, int nb, int ka,
                               int kb, const int* ha, const int* hb, const int* pa, const int* pb) {
  double delta = 0;
  // At level (0, 0) neither loop runs and the energy is 0. One alpha excitation with na = 2, hole
  // 1 and particle 0 gives eps_a[2] - eps_a[1].
  for (int j = 0; j < kb; ++j) {
    delta -= eps_b[hb[j]];
    delta += eps_b[nb + pb[j]];
  }
  for (int j = 0; j < ka; ++j) {
    delta -= eps_a[ha[j]];
    delta += eps_a[na + pa[j]];
  }
  return delta;
}

void detci_denominator_update(double* out, const double* in, const double* fa, const double* fb,
                              double shift, int na, int nb, int m, int ka, int kb) {
  const std::int64_t size =
      binomial(na, ka) * binomial(m - na, ka) * binomial(nb, kb) * binomial(m - nb, kb);
  // The size follows from integers that all nodes share, so they leave together; a return on some
  // nodes only would break the collective calls below.
  if (size <= 0) return;
  // The orbital energies of both spins and the shift, from node 0.
  std::vector<double> eps(2 * static_cast<std::size_t>(m) + 1);
  if (mp_master()) {
    for (int p = 0; p < m; ++p) {
      // Place of (p, p) in the packed triangle, p(p + 1)/2 + p: 0, 2, 5 for p = 0, 1, 2.
      const std::int64_t diagonal = std::int64_t{p} * (p + 3) / 2;
      eps[static_cast<std::size_t>(p)] = fa[diagonal];
      eps[static_cast<std::size_t>(m + p)] = fb[diagonal];
    }
    eps[2 * static_cast<std::size_t>(m)] = shift;
  }
  mp_bcast(eps.data(), 2 * std::int64_t{m} + 1);
  shift = eps[2 * static_cast<std::size_t>(m)];
  const double* eps_a = eps.data();
  const double* eps_b = eps.data() + m;
  const detci_operand result(out, size, true);
  const detci_operand source(in, size);
  mp_bcast(source.data(), size);
  const int nodes = mp_nodes(), node = mp_node();
  detci_walk_block(
      na, nb, m, ka, kb, [&](std::int64_t row) { return row % nodes == node; },
      [&](std::int64_t index, const int* ha, const int* hb, const int* pa, const int* pb) {
        const double d =
            detci_excitation_energy(eps_a, eps_b, na, nb, ka, kb, ha, hb, pa, pb) - shift;
        // A NaN denominator fails this comparison too and adds nothing.
        if (std::fabs(d) >= 1e-12) result[index] += source[index] / d;
      });
  mp_sum(result.data(), size);
}

void detci_block_pair_occupations(const double* block, double* paa, double* pbb, double* pab,
                                  int na, int nb, int m, int ka, int kb) {
  if (!mp_master()) return;
  std::vector<int> a(static_cast<std::size_t>(na) + 1), b(static_cast<std::size_t>(nb) + 1);
  // Replacing holes in place can leave a list unsorted, so the larger orbital is picked here: na =
  // 2 with hole 0 and particle 1 lists 3, 1, and the pair lands at 3 * 4 / 2 + 1 = 7.
  const auto pair = [](int p, int q) {
    return p >= q ? std::int64_t{p} * (p + 1) / 2 + q : std::int64_t{q} * (q + 1) / 2 + p;
  };
  detci_walk_block(
      na, nb, m, ka, kb, [](std::int64_t) { return true; },
      [&](std::int64_t index, const int* ha, const int* hb, const int* pa, const int* pb) {
        const double w = block[index] * block[index];
        detci_string_list(a.data(), na, ka, ha, pa);
        for (int k = 0; k < na; ++k)
          for (int l = 0; l <= k; ++l) paa[pair(a[k], a[l])] += w;
        // Leaves the visit of this element only; the walk goes on.
        if (nb == 0) return;
        detci_string_list(b.data(), nb, kb, hb, pb);
        for (int k = 0; k < nb; ++k)
          for (int l = 0; l <= k; ++l) pbb[pair(b[k], b[l])] += w;
        for (int k = 0; k < nb; ++k)
          for (int l = 0; l < na; ++l) pab[std::int64_t{m} * b[k] + a[l]] += w;
      });
}

void detci_print_block(const double* block, double threshold, int na, int nb, int m, int ka,
                       int kb) {
  if (!mp_master()) return;
  std::string alpha(static_cast<std::size_t>(m), '0'), beta = alpha;
  detci_walk_block(
      na, nb, m, ka, kb, [](std::int64_t) { return true; },
      [&](std::int64_t index, const int* ha, const int* hb, const int* pa, const int* pb) {
        const double c = block[index];
        // Negated so that a NaN coefficient is skipped as well.
        if (!(std::fabs(c) >= threshold)) return;
        const auto fill = [m](std::string& s, int occ, int k, const int* holes,
                              const int* particles) {
          // Both strings are reused between elements, so each starts again from the reference: m =
          // 4, occ = 2 gives 1100, then hole 1 and particle 0 make it 1010.
          for (int p = 0; p < m; ++p) s[static_cast<std::size_t>(p)] = p < occ ? '1' : '0';
          for (int j = 0; j < k; ++j) {
            s[static_cast<std::size_t>(holes[j])] = '0';
            s[static_cast<std::size_t>(occ + particles[j])] = '1';
          }
        };
        fill(alpha, na, ka, ha, pa);
        fill(beta, nb, kb, hb, pb);
        std::printf(" |%s|%s|  %10.7lf\n", alpha.c_str(), beta.c_str(), c);
      });
}

} // namespace molvane
