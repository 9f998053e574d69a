#include "integrals/two_electron/eri_grad_direct.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/kernels/kern_coulomb.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/two_electron/atom_pair_lists.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/sint_layout.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Calls f(x, ij, kl, ik, il, jk, jl) with the element positions in the six blocks.
template <class F> void for_quartet(int n_l, int n_k, int n_j, int n_i, F&& f) {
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
    for (int s = 0; s < 2; ++s) {
      v -= 2 * D_ik[2 * ik + s] * D_jl[2 * jl + s];
      v -= 2 * D_il[2 * il + s] * D_jk[2 * jk + s];
    }
    block[x] = v;
  });
}

void eri_grad_direct(std::string_view molecule_record, std::string_view basis_name,
                     std::string_view gradient_record, std::string_view Da, std::string_view Db,
                     std::string_view estimate_record, eri_counts& counts, int closed,
                     double threshold) {
  const timed_step timer("Two-Electron Gradient");
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> loaded(basis_load(true, basis_name, *mol));
  const basis_record& basis = *loaded;
  const int ns = basis.shells, n = basis.nbasis, atoms = basis.atoms;
  const int nspin = closed ? 1 : 2;
  const i64 P = i64{n} * (n + 1) / 2, nn = i64{n} * n, pairs = i64{ns} * (ns + 1) / 2;

  std::vector<std::int32_t> first(basis.shell_first_block, basis.shell_first_block + ns + 1);
  mem_array<std::int32_t> size(ns > 0 ? ns : 1);
  mem_array<i64> off(i64{ns} * ns + 1);
  sint_shell_pair_offsets(off.data(), size.data(), first.data(), ns);
  mem_array<double> Q(pairs + 1), X(pairs + 1), g(3 * i64{atoms}), D(nspin * nn + 1);
  std::fill(X.begin(), X.end(), 0.0);
  std::fill(g.begin(), g.end(), 0.0);
  if (mp_master()) dic_read(gradient_record, 0, g.data(), 8 * 3 * i64{atoms});
  {
    mem_array<double> packed(P + 1);
    for (int t = 0; t < nspin; ++t) {
      if (mp_master()) dic_read(t == 0 ? Da : Db, 0, packed.data(), 8 * P);
      mp(packed.data(), P, mp_double, 0, 'b');
      sint_gather_scatter(packed.data(), D.data(), first.data(), off.data(), t, ns, nspin,
                          sint_packed, 1);
      sint_pair_abs_sums(packed.data(), X.data(), first.data(), ns, 0);
    }
  }
  if (mp_master()) dic_read(estimate_record, 0, Q.data(), 8 * pairs);
  mp(Q.data(), pairs, mp_double, 0, 'b');
  const std::span<const double> q{Q.data(), static_cast<std::size_t>(pairs)};
  double xmax = 0;
  for (i64 p = 0; p < pairs; ++p) xmax = std::max(xmax, std::fabs(X[p]));

  if (xmax > 0) {
    const std::vector<std::int32_t> groups = eri_atom_groups(basis);
    eri_plan plan(static_cast<int>(groups.size()) - 1);
    eri_quartet_plan(q, first, groups, 1, threshold / xmax, plan, counts);
    const double qmax = eri_estimates_largest(q);
    const double cut = qmax > 0 ? threshold / (8 * qmax * xmax) : threshold;
    const i64 largest = eri_record_largest_block(eri_record_kind::ordinary, basis.lmax);
    mem_array<double> work(13 * largest);
    double* rho = work.data();
    double* deriv = work.data() + largest;
    auto x_of = [&](int a, int b) { return X[eri_pair_index(a, b)]; };
    auto block = [&](int a, int b) { return D.data() + off[i64{a} * ns + b] * nspin; };
    const int node = mp_node();
    atom_pair_list_cache lists(basis, cut, true);
    for (int A1 = 0; A1 < atoms; ++A1)
      for (int A2 = 0; A2 <= A1; ++A2) {
        if (plan.node[eri_pair_index(A1, A2)] != node) continue;
        const atom_pair_lists_use bra(lists, A1, A2);
        const int a1 = basis.atom_shell_cum[A1], n1 = basis.atom_block[A1]->nc;
        const int a2 = basis.atom_shell_cum[A2], n2 = basis.atom_block[A2]->nc;
        for (int A3 = 0; A3 <= A1; ++A3)
          for (int A4 = 0; A4 <= (A3 < A1 ? A3 : A2); ++A4) {
            if (!plan.ket[eri_pair_index(A3, A4)]) continue;
            const atom_pair_lists_use ket(lists, A3, A4);
            const bool same = A3 == A1 && A4 == A2;
            const int a3 = basis.atom_shell_cum[A3], n3 = basis.atom_block[A3]->nc;
            const int a4 = basis.atom_shell_cum[A4], n4 = basis.atom_block[A4]->nc;
            const int rows[4] = {A4, A3, A2, A1};
            for (int y = 0; y < n1; ++y)
              for (int x = 0; x < n2; ++x) {
                const int i = a1 + y, j = a2 + x;
                if (j > i) break;
                const int count_bra = bra->count(y, x);
                if (count_bra == 0) continue;
                for (int w = 0; w < n3; ++w)
                  for (int z = 0; z < n4; ++z) {
                    const int k = a3 + w, l = a4 + z;
                    if (l > k) break;
                    const int count_ket = ket->count(w, z);
                    if (count_ket == 0) continue;
                    const double s = (x_of(i, j) * x_of(k, l) + x_of(i, k) * x_of(j, l) +
                                      x_of(i, l) * x_of(j, k)) *
                                     Q[eri_pair_index(i, j)] * Q[eri_pair_index(k, l)];
                    if (!(s > threshold)) continue;
                    if (same && eri_pair_index(k, l) > eri_pair_index(i, j)) continue;
                    const int si = size[i], sj = size[j], sk = size[k], sl = size[l];
                    const i64 R = i64{si} * sj * sk * sl;
                    std::fill(rho, rho + R, 0.0);
                    if (closed)
                      eri_grad_quartet_density(rho, block(k, l), block(i, j), block(j, l),
                                               block(j, k), block(i, l), block(i, k), sl, sk, sj,
                                               si);
                    else
                      eri_grad_quartet_density_open(rho, block(k, l), block(i, j), block(j, l),
                                                    block(j, k), block(i, l), block(i, k), sl, sk,
                                                    sj, si);
                    const double weight = eri_weight_unique(i, j, k, l);
                    kern_coulomb_hermite_grad(deriv, ket->list(w, z), bra->list(y, x), count_ket,
                                              count_bra, sk * sl, si * sj, threshold);
                    for (int c = 0; c < 12; ++c) {
                      double dot = 0;
                      const double* d = deriv + c * R;
                      for (i64 v = 0; v < R; ++v) dot += rho[v] * d[v];
                      g[3 * rows[c / 3] + c % 3] += weight * dot;
                    }
                  }
              }
          }
      }
  }
  mp(g.data(), 3 * i64{atoms}, mp_double, 0, '+');
  if (mp_master()) dic_write(gradient_record, 0, g.data(), 8 * 3 * i64{atoms});
}

} // namespace molvane
