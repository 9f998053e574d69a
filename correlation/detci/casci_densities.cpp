#include "correlation/detci/casci_kernels.h"
#include "correlation/detci/casci_walk.h"
#include "correlation/detci/detci_operand.h"
#include "linalg/vec.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace molvane {

namespace {

// Adds half the weight phase (Y(I) X(J) + X(I) Y(J)) of every excitation I -> J to the
// density element of its operator.
struct density_visitor {
  const double* x;
  const double* y;
  double* d1;
  double* d2;
  double xi = 0, yi = 0;
  double weight(std::int64_t j, int sign) const { return 0.5 * sign * (yi * x[j] + xi * y[j]); }
  void single(std::int64_t j, int sign, int q, int p) { d1[casci_pair(q, p)] += weight(j, sign); }
  void same_spin(std::int64_t j, int sign, int u, int v, int xo, int yo) {
    const double w = weight(j, sign);
    d2[casci_pair(casci_pair(u, xo), casci_pair(v, yo))] += w;
    d2[casci_pair(casci_pair(u, yo), casci_pair(v, xo))] -= w;
  }
  void opposite(std::int64_t j, int sign, const casci_single& a, const casci_single& b) {
    d2[casci_pair(a.pair, b.pair)] += weight(j, sign);
  }
};

} // namespace

void casci_densities(const double* x, const double* y, double* d1, double* d2, int na, int nb,
                     int m) {
  const casci_dimensions d = casci_space(na, nb, m);
  const std::int64_t pairs = std::int64_t{m} * (m + 1) / 2, size2 = pairs * (pairs + 1) / 2;
  // x and y whole on every node (one vector when they are the same): placed in the host area by
  // node 0 when the nodes share one host, with room for the blocks' sums after them; else
  // broadcast.
  int same = mp_master() && x == y;
  if (mp_nodes() > 1) mp(&same, 1, mp_int, 0, 'b');
  const std::int64_t vectors = same ? 1 : 2;
  double* area = casci_shared_area(vectors * d.nt + casci_sum_blocks * (pairs + size2));
  std::optional<detci_operand> xo, yo;
  const double *xs = area, *ys = area;
  if (area) {
    if (!same) ys = area + d.nt;
    if (mp_master()) {
      std::copy(x, x + d.nt, area);
      if (!same) std::copy(y, y + d.nt, area + d.nt);
    }
    mp_host_area_fence();
  } else {
    xs = xo.emplace(x, d.nt).data();
    mp_bcast(xo->data(), d.nt);
    ys = xs;
    if (!same) {
      ys = yo.emplace(y, d.nt).data();
      mp_bcast(yo->data(), d.nt);
    }
  }
  // D1 and D2 side by side in the blocks' sums.
  mem_array<double> both(pairs + size2);
  {
    const casci_string_tables alpha(na, m), beta(nb, m);
    casci_block_sums(
        d.nt, both.data(), pairs + size2,
        [&](std::int64_t first, std::int64_t last, double* partial) {
          density_visitor w{xs, ys, partial, partial + pairs};
          casci_for_determinants(d, first, last,
                                 [&](std::int64_t a, std::int64_t b, std::int64_t index) {
                                   w.xi = xs[index];
                                   w.yi = ys[index];
                                   if (!(std::fabs(w.xi) + std::fabs(w.yi) > 1e-15)) return;
                                   casci_walk(alpha, beta, a, b, w);
                                 });
        },
        area ? area + vectors * d.nt : nullptr);
  }
  if (!mp_master()) return;
  std::copy(both.begin(), both.begin() + pairs, d1);
  std::copy(both.begin() + pairs, both.end(), d2);
  // Each off-diagonal element gathered both orderings of its indices: halve it once per
  // unordered pair.
  for (int p = 0; p < m; ++p)
    for (int q = 0; q < p; ++q) d1[casci_pair(p, q)] *= 0.5;
  for (int p = 0; p < m; ++p)
    for (int q = 0; q <= p; ++q)
      for (int r = 0; r < m; ++r)
        for (int s = 0; s <= r; ++s) {
          const std::int64_t pq = casci_pair(p, q), rs = casci_pair(r, s);
          if (rs > pq) continue;
          double scale = 1;
          if (p != q) scale *= 0.5;
          if (r != s) scale *= 0.5;
          if (pq != rs) scale *= 0.5;
          d2[casci_pair(pq, rs)] *= scale;
        }
}

void casci_spin_squared(double* values, const double* vectors, int na, int nb, int m, int k) {
  const casci_dimensions d = casci_space(na, nb, m);
  // The vectors whole on every node: in the host area (node 0 places them, the blocks' sums
  // follow them) when the nodes share one host, else broadcast.
  double* area = casci_shared_area(d.nt * k + casci_sum_blocks * k);
  std::optional<detci_operand> copy;
  const double* c = area;
  if (area) {
    if (mp_master()) std::copy(vectors, vectors + d.nt * k, area);
    mp_host_area_fence();
  } else {
    c = copy.emplace(vectors, d.nt * k).data();
    mp_bcast(copy->data(), d.nt * k);
  }
  std::vector<double> total(static_cast<std::size_t>(k));
  {
    const casci_string_tables alpha(na, m), beta(nb, m);
    const double base = 0.25 * (na - nb) * (na - nb) + 0.5 * (na + nb);
    const std::int64_t block = m - nb + 1; // beta singles per removed electron
    std::vector<char> in_alpha(static_cast<std::size_t>(m)), in_beta(in_alpha.size());
    const auto terms = [&](std::int64_t a, std::int64_t b, std::int64_t index, double* result) {
      const std::int32_t* oa = alpha.string(a);
      const std::int32_t* ob = beta.string(b);
      std::fill(in_alpha.begin(), in_alpha.end(), 0);
      std::fill(in_beta.begin(), in_beta.end(), 0);
      for (int i = 0; i < na; ++i) in_alpha[static_cast<std::size_t>(oa[i])] = 1;
      int both = 0;
      for (int i = 0; i < nb; ++i) {
        in_beta[static_cast<std::size_t>(ob[i])] = 1;
        both += in_alpha[static_cast<std::size_t>(ob[i])];
      }
      const double f = base - both;
      for (int s = 0; s < k; ++s) {
        const double ci = c[s * d.nt + index];
        result[s] += f * ci * ci;
      }
      // Spin exchange: alpha p -> q together with beta q -> p, p only alpha and q only beta.
      const casci_single* sa = alpha.singles(a);
      const casci_single* sb = beta.singles(b);
      for (std::int64_t t = 0; t < alpha.singles_per_string(); ++t) {
        const int p = sa[t].q, q = sa[t].p;
        if (p == q || in_beta[static_cast<std::size_t>(p)] || !in_beta[static_cast<std::size_t>(q)])
          continue;
        // The beta single removing q (position i) and inserting p: its place in the block
        // of position i is the number of orbitals below p that the reduced beta list lacks.
        int i = 0, below = 0;
        while (ob[i] != q) ++i;
        for (int l = 0; l < nb; ++l)
          if (l != i && ob[l] < p) ++below;
        const casci_single& e = sb[i * block + (p - below)];
        const std::int64_t j = std::int64_t{e.target} * d.ca + sa[t].target;
        if (j >= index) continue;
        const double w = -2.0 * sa[t].sign * e.sign;
        for (int s = 0; s < k; ++s) result[s] += w * c[s * d.nt + index] * c[s * d.nt + j];
      }
    };
    casci_block_sums(
        d.nt, total.data(), k,
        [&](std::int64_t first, std::int64_t last, double* partial) {
          casci_for_determinants(d, first, last,
                                 [&](std::int64_t a, std::int64_t b, std::int64_t index) {
                                   terms(a, b, index, partial);
                                 });
        },
        area ? area + d.nt * k : nullptr);
  }
  if (mp_master()) std::copy(total.begin(), total.end(), values);
}

} // namespace molvane
