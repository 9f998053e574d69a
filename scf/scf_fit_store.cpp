#include "scf/scf_fit_store.h"

#include "integrals/kernels/kern_fit_blocks.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/fit_metric_records.h"
#include "integrals/two_electron/rihf_pair_list.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_coulomb = "Coulomb-type Integrals";

// Collective: the atom pairs (a, b <= a) of this node. Which pairs keep a block is found by all
// nodes together (pair k of the packed order screened by node k mod nodes); then each kept pair
// in order goes to the node with the smallest sum of na nb so far, ties to the lowest node.
std::vector<scf_fit_store::block> own_pairs(const basis_record& basis, double threshold) {
  const int nodes = mp_nodes(), me = mp_node();
  const int atoms = basis.atoms;
  const auto count = [&](int a) { return basis.atom_first[a + 1] - basis.atom_first[a]; };
  std::vector<int> kept(std::size_t(atoms) * (atoms + 1) / 2, 0);
  for (int a = 0, k = 0; a < atoms; ++a)
    for (int b = 0; b <= a; ++b, ++k)
      if (k % nodes == me && count(a) > 0 && count(b) > 0)
        kept[std::size_t(k)] = rihf_pair_list(basis, a, b, threshold).count() > 0 ? 1 : 0;
  mp(kept.data(), std::int64_t(kept.size()), mp_int, 0, '+');
  mp_bcast(kept.data(), std::int64_t(kept.size()));
  std::vector<i64> load(nodes, 0);
  std::vector<scf_fit_store::block> own;
  for (int a = 0, k = 0; a < atoms; ++a)
    for (int b = 0; b <= a; ++b, ++k) {
      if (kept[std::size_t(k)] == 0) continue;
      const int na = count(a), nb = count(b);
      const int node = static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin());
      load[node] += i64{na} * nb;
      if (node == me) own.push_back({a, b, basis.atom_first[a], basis.atom_first[b], na, nb, 0});
    }
  return own;
}

} // namespace

scf_fit_store::scf_fit_store(const basis_record& basis, const basis_record& fit, double threshold,
                             std::int64_t limit)
    : n_(basis.nbasis), nf_(fit.nbasis) {
  timed_step timer(timer_coulomb);
  // The kept pairs and their sizes; the lists are made again below, one pair at a time.
  for (const block& p : own_pairs(basis, threshold)) {
    blocks_.push_back(p);
    blocks_.back().offset = size_;
    size_ += i64{p.na} * p.nb * nf_;
  }
  // Held only when every node's share fits.
  int refused = 8 * size_ > (limit < 0 ? mem_available() / 2 : limit) ? 1 : 0;
  mp(&refused, 1, mp_int, 0, '>');
  mp_bcast(&refused, 1);
  if (refused != 0) {
    blocks_.clear();
    size_ = 0;
    return;
  }
  values_ = static_cast<double*>(mem_alloc(mem_bytes(size_, 8)));
  held_ = true;
  if (blocks_.empty()) return;
  // One fitting atom's (m n | P) at ((m nb + n) nc + P), placed in column m nb + n.
  mem_array<double> work(i64{basis.max_atom_functions} * basis.max_atom_functions *
                         fit2c_atom_max(fit));
  for (const block& p : blocks_) {
    const rihf_pair_list pairs(basis, p.a, p.b, threshold);
    double* out = values_ + p.offset;
    const i64 columns = i64{p.na} * p.nb;
    for (int c = 0; c < fit.atoms; ++c) {
      const int first_c = fit.atom_first[c], nc = fit.atom_first[c + 1] - first_c;
      if (nc == 0) continue;
      const fit_prim_records records(*fit.atom_block[c], fit.positions + 3 * c);
      kern_ri3c_hermite_rihf_b(work.data(), records.list(), pairs.list(), pairs.count(),
                               *fit.atom_block[c], *basis.atom_block[p.b], *basis.atom_block[p.a]);
      for (i64 j = 0; j < columns; ++j) vec_copy(out + j * nf_ + first_c, work.data() + j * nc, nc);
    }
  }
}

scf_fit_store::~scf_fit_store() {
  if (values_) mem_free(values_);
}

void scf_fit_store_rhs(const scf_fit_store& store, const double* densities, double* out,
                       int count) {
  timed_step timer(timer_coulomb);
  const int n = store.nbasis(), nf = store.nfit();
  const i64 m = packed_size(n);
  const bool master = mp_master();
  std::vector<double> D(count * m), g(i64{count} * nf, 0.0), d;
  if (master) vec_copy(D.data(), densities, count * m);
  mp_bcast(D.data(), count * m);
  for (const scf_fit_store::block& p : store.blocks()) {
    // Both orders of an off-diagonal pair: twice its elements.
    const double w = p.a == p.b ? 1.0 : 2.0;
    const i64 columns = i64{p.na} * p.nb;
    d.resize(columns * count);
    for (int v = 0; v < count; ++v)
      for (int i = 0; i < p.na; ++i)
        for (int j = 0; j < p.nb; ++j) {
          const int r = p.first_a + i, c = p.first_b + j;
          d[v * columns + i64{i} * p.nb + j] =
              w * D[v * m + (r >= c ? packed_slot(r, c) : packed_slot(c, r))];
        }
    // One pass over the block: column j adds d_j times its Nfit values to every vector.
    const double* X = store.values() + p.offset;
    for (i64 j = 0; j < columns; ++j)
      for (int v = 0; v < count; ++v)
        vec_axpy(g.data() + i64{v} * nf, X + j * nf, d[v * columns + j], nf);
  }
  mp_sum(g.data(), i64{count} * nf);
  if (master) vec_copy(out, g.data(), i64{count} * nf);
}

void scf_fit_store_matrix(const scf_fit_store& store, double* matrices, const double* coefficients,
                          int count) {
  timed_step timer(timer_coulomb);
  const int n = store.nbasis(), nf = store.nfit();
  const i64 m = packed_size(n);
  const bool master = mp_master();
  std::vector<double> c(i64{count} * nf), J(count * m, 0.0), x;
  if (master) vec_copy(c.data(), coefficients, i64{count} * nf);
  mp_bcast(c.data(), i64{count} * nf);
  for (const scf_fit_store::block& p : store.blocks()) {
    const i64 columns = i64{p.na} * p.nb;
    x.resize(columns * count);
    const double* X = store.values() + p.offset;
    for (i64 j = 0; j < columns; ++j)
      for (int v = 0; v < count; ++v)
        x[v * columns + j] = vec_dot(X + j * nf, c.data() + i64{v} * nf, nf);
    for (int v = 0; v < count; ++v)
      for (int i = 0; i < p.na; ++i)
        for (int j = 0; j < p.nb; ++j) {
          const int r = p.first_a + i, col = p.first_b + j;
          if (col <= r) J[v * m + packed_slot(r, col)] += x[v * columns + i64{i} * p.nb + j];
        }
  }
  mp_sum(J.data(), count * m);
  if (master) vec_axpy(matrices, J.data(), 1.0, count * m);
}

} // namespace molvane
