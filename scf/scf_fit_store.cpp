#include "scf/scf_fit_store.h"

#include "integrals/kernels/kern_fit_blocks.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/fit_metric_records.h"
#include "integrals/two_electron/rihf_pair_list.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/fixed_sum.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_coulomb = "Coulomb-type Integrals";

// Collective: the kept atom pairs (a, b <= a), each with the node it is dealt to, in the packed
// order. Which pairs keep a block is found by all nodes together (pair k of the packed order
// screened by node k mod nodes); then each kept pair in order goes to the node with the smallest
// sum of na nb so far, ties to the lowest node.
std::vector<scf_fit_store::block> dealt_pairs(const basis_record& basis, double threshold) {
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
  std::vector<scf_fit_store::block> all;
  for (int a = 0, k = 0; a < atoms; ++a)
    for (int b = 0; b <= a; ++b, ++k) {
      if (kept[std::size_t(k)] == 0) continue;
      const int na = count(a), nb = count(b);
      const int node = static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin());
      load[node] += i64{na} * nb;
      all.push_back({a, b, basis.atom_first[a], basis.atom_first[b], na, nb, 0, node,
                     static_cast<int>(all.size())});
    }
  return all;
}

// The elements of a packed symmetric matrix that a block stands for: (r, c) with r in atom a
// and c in atom b, only c <= r when a = b. They travel in this order, row i of the block after
// row i - 1.
i64 block_elements(const scf_fit_store::block& p) {
  return p.a == p.b ? i64{p.na} * (p.na + 1) / 2 : i64{p.na} * p.nb;
}

template <class F> void for_block_elements(const scf_fit_store::block& p, F&& f) {
  i64 e = 0;
  for (int i = 0; i < p.na; ++i) {
    const i64 row = packed_slot(p.first_a + i, p.first_b);
    const int last = p.a == p.b ? i + 1 : p.nb;
    for (int j = 0; j < last; ++j, ++e) f(e, i, j, row + j);
  }
}

// The elements of `blocks` of `count` packed matrices (m apart), vector after vector.
i64 elements_of(const std::vector<scf_fit_store::block>& blocks) {
  i64 total = 0;
  for (const scf_fit_store::block& p : blocks) total += block_elements(p);
  return total;
}

void gather_elements(const std::vector<scf_fit_store::block>& blocks, const double* matrices, i64 m,
                     int count, double* out) {
  const i64 length = elements_of(blocks);
  for (int v = 0; v < count; ++v) {
    double* o = out + v * length;
    for (const scf_fit_store::block& p : blocks) {
      for_block_elements(p, [&](i64 e, int, int, i64 slot) { o[e] = matrices[v * m + slot]; });
      o += block_elements(p);
    }
  }
}

void add_elements(const std::vector<scf_fit_store::block>& blocks, const double* in, i64 m,
                  int count, double* matrices) {
  const i64 length = elements_of(blocks);
  for (int v = 0; v < count; ++v) {
    const double* x = in + v * length;
    for (const scf_fit_store::block& p : blocks) {
      for_block_elements(p, [&](i64 e, int, int, i64 slot) { matrices[v * m + slot] += x[e]; });
      x += block_elements(p);
    }
  }
}

} // namespace

scf_fit_store::scf_fit_store(const basis_record& basis, const basis_record& fit, double threshold,
                             std::int64_t limit, const std::function<void()>& node0_first)
    : n_(basis.nbasis), nf_(fit.nbasis) {
  timed_step timer(timer_coulomb);
  const int nodes = mp_nodes(), me = mp_node();
  // The kept pairs and their sizes; the lists are made again below, one pair at a time.
  std::vector<block> all = dealt_pairs(basis, threshold);
  kept_ = static_cast<int>(all.size());
  const auto doubles = [&](const block& p) { return i64{p.na} * p.nb * nf_; };
  i64 total = 0, largest = 0, share = 0;
  for (const block& p : all) {
    total += doubles(p);
    largest = std::max(largest, doubles(p));
    if (p.node == me) share += doubles(p);
  }
  // Drawn on one host: a node that holds less than an even share has room for any block left,
  // and no node takes much more than that, so that the holdings stay near even: they are
  // contracted at every build of the run, and the node that is fast while they are made is not
  // the fast one later.
  const bool drawn = nodes > 1 && mp_hosts() == 1;
  const i64 bound = (limit < 0 ? mem_available() / 2 : limit) / 8;
  const i64 even = (total + nodes - 1) / nodes;
  room_ = drawn ? std::min(total, even + largest) : share;
  // Held only when every node's room fits.
  int refused = room_ > bound ? 1 : 0;
  mp(&refused, 1, mp_int, 0, '>');
  mp_bcast(&refused, 1);
  if (refused != 0) {
    room_ = 0;
    return;
  }
  values_ = static_cast<double*>(mem_alloc(mem_bytes(room_, 8)));
  held_ = true;
  if (drawn) mp_host_counter_reset();
  if (node0_first && mp_master()) node0_first();
  // One fitting atom's (m n | P) at ((m nb + n) nc + P), placed in column m nb + n.
  mem_array<double> work(i64{basis.max_atom_functions} * basis.max_atom_functions *
                         fit2c_atom_max(fit));
  const auto make = [&](block p) {
    p.node = me;
    p.offset = size_;
    size_ += doubles(p);
    blocks_.push_back(p);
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
  };
  if (!drawn) {
    for (const block& p : all)
      if (p.node == me) make(p);
    holders_known_ = true;
    if (mp_master()) {
      dealt_.resize(nodes);
      for (const block& p : all) dealt_[p.node].push_back(p);
    }
    return;
  }
  // Largest first (ties in the packed order); every later draw is at most the node's last.
  std::stable_sort(all.begin(), all.end(),
                   [&](const block& x, const block& y) { return doubles(x) > doubles(y); });
  for (i64 last = largest; room_ - size_ >= last;) {
    const std::int64_t k = mp_host_counter_draw();
    if (k >= kept_) break;
    make(all[std::size_t(k)]);
    last = doubles(all[std::size_t(k)]);
  }
  if (mp_master()) dealt_ = {std::move(all)}; // every node's list made by learn_holders
}

// Node 0 had only the draw order of the blocks (in dealt_[0]); every node marks the blocks it
// drew, and node 0 fills every node's list in the order that node drew them.
void scf_fit_store::learn_holders() const {
  if (holders_known_ || !held_) return;
  std::vector<int> holder(std::size_t(kept_), 0);
  for (const block& p : blocks_) holder[std::size_t(p.index)] = p.node;
  mp(holder.data(), kept_, mp_int, 0, '+');
  holders_known_ = true;
  if (!mp_master()) return;
  const std::vector<block> order = std::move(dealt_[0]);
  dealt_.assign(std::size_t(mp_nodes()), {});
  for (block p : order) {
    p.node = holder[std::size_t(p.index)];
    dealt_[std::size_t(p.node)].push_back(p);
  }
}

scf_fit_store::~scf_fit_store() {
  if (values_) mem_free(values_);
}

// Every node's elements of its blocks of the `count` packed matrices at node 0's `matrices`
// (gather_elements' order): node 0 broadcasts the matrices and every node takes its own, rather
// than node 0 gathering each node's elements in turn while the later nodes wait.
std::vector<double> scf_fit_store::scatter(const double* matrices, int count,
                                           const double* shared) const {
  const i64 m = packed_size(n_);
  std::vector<double> own(count * elements_of(blocks_));
  if (mp_nodes() == 1 || shared != nullptr) {
    gather_elements(blocks_, shared != nullptr ? shared : matrices, m, count, own.data());
    return own;
  }
  // On one host node 0 writes the matrices into the host area and every node takes its elements
  // from there; across hosts node 0 broadcasts them.
  if (double* area = mp_host_area(count * m)) {
    if (mp_master()) vec_copy(area, matrices, count * m);
    mp_host_area_fence();
    gather_elements(blocks_, area, m, count, own.data());
    return own;
  }
  std::vector<double> all(count * m);
  if (mp_master()) vec_copy(all.data(), matrices, count * m);
  mp_bcast(all.data(), count * m);
  gather_elements(blocks_, all.data(), m, count, own.data());
  return own;
}

// Every node's elements `own` (gather_elements' order) of `count` packed matrices added to node
// 0's `matrices`. On one host every node writes its elements into the host area at their places
// in the packed matrices and node 0 adds them from there, in place of receiving every node's in
// turn while the later nodes wait; across hosts every node sends node 0 its own. Each element
// belongs to one block, so it gets the same single addition either way.
void scf_fit_store::collect(std::vector<double>& own, double* matrices, int count,
                            double* region) const {
  learn_holders();
  const i64 m = packed_size(n_);
  if (mp_nodes() > 1) {
    if (double* area = region != nullptr ? region : mp_host_area(count * m)) {
      const i64 length = elements_of(blocks_);
      for (int v = 0; v < count; ++v) {
        const double* x = own.data() + v * length;
        for (const block& p : blocks_) {
          for_block_elements(p, [&](i64 e, int, int, i64 slot) { area[v * m + slot] = x[e]; });
          x += block_elements(p);
        }
      }
      mp_host_area_fence();
      if (mp_master())
        for (const std::vector<block>& dealt : dealt_)
          for (int v = 0; v < count; ++v)
            for (const block& p : dealt)
              for_block_elements(p, [&](i64, int, int, i64 slot) {
                matrices[v * m + slot] += area[v * m + slot];
              });
      return;
    }
  }
  if (!mp_master()) {
    mp(own.data(), i64(own.size()), mp_double, 0, 's');
    return;
  }
  add_elements(blocks_, own.data(), m, count, matrices);
  std::vector<double> other;
  for (int k = 1; k < int(dealt_.size()); ++k) {
    other.resize(count * elements_of(dealt_[k]));
    mp(other.data(), i64(other.size()), mp_double, k, 'r');
    add_elements(dealt_[k], other.data(), m, count, matrices);
  }
}

void scf_fit_store_rhs(const scf_fit_store& store, const double* densities, double* out, int count,
                       const double* shared) {
  timed_step timer(timer_coulomb);
  const int nf = store.nfit();
  // This node's elements of the densities; a block's columns (m nb + n) take them from both
  // triangles of a diagonal block.
  const std::vector<double> D = store.scatter(densities, count, shared);
  const i64 length = elements_of(store.blocks());
  // Each block's part of the fit vectors is added exactly, so that the sums do not depend on
  // which node holds which block.
  fixed_sum_parts parts(i64{count} * nf);
  double* g = parts.part();
  std::vector<double> d;
  i64 first = 0;
  for (const scf_fit_store::block& p : store.blocks()) {
    // Both orders of an off-diagonal pair: twice its elements.
    const double w = p.a == p.b ? 1.0 : 2.0;
    const i64 columns = i64{p.na} * p.nb;
    d.resize(columns * count);
    for (int v = 0; v < count; ++v) {
      const double* e = D.data() + v * length + first;
      double* dv = d.data() + v * columns;
      for_block_elements(p, [&](i64 k, int i, int j, i64) {
        dv[i64{i} * p.nb + j] = w * e[k];
        if (p.a == p.b) dv[i64{j} * p.nb + i] = w * e[k];
      });
    }
    first += block_elements(p);
    // One pass over the block: column j adds d_j times its Nfit values to every vector.
    const double* X = store.values() + p.offset;
    for (i64 j = 0; j < columns; ++j)
      for (int v = 0; v < count; ++v) vec_axpy(g + i64{v} * nf, X + j * nf, d[v * columns + j], nf);
    parts.done();
  }
  const double* total = parts.finish("scf_fit_store_rhs");
  if (mp_master()) vec_copy(out, total, i64{count} * nf);
}

void scf_fit_store_matrix(const scf_fit_store& store, double* matrices, const double* coefficients,
                          int count, double* region) {
  timed_step timer(timer_coulomb);
  const int nf = store.nfit();
  const i64 length = elements_of(store.blocks());
  std::vector<double> c(i64{count} * nf), J(count * length);
  if (mp_master()) vec_copy(c.data(), coefficients, i64{count} * nf);
  mp_bcast(c.data(), i64{count} * nf);
  i64 first = 0;
  for (const scf_fit_store::block& p : store.blocks()) {
    // Column (m nb + n) of the block is element (m, n); a diagonal block's upper triangle is
    // not needed.
    const double* X = store.values() + p.offset;
    for_block_elements(p, [&](i64 k, int i, int j, i64) {
      const double* column = X + (i64{i} * p.nb + j) * nf;
      for (int v = 0; v < count; ++v)
        J[v * length + first + k] = vec_dot(column, c.data() + i64{v} * nf, nf);
    });
    first += block_elements(p);
  }
  store.collect(J, matrices, count, region);
}

} // namespace molvane
