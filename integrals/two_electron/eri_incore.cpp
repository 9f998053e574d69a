/*
 * Fills a packed array with the unique two-electron integrals of a basis, on one process. The
 * primitive lists of all atom pairs are built first and kept, since a pair serves both as bra and
 * as ket. Loops over atom pairs, then shell pairs, then functions keep to one canonical order, and
 * each computed block is scattered element by element into the array. The lists are released last
 * made first, inside the timed section.
 */
#include "integrals/two_electron/eri_incore.h"

#include "integrals/kernels/kern_coulomb.h"
#include "integrals/two_electron/atom_pair_lists.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Packed index of an unordered pair, the same for either argument order: tri(2, 1) = tri(1, 2) =
// 4.
i64 tri(i64 a, i64 b) {
  return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a;
}

} // namespace

void eri_incore_all(const basis_record& basis, std::span<double> out, double threshold) {
  if (mp_nodes() > 1)
    mp_fatal_collective("\n The in-memory two-electron integrals are made on one process only: "
                        "start this task with one process (%d were started)\n",
                        mp_nodes());
  const i64 n = basis.nbasis, pairs = n * (n + 1) / 2;
  if (static_cast<i64>(out.size()) < pairs * (pairs + 1) / 2)
    mp_fatal("\n in-memory two-electron integrals: %lld doubles given, %lld needed\n",
             static_cast<long long>(out.size()), static_cast<long long>(pairs * (pairs + 1) / 2));
  timer("Two-Electron Integrals", '-');
  // Quartets with an empty primitive list are skipped below, so their elements must be zero
  // beforehand.
  vec_fill(out.data(), 0.0, pairs * (pairs + 1) / 2);
  const int atoms = basis.atoms;
  const i64 f = 2 * i64{basis.lmax} + 1;
  // Room for four shells of the highest angular momentum: with lmax = 2, 5^4 = 625 doubles.
  mem_array<double> block(f * f * f * f);
  {
    // The lists of every atom pair (p >= q), released in the reverse order of their making.
    std::vector<std::unique_ptr<atom_pair_lists>> lists;
    // Pushing in this order puts pair (p, q) at position tri(p, q), which the lookups below rely
    // on.
    for (int p = 0; p < atoms; ++p)
      for (int q = 0; q <= p; ++q)
        lists.push_back(std::make_unique<atom_pair_lists>(basis, p, q, 1e-4 * threshold, false));
    auto shell_l = [&](int s) { return basis.shell[s].l; };
    auto first = [&](int s) { return basis.shell_first_block[s]; };
    for (int p = 0; p < atoms; ++p)
      for (int q = 0; q <= p; ++q) {
        const atom_pair_lists& bra = *lists[tri(p, q)];
        // Ket atom pairs run up to the bra pair: for (p, q) = (2, 1) they are (0, 0), (1, 0), (1,
        // 1), (2, 0) and (2, 1).
        for (int r = 0; r <= p; ++r)
          for (int t = 0; t <= (r == p ? q : r); ++t) {
            const atom_pair_lists& ket = *lists[tri(r, t)];
            for (int y1 = 0; y1 < basis.atom_block[p]->nc; ++y1)
              for (int x2 = 0; x2 < basis.atom_block[q]->nc; ++x2) {
                const int s1 = basis.atom_shell_cum[p] + y1, s2 = basis.atom_shell_cum[q] + x2;
                // s2 > s1 arises only when p == q, where the loops meet both orders of a shell
                // pair.
                if (s2 > s1 || bra.count(y1, x2) == 0) continue;
                const int w1 = 2 * shell_l(s1) + 1, w2 = 2 * shell_l(s2) + 1;
                for (int y3 = 0; y3 < basis.atom_block[r]->nc; ++y3)
                  for (int x4 = 0; x4 < basis.atom_block[t]->nc; ++x4) {
                    const int s3 = basis.atom_shell_cum[r] + y3, s4 = basis.atom_shell_cum[t] + x4;
                    if (s4 > s3 || ket.count(y3, x4) == 0) continue;
                    const int w3 = 2 * shell_l(s3) + 1, w4 = 2 * shell_l(s4) + 1;
                    kern_coulomb_hermite(block.data(), bra.list(y1, x2), ket.list(y3, x4),
                                         bra.count(y1, x2), ket.count(y3, x4), w1 * w2, w3 * w4,
                                         threshold);
                    // Vector pair (j12, j34) at j34 w1 w2 + j12; within a pair the function of
                    // the lower atom's shell runs fastest.
                    for (int m3 = 0; m3 < w3; ++m3)
                      for (int m4 = 0; m4 < w4; ++m4) {
                        const i64 c = first(s3) + m3, d = first(s4) + m4;
                        if (d > c) continue;
                        const i64 V = c * (c + 1) / 2 + d;
                        const double* row = block.data() + i64{m3 * w4 + m4} * w1 * w2;
                        for (int m1 = 0; m1 < w1; ++m1)
                          for (int m2 = 0; m2 < w2; ++m2) {
                            const i64 a = first(s1) + m1, b = first(s2) + m2;
                            if (b > a) continue;
                            // When bra and ket are the same atom pair, an element can be reached
                            // from both sides, so it is assigned, not added. With a = 1, b = 0 the
                            // bra index is 1, with c = d = 1 V is 2, and the element lies at 2 * 3
                            // / 2 + 1 = 4.
                            out[tri(a * (a + 1) / 2 + b, V)] = row[m1 * w2 + m2];
                          }
                      }
                  }
              }
          }
      }
    while (!lists.empty()) lists.pop_back();
  }
  timer("Two-Electron Integrals", '+');
}

} // namespace molvane
