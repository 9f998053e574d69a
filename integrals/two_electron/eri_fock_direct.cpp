#include "integrals/two_electron/eri_fock_direct.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/kernels/kern_coulomb.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/two_electron/atom_pair_lists.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/sint_fock.h"
#include "integrals/two_electron/sint_layout.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

struct direct_frame {
  const basis_record& basis;
  const eri_plan& plan;
  std::span<const double> Q, M;
  const sint_block_frame& fr;
  const double* D;
  double* F;
  int d;
  double threshold, cut;
};

void eri_direct_fock(const direct_frame& c, eri_counts& counts) {
  const basis_record& basis = c.basis;
  const int node = mp_node();
  const int* first = basis.shell_first_block;
  mem_array<double> work(eri_record_largest_block(eri_record_kind::ordinary, basis.lmax));
  atom_pair_list_cache lists(basis, c.cut, false);
  auto Mp = [&](int a, int b) { return c.M[eri_pair_index(a, b)]; };
  for (int A = 0; A < basis.atoms; ++A)
    for (int B = 0; B <= A; ++B) {
      if (c.plan.node[eri_pair_index(A, B)] != node) continue;
      const atom_pair_lists_use bra(lists, A, B);
      const int a0 = basis.atom_shell_cum[A], na = basis.atom_block[A]->nc;
      const int b0 = basis.atom_shell_cum[B], nb = basis.atom_block[B]->nc;
      for (int E = 0; E <= A; ++E)
        for (int Fa = 0; Fa <= (E < A ? E : B); ++Fa) {
          if (!c.plan.ket[eri_pair_index(E, Fa)]) continue;
          const atom_pair_lists_use ket(lists, E, Fa);
          const bool same = E == A && Fa == B;
          const int e0 = basis.atom_shell_cum[E], ne = basis.atom_block[E]->nc;
          const int f0 = basis.atom_shell_cum[Fa], nf = basis.atom_block[Fa]->nc;
          for (int y = 0; y < na; ++y)
            for (int x = 0; x < nb; ++x) {
              const int i = a0 + y, j = b0 + x;
              if (j > i) break;
              const int count_bra = bra->count(y, x);
              if (count_bra == 0) continue;
              const double qij = c.Q[eri_pair_index(i, j)];
              const int nbra = (first[i + 1] - first[i]) * (first[j + 1] - first[j]);
              for (int w = 0; w < ne; ++w)
                for (int z = 0; z < nf; ++z) {
                  const int k = e0 + w, l = f0 + z;
                  if (l > k) break;
                  const int count_ket = ket->count(w, z);
                  if (count_ket == 0) continue;
                  const double m = Mp(i, j) + Mp(k, l) + Mp(i, k) + Mp(i, l) + Mp(j, k) + Mp(j, l);
                  if (!(qij * c.Q[eri_pair_index(k, l)] * m > c.threshold)) continue;
                  if (same && eri_pair_index(i, j) < eri_pair_index(k, l)) continue;
                  const int nket = (first[k + 1] - first[k]) * (first[l + 1] - first[l]);
                  kern_coulomb_hermite(work.data(), ket->list(w, z), bra->list(y, x), count_ket,
                                       count_bra, nket, nbra, c.cut);
                  const i64 size = i64{nbra} * nket;
                  counts.blocks[node] += 1;
                  counts.values[node] += size;
                  const double weight = eri_weight_unique(i, j, k, l);
                  if (c.d == 1)
                    sint_kernel_jk(c.fr, work.data(), weight, i, j, k, l, c.D, c.F);
                  else
                    sint_kernel_jk_two_density(c.fr, work.data(), weight, i, j, k, l, c.D, c.F);
                }
            }
        }
    }
}

} // namespace

void sint_fock_direct(std::string_view molecule_record, std::string_view basis_name,
                      std::string_view Da, std::string_view Db, std::string_view J_out,
                      std::string_view Ka_out, std::string_view Kb_out,
                      std::string_view estimate_record, eri_counts& counts, int restricted,
                      double threshold) {
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> loaded(basis_load(true, basis_name, *mol));
  const basis_record& basis = *loaded;
  const int ns = basis.shells, n = basis.nbasis;
  const int d = restricted ? 1 : 2;
  const i64 P = i64{n} * (n + 1) / 2, nn = i64{n} * n, pairs = i64{ns} * (ns + 1) / 2;

  std::vector<std::int32_t> first(basis.shell_first_block, basis.shell_first_block + ns + 1);
  mem_array<std::int32_t> size(ns > 0 ? ns : 1);
  mem_array<i64> off(i64{ns} * ns + 1);
  sint_shell_pair_offsets(off.data(), size.data(), first.data(), ns);
  mem_array<double> M(pairs + 1), Q(pairs + 1), D(d * nn + 1), F((d + 1) * nn + 1);
  mem_array<double> packed(P + 1);
  std::fill(M.begin(), M.end(), 0.0);
  for (int t = 0; t < d; ++t) {
    if (mp_master()) dic_read(t == 0 ? Da : Db, 0, packed.data(), 8 * P);
    mp(packed.data(), P, mp_double, 0, 'b');
    sint_gather_scatter(packed.data(), D.data(), first.data(), off.data(), t, ns, d, sint_packed,
                        1);
    sint_pair_abs_sums(packed.data(), M.data(), first.data(), ns, 0);
  }
  std::fill(F.begin(), F.end(), 0.0);
  if (mp_master()) dic_read(estimate_record, 0, Q.data(), 8 * pairs);
  mp(Q.data(), pairs, mp_double, 0, 'b');

  const std::span<const double> q{Q.data(), static_cast<std::size_t>(pairs)};
  const std::span<const double> m{M.data(), static_cast<std::size_t>(pairs)};
  double dmax = 0;
  for (const double x : m) dmax = std::max(dmax, std::fabs(x));
  const int nodes = mp_nodes(), node = mp_node();
  std::fill(counts.blocks.begin(), counts.blocks.end(), 0);
  std::fill(counts.values.begin(), counts.values.end(), 0);
  if (dmax > 0) {
    const std::vector<std::int32_t> groups = eri_atom_groups(basis);
    eri_plan plan(static_cast<int>(groups.size()) - 1);
    eri_quartet_plan(q, first, groups, 1, threshold / dmax, plan, counts);
    std::fill(counts.blocks.begin(), counts.blocks.end(), 0);
    std::fill(counts.values.begin(), counts.values.end(), 0);
    const double qmax = eri_estimates_largest(q);
    const double cut = qmax > 0 ? threshold / (8 * qmax * dmax) : threshold;
    const sint_block_frame fr{off.data(), size.data(), ns};
    eri_direct_fock({basis, plan, q, m, fr, D.data(), F.data(), d, threshold, cut}, counts);
  }
  counts.blocks[nodes] = counts.blocks[node];
  counts.values[nodes] = counts.values[node];
  mp(counts.blocks.data(), nodes + 1, mp_int64, 0, '+');
  mp(counts.values.data(), nodes + 1, mp_int64, 0, '+');

  const std::string_view out[3] = {J_out, Ka_out, Kb_out};
  for (int s = 0; s <= d; ++s) {
    sint_gather_scatter(packed.data(), F.data(), first.data(), off.data(), s, ns, d + 1,
                        sint_packed, 0);
    mp(packed.data(), P, mp_double, 0, '+');
    if (!mp_master()) continue;
    if (s == 0)
      for (i64 x = 0; x < P; ++x) packed[x] *= restricted ? 4.0 : 2.0;
    dic_write(out[s], 0, packed.data(), 8 * P);
  }
}

} // namespace molvane
