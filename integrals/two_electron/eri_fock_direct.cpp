#include "integrals/two_electron/eri_fock_direct.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/kernels/kern_coulomb.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/two_electron/eri_direct.h"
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

// Twin kets computed in one kernel call at most.
constexpr int max_twins = 8;

// The deal, then this node's quartets of the walk that pass `screen`, contracted into the
// result layout F (d + 1 slots); the counters receive this node's blocks and elements. The
// quartets of one bra and one ket atom pair are held until the walk's end call, and the kets
// among them whose lists are twins (atom_pair_lists::twin) go through one kernel call; the
// blocks are contracted in the order of the calls.
void eri_direct_fock(const eri_direct_setup& s, eri_direct_screen screen, double* F,
                     double threshold, double cut, eri_counts& counts) {
  const basis_record& basis = s.basis;
  const int node = mp_node();
  const int* first = basis.shell_first_block;
  const sint_block_frame fr = s.frame();
  const i64 largest = eri_record_largest_block(eri_record_kind::ordinary, basis.lmax);
  mem_array<double> work(max_twins * largest);
  std::vector<eri_direct_quartet> held;
  std::vector<int> head, next;
  auto size = [&](int x) { return first[x + 1] - first[x]; };
  auto flush = [&] {
    if (held.empty()) return;
    const int n = static_cast<int>(held.size());
    // The held quartets chained by twin index, each chain in walk order.
    int top = 0;
    for (const eri_direct_quartet& q : held) top = std::max(top, q.ket_twin + 1);
    head.assign(static_cast<std::size_t>(top), -1);
    next.assign(static_cast<std::size_t>(n), -1);
    for (int b = n - 1; b >= 0; --b) {
      next[b] = head[held[b].ket_twin];
      head[held[b].ket_twin] = b;
    }
    const prim_pair_record* lists[max_twins];
    double* blocks[max_twins];
    int members[max_twins];
    for (int a = 0; a < n; ++a) {
      if (head[held[a].ket_twin] != a) continue; // not the first of its chain
      for (int b = a; b >= 0;) {
        int m = 0;
        for (; b >= 0 && m < max_twins; b = next[b], ++m)
          members[m] = b, lists[m] = held[b].ket, blocks[m] = work.data() + m * largest;
        const eri_direct_quartet& q = held[members[0]];
        const int nbra = size(q.i) * size(q.j), nket = size(q.k) * size(q.l);
        kern_coulomb_hermite_tabled_twins(blocks, lists, m, q.bra, q.count_ket, q.count_bra, nket,
                                          nbra, cut);
        for (int t = 0; t < m; ++t) {
          const eri_direct_quartet& u = held[members[t]];
          counts.blocks[node] += 1;
          counts.values[node] += i64{nbra} * nket;
          const double weight = eri_weight_unique(u.i, u.j, u.k, u.l);
          if (s.nspin == 1)
            sint_kernel_jk(fr, blocks[t], weight, u.i, u.j, u.k, u.l, s.D.data(), F);
          else
            sint_kernel_jk_two_density(fr, blocks[t], weight, u.i, u.j, u.k, u.l, s.D.data(), F);
        }
      }
    }
    held.clear();
  };
  eri_direct_run(
      s, screen, threshold, cut, [&](const eri_direct_quartet& q) { held.push_back(q); }, flush);
}

// sint_fock_direct under `screen` (fock, or fock_change for the change of the densities).
void fock_direct_build(const basis_record& basis, std::span<const double* const> densities,
                       std::span<double* const> out, std::string_view estimate_record,
                       eri_counts& counts, double threshold, eri_direct_screen screen) {
  const eri_direct_setup s(basis, densities, estimate_record);
  const int ns = s.ns, n = basis.nbasis, d = s.nspin;
  const i64 P = i64{n} * (n + 1) / 2, nn = i64{n} * n;
  mem_array<double> F((d + 1) * nn + 1);
  std::fill(F.begin(), F.end(), 0.0);
  std::fill(counts.blocks.begin(), counts.blocks.end(), 0);
  std::fill(counts.values.begin(), counts.values.end(), 0);
  if (s.xmax > 0) {
    // The largest density factor per integral: the element sum of the whole builds, the
    // weighted largest element of the change.
    const double dmax = screen == eri_direct_screen::fock ? s.xmax : 4 * s.ymax;
    const double cut = s.qmax > 0 ? threshold / (8 * s.qmax * dmax) : threshold;
    eri_direct_fock(s, screen, F.data(), threshold, cut, counts);
  }
  eri_direct_counts_sum(counts);

  for (int t = 0; t <= d; ++t) {
    double* packed = out[t];
    sint_gather_scatter(packed, F.data(), s.first.data(), s.off.data(), t, ns, d + 1, sint_packed,
                        0);
    mp(packed, P, mp_double, 0, '+');
    if (t == 0 && mp_master())
      for (i64 x = 0; x < P; ++x) packed[x] *= d == 1 ? 4.0 : 2.0;
  }
}

} // namespace

void sint_fock_direct(const basis_record& basis, std::span<const double* const> densities,
                      std::span<double* const> out, std::string_view estimate_record,
                      eri_counts& counts, double threshold) {
  fock_direct_build(basis, densities, out, estimate_record, counts, threshold,
                    eri_direct_screen::fock);
}

namespace {

// The record form of sint_fock_direct: the results written to the output records, or added to
// what they hold.
void fock_direct_records(std::string_view molecule_record, std::string_view basis_name,
                         std::string_view Da, std::string_view Db, std::string_view J_out,
                         std::string_view Ka_out, std::string_view Kb_out,
                         std::string_view estimate_record, eri_counts& counts, int restricted,
                         double threshold, bool add) {
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> loaded(basis_load(true, basis_name, *mol));
  const int n = loaded->nbasis, d = restricted ? 1 : 2;
  const i64 P = i64{n} * (n + 1) / 2;
  // Node 0 reads the densities; every node takes the results' sums.
  mem_array<double> in(d * P + 1), result((d + 1) * P + 1);
  const double* densities[2] = {in.data(), in.data() + P};
  double* out[3] = {result.data(), result.data() + P, result.data() + 2 * P};
  if (mp_master())
    for (int t = 0; t < d; ++t) dic_read(t == 0 ? Da : Db, 0, in.data() + t * P, 8 * P);
  fock_direct_build(*loaded, {densities, static_cast<std::size_t>(d)},
                    {out, static_cast<std::size_t>(d + 1)}, estimate_record, counts, threshold,
                    add ? eri_direct_screen::fock_change : eri_direct_screen::fock);
  if (!mp_master()) return;
  const std::string_view names[3] = {J_out, Ka_out, Kb_out};
  for (int t = 0; t <= d; ++t) {
    if (add) { // the held matrix, then the build added to it
      double* held = in.data();
      dic_read(names[t], 0, held, 8 * P);
      for (i64 x = 0; x < P; ++x) out[t][x] = held[x] + out[t][x];
    }
    dic_write(names[t], 0, out[t], 8 * P);
  }
}

} // namespace

void sint_fock_direct(std::string_view molecule_record, std::string_view basis_name,
                      std::string_view Da, std::string_view Db, std::string_view J_out,
                      std::string_view Ka_out, std::string_view Kb_out,
                      std::string_view estimate_record, eri_counts& counts, int restricted,
                      double threshold) {
  fock_direct_records(molecule_record, basis_name, Da, Db, J_out, Ka_out, Kb_out, estimate_record,
                      counts, restricted, threshold, false);
}

void sint_fock_direct_add(std::string_view molecule_record, std::string_view basis_name,
                          std::string_view Da, std::string_view Db, std::string_view J_sum,
                          std::string_view Ka_sum, std::string_view Kb_sum,
                          std::string_view estimate_record, eri_counts& counts, int restricted,
                          double threshold) {
  fock_direct_records(molecule_record, basis_name, Da, Db, J_sum, Ka_sum, Kb_sum, estimate_record,
                      counts, restricted, threshold, true);
}

} // namespace molvane
