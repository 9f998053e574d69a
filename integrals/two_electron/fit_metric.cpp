#include "integrals/two_electron/fit_metric.h"

#include "integrals/kernels/fit_records.h"
#include "integrals/kernels/kern_coulomb2c.h"
#include "integrals/kernels/kern_fit_blocks.h"
#include "integrals/two_electron/fit_metric_records.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/fixed_sum.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

constexpr const char* timer_integrals = "Coulomb-type Integrals";

int shells_of(const basis_atom_block& b, int l) {
  return l <= b.lmax ? b.shells_per_l[l] : 0;
}

} // namespace

int fit2c_atom_max(const basis_record& fit) {
  int m = 0;
  for (int a = 0; a < fit.atoms; ++a) m = std::max(m, fit.atom_first[a + 1] - fit.atom_first[a]);
  return m;
}

void fit2c_block_place(double* M, const double* kernel_out, int ld, int cols, int row0, int col0,
                       int na, int nb, int shells_a, int shells_b, int components) {
  const std::int64_t plane = static_cast<std::int64_t>(ld) * cols;
  const double* in = kernel_out;
  for (int b = 0; b < shells_b; ++b)
    for (int a = 0; a < shells_a; ++a)
      for (int k = 0; k < components; ++k)
        for (int mb = 0; mb < nb; ++mb) {
          double* col =
              M + k * plane + static_cast<std::int64_t>(col0 + b * nb + mb) * ld + row0 + a * na;
          for (int ma = 0; ma < na; ++ma) col[ma] = *in++;
        }
}

void fit2c_block_copy(double* dst, const double* src, int ld, int row0, int col0, int rows,
                      int cols) {
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r)
      dst[static_cast<std::int64_t>(col0 + c) * ld + row0 + r] =
          src[static_cast<std::int64_t>(c) * rows + r];
}

void fit2c_atom_pair_block(double* block, const basis_atom_block& atom_a,
                           const basis_atom_block& atom_b, const prim_pair_record* const* lists_a,
                           const prim_pair_record* const* lists_b, const int* counts_a,
                           const int* counts_b) {
  const int nA = atom_a.nf, nB = atom_b.nf;
  vec_fill(block, 0.0, static_cast<std::int64_t>(nA) * nB);
  if (nA == 0 || nB == 0) return;
  // One scratch for every pair of shell types: no group is larger than the whole block.
  mem_array<double> scratch(static_cast<std::int64_t>(nA) * nB);
  int c = 0;
  for (int lb = 0; lb <= atom_b.lmax; ++lb) {
    const int sb = shells_of(atom_b, lb);
    if (sb == 0) continue;
    int r = 0;
    for (int la = 0; la <= atom_a.lmax; ++la) {
      const int sa = shells_of(atom_a, la);
      if (sa == 0) continue;
      kern_coulomb2c_deriv(scratch.data(), lists_a[la], lists_b[lb], atom_a, atom_b, counts_a[la],
                           counts_b[lb], 0, la, lb);
      fit2c_block_place(block, scratch.data(), nA, nB, r, c, 2 * la + 1, 2 * lb + 1, sa, sb, 1);
      r += (2 * la + 1) * sa;
    }
    c += (2 * lb + 1) * sb;
  }
}

namespace {

// Atom i's rows of the packed metric (every element (P, Q) with max(P, Q) on atom i) are one
// contiguous segment: from packed_size(first_i) to packed_size(first_i + n_i).
std::int64_t segment_begin(const basis_record& fit, int atom) {
  return packed_size(fit.atom_first[atom]);
}
std::int64_t segment_size(const basis_record& fit, int atom) {
  return packed_size(fit.atom_first[atom + 1]) - segment_begin(fit, atom);
}

// The node of every atom's segment: atoms by falling size (ties by number), each to the node with
// the fewest elements so far (ties to the lowest node). The same on every node.
std::vector<int> segment_nodes(const basis_record& fit, int nodes) {
  std::vector<int> order(static_cast<std::size_t>(fit.atoms));
  for (int a = 0; a < fit.atoms; ++a) order[std::size_t(a)] = a;
  std::stable_sort(order.begin(), order.end(),
                   [&](int x, int y) { return segment_size(fit, x) > segment_size(fit, y); });
  std::vector<std::int64_t> load(static_cast<std::size_t>(nodes), 0);
  std::vector<int> node(static_cast<std::size_t>(fit.atoms), 0);
  for (int a : order) {
    const auto k = std::min_element(load.begin(), load.end()) - load.begin();
    node[std::size_t(a)] = static_cast<int>(k);
    load[std::size_t(k)] += segment_size(fit, a);
  }
  return node;
}

// Atom i's segment (at `segment`): the blocks (P|Q) of every atom j <= i, P on j. Of a diagonal
// block the element below its diagonal (row P > column Q) is the one kept.
void metric_segment(const basis_record& fit, int i, double* segment, double* block) {
  const int fi = fit.atom_first[i], ni = fit.atom_first[i + 1] - fi;
  const std::int64_t base = segment_begin(fit, i);
  if (ni == 0) return;
  const basis_atom_block& bi = *fit.atom_block[i];
  const fit_type_records ri(bi, fit.positions + 3 * i);
  for (int j = 0; j <= i; ++j) {
    const basis_atom_block& bj = *fit.atom_block[j];
    const int fj = fit.atom_first[j], nj = fit.atom_first[j + 1] - fj;
    if (nj == 0) continue;
    const fit_type_records rj(bj, fit.positions + 3 * j);
    fit2c_atom_pair_block(block, bj, bi, rj.lists(), ri.lists(), rj.counts(), ri.counts());
    for (int q = 0; q < ni; ++q)
      for (int p = j == i ? q : 0; p < nj; ++p) {
        const std::int64_t P = fj + p, Q = fi + q;
        const std::int64_t slot = P > Q ? packed_slot(P, Q) : packed_slot(Q, P);
        segment[slot - base] = block[static_cast<std::int64_t>(q) * nj + p];
      }
  }
}

} // namespace

void fit2c_metric(const basis_record& fit, double* metric) {
  timed_step timer(timer_integrals);
  const int nodes = mp_nodes(), me = mp_node(), nmax = fit2c_atom_max(fit);
  const std::vector<int> node = segment_nodes(fit, nodes);
  mem_array<double> block(static_cast<std::int64_t>(nmax) * nmax + 1);
  if (mp_master()) {
    for (int i = 0; i < fit.atoms; ++i)
      if (node[std::size_t(i)] == 0)
        metric_segment(fit, i, metric + segment_begin(fit, i), block.data());
    // The other nodes' segments, one message per node, in atom order.
    for (int k = 1; k < nodes; ++k) {
      std::int64_t size = 0;
      for (int i = 0; i < fit.atoms; ++i)
        if (node[std::size_t(i)] == k) size += segment_size(fit, i);
      if (size == 0) continue;
      mem_array<double> in(size);
      mp(in.data(), size, mp_double, k, 'r');
      std::int64_t at = 0;
      for (int i = 0; i < fit.atoms; ++i)
        if (node[std::size_t(i)] == k) {
          std::copy(in.data() + at, in.data() + at + segment_size(fit, i),
                    metric + segment_begin(fit, i));
          at += segment_size(fit, i);
        }
    }
    return;
  }
  std::int64_t size = 0;
  for (int i = 0; i < fit.atoms; ++i)
    if (node[std::size_t(i)] == me) size += segment_size(fit, i);
  if (size == 0) return;
  mem_array<double> out(size);
  std::int64_t at = 0;
  for (int i = 0; i < fit.atoms; ++i)
    if (node[std::size_t(i)] == me) {
      metric_segment(fit, i, out.data() + at, block.data());
      at += segment_size(fit, i);
    }
  mp(out.data(), size, mp_double, 0, 's');
}

void fit2c_metric_apply(const basis_record& fit, const double* X, double* Y, int k) {
  timed_step timer(timer_integrals);
  const int nfit = fit.nbasis, nmax = fit2c_atom_max(fit);
  const std::int64_t size = static_cast<std::int64_t>(nfit) * k;
  const std::int64_t strip = static_cast<std::int64_t>(nmax) * k;
  mem_array<double> work(static_cast<std::int64_t>(nmax) * nmax + 4 * strip);
  double* V = work.data();
  double* Xi = V + static_cast<std::int64_t>(nmax) * nmax;
  double* Xj = Xi + strip;
  double* T1 = Xj + strip;
  double* T2 = T1 + strip;
  // Node 0 reads the caller's X; the others a copy of their own.
  mem_array<double> own(mp_master() ? 1 : size + 1), sum(size + 1);
  double* x = mp_master() ? const_cast<double*>(X) : own.data();
  double* y = sum.data();
  vec_fill(y, 0.0, size);
  mp_bcast(x, size);

  // A fitting function takes terms from the rows of several atoms, which nodes hold in any
  // split: each row's terms are summed alone and the rows added exactly, so that V X has the
  // same bits on any number of nodes.
  fixed_sum_over_nodes(y, size, "fit2c_metric_apply", [&](fixed_sum& sums) {
    bool fits = true;
    for (int i = mp_node(); i < fit.atoms; i += mp_nodes()) {
      const basis_atom_block& bi = *fit.atom_block[i];
      const int fi = fit.atom_first[i], ni = fit.atom_first[i + 1] - fi;
      if (ni == 0) continue;
      const fit_prim_records ri(bi, fit.positions + 3 * i);
      block_get_put(x, Xi, nfit, k, mode_dense, fi, 0, ni, k, 1);
      for (int j = 0; j <= i; ++j) {
        const basis_atom_block& bj = *fit.atom_block[j];
        const int fj = fit.atom_first[j], nj = fit.atom_first[j + 1] - fj;
        if (nj == 0) continue;
        const fit_prim_records rj(bj, fit.positions + 3 * j);
        kern_fit_metric_block(V, rj.list(), ri.list(), bj, bi);
        block_get_put(x, Xj, nfit, k, mode_dense, fj, 0, nj, k, 1);
        mat_mult_serial(V, Xi, T1, nj, ni, k, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
        mat_mult_serial(V, Xj, T2, ni, nj, k, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
        for (int v = 0; v < k; ++v) {
          vec_axpy(y + static_cast<std::int64_t>(v) * nfit + fj,
                   T1 + static_cast<std::int64_t>(v) * nj, 1.0, nj);
          if (j != i)
            vec_axpy(y + static_cast<std::int64_t>(v) * nfit + fi,
                     T2 + static_cast<std::int64_t>(v) * ni, 1.0, ni);
        }
      }
      fits = sums.take(y) && fits;
    }
    return fits;
  });
  if (mp_master()) vec_axpy(Y, y, 1.0, size);
}

} // namespace molvane
