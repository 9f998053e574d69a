/*
 * Adds the two-electron term to a nuclear gradient by walking shell quartets and contracting each
 * one's two-particle density with its derivative integrals at once, so neither is stored. Both
 * public routes end in grad_walk: eri_grad_direct hands it a fill callback over the packed
 * densities, eri_grad_density one over a block array of three matrices per spin. The walk owns the
 * screening limits, scratch memory, weights and the sum over nodes; the callback only adds one
 * quartet's density. Since it ends in a sum over nodes, every node must make the call, while node
 * 0 alone supplies and receives the gradient.
 */
#include "integrals/two_electron/eri_grad_direct.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/kernels/kern_coulomb.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/two_electron/eri_direct.h"
#include "integrals/two_electron/eri_quartet_density.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/sint_layout.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Calls f(x, ij, kl, ik, il, jk, jl) with the element positions in the six blocks.
template <class F> void for_quartet(int n_l, int n_k, int n_j, int n_i, F&& f) {
  // x follows storage order, while pair positions are row-major in their own blocks. With n_j = 3,
  // n_k = 2, n_l = 4, element (1, 2, 1, 3) has ij = 1*3+2 = 5, kl = 1*4+3 = 7 and x = 5*8+7 = 47.
  i64 x = 0;
  for (int e = 0; e < n_i; ++e)
    for (int ff = 0; ff < n_j; ++ff)
      for (int g = 0; g < n_k; ++g)
        for (int h = 0; h < n_l; ++h, ++x)
          f(x, i64{e} * n_j + ff, i64{g} * n_l + h, i64{e} * n_k + g, i64{e} * n_l + h,
            i64{ff} * n_k + g, i64{ff} * n_l + h);
}

} // namespace

void eri_grad_quartet_density(double* block, const double* D_kl, const double* D_ij,
                              const double* D_jl, const double* D_jk, const double* D_il,
                              const double* D_ik, int n_l, int n_k, int n_j, int n_i) {
  for_quartet(n_l, n_k, n_j, n_i, [&](i64 x, i64 ij, i64 kl, i64 ik, i64 il, i64 jk, i64 jl) {
    double v = block[x];
    // Each product enters once from either order of its pairs, so the factors total 16 for Coulomb
    // and 4 for each exchange pairing. With every density element 1 the block gains 16 - 4 - 4 =
    // 8.
    v += 8 * D_ij[ij] * D_kl[kl];
    v += 8 * D_kl[kl] * D_ij[ij];
    v -= 2 * D_ik[ik] * D_jl[jl];
    v -= 2 * D_il[il] * D_jk[jk];
    v -= 2 * D_jk[jk] * D_il[il];
    v -= 2 * D_jl[jl] * D_ik[ik];
    block[x] = v;
  });
}

void eri_grad_quartet_density_open(double* block, const double* D_kl, const double* D_ij,
                                   const double* D_jl, const double* D_jk, const double* D_il,
                                   const double* D_ik, int n_l, int n_k, int n_j, int n_i) {
  for_quartet(n_l, n_k, n_j, n_i, [&](i64 x, i64 ij, i64 kl, i64 ik, i64 il, i64 jk, i64 jl) {
    const double aij = D_ij[2 * ij], bij = D_ij[2 * ij + 1];
    const double akl = D_kl[2 * kl], bkl = D_kl[2 * kl + 1];
    double v = block[x];
    v += 2 * aij * akl + 2 * aij * bkl + 2 * bij * akl + 2 * bij * bkl;
    v += 2 * akl * aij + 2 * akl * bij + 2 * bkl * aij + 2 * bkl * bij;
    // Exchange couples equal spins only, hence one slot s for both factors. For A = B = 1 the
    // Coulomb lines give 16 and this loop takes off 4 per spin, leaving 8, as the closed form does
    // for D = 1.
    for (int s = 0; s < 2; ++s) {
      v -= 2 * D_ik[2 * ik + s] * D_jl[2 * jl + s];
      v -= 2 * D_il[2 * il + s] * D_jk[2 * jk + s];
    }
    block[x] = v;
  });
}

namespace {

// The walk of the direct gradient over the quartets that pass the gradient screen of `s`:
// fill(rho, q, si, sj, sk, sl) adds the quartet's two-particle density to the zeroed buffer
// (i slowest, l fastest), which is weighted and contracted with the derivative integrals; node
// 0's `gradient` receives the sum over the nodes.
template <class Fill>
void grad_walk(const eri_direct_setup& s, double* gradient, eri_counts& counts, double threshold,
               Fill&& fill) {
  const int atoms = s.basis.atoms, node = mp_node();
  mem_array<double> g(3 * i64{atoms});
  std::fill(g.begin(), g.end(), 0.0);
  // Only node 0 starts from the caller's values, so the closing sum counts the incoming gradient
  // once.
  if (mp_master()) std::copy(gradient, gradient + 3 * atoms, g.data());
  std::fill(counts.blocks.begin(), counts.blocks.end(), 0);
  std::fill(counts.values.begin(), counts.values.end(), 0);

  if (s.xmax > 0) {
    // A zero qmax would put zero in the divisor, so the plain threshold is used then; xmax is
    // covered by the test above.
    const double cut = s.qmax > 0 ? threshold / (8 * s.qmax * s.xmax) : threshold;
    const i64 largest = eri_record_largest_block(eri_record_kind::ordinary, s.basis.lmax);
    // One block for the density and twelve for the derivatives (four centres times x, y, z), sized
    // for the largest quartet so one allocation serves the whole walk.
    mem_array<double> work(13 * largest);
    double* rho = work.data();
    double* deriv = work.data() + largest;
    eri_direct_run(s, eri_direct_screen::gradient, threshold, cut,
                   [&](const eri_direct_quartet& q) {
                     const int i = q.i, j = q.j, k = q.k, l = q.l;
                     const int si = s.size[i], sj = s.size[j], sk = s.size[k], sl = s.size[l];
                     const i64 R = i64{si} * sj * sk * sl;
                     counts.blocks[node] += 1;
                     counts.values[node] += R;
                     // rho is reused and fill adds to it, so the R values of this quartet must be
                     // cleared first.
                     std::fill(rho, rho + R, 0.0);
                     fill(rho, q, si, sj, sk, sl);
                     const double weight = eri_weight_unique(i, j, k, l);
                     kern_coulomb_hermite_grad(deriv, q.ket, q.bra, q.count_ket, q.count_bra,
                                               sk * sl, si * sj, threshold);
                     // Derivative block c belongs to centre c / 3 in this order and to direction c
                     // % 3: c = 7 gives q.B and y. Reordering the list would credit the
                     // derivatives to the wrong atoms.
                     const int rows[4] = {q.F, q.E, q.B, q.A};
                     for (int c = 0; c < 12; ++c) {
                       double dot = 0;
                       const double* d = deriv + c * R;
                       for (i64 v = 0; v < R; ++v) dot += rho[v] * d[v];
                       g[3 * rows[c / 3] + c % 3] += weight * dot;
                     }
                   });
  }
  // Kept outside the xmax test: every node has to take part in the sums, even when no quartet was
  // walked.
  eri_direct_counts_sum(counts);
  mp(g.data(), 3 * i64{atoms}, mp_double, 0, '+');
  if (mp_master()) std::copy(g.data(), g.data() + 3 * atoms, gradient);
}

} // namespace

void eri_grad_direct(const basis_record& basis, std::span<const double* const> densities,
                     double* gradient, std::string_view estimate_record, eri_counts& counts,
                     double threshold) {
  const timed_step timer("Two-Electron Gradient");
  // Any count other than one takes the open form, which reads two interleaved slots per element.
  const bool closed = densities.size() == 1;
  const eri_direct_setup s(basis, densities, estimate_record);
  grad_walk(s, gradient, counts, threshold,
            [&](double* rho, const eri_direct_quartet& q, int si, int sj, int sk, int sl) {
              const int i = q.i, j = q.j, k = q.k, l = q.l;
              if (closed)
                eri_grad_quartet_density(rho, s.block(k, l), s.block(i, j), s.block(j, l),
                                         s.block(j, k), s.block(i, l), s.block(i, k), sl, sk, sj,
                                         si);
              else
                eri_grad_quartet_density_open(rho, s.block(k, l), s.block(i, j), s.block(j, l),
                                              s.block(j, k), s.block(i, l), s.block(i, k), sl, sk,
                                              sj, si);
            });
}

void eri_grad_density(const basis_record& basis, const eri_grad_density_input& in, double* gradient,
                      std::string_view estimate_record, eri_counts& counts, double threshold) {
  const timed_step timer("Two-Electron Gradient");
  const int n = basis.nbasis, nspin = static_cast<int>(in.reference.size());
  const bool closed = nspin == 1;
  const i64 P = i64{n} * (n + 1) / 2, N2 = i64{n} * n;

  // The screen: one packed matrix of |D| + |E| + |X| + |X^T| summed over the spins.
  mem_array<double> screen(P + 1);
  std::fill(screen.begin(), screen.end(), 0.0);
  if (mp_master())
    for (int t = 0; t < nspin; ++t)
      for (int m = 0; m < n; ++m)
        for (int f = 0; f <= m; ++f) {
          // Packed lower triangle: m = 2, f = 1 is element 3 + 1 = 4.
          const i64 mf = i64{m} * (m + 1) / 2 + f;
          // X is not symmetric, so both of its triangles enter; a diagonal element counts twice,
          // which can only raise the estimate.
          screen[mf] += std::fabs(in.reference[t][mf]) + std::fabs(in.correction[t][mf]) +
                        std::fabs(in.transition[t][i64{m} * n + f]) +
                        std::fabs(in.transition[t][i64{f} * n + m]);
        }
  const double* const screen_ptr[1] = {screen.data()};
  // The setup sees one matrix whatever the spin count, so its density serves the screen only; the
  // fill callback reads B instead.
  const eri_direct_setup s(basis, screen_ptr, estimate_record);

  // Every node: the three matrices per spin in the shell-pair block layout, slots (D, E, X)
  // restricted, (Da, Db, Ea, Eb, Xa, Xb) unrestricted. The quartet kernels read block (s, t)
  // column-major, which is block (t, s) of the row-major layout holding the transpose: X is
  // gathered transposed (D and E are symmetric).
  const int k = 3 * nspin;
  mem_array<double> B(k * N2 + 1), packed(P + 1), dense(N2 + 1);
  for (int t = 0; t < nspin; ++t) {
    for (int which = 0; which < 2; ++which) {
      if (mp_master())
        std::copy(which == 0 ? in.reference[t] : in.correction[t],
                  (which == 0 ? in.reference[t] : in.correction[t]) + P, packed.data());
      mp(packed.data(), P, mp_double, 0, 'b');
      // Slots are interleaved: with two spins Eb goes to slot 1 * 2 + 1 = 3 of the k = 6 doubles
      // of each function pair.
      sint_gather_scatter(packed.data(), B.data(), s.first.data(), s.off.data(), which * nspin + t,
                          s.ns, k, sint_packed, 1);
    }
    if (mp_master())
      for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) dense[i64{c} * n + r] = in.transition[t][i64{r} * n + c];
    mp(dense.data(), N2, mp_double, 0, 'b');
    sint_gather_scatter(dense.data(), B.data(), s.first.data(), s.off.data(), 2 * nspin + t, s.ns,
                        k, sint_dense, 1);
  }
  // s.off counts elements, so it is scaled by the k slots; the swapped indices give the transposed
  // block described above.
  const auto block = [&](int a, int b) { return B.data() + s.off[i64{b} * s.ns + a] * k; };

  grad_walk(s, gradient, counts, threshold,
            [&](double* rho, const eri_direct_quartet& q, int si, int sj, int sk, int sl) {
              // Shells 1..4 of the kernels are l, k, j, i.
              const int i = q.i, j = q.j, kk = q.k, l = q.l;
              // Each of the six shell pairs appears in both orientations, since X differs between
              // them. The shell is called kk because k is the slot count here.
              const std::array<const double*, 12> blocks = {
                  block(l, kk), block(kk, l), block(j, i), block(i, j), block(l, j),  block(j, l),
                  block(kk, j), block(j, kk), block(l, i), block(i, l), block(kk, i), block(i, kk)};
              if (closed)
                eri_quartet_density_restricted(rho, blocks, sl, sk, sj, si);
              else
                eri_quartet_density_unrestricted(rho, blocks, sl, sk, sj, si);
            });
}

void eri_grad_direct(std::string_view molecule_record, std::string_view basis_name,
                     std::string_view gradient_record, std::string_view Da, std::string_view Db,
                     std::string_view estimate_record, eri_counts& counts, int closed,
                     double threshold) {
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> basis(basis_load(true, basis_name, *mol));
  const int n = basis->nbasis, atoms = basis->atoms, nspin = closed ? 1 : 2;
  const i64 P = i64{n} * (n + 1) / 2;
  mem_array<double> g(3 * i64{atoms}), in(nspin * P + 1);
  // When closed, the second pointer stays unused, as the span passed below has length 1.
  const double* densities[2] = {in.data(), in.data() + P};
  if (mp_master()) {
    dic_read(gradient_record, 0, g.data(), 8 * 3 * i64{atoms});
    for (int t = 0; t < nspin; ++t) dic_read(t == 0 ? Da : Db, 0, in.data() + t * P, 8 * P);
  }
  eri_grad_direct(*basis, {densities, static_cast<std::size_t>(nspin)}, g.data(), estimate_record,
                  counts, threshold);
  // g already holds the old record plus the new term, so the record is overwritten, not added to.
  if (mp_master()) dic_write(gradient_record, 0, g.data(), 8 * 3 * i64{atoms});
}

} // namespace molvane
