#include "correlation/transform/corr_stored.h"

#include "integrals/two_electron/eri_record.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <vector>

namespace molvane {

std::int64_t corr_unfolded_size(int n) {
  const std::int64_t p = packed_size(n);
  return p * (p + 1) / 2;
}

namespace {

// The plain integrals into u (corr_unfolded_size(n) doubles on every node), summed onto node 0.
void unfold_onto_master(double* u, std::string_view integrals, int n) {
  using i64 = std::int64_t;
  const i64 size = corr_unfolded_size(n);
  std::fill_n(u, size, 0.0);
  std::vector<std::int32_t> first;
  eri_record_read_tables(integrals, n, first);
  auto pair = [](i64 a, i64 b) { return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a; };
  // Every stored value w (ab|cd) stands for its eight index permutations, which together count
  // each ordered function quartet of the record once: the canonical ones (a >= b, c >= d,
  // ab >= cd) among them collect the plain integral, whatever the weights of the record.
  eri_record_scan(integrals, eri_record_kind::ordinary, [&](const eri_record_block& b) {
    const int si = first[b.i + 1] - first[b.i], sj = first[b.j + 1] - first[b.j];
    const int sk = first[b.k + 1] - first[b.k], sl = first[b.l + 1] - first[b.l];
    i64 x = 0;
    for (int e = 0; e < si; ++e)
      for (int f = 0; f < sj; ++f)
        for (int g = 0; g < sk; ++g)
          for (int h = 0; h < sl; ++h, ++x) {
            const double v = b.values[x];
            const i64 a = first[b.i] + e, bb = first[b.j] + f, c = first[b.k] + g,
                      d = first[b.l] + h;
            // The four orderings within the pairs, each with the pairs in both orders.
            const i64 bra[2][2] = {{a, bb}, {bb, a}}, ket[2][2] = {{c, d}, {d, c}};
            for (const auto& p : bra)
              for (const auto& q : ket) {
                if (p[0] < p[1] || q[0] < q[1]) continue;
                // (pq|rs) and (rs|pq): the one with the larger pair first is canonical, both
                // when the pairs are equal.
                const i64 pq = pair(p[0], p[1]), rs = pair(q[0], q[1]);
                u[pair(pq, rs)] += pq == rs ? 2 * v : v;
              }
          }
  });
  mp_sum(u, size);
}

} // namespace

void corr_unfold_stored_integrals(std::string_view out, std::string_view integrals, int n) {
  using i64 = std::int64_t;
  const i64 size = corr_unfolded_size(n);
  mem_array<double> u(size + 1);
  unfold_onto_master(u.data(), integrals, n);
  if (!mp_master()) return;
  if (!dic_exists(out)) dic_alloc(out, size * 8);
  dic_write(out, 0, u.data(), size * 8);
}

void corr_unfold_stored_integrals_everywhere(double* out, std::string_view integrals, int n) {
  unfold_onto_master(out, integrals, n);
  mp_bcast(out, corr_unfolded_size(n));
}

} // namespace molvane
