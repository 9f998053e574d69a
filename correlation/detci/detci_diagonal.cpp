/*
 * Computes determinant energies relative to the reference for one block of the CI vector. Node 0
 * condenses the Fock matrices and packed integrals into two orbital vectors and two m by m tables
 * and broadcasts them. Every node then walks the block but evaluates only its own hole rows, and a
 * final sum joins the partial blocks, so all nodes must reach each message in the same order.
 */
#include "correlation/detci/detci_diagonal.h"

#include "correlation/ci/detci_strings.h"
#include "correlation/detci/casci_walk.h"
#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_operand.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>

namespace molvane {

void detci_diagonal_block(double* block, const double* fa, const double* fb, const double* v,
                          int na, int nb, int m, int ka, int kb) {
  using i64 = std::int64_t;
  const i64 size =
      binomial(na, ka) * binomial(m - na, ka) * binomial(nb, kb) * binomial(m - nb, kb);
  // The size depends on the integer arguments alone, so every node leaves here together, before
  // any message.
  if (size <= 0) return;
  // f_a, f_b, U and J in one pool block.
  const i64 mm = i64{m} * m;
  mem_array<double> work(2 * i64{m} + 2 * mm);
  double* eps_a = work.data();
  double* eps_b = eps_a + m;
  double* u = eps_b + m;
  double* j = u + mm;
  if (mp_master()) {
    for (int p = 0; p < m; ++p) {
      eps_a[p] = fa[casci_pair(p, p)];
      eps_b[p] = fb[casci_pair(p, p)];
      for (int q = 0; q < m; ++q) {
        const i64 pp = casci_pair(p, p), qq = casci_pair(q, q), pq = casci_pair(p, q);
        j[p * m + q] = v[casci_pair(pp, qq)];
        u[p * m + q] = v[casci_pair(pp, qq)] - v[casci_pair(pq, pq)];
      }
    }
  }
  mp_bcast(eps_a, m);
  mp_bcast(eps_b, m);
  mp_bcast(u, mm);
  mp_bcast(j, mm);
  const detci_operand out(block, size);
  // Rows left to other nodes must hold zero, because the closing sum adds whole blocks.
  for (i64 i = 0; i < size; ++i) out[i] = 0.0;
  const int nodes = mp_nodes(), node = mp_node();
  const auto U = [&](int p, int q) { return u[i64{p} * m + q]; };
  const auto J = [&](int p, int q) { return j[i64{p} * m + q]; };
  detci_walk_block(
      na, nb, m, ka, kb, [&](i64 row) { return row % nodes == node; },
      [&](i64 index, const int* ha, const int* hb, const int* pa, const int* pb) {
        double e = 0;
        for (int k = 0; k < kb; ++k) e += eps_b[nb + pb[k]] - eps_b[hb[k]];
        for (int k = 0; k < ka; ++k) e += eps_a[na + pa[k]] - eps_a[ha[k]];
        // Same-spin pairs of one spin with n electrons, level k.
        const auto same = [&](int n, int k, const int* h, const int* q) {
          // With l < x each pair counts once: k = 2 adds one hole pair and one particle pair, k =
          // 1 none.
          for (int x = 0; x < k; ++x)
            for (int l = 0; l < x; ++l) e += U(h[x], h[l]) + U(n + q[l], n + q[x]);
          // Hole and particle lists are distinct, so all k * k combinations count; a single
          // excitation gets just -U(h[0], n + q[0]).
          for (int x = 0; x < k; ++x)
            for (int y = 0; y < k; ++y) e -= U(h[x], n + q[y]);
        };
        same(nb, kb, hb, pb);
        same(na, ka, ha, pa);
        for (int x = 0; x < kb; ++x)
          for (int l = 0; l < ka; ++l)
            e += J(hb[x], ha[l]) - J(hb[x], na + pa[l]) - J(nb + pb[x], ha[l]) +
                 J(nb + pb[x], na + pa[l]);
        out[index] = e;
      });
  mp_sum(out.data(), size);
}

} // namespace molvane
