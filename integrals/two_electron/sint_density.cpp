/*
 * Turns stored integral values into a separable two-particle density, block by block. Both fill
 * entry points go through fill, which reads the shell table, lets a gather callback place the
 * one-particle densities interleaved in the shell-pair layout, and then rewrites the record with a
 * quartet kernel. The callback broadcasts, so the nodes must enter together, including one whose
 * record has no blocks. The kernels add to what a block holds and trust the slot order laid down
 * by the callback, so the two must change together.
 */
#include "integrals/two_electron/sint_density.h"

#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/sint_layout.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <functional>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Calls f(x, ij, kl, ik, il, jk, jl) with the element positions in the six blocks.
template <class F> void for_quartet(int n_l, int n_k, int n_j, int n_i, F&& f) {
  // The kernels take their sizes l first, while the element loop wants i first; x then runs with l
  // fastest, as the values are stored.
  sint_for_elements(n_i, n_j, n_k, n_l, [&](i64 x, const sint_quartet_index& q) {
    f(x, q.ij, q.kl, q.ik, q.il, q.jk, q.jl);
  });
}

// The densities of one spin pair (first, second) into slots `slot` (D) and slot + 1 (X) of the
// layout: node 0 reads them, X = 2 second - first, both broadcast and gathered.
void gather_pair(std::string_view first_name, std::string_view second_name, int n,
                 const std::vector<std::int32_t>& first, const mem_array<i64>& off, double* layout,
                 int slot, int slots) {
  // Widened before multiplying, because n (n + 1) passes the 32-bit range from n = 46341 on. For n
  // = 3 this gives 6 packed elements.
  const i64 P = i64{n} * (n + 1) / 2;
  const int ns = static_cast<int>(first.size()) - 1;
  // D and X share one allocation so that a single broadcast carries both; the extra word keeps it
  // nonempty for n = 0.
  mem_array<double> pair(2 * P + 1);
  double* D = pair.data();
  double* X = pair.data() + P;
  if (mp_master()) {
    dic_read(first_name, 0, D, 8 * P);
    dic_read(second_name, 0, X, 8 * P);
    // X holds the second density until here. Elements 0.5 (second) and 0.4 (first) give X = 0.6;
    // equal densities give X = D.
    vec_scale(X, 2.0, P);
    vec_axpy(X, D, -1.0, P);
  }
  mp(pair.data(), 2 * P, mp_double, 0, 'b');
  sint_gather_scatter(D, layout, first.data(), off.data(), slot, ns, slots, sint_packed, 1);
  sint_gather_scatter(X, layout, first.data(), off.data(), slot + 1, ns, slots, sint_packed, 1);
}

// The pass over the record: `slots` = 2 (closed) or 4 (open) interleaved densities.
void fill(std::string_view record, int n, int slots,
          const std::function<void(const std::vector<std::int32_t>&, const mem_array<i64>&,
                                   double*)>& gather,
          void (*quartet)(double*, const double*, const double*, const double*, const double*,
                          const double*, const double*, int, int, int, int)) {
  std::vector<std::int32_t> first;
  const int ns = eri_record_read_tables(record, n, first).shells;
  mem_array<std::int32_t> size(ns > 0 ? ns : 1);
  mem_array<i64> off(i64{ns} * ns + 1);
  sint_shell_pair_offsets(off.data(), size.data(), first.data(), ns);
  mem_array<double> layout(slots * i64{n} * n + 1);
  gather(first, off, layout.data());
  // Offsets count elements of a single matrix, so they scale with the slots: offset 10 starts at
  // word 40 with 4 slots.
  auto block = [&](int a, int b) { return layout.data() + off[i64{a} * ns + b] * slots; };
  eri_record_rewrite(record, eri_record_kind::ordinary, eri_record_rewrite_units,
                     [&](const eri_record_block& b, double* values) {
                       // The kernels accumulate, so without this the old integrals would remain
                       // added to the density.
                       vec_fill(values, 0.0, b.n);
                       // The six block pointers have the same type, so a swapped pair would
                       // compile; keep the order kl, ij, jl, jk, il, ik, then the sizes from l to
                       // i.
                       quartet(values, block(b.k, b.l), block(b.i, b.j), block(b.j, b.l),
                               block(b.j, b.k), block(b.i, b.l), block(b.i, b.k), size[b.l],
                               size[b.k], size[b.j], size[b.i]);
                     });
}

} // namespace

// Even positions hold D and odd ones X. With every D and X equal to 1 a value gains 8 + 8 - 4 * 2
// = 8.
void sint_reference_quartet_density(double* block, const double* P_kl, const double* P_ij,
                                    const double* P_jl, const double* P_jk, const double* P_il,
                                    const double* P_ik, int n_l, int n_k, int n_j, int n_i) {
  // Slot 0 D, slot 1 X.
  for_quartet(n_l, n_k, n_j, n_i, [&](i64 x, i64 ij, i64 kl, i64 ik, i64 il, i64 jk, i64 jl) {
    double v = block[x];
    v += 8 * P_ij[2 * ij + 1] * P_kl[2 * kl];
    v += 8 * P_kl[2 * kl + 1] * P_ij[2 * ij];
    v -= 2 * P_ik[2 * ik + 1] * P_jl[2 * jl];
    v -= 2 * P_il[2 * il + 1] * P_jk[2 * jk];
    v -= 2 * P_jk[2 * jk + 1] * P_il[2 * il];
    v -= 2 * P_jl[2 * jl + 1] * P_ik[2 * ik];
    block[x] = v;
  });
}

void sint_reference_quartet_density_open(double* block, const double* P_kl, const double* P_ij,
                                         const double* P_jl, const double* P_jk, const double* P_il,
                                         const double* P_ik, int n_l, int n_k, int n_j, int n_i) {
  // Slots D_a, X_a, D_b, X_b.
  for_quartet(n_l, n_k, n_j, n_i, [&](i64 x, i64 ij, i64 kl, i64 ik, i64 il, i64 jk, i64 jl) {
    const double* pij = P_ij + 4 * ij;
    const double* pkl = P_kl + 4 * kl;
    double v = block[x];
    // Expands the product of spin sums Y_ij T_kl: s picks X at position 1 or 3, t picks D at 0 or
    // 2, so opposite spins mix here.
    for (int s = 0; s < 2; ++s)
      for (int t = 0; t < 2; ++t) v += 2 * pij[2 * s + 1] * pkl[2 * t];
    for (int s = 0; s < 2; ++s)
      for (int t = 0; t < 2; ++t) v += 2 * pkl[2 * s + 1] * pij[2 * t];
    // Exchange couples equal spins only: positions 0 and 1 for alpha, 2 and 3 for beta. All
    // entries 1 give 16 - 8 = 8, as in the closed kernel.
    for (int s = 0; s < 2; ++s) {
      const int d = 2 * s, e = 2 * s + 1;
      v -= P_ik[4 * ik + e] * P_jl[4 * jl + d] + P_ik[4 * ik + d] * P_jl[4 * jl + e];
      v -= P_il[4 * il + e] * P_jk[4 * jk + d] + P_il[4 * il + d] * P_jk[4 * jk + e];
    }
    block[x] = v;
  });
}

void sint_fill_reference_density(std::string_view record, std::string_view first,
                                 std::string_view second, int n) {
  fill(
      record, n, 2,
      [&](const std::vector<std::int32_t>& table, const mem_array<i64>& off, double* layout) {
        gather_pair(first, second, n, table, off, layout, 0, 2);
      },
      sint_reference_quartet_density);
}

void sint_fill_reference_density_open(std::string_view record, std::string_view alpha_first,
                                      std::string_view beta_first, std::string_view alpha_second,
                                      std::string_view beta_second, int n) {
  fill(
      record, n, 4,
      [&](const std::vector<std::int32_t>& table, const mem_array<i64>& off, double* layout) {
        // Each call fills two neighbouring slots, so alpha takes 0 and 1 and beta 2 and 3, as the
        // open kernel reads them.
        gather_pair(alpha_first, alpha_second, n, table, off, layout, 0, 4);
        gather_pair(beta_first, beta_second, n, table, off, layout, 2, 4);
      },
      sint_reference_quartet_density_open);
}

} // namespace molvane
