/*
 * Moves data between one stored shell quartet and interleaved shell-pair blocks, in one sweep over
 * its function quartets. The Fock kernel scatters each integral into output blocks; the density
 * kernel gathers from input blocks and overwrites the value. Fock output accumulates over calls,
 * so it must start at zero for a plain sum.
 */
#include "integrals/two_electron/sint_active.h"

#include <cstdint>

namespace molvane {

using i64 = std::int64_t;

void sint_kernel_active_fock(const double* v, const sint_quartet_blocks<const double>& in,
                             const sint_quartet_blocks<double>& out, int si, int sj, int sk, int sl,
                             int A) {
  const int slots = 2 * A + 1;
  sint_for_elements(si, sj, sk, sl, [&](i64 x, const sint_quartet_index& q) {
    const double w = v[x];
    // A zero value adds nothing to any of the 2A + 1 matrices.
    if (w == 0.0) return;
    // Slot t of element e of a block.
    auto I = [&](const double* b, i64 e) { return b + e * slots; };
    auto O = [&](double* b, i64 e) { return b + e * slots; };
    // Density: Coulomb and exchange.
    *O(out.ij, q.ij) += 4 * w * *I(in.kl, q.kl);
    *O(out.kl, q.kl) += 4 * w * *I(in.ij, q.ij);
    *O(out.ik, q.ik) -= w * *I(in.jl, q.jl);
    *O(out.jl, q.jl) -= w * *I(in.ik, q.ik);
    *O(out.il, q.il) -= w * *I(in.jk, q.jk);
    *O(out.jk, q.jk) -= w * *I(in.il, q.il);
    // Symmetric pair matrices: Coulomb.
    {
      const double *pij = I(in.ij, q.ij) + 1, *pkl = I(in.kl, q.kl) + 1;
      double *zij = O(out.ij, q.ij) + 1, *zkl = O(out.kl, q.kl) + 1;
      for (int p = 0; p < A; ++p) {
        zij[p] += w * pkl[p];
        zkl[p] += w * pij[p];
      }
    }
    // Product matrices: the eight exchange positions.
    auto axpy = [&](double* z, i64 ez, const double* s, i64 es) {
      // With A = 2 the slots are 0 density, 1-2 symmetric, 3-4 product, so 1 + A lands on 3.
      double* zz = O(z, ez) + 1 + A;
      const double* ss = I(s, es) + 1 + A;
      for (int p = 0; p < A; ++p) zz[p] += w * ss[p];
    };
    // Product matrices may be unsymmetric, so the transposed blocks need their own updates; the
    // density above manages with four.
    axpy(out.ik, q.ik, in.jl, q.jl);
    axpy(out.ki, q.ki, in.lj, q.lj);
    axpy(out.il, q.il, in.jk, q.jk);
    axpy(out.li, q.li, in.kj, q.kj);
    axpy(out.jk, q.jk, in.il, q.il);
    axpy(out.kj, q.kj, in.li, q.li);
    axpy(out.jl, q.jl, in.ik, q.ik);
    axpy(out.lj, q.lj, in.ki, q.ki);
  });
}

void sint_kernel_cas_density(double* v, const sint_quartet_blocks<const double>& in, int si, int sj,
                             int sk, int sl, int A) {
  const int slots = 2 * A + 2;
  sint_for_elements(si, sj, sk, sl, [&](i64 x, const sint_quartet_index& q) {
    const double *ij = in.ij + q.ij * slots, *kl = in.kl + q.kl * slots, *ik = in.ik + q.ik * slots,
                 *jl = in.jl + q.jl * slots, *il = in.il + q.il * slots, *jk = in.jk + q.jk * slots;
    // If all D1 and Y elements are 1, this gives 2 * 2 - 0.5 * 4 = 2.
    double s = 2 * (ij[0] * kl[1] + ij[1] * kl[0]) -
               0.5 * (ik[0] * jl[1] + ik[1] * jl[0] + il[0] * jk[1] + il[1] * jk[0]);
    double pair = 0;
    // With A = 2, ij[2] meets kl[4] and ij[4] meets kl[2]; A = 0 leaves the sum empty.
    for (int p = 0; p < A; ++p) pair += ij[2 + p] * kl[2 + A + p] + ij[2 + A + p] * kl[2 + p];
    v[x] = s + 4 * pair;
  });
}

} // namespace molvane
