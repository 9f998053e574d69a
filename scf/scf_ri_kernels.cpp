#include "scf/scf_ri_kernels.h"
#include "scf/ri_fit.h"
#include "scf/ri_transform.h"

#include "integrals/two_electron/ri3c_store.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/fixed_sum.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// ---- (m|nn) walks -----------------------------------------------------------------------------

// Walks the blocks of this node's (m|nn) records: for every own function mu, its NB x NF array
// (partner functions p, fitting functions m fastest) with the global indices of both lists.
// Records of `ncomp` components hold ncomp such arrays per function, one after another.
template <class Visit>
void mnn_walk(std::string_view index, std::string_view data, Visit visit, int ncomp = 1) {
  const ri3c_header h = ri3c_read_header(index);
  const int S = h.S;
  const int* ffB = h.ffB.data();
  const int* ffF = h.ffF.data();
  mem_array<int> row(h.row_ints() + h.nbasis() + h.nfit());
  int* partners = row.data() + h.row_ints();
  int* fits = partners + h.nbasis();
  mem_array<double> block(i64{ncomp} * h.nbasis() * h.nfit() + 1);
  dic_seek(data, 0, 0);
  for (int s = 0; s < h.n; ++s) {
    dic_read(index, -1, row.data(), 4 * h.row_ints());
    const int nb = row[0], nf = row[S + 1];
    const int NB = ri_listed_functions(ffB, row.data() + 1, nb);
    const int NF = ri_listed_functions(ffF, row.data() + S + 2, nf);
    ri_listed_indices(ffB, row.data() + 1, nb, partners);
    ri_listed_indices(ffF, row.data() + S + 2, nf, fits);
    for (int mu = ffB[h.own[s]]; mu < ffB[h.own[s] + 1]; ++mu) {
      const i64 size = i64{ncomp} * NB * NF;
      if (size > 0) dic_read(data, -1, block.data(), 8 * size);
      visit(mu, block.data(), NB, NF, partners, fits);
    }
  }
}

// ---- (m|no) batches ---------------------------------------------------------------------------

// Node 0's packed V^-1/2 (the metric record's second block) as a dense M x M matrix W on every
// node. V^-1 is applied as V^-1/2 V^-1/2: the explicit V^-1 of a metric with condition 1e9 (def2
// JK sets on benzene) rounds its products to about 1e-6 Eh of energy, which changes from one
// SCF pass to the next; the square root rounds to the square root of that.
void dense_inverse_root(std::string_view metric, double* W, int M) {
  const i64 P = packed_size(M);
  mem_array<double> packed(P + 1);
  if (mp_master()) dic_read(metric, 8 * P, packed.data(), 8 * P);
  mp_bcast(packed.data(), P);
  block_get_put(packed.data(), W, M, M, mode_packed, 0, 0, M, M, 1);
}

// ---- full exchange ----------------------------------------------------------------------------

// The own functions of an (m|no) record on every node, node after node: node p's counts[p] rows
// from first[p] of the gathered order (`order` the global function of every gathered row).
struct gathered_rows {
  std::vector<int> counts, first, order;
  explicit gathered_rows(const ri_mno_layout& l)
      : counts(static_cast<std::size_t>(mp_nodes()), 0), first(mp_nodes() + 1, 0),
        order(static_cast<std::size_t>(l.h.nbasis()) + 1) {
    const int nodes = mp_nodes(), node = mp_node();
    counts[node] = l.nown();
    mp(counts.data(), nodes, mp_int, 0, '+');
    mp(counts.data(), nodes, mp_int, 0, 'b');
    for (int p = 0; p < nodes; ++p) first[p + 1] = first[p] + counts[p];
    std::copy(l.functions.begin(), l.functions.end(), order.begin() + first[node]);
    for (int p = 0; p < nodes; ++p)
      if (counts[p] > 0) mp(order.data() + first[p], counts[p], mp_int, p, 'b');
  }
  // G_o = W B_o (M x own functions) of the bb orbitals of a batch on every node: node p's block
  // bb x counts[p] x M at bb M first[p], orbital o at o counts[p] M. Returns this node's block.
  double* gather_root_products(const double* W, const double* B, double* G, int M, int bb) const {
    const int node = mp_node();
    double* own = G + i64{bb} * M * first[node];
    if (counts[node] > 0)
      mat_mult_serial(W, B, own, M, M, bb * counts[node], mode_dense, mode_dense, mode_dense, 1.0,
                      0.0);
    for (int p = 0; p < mp_nodes(); ++p)
      if (counts[p] > 0) mp(G + i64{bb} * M * first[p], i64{bb} * M * counts[p], mp_double, p, 'b');
    return own;
  }
};

// K_s accumulates over the orbitals o with spin s's share: every orbital adds to K_0, the first
// nb also to K_1 (nb < 0: one matrix). Per batch every node forms G_o = V^-1/2 B_o for its own
// functions, the nodes gather the G_o of all functions (one broadcast from each node), and each
// node sums K(n', n) = sum_o G_o(:, n')^T G_o(:, n) for its own n.
void exchange_full(std::string_view Ka, std::string_view Kb, std::string_view mno,
                   std::string_view metric, int no, int nb, int limit) {
  const ri_mno_layout l = ri_mno_read(mno);
  const int M = l.h.nfit(), N = l.h.nbasis(), nown = l.nown();
  const int sets = nb >= 0 ? 2 : 1;
  const int nodes = mp_nodes();
  mem_array<double> W(i64{M} * M + 1);
  dense_inverse_root(metric, W.data(), M);
  const gathered_rows rows(l);
  const std::vector<int>&counts = rows.counts, &first = rows.first, &order = rows.order;

  // K_s(row k of `order`, own j): per node p a counts[p] x nown block at nown first[p].
  mem_array<double> K(i64{sets} * N * std::max(nown, 1));
  vec_fill(K.data(), 0.0, K.size());
  mem_array<int> entry(i64{l.h.F} + 1);
  mem_array<double> work(i64{no} * M + 1);
  // Per orbital: its record values and G_o of the own functions, G_o of all functions.
  const int b = ri_mno_batch_size(l, no, limit, 2 * i64{M} * nown + i64{M} * N + 3);
  mem_array<double> B(i64{b} * nown * M + 1), G(i64{b} * N * M + 1);
  for (int o0 = 0; o0 < no; o0 += b) {
    const int bb = std::min(b, no - o0);
    ri_mno_fill_batch(mno, l, no, o0, bb, B.data(), work.data(), entry.data());
    // Node p's block of G: bb x counts[p] x M at bb M first[p], orbital o at o counts[p] M.
    double* own = rows.gather_root_products(W.data(), B.data(), G.data(), M, bb);
    if (nown == 0) continue;
    for (int o = 0; o < bb; ++o)
      for (int s = 0; s < sets; ++s) {
        if (s == 1 && o0 + o >= nb) continue;
        double* Ks = K.data() + i64{s} * N * nown;
        for (int p = 0; p < nodes; ++p) {
          if (counts[p] == 0) continue;
          // K(rows of node p, own j) += G_o(:, node p)^T G_o(:, own).
          const double* Gp = G.data() + i64{M} * (i64{bb} * first[p] + i64{o} * counts[p]);
          mat_mult_serial(Gp, own + i64{o} * nown * M, Ks + i64{nown} * first[p], counts[p], M,
                          nown, mode_transposed, mode_dense, mode_dense, 1.0, 1.0);
        }
      }
  }
  const i64 P = packed_size(N);
  mem_array<double> packed(P);
  for (int s = 0; s < sets; ++s) {
    vec_fill(packed.data(), 0.0, P);
    for (int p = 0; p < nodes; ++p)
      for (int j = 0; j < nown; ++j) {
        const int n = l.functions[j];
        const double* column =
            K.data() + i64{s} * N * nown + i64{nown} * first[p] + i64{j} * counts[p];
        for (int k = 0; k < counts[p]; ++k) {
          const int row = order[first[p] + k];
          if (row <= n) packed[packed_slot(n, row)] = column[k];
        }
      }
    mp_sum(packed.data(), P);
    if (mp_master()) {
      vec_scale(packed.data(), -1.0, P);
      dic_write(s == 0 ? Ka : Kb, 0, packed.data(), 8 * P);
    }
  }
}

// ---- occupied exchange ------------------------------------------------------------------------

// X_s = -K_s C (N x nc, C the first nc orbitals), K_0 over all no orbitals of the record, K_1
// over the first nb (nb < 0: X_0 only). The written X_0 of the two-spin form is X_0 + X_1.
// With fit coefficients c, (J C)(n, o) = B_o(:, n)^T c goes into the last X_s, which every
// written matrix includes.
//
// With Y_o(m, o') = sum_n B_o(m, n) C(n, o') = (m|o o'), X(n, o') = -sum_o B_o(:, n)^T V^-1
// Y_o(:, o'). A batch of orbitals o0 .. o0 + bb - 1 needs the pairs (o, o') of its orbitals o
// with every o'; those with o' in the batch and o' < o are the pairs (o', o) (Y is symmetric in
// o, o'), so a batch forms, per orbital o, the columns o' = o .. nc - 1, then 0 .. o0 - 1. Every
// node sums these columns over its own functions n; the columns are dealt to the nodes in
// contiguous slices, each node receives the sum of its slice, applies V^-1 = V^-1/2 V^-1/2 to it
// and broadcasts it (a reduce-scatter and an all-gather); then every node adds the products of
// its own functions.
void exchange_occ(std::string_view Xa, std::string_view Xb, std::string_view orbitals,
                  std::string_view mno, std::string_view metric, int no, int nb, int limit,
                  std::span<const double> coulomb) {
  const ri_mno_layout l = ri_mno_read(mno);
  const int M = l.h.nfit(), N = l.h.nbasis(), nown = l.nown(), nc = no;
  const int sets = nb >= 0 ? 2 : 1;
  const int node = mp_node(), nodes = mp_nodes();
  mem_array<double> W(i64{M} * M + 1);
  dense_inverse_root(metric, W.data(), M);
  mem_array<double> C(i64{N} * nc + 1);
  if (mp_master()) dic_read(orbitals, 0, C.data(), 8 * i64{N} * nc);
  mp_bcast(C.data(), i64{N} * nc);
  mem_array<double> Cloc(i64{std::max(nown, 1)} * nc);
  for (int o = 0; o < nc; ++o)
    for (int j = 0; j < nown; ++j) Cloc[i64{o} * nown + j] = C[i64{o} * N + l.functions[j]];
  mem_array<double> X(i64{sets} * std::max(nown, 1) * nc);
  vec_fill(X.data(), 0.0, X.size());
  mem_array<int> entry(i64{l.h.F} + 1);
  mem_array<double> work(i64{no} * M + 1);
  mem_array<double> Zo(i64{M} * nc + 1);
  // Per orbital: its record values, at most nc pair columns and this node's share of them.
  const int b =
      ri_mno_batch_size(l, no, limit, i64{M} * nown + i64{M} * nc + i64{M} * nc / nodes + 3);
  mem_array<double> B(i64{b} * nown * M + 1);
  mem_array<double> Y(i64{b} * nc * M + 1), T((i64{b} * nc / nodes + 1) * M);
  std::vector<i64> start(static_cast<std::size_t>(b) + 1); // first pair column of each orbital
  for (int o0 = 0; o0 < no; o0 += b) {
    const int bb = std::min(b, no - o0);
    ri_mno_fill_batch(mno, l, no, o0, bb, B.data(), work.data(), entry.data());
    start[0] = 0;
    for (int o = 0; o < bb; ++o) start[o + 1] = start[o] + (nc - o0 - o) + o0;
    const i64 cols = start[bb];
    // This node's share of Y: pair columns (o, o') over the own functions.
    vec_fill(Y.data(), 0.0, cols * M);
    if (nown > 0)
      for (int o = 0; o < bb; ++o) {
        const double* Bo = B.data() + i64{o} * nown * M;
        double* Yo = Y.data() + start[o] * M;
        const int upper = nc - o0 - o;
        mat_mult_serial(Bo, Cloc.data() + i64{o0 + o} * nown, Yo, M, nown, upper, mode_dense,
                        mode_dense, mode_dense, 1.0, 0.0);
        if (o0 > 0)
          mat_mult_serial(Bo, Cloc.data(), Yo + i64{upper} * M, M, nown, o0, mode_dense, mode_dense,
                          mode_dense, 1.0, 0.0);
      }
    // Node p's slice: columns cols p / nodes .. cols (p + 1) / nodes - 1.
    for (int p = 0; p < nodes; ++p) {
      const i64 c0 = cols * p / nodes, c1 = cols * (p + 1) / nodes;
      if (c1 > c0) mp(Y.data() + c0 * M, (c1 - c0) * M, mp_double, p, '+');
    }
    {
      const i64 c0 = cols * node / nodes, c1 = cols * (node + 1) / nodes;
      const int width = static_cast<int>(c1 - c0);
      if (width > 0) {
        double* slice = Y.data() + c0 * M;
        mat_mult_serial(W.data(), slice, T.data(), M, M, width, mode_dense, mode_dense, mode_dense,
                        1.0, 0.0);
        mat_mult_serial(W.data(), T.data(), slice, M, M, width, mode_dense, mode_dense, mode_dense,
                        1.0, 0.0);
      }
    }
    for (int p = 0; p < nodes; ++p) {
      const i64 c0 = cols * p / nodes, c1 = cols * (p + 1) / nodes;
      if (c1 > c0) mp(Y.data() + c0 * M, (c1 - c0) * M, mp_double, p, 'b');
    }
    if (nown == 0) continue;
    if (!coulomb.empty())
      for (int o = 0; o < bb; ++o)
        mat_mult_serial(B.data() + i64{o} * nown * M, coulomb.data(),
                        X.data() + (i64{sets - 1} * nc + o0 + o) * nown, nown, M, 1,
                        mode_transposed, mode_dense, mode_dense, 1.0, 1.0);
    // X_loc(n, o') -= sum_m B_o(m, n) (V^-1 Y_o)(m, o'), (V^-1 Y_o)(:, o') gathered into Zo.
    for (int o = 0; o < bb; ++o) {
      const int upper = nc - o0 - o;
      const double* Z = Y.data() + start[o] * M;
      vec_copy(Zo.data() + i64{o0 + o} * M, Z, i64{upper} * M);
      vec_copy(Zo.data(), Z + i64{upper} * M, i64{o0} * M);
      for (int q = 0; q < o; ++q) // (o0 + q, o0 + o): column o - q of orbital q
        vec_copy(Zo.data() + i64{o0 + q} * M, Y.data() + (start[q] + o - q) * M, M);
      const int s = sets == 2 && o0 + o < nb ? 1 : 0;
      mat_mult_serial(B.data() + i64{o} * nown * M, Zo.data(), X.data() + i64{s} * nown * nc, nown,
                      M, nc, mode_transposed, mode_dense, mode_dense, -1.0, 1.0);
    }
  }
  const i64 size = i64{N} * nc;
  mem_array<double> out(sets * size);
  vec_fill(out.data(), 0.0, out.size());
  for (int s = 0; s < sets; ++s)
    for (int o = 0; o < nc; ++o)
      for (int j = 0; j < nown; ++j)
        out[s * size + i64{o} * N + l.functions[j]] = X[(i64{s} * nc + o) * nown + j];
  mp_sum(out.data(), out.size());
  if (mp_master()) {
    if (sets == 2) {
      vec_axpy(out.data(), out.data() + size, 1.0, size); // alpha: every orbital
      dic_write(Xb, 0, out.data() + size, 8 * size);
    }
    dic_write(Xa, 0, out.data(), 8 * size);
  }
}

} // namespace

namespace {

// gamma (k M, summed onto node 0) = (m|mu nu) D_s(mu, nu) for the k packed densities D (on every
// node). A fit function takes terms from the rows of many functions mu, which nodes hold in any
// split: each row's terms are formed alone and the rows added exactly, so that gamma has the same
// bits on any number of nodes.
void density_to_fit(std::string_view index, std::string_view data, const ri3c_header& h,
                    const double* D, int k, double* gamma) {
  const int N = h.nbasis(), M = h.nfit();
  mem_array<double> x(i64{N} * k + 1), y(i64{M} * k + 1);
  vec_fill(gamma, 0.0, i64{k} * M);
  fixed_sum_over_nodes(gamma, i64{k} * M, "scf_ri_density_to_fit", [&](fixed_sum& sums) {
    bool fits_grid = true;
    mnn_walk(
        index, data,
        [&](int mu, const double* block, int NB, int NF, const int* partners, const int* fits) {
          scf_ri_density_row({mu, NB, NF, block, partners, fits}, D, N, M, k, x.data(), y.data(),
                             gamma);
          fits_grid = sums.take(gamma) && fits_grid;
        });
    return fits_grid;
  });
}

// J (k packed matrices, summed onto node 0) = sum_m (m|mu nu) c_s(m) for the k fit vectors c (on
// every node).
void fit_to_matrix(std::string_view index, std::string_view data, const ri3c_header& h,
                   const double* c, int k, double* J) {
  const int N = h.nbasis(), M = h.nfit();
  const i64 P = packed_size(N);
  mem_array<double> cg(i64{M} * k + 1), y(i64{N} * k + 1);
  vec_fill(J, 0.0, k * P);
  mnn_walk(index, data,
           [&](int mu, const double* block, int NB, int NF, const int* partners, const int* fits) {
             if (NB == 0 || NF == 0) return;
             for (int s = 0; s < k; ++s)
               for (int m = 0; m < NF; ++m) cg[i64{s} * NF + m] = c[i64{s} * M + fits[m]];
             // y (NB x k) = block^T (NB x NF) x c (NF x k).
             mat_mult_serial(block, cg.data(), y.data(), NB, NF, k, mode_transposed, mode_dense,
                             mode_dense, 1.0, 0.0);
             for (int p = 0; p < NB && partners[p] <= mu; ++p)
               for (int s = 0; s < k; ++s)
                 J[s * P + packed_slot(mu, partners[p])] = y[i64{s} * NB + p];
           });
  mp_sum(J, k * P);
}

} // namespace

void scf_ri_density_row(const scf_ri_row& row, const double* D, int N, int M, int k, double* x,
                        double* y, double* gamma) {
  const int mu = row.mu, NB = row.NB, NF = row.NF;
  if (NB == 0 || NF == 0) return;
  const i64 P = packed_size(N);
  for (int s = 0; s < k; ++s)
    for (int p = 0; p < NB; ++p) {
      const int nu = row.partners[p];
      x[i64{s} * NB + p] = D[s * P + packed_slot(std::max(mu, nu), std::min(mu, nu))];
    }
  // y (NF x k) = block (column-major NF x NB) x (NB x k).
  mat_mult_serial(row.block, x, y, NF, NB, k, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  for (int s = 0; s < k; ++s)
    for (int m = 0; m < NF; ++m) gamma[i64{s} * M + row.fits[m]] += y[i64{s} * NF + m];
}

scf_ri_rows_to_fit::scf_ri_rows_to_fit(int N, int M)
    : N_(N), M_(M), gamma_(i64{M} + 1), x_(i64{N} + 1), y_(i64{M} + 1),
      sums_(M, fixed_sum_attempt_exponent(0)) {
  vec_fill(gamma_.data(), 0.0, M);
}

void scf_ri_rows_to_fit::add(const scf_ri_row& row, const double* D) {
  scf_ri_density_row(row, D, N_, M_, 1, x_.data(), y_.data(), gamma_.data());
  fits_ = sums_.take(gamma_.data()) && fits_;
}

bool scf_ri_rows_to_fit::finish() {
  return fixed_sum_attempt_done(sums_, fits_, gamma_.data(), "scf_ri_rows_to_fit");
}

void scf_ri_density_to_fit_values(std::string_view index, std::string_view data, const double* D,
                                  int k, double* gamma) {
  density_to_fit(index, data, ri3c_read_header(index), D, k, gamma);
}

void scf_ri_density_to_fit(std::string_view index, std::string_view data,
                           std::string_view densities, std::string_view out, int k) {
  const ri3c_header h = ri3c_read_header(index);
  const i64 P = packed_size(h.nbasis()), M = h.nfit();
  mem_array<double> D(k * P + 1);
  if (mp_master()) dic_read(densities, 0, D.data(), 8 * k * P);
  mp_bcast(D.data(), k * P);
  mem_array<double> gamma(k * M + 1);
  density_to_fit(index, data, h, D.data(), k, gamma.data());
  if (mp_master()) dic_write(out, 0, gamma.data(), 8 * k * M);
}

void scf_ri_fit_to_matrix(std::string_view index, std::string_view data, std::string_view out,
                          std::string_view vectors, int k) {
  const ri3c_header h = ri3c_read_header(index);
  const i64 P = packed_size(h.nbasis()), M = h.nfit();
  mem_array<double> c(k * M + 1);
  if (mp_master()) dic_read(vectors, 0, c.data(), 8 * k * M);
  mp_bcast(c.data(), k * M);
  mem_array<double> J(k * P + 1);
  fit_to_matrix(index, data, h, c.data(), k, J.data());
  if (mp_master()) dic_write(out, 0, J.data(), 8 * k * P);
}

namespace {

// c = V^-1 gamma (on every node) from node 0's gamma; written to `coefficients` unless empty.
void coefficients_of_fit(const double* gamma, std::string_view metric, int M, double* c,
                         std::string_view coefficients) {
  if (mp_master()) {
    const ri_inverse_metric V(metric, M);
    V.apply(gamma, c);
    if (!coefficients.empty()) dic_write(coefficients, 0, c, 8 * i64{M});
  }
  mp_bcast(c, M);
}

// c = V^-1 gamma (on every node), gamma the fit vector of the density A + B; D (P doubles) is
// left as work.
void fit_coefficients(std::string_view A, std::string_view B, std::string_view index,
                      std::string_view data, std::string_view metric, const ri3c_header& h,
                      double* D, double* c, std::string_view coefficients) {
  const i64 P = packed_size(h.nbasis()), M = h.nfit();
  if (mp_master()) {
    dic_read(A, 0, D, 8 * P);
    dic_read(B, 0, D + P, 8 * P);
    vec_axpy(D, D + P, 1.0, P);
  }
  mp_bcast(D, P);
  mem_array<double> gamma(M + 1);
  density_to_fit(index, data, h, D, 1, gamma.data());
  coefficients_of_fit(gamma.data(), metric, h.nfit(), c, coefficients);
}

} // namespace

void scf_ri_coulomb_of_fit(std::string_view J, const double* gamma, std::string_view index,
                           std::string_view data, std::string_view metric,
                           std::string_view coefficients) {
  const ri3c_header h = ri3c_read_header(index);
  const i64 P = packed_size(h.nbasis()), M = h.nfit();
  mem_array<double> F(P + 1), c(M + 1);
  coefficients_of_fit(gamma, metric, h.nfit(), c.data(), coefficients);
  fit_to_matrix(index, data, h, c.data(), 1, F.data());
  if (mp_master()) dic_write(J, 0, F.data(), 8 * P);
}

void scf_ri_coulomb(std::string_view J, std::string_view A, std::string_view B,
                    std::string_view index, std::string_view data, std::string_view metric,
                    std::string_view coefficients) {
  const ri3c_header h = ri3c_read_header(index);
  const i64 P = packed_size(h.nbasis()), M = h.nfit();
  mem_array<double> D(2 * P + 1), c(M + 1);
  fit_coefficients(A, B, index, data, metric, h, D.data(), c.data(), coefficients);
  fit_to_matrix(index, data, h, c.data(), 1, D.data());
  if (mp_master()) dic_write(J, 0, D.data(), 8 * P);
}

void scf_ri_coulomb_magnetic(std::string_view J, std::string_view A, std::string_view B,
                             std::string_view index, std::string_view data,
                             std::string_view magnetic_index, std::string_view magnetic_data,
                             std::string_view metric) {
  const ri3c_header h = ri3c_read_header(index);
  const int N = h.nbasis(), M = h.nfit();
  const i64 P = packed_size(N);
  mem_array<double> D(2 * P + 1), c(i64{M} + 1);
  fit_coefficients(A, B, index, data, metric, h, D.data(), c.data(), {});
  mem_array<double> Jc(3 * P), cg(i64{M} + 1), y(i64{N} + 1);
  vec_fill(Jc.data(), 0.0, 3 * P);
  mnn_walk(
      magnetic_index, magnetic_data,
      [&](int mu, const double* block, int NB, int NF, const int* partners, const int* fits) {
        if (NB == 0 || NF == 0) return;
        for (int m = 0; m < NF; ++m) cg[m] = c[fits[m]];
        for (int k = 0; k < 3; ++k) {
          // y (NB) = component k's block^T (NB x NF) c (NF).
          mat_mult_serial(block + i64{k} * NB * NF, cg.data(), y.data(), NB, NF, 1, mode_transposed,
                          mode_dense, mode_dense, 1.0, 0.0);
          for (int p = 0; p < NB && partners[p] <= mu; ++p)
            Jc[k * P + packed_slot(mu, partners[p])] = y[p];
        }
      },
      3);
  mp_sum(Jc.data(), 3 * P);
  if (mp_master()) dic_write(J, 0, Jc.data(), 8 * 3 * P);
}

void scf_ri_exchange_magnetic(std::string_view K, std::string_view mno,
                              std::string_view magnetic_mno, std::string_view metric, int no,
                              int ncomp, int sign, int batch_limit) {
  const ri_mno_layout la = ri_mno_read(mno), lb = ri_mno_read(magnetic_mno);
  const int M = la.h.nfit(), N = la.h.nbasis(), na = la.nown(), nb = lb.nown();
  const int nodes = mp_nodes();
  mem_array<double> W(i64{M} * M + 1);
  dense_inverse_root(metric, W.data(), M);
  // The rows of the gathered V^-1/2 A_o: the own functions of record A, node after node.
  const gathered_rows rows(la);
  const std::vector<int>&counts = rows.counts, &first = rows.first, &order = rows.order;

  // X_c(rows of node p, own functions of record B): a counts[p] x nb block at c N nb + nb first[p].
  mem_array<double> X(i64{ncomp} * N * std::max(nb, 1));
  vec_fill(X.data(), 0.0, X.size());
  mem_array<int> entry(i64{std::max(la.h.F, lb.h.F)} + 1);
  mem_array<double> work(i64{ncomp} * no * M + 1);
  const int b =
      ri_mno_batch_size(la, no, batch_limit, i64{M} * (na + N) + 2 * i64{ncomp} * M * nb + 3);
  mem_array<double> A(i64{b} * na * M + 1), G(i64{b} * N * M + 1), Bc(i64{ncomp} * b * nb * M + 1),
      H(i64{nb} * M + 1);
  for (int o0 = 0; o0 < no; o0 += b) {
    const int bb = std::min(b, no - o0);
    ri_mno_fill_batch(mno, la, no, o0, bb, A.data(), work.data(), entry.data());
    ri_mno_fill_batch(magnetic_mno, lb, no, o0, bb, Bc.data(), work.data(), entry.data(), ncomp);
    rows.gather_root_products(W.data(), A.data(), G.data(), M, bb);
    if (nb == 0) continue;
    for (int o = 0; o < bb; ++o)
      for (int k = 0; k < ncomp; ++k) {
        // H = V^-1/2 B_o,c (own functions of B); X_c(rows of node p, :) += G_o(:, p)^T H.
        mat_mult_serial(W.data(), Bc.data() + (i64{k} * bb + o) * nb * M, H.data(), M, M, nb,
                        mode_dense, mode_dense, mode_dense, 1.0, 0.0);
        for (int p = 0; p < nodes; ++p) {
          if (counts[p] == 0) continue;
          const double* Gp = G.data() + i64{M} * (i64{bb} * first[p] + i64{o} * counts[p]);
          mat_mult_serial(Gp, H.data(), X.data() + i64{k} * N * nb + i64{nb} * first[p], counts[p],
                          M, nb, mode_transposed, mode_dense, mode_dense, 1.0, 1.0);
        }
      }
  }
  const i64 P = packed_size(N), NN = i64{N} * N;
  mem_array<double> dense(NN), packed(P);
  for (int k = 0; k < ncomp; ++k) {
    vec_fill(dense.data(), 0.0, NN);
    for (int p = 0; p < nodes; ++p)
      for (int j = 0; j < nb; ++j) {
        const double* column = X.data() + i64{k} * N * nb + i64{nb} * first[p] + i64{j} * counts[p];
        for (int r = 0; r < counts[p]; ++r)
          dense[i64{lb.functions[j]} * N + order[first[p] + r]] = column[r];
      }
    mp(dense.data(), NN, mp_double, 0, '+');
    if (!mp_master()) continue;
    // Lower triangle of -(X + sign X^T).
    for (int r = 0; r < N; ++r)
      for (int q = 0; q <= r; ++q)
        packed[packed_slot(r, q)] = -(dense[i64{q} * N + r] + sign * dense[i64{r} * N + q]);
    std::printf("FK:\n");
    print_matrix(packed.data(), N, 0);
    dic_write(K, 8 * k * P, packed.data(), 8 * P);
  }
}

void scf_ri_block_contract(std::string_view X, std::string_view orbitals, std::string_view mno_a,
                           std::string_view mno_b, std::string_view metric, int no,
                           int batch_limit) {
  const ri_mno_layout la = ri_mno_read(mno_a), lb = ri_mno_read(mno_b);
  const int M = la.h.nfit(), N = la.h.nbasis(), nown = la.nown();
  if (lb.functions != la.functions)
    mp_fatal("\n scf_ri_block_contract: the (m|no) records %.*s and %.*s hold different "
             "functions\n",
             int(mno_a.size()), mno_a.data(), int(mno_b.size()), mno_b.data());
  const i64 MM = i64{M} * M, Mo = i64{M} * no;
  mem_array<double> W(MM + 1), C(i64{N} * no + 1), Cown(i64{nown} * no + 1);
  dense_inverse_root(metric, W.data(), M);
  if (mp_master()) dic_read(orbitals, 0, C.data(), 8 * i64{N} * no);
  mp_bcast(C.data(), i64{N} * no);
  // The rows of the own functions: C_own (nown x no).
  for (int o = 0; o < no; ++o)
    for (int j = 0; j < nown; ++j) Cown[i64{o} * nown + j] = C[i64{o} * N + la.functions[j]];
  mem_array<double> Xown(i64{nown} * no + 1);
  vec_fill(Xown.data(), 0.0, i64{nown} * no);
  mem_array<int> entry(i64{la.h.F} + 1);
  mem_array<double> work(Mo + 1), Y(2 * Mo + 1), Z(2 * Mo + 1);
  const int b = ri_mno_batch_size(la, no, batch_limit, 2 * i64{M} * nown + 3);
  mem_array<double> A(i64{b} * nown * M + 1), B(i64{b} * nown * M + 1);
  for (int o0 = 0; o0 < no; o0 += b) {
    const int bb = std::min(b, no - o0);
    ri_mno_fill_batch(mno_a, la, no, o0, bb, A.data(), work.data(), entry.data());
    ri_mno_fill_batch(mno_b, lb, no, o0, bb, B.data(), work.data(), entry.data());
    for (int o = 0; o < bb; ++o) {
      const double* Ao = A.data() + i64{o} * nown * M;
      const double* Bo = B.data() + i64{o} * nown * M;
      // Y_A, Y_B (M x no each) = A_o C_own, B_o C_own summed over the nodes; Z = V^-1 Y.
      vec_fill(Y.data(), 0.0, 2 * Mo);
      if (nown > 0) {
        mat_mult_serial(Ao, Cown.data(), Y.data(), M, nown, no, mode_dense, mode_dense, mode_dense,
                        1.0, 0.0);
        mat_mult_serial(Bo, Cown.data(), Y.data() + Mo, M, nown, no, mode_dense, mode_dense,
                        mode_dense, 1.0, 0.0);
      }
      mp_sum(Y.data(), 2 * Mo);
      mp_bcast(Y.data(), 2 * Mo);
      if (nown == 0) continue;
      mat_mult_serial(W.data(), Y.data(), Z.data(), M, M, 2 * no, mode_dense, mode_dense,
                      mode_dense, 1.0, 0.0);
      mat_mult_serial(W.data(), Z.data(), Y.data(), M, M, 2 * no, mode_dense, mode_dense,
                      mode_dense, 1.0, 0.0);
      // X_own -= A_o^T V^-1 Y_B + B_o^T V^-1 Y_A.
      mat_mult_serial(Ao, Y.data() + Mo, Xown.data(), nown, M, no, mode_transposed, mode_dense,
                      mode_dense, -1.0, 1.0);
      mat_mult_serial(Bo, Y.data(), Xown.data(), nown, M, no, mode_transposed, mode_dense,
                      mode_dense, -1.0, 1.0);
    }
  }
  vec_fill(C.data(), 0.0, i64{N} * no);
  for (int o = 0; o < no; ++o)
    for (int j = 0; j < nown; ++j) C[i64{o} * N + la.functions[j]] = Xown[i64{o} * nown + j];
  mp_sum(C.data(), i64{N} * no);
  if (mp_master()) dic_write(X, 0, C.data(), 8 * i64{N} * no);
}

void scf_ri_apply_inverse_metric(std::string_view metric, int nfit, const double* x, double* y,
                                 int k) {
  const ri_inverse_metric V(metric, nfit);
  for (int s = 0; s < k; ++s) V.apply(x + i64{s} * nfit, y + i64{s} * nfit);
}

void scf_ri_exchange_full(std::string_view K, std::string_view mno, std::string_view metric, int no,
                          int batch_limit) {
  exchange_full(K, {}, mno, metric, no, -1, batch_limit);
}

void scf_ri_exchange_full_rohf(std::string_view Ka, std::string_view Kb, std::string_view mno,
                               std::string_view metric, int na, int nb, int batch_limit) {
  exchange_full(Ka, Kb, mno, metric, na, nb, batch_limit);
}

void scf_ri_exchange_occ(std::string_view X, std::string_view orbitals, std::string_view mno,
                         std::string_view metric, int no, int batch_limit,
                         std::span<const double> coulomb) {
  exchange_occ(X, {}, orbitals, mno, metric, no, -1, batch_limit, coulomb);
}

void scf_ri_exchange_occ_rohf(std::string_view Xa, std::string_view Xb, std::string_view orbitals,
                              std::string_view mno, std::string_view metric, int na, int nb,
                              int batch_limit, std::span<const double> coulomb) {
  exchange_occ(Xa, Xb, orbitals, mno, metric, na, nb, batch_limit, coulomb);
}

} // namespace molvane
