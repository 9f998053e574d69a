#include "correlation/local/loc_mp2.h"

#include "chem/records.h"
#include "correlation/amplitudes/local_domains.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/local/loc_chain.h"
#include "correlation/local/loc_exchange.h"
#include "correlation/local/loc_lists.h"
#include "correlation/local/loc_records.h"
#include "correlation/local/loc_sort.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/boys_localize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

vec read_block(std::string_view name, i64 at, i64 n) {
  vec v(static_cast<std::size_t>(n));
  if (n > 0) dic_read(name, 8 * at, v.data(), 8 * n);
  return v;
}
void write_block(std::string_view name, i64 at, const vec& v) {
  if (!v.empty()) dic_write(name, 8 * at, v.data(), 8 * static_cast<i64>(v.size()));
}

// Creates a pair record of the index's size unless it exists.
void ensure_pair_record(std::string_view name, const loc_pair_index& p) {
  if (!dic_exists(name)) dic_alloc(name, 8 * std::max<i64>(p.doubles(), 1));
}

// Node 0 reads n doubles from the start of a record; every node receives them.
vec master_doubles(std::string_view name, i64 n) {
  vec v(static_cast<std::size_t>(n), 0.0);
  if (mp_master() && n > 0) dic_read(name, 0, v.data(), 8 * n);
  if (n > 0) mp_bcast(v.data(), n);
  return v;
}

// The diagonal of a packed matrix of order n.
vec packed_diagonal(const vec& P, int n) {
  vec d(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) d[i] = P[packed_slot(i, i)];
  return d;
}

double broadcast_scalar(double x) {
  mp_bcast(&x, 1);
  return x;
}

// Calls f(i, jloc, dom, n) for every owned block in offset order.
template <class F> void for_each_block(const loc_pair_index& p, F&& f) {
  std::vector<int> dom(static_cast<std::size_t>(std::max(p.W, 1)));
  for (int c = 0; c < p.nown; ++c)
    for (int i = 0; i < p.No; ++i) {
      const int n = p.pair_domain(i, p.owned[c], dom.data());
      f(i, c, dom.data(), n);
    }
}

// s += <a | 2 b - b^T> over one n x n block.
void add_block_dot(double& s, const double* a, const double* b, int n) {
  for (int q = 0; q < n; ++q)
    for (int r = 0; r < n; ++r)
      s += a[r + i64{n} * q] * (2 * b[r + i64{n} * q] - b[q + i64{n} * r]);
}

// Two such sums in one sweep, s += <a | 2 b - b^T> and t += <c | 2 d - d^T>: each takes its terms
// in the order of add_block_dot (the same result), and the two chains of additions overlap.
void add_block_dots(double& s, const double* a, const double* b, double& t, const double* c,
                    const double* d, int n) {
  double s1 = s, t1 = t;
  for (int q = 0; q < n; ++q)
    for (int r = 0; r < n; ++r) {
      s1 += a[r + i64{n} * q] * (2 * b[r + i64{n} * q] - b[q + i64{n} * r]);
      t1 += c[r + i64{n} * q] * (2 * d[r + i64{n} * q] - d[q + i64{n} * r]);
    }
  s = s1, t = t1;
}

// x = g / D + beta x over one block (i, j) of the pair domain dom: D = e_u + e_w - e_i - e_j;
// x is not read when beta = 0. The energies of dom are gathered once per block, so that the
// division runs over contiguous vectors.
void divide_by_denominators(double* x, const double* g, const int* dom, int n, const vec& ev,
                            double ei, double ej, double beta = 0) {
  vec e(static_cast<std::size_t>(n));
  for (int r = 0; r < n; ++r) e[r] = ev[dom[r]];
  const double* er = e.data();
  for (int q = 0; q < n; ++q) {
    const double eq = er[q];
    const double* gq = g + i64{n} * q;
    double* xq = x + i64{n} * q;
    if (beta != 0) {
      for (int r = 0; r < n; ++r) xq[r] = gq[r] / (er[r] + eq - ei - ej) + beta * xq[r];
    } else {
      for (int r = 0; r < n; ++r) xq[r] = gq[r] / (er[r] + eq - ei - ej);
    }
  }
}

// The virtual Fock matrix square (order W) from its packed form: the blocks over a pair domain
// are gathered column by column from it.
vec square_from_packed(const vec& P, int W) {
  vec F(static_cast<std::size_t>(i64{W} * W));
  for (int b = 0; b < W; ++b)
    for (int a = b; a < W; ++a) F[a + i64{W} * b] = F[b + i64{W} * a] = P[packed_slot(a, b)];
  return F;
}

void say(const char* text) {
  if (!mp_master()) return;
  std::printf("%s", text);
  std::fflush(stdout);
}

// G with V^-1 = G G^T, the Cholesky factor of V^-1 (packed, order M, the same on every node),
// as a dense column-major lower triangle (zeros above the diagonal), formed by every node itself
// (the blocked factor: no node waits for another); empty when V^-1 is not positive definite (a
// pseudo-inverse that dropped eigenvalues).
vec inverse_metric_root(const vec& packed, int M) {
  vec G(static_cast<std::size_t>(i64{M} * M), 0.0);
  for (int r = 0; r < M; ++r)
    for (int c = 0; c <= r; ++c) G[r + i64{M} * c] = packed[packed_slot(r, c)];
  if (dense_cholesky(G.data(), M) != 0) return {};
  return G;
}

// The lower triangle of G as dense blocks (rows r0..r1-1, columns c0..c1-1): halves split
// recursively, each half's triangle and the square below the first half's, down to triangles of
// at most 256 rows kept whole. The products then run on large operands at little more than half
// the work of the full square.
struct lower_block {
  int r0, r1, c0, c1;
  vec g; // (r1 - r0) x (c1 - c0), column-major
};
void lower_blocks(const vec& G, int M, int r0, int r1, std::vector<lower_block>& out) {
  const auto add = [&](int a0, int a1, int b0, int b1) {
    lower_block b{a0, a1, b0, b1, vec(static_cast<std::size_t>(i64{a1 - a0} * (b1 - b0)))};
    for (int c = b0; c < b1; ++c)
      std::copy_n(G.data() + a0 + i64{M} * c, a1 - a0, b.g.data() + i64{a1 - a0} * (c - b0));
    out.push_back(std::move(b));
  };
  if (r1 - r0 <= 256) {
    if (r1 > r0) add(r0, r1, r0, r1);
    return;
  }
  const int h = r0 + (r1 - r0) / 2;
  lower_blocks(G, M, r0, h, out);
  lower_blocks(G, M, h, r1, out);
  add(h, r1, r0, h);
}

// D := G^T B (B and D M x cols, column-major) as (B^T G)^T over the blocks of G: the rows of B
// that a block needs are contiguous columns of B^T, its result a column range of D^T.
void lower_transposed_times(const std::vector<lower_block>& blocks, int M, const double* B,
                            int cols, double* D, vec& bt, vec& dt) {
  bt.resize(static_cast<std::size_t>(i64{cols} * M));
  dt.assign(static_cast<std::size_t>(i64{cols} * M), 0.0);
  for (int q = 0; q < cols; ++q)
    for (int r = 0; r < M; ++r) bt[q + i64{cols} * r] = B[r + i64{M} * q];
  for (const lower_block& b : blocks)
    mat_mult_serial(bt.data() + i64{cols} * b.r0, b.g.data(), dt.data() + i64{cols} * b.c0, cols,
                    b.r1 - b.r0, b.c1 - b.c0, mode_dense, mode_dense, mode_dense, 1.0, 1.0);
  for (int q = 0; q < cols; ++q)
    for (int r = 0; r < M; ++r) D[r + i64{M} * q] = dt[q + i64{cols} * r];
}

// G^T B of the owned chunks of R (chunk c at off[c] doubles: cols[c] columns of M rows) into the
// record `out` (the same layout; R itself too, chunk by chunk), G from inverse_metric_root.
void factor_chunks(std::string_view out, std::string_view R, const vec& G, int M,
                   const std::vector<int>& off, const std::vector<int>& cols) {
  std::vector<lower_block> blocks;
  lower_blocks(G, M, 0, M, blocks);
  const int nown = static_cast<int>(cols.size());
  if (!dic_exists(out)) dic_alloc(out, 8 * std::max<i64>(off[nown], 1));
  vec B, D, bt, dt;
  for (int c = 0; c < nown; ++c) {
    if (cols[c] == 0) continue;
    B = read_block(R, off[c], i64{M} * cols[c]);
    D.resize(B.size());
    lower_transposed_times(blocks, M, B.data(), cols[c], D.data(), bt, dt);
    write_block(out, off[c], D);
  }
}

} // namespace

int loc_pair_layout::dimension(int i, int jloc) const {
  const i64 k = i + i64{No} * jloc;
  return static_cast<int>(std::lround(std::sqrt(static_cast<double>(offset[k + 1] - offset[k]))));
}

loc_pair_layout loc_pair_layout_of(const loc_pair_index& p) {
  return {p.No, p.nown, p.owned, p.offset};
}

int loc_pair_index::pair_domain(int i, int j, int* out) const {
  int n = 0;
  index_list_union(out, row(i), row(j), &n, size[i], size[j]);
  return n;
}

loc_pair_index loc_read_pair_index(std::string_view index) {
  loc_pair_index p;
  int head[3];
  dic_read(index, 0, head, 12);
  p.No = head[0], p.nown = head[1], p.W = head[2];
  const i64 No = p.No, nown = p.nown, W = p.W;
  std::vector<int> rest(static_cast<std::size_t>(nown + No + No * W + No * nown + 1));
  dic_read(index, 12, rest.data(), 4 * static_cast<i64>(rest.size()));
  auto at = rest.begin();
  p.owned.assign(at, at + nown), at += nown;
  p.size.assign(at, at + No), at += No;
  p.list.assign(at, at + No * W), at += No * W;
  p.offset.assign(at, rest.end());
  return p;
}

void loc_write_pair_index(std::string_view index, const loc_pair_index& p) {
  std::vector<int> all{p.No, p.nown, p.W};
  for (const std::vector<int>* part : {&p.owned, &p.size, &p.list, &p.offset})
    all.insert(all.end(), part->begin(), part->end());
  const i64 bytes = 4 * static_cast<i64>(all.size());
  if (dic_exists(index) && dic_size(index) != bytes) dic_free(index);
  if (!dic_exists(index)) dic_alloc(index, bytes);
  dic_write(index, 0, all.data(), bytes);
}

bool loc_pair_factored_chunks(std::string_view L, std::string_view R, std::string_view R_index,
                              std::string_view metric, std::string_view Kvo) {
  const loc_pair_header h = loc_read_pair_header(R_index);
  const int No = h.No, Nv = h.Nv, M = h.foff[h.nfs];
  // Every fitting function in every chunk, in order (the lists of every node's chunks).
  int every = h.nfs > 0 ? 1 : 0;
  for (int c = 0; c < h.nown && every; ++c) {
    every = h.mlist.count[c] == h.nfs;
    for (int m = 0; m < h.mlist.count[c] && every; ++m) every = h.mlist.row(c)[m] == m;
  }
  mp(&every, 1, mp_int, 0, '<');
  mp_bcast(&every, 1);
  if (!every) return false;
  // Every node factors the same V^-1, so every node decides alike.
  const vec G = inverse_metric_root(master_doubles(metric, packed_size(M)), M);
  if (G.empty()) return false;
  timer("EKvo", '-');
  factor_chunks(L, R, G, M, h.off,
                std::vector<int>(h.vlist.count.begin(), h.vlist.count.begin() + h.nown));
  vec K(static_cast<std::size_t>(std::max<i64>(i64{Nv} * No, 1)), 0.0);
  for (int c = 0; c < h.nown; ++c) {
    const vec chunk = read_block(L, h.off[c], i64{M} * h.vlist.count[c]);
    const double* x = chunk.data();
    for (int q = 0; q < h.vlist.count[c]; ++q)
      K[i64{h.orb[c]} * Nv + h.vlist.row(c)[q]] = vec_dot(x + i64{M} * q, x + i64{M} * q, M);
  }
  loc_exchange_Kvo_close(K, Nv, No, Kvo);
  timer("EKvo", '+');
  return true;
}

void loc_pair_integrals(std::string_view K, std::string_view index, std::string_view R,
                        std::string_view R_index, std::string_view metric, std::string_view domains,
                        std::string_view factored) {
  const loc_pair_header h = loc_read_pair_header(R_index);
  const int No = h.No, nown = h.nown, Nv = h.Nv, M = h.foff[h.nfs];
  // The virtual and fitting lists of every chunk on every node.
  loc_list_table vl, ml;
  vl.resize(No, Nv);
  ml.resize(No, h.nfs);
  std::copy(h.vlist.list.begin(), h.vlist.list.begin() + i64{nown} * Nv, vl.list.begin());
  std::copy(h.vlist.count.begin(), h.vlist.count.begin() + nown, vl.count.begin());
  std::copy(h.mlist.list.begin(), h.mlist.list.begin() + i64{nown} * h.nfs, ml.list.begin());
  std::copy(h.mlist.count.begin(), h.mlist.count.begin() + nown, ml.count.begin());
  loc_expand_block_lists(vl.list.data(), vl.count.data(), h.orb.data(), Nv, No, nown);
  loc_expand_block_lists(ml.list.data(), ml.count.data(), h.orb.data(), h.nfs, No, nown);

  loc_pair_index p;
  p.No = No, p.nown = nown, p.W = Nv;
  p.owned.assign(h.orb.begin(), h.orb.begin() + nown);
  std::vector<int> k(static_cast<std::size_t>(No + i64{No} * Nv), 0);
  if (mp_master()) dic_read(domains, 0, k.data(), 4 * static_cast<i64>(k.size()));
  mp_bcast(k.data(), static_cast<i64>(k.size()));
  p.size.assign(k.begin(), k.begin() + No);
  p.list.assign(k.begin() + No, k.end());

  std::vector<int> dom(static_cast<std::size_t>(std::max(Nv, 1)));
  p.offset.assign(static_cast<std::size_t>(i64{No} * nown + 1), 0);
  for (int c = 0; c < nown; ++c)
    for (int i = 0; i < No; ++i) {
      const i64 n = p.pair_domain(i, p.owned[c], dom.data());
      p.offset[i + i64{No} * c + 1] = p.offset[i + i64{No} * c] + static_cast<int>(n * n);
    }
  loc_write_pair_index(index, p);

  loc_pair_source src;
  src.No = No, src.nown = nown, src.M = M, src.width = Nv;
  src.orb.assign(h.orb.begin(), h.orb.begin() + nown);
  src.off = h.off;
  src.foff = h.foff;
  src.fits = std::move(ml);
  src.columns = vl.count;
  src.transposed_pairs = true;
  src.factored = factored;
  src.domain = [&](int k, int j, int* out) {
    const int n = p.pair_domain(k, j, out);
    return std::pair<int, int>(n, n);
  };
  src.place = [&](double* dest, const double* chunk, int o, const int* d, int count, int rows) {
    loc_columns_add_indices(dest, chunk, d, vl.row(o), rows, count, vl.count[o]);
  };
  src.columns_in = [&](int o, const int* d, int count, std::vector<std::pair<int, int>>& out) {
    const int* v = vl.row(o);
    for (int q = 0, r = 0; q < vl.count[o] && r < count;) {
      if (v[q] < d[r]) {
        ++q;
      } else if (d[r] < v[q]) {
        ++r;
      } else {
        out.emplace_back(q++, r++);
      }
    }
  };
  loc_pair_exchange(K, R, metric, src, loc_pair_layout_of(p), "loc_pair_integrals", false);
}

int loc_pair_source::fit_count(int o) const {
  return loc_segment_functions(foff.data(), fits.row(o), fits.count[o]);
}

void loc_pair_batches(std::string_view R, const loc_pair_source& src, const char* step,
                      bool verbose, const loc_pair_visit& visit,
                      const std::function<void(int batches)>& planned) {
  const int No = src.No, nown = src.nown, M = src.M;
  // Owners and chunk lengths of all orbitals.
  std::vector<int> owner(static_cast<std::size_t>(No), 0);
  std::vector<double> length(static_cast<std::size_t>(No), 0.0);
  for (int c = 0; c < nown; ++c) {
    owner[src.orb[c]] = mp_node();
    length[src.orb[c]] = src.off[c + 1] - src.off[c];
  }
  mp(owner.data(), No, mp_int, 0, '+');
  mp_bcast(owner.data(), No);
  mp_sum(length.data(), No);
  mp_bcast(length.data(), No);
  if (verbose && No > 0) {
    std::vector<int> lengths(static_cast<std::size_t>(No));
    for (int o = 0; o < No; ++o) lengths[o] = static_cast<int>(length[o]);
    std::printf("kpo:\n");
    print_matrix_int(owner.data(), No, 1);
    std::printf("mn:\n");
    print_matrix_int(lengths.data(), No, 1);
    std::fflush(stdout);
  }

  // The batch budget in doubles, the same on every node.
  const double width = src.width;
  double budget = std::max<double>(static_cast<double>(mem_available()) / 8 - M - width, M * width);
  budget = std::min(budget, M * width * No);
  mp(&budget, 1, mp_double, 0, '<');
  mp_bcast(&budget, 1);
  const double largest = No > 0 ? *std::max_element(length.begin(), length.end()) : 0.0;
  if (largest > budget)
    mp_fatal_collective("\n %s: the pool cannot hold one three-index block (%.0lf bytes needed, "
                        "%.0lf free)\n",
                        step, 8 * largest, 8 * budget);

  // The batches: as many chunks in ascending order as the budget holds.
  std::vector<int> ends;
  for (int k0 = 0; k0 < No;) {
    double used = 0;
    while (k0 < No && used + length[k0] <= budget) used += length[k0++];
    ends.push_back(k0);
  }
  if (planned) planned(static_cast<int>(ends.size()));

  vec buffer;
  std::vector<i64> place(static_cast<std::size_t>(No), 0);
  for (int k0 = 0; const int k1 : ends) {
    double used = 0;
    for (int kk = k0; kk < k1; ++kk) used += length[kk];
    if (verbose) {
      std::printf("io=%d, no=%d\n", k0, k1 - k0);
      std::fflush(stdout);
    }
    buffer.assign(static_cast<std::size_t>(used), 0.0);
    i64 at = 0;
    for (int kk = k0; kk < k1; ++kk) {
      place[kk] = at;
      const i64 n = static_cast<i64>(length[kk]);
      if (owner[kk] == mp_node() && n > 0) {
        const int c =
            static_cast<int>(std::find(src.orb.begin(), src.orb.end(), kk) - src.orb.begin());
        dic_read(R, 8 * i64{src.off[c]}, buffer.data() + at, 8 * n);
      }
      if (n > 0) mp_bcast(buffer.data() + at, n, owner[kk]);
      at += n;
    }
    for (int c = 0; c < nown; ++c) {
      const vec chunk = read_block(R, src.off[c], src.off[c + 1] - src.off[c]);
      for (int kk = k0; kk < k1; ++kk) visit(c, kk, buffer.data() + place[kk], chunk.data());
    }
    k0 = k1;
  }
}

void loc_pair_exchange(std::string_view K, std::string_view R, std::string_view metric,
                       const loc_pair_source& src, const loc_pair_layout& p, const char* step,
                       bool verbose) {
  if (dic_exists(K)) dic_free(K);
  dic_alloc(K, 8 * std::max<i64>(p.doubles(), 1));
  const vec Vinv = master_doubles(metric, packed_size(src.M));
  std::vector<int> dom(static_cast<std::size_t>(std::max(src.width, 1)));
  const int nfs = static_cast<int>(src.foff.size()) - 1;
  std::vector<int> all(static_cast<std::size_t>(std::max(nfs, 1)));
  for (int sgm = 0; sgm < nfs; ++sgm) all[sgm] = sgm;
  vec Cj;
  int cached = -1;
  // With several batches C_j is formed in the first and kept in a scratch record for the others
  // (at C_start[c] doubles; C_start[nown] = 0 while one batch serves).
  std::vector<i64> C_start(static_cast<std::size_t>(src.nown + 1), 0);
  std::vector<char> C_stored(static_cast<std::size_t>(src.nown), 0);
  constexpr std::string_view C_record = "loc_Cfit";
  const auto planned = [&](int batches) {
    if (batches < 2) return;
    for (int c = 0; c < src.nown; ++c)
      C_start[c + 1] = C_start[c] + i64{src.M} * src.columns[src.orb[c]];
    dic_alloc(C_record, 8 * std::max<i64>(C_start[src.nown], 1));
  };
  std::vector<std::pair<int, int>> selected_k, selected_j;
  // The chunk columns of k and of j that lie in the pair domain [kj] (its `count` virtuals in
  // dom): (column, position in [kj]) into selected_k and selected_j.
  const auto select_columns = [&](int kk, int j, int count) {
    selected_k.clear(), selected_j.clear();
    src.columns_in(kk, dom.data(), count, selected_k);
    src.columns_in(j, dom.data(), count, selected_j);
    return std::pair{static_cast<int>(selected_k.size()), static_cast<int>(selected_j.size())};
  };
  // When every chunk holds every fitting function (the default thresholds keep them all) and
  // V^-1 = G G^T is positive definite, K_kj = (G^T B_k)^T (G^T B_j): each owner turns its
  // chunks into G^T B once (a triangular product, half the work of the full V^-1 B_j), and the
  // batches broadcast those in place of B. The same sums otherwise, in another order.
  bool every_fit = static_cast<bool>(src.columns_in) && nfs > 0;
  for (int o = 0; o < src.No && every_fit; ++o) {
    every_fit = src.fits.count[o] == nfs;
    for (int m = 0; m < src.fits.count[o] && every_fit; ++m) every_fit = src.fits.row(o)[m] == m;
  }
  constexpr std::string_view G_record = "loc_GTfit";
  std::string_view source = R; // the chunks the batches broadcast
  bool factored = false;       // they are G^T B
  if (every_fit && !src.factored.empty()) {
    source = src.factored, factored = true;
  } else if (every_fit) {
    const vec G = inverse_metric_root(Vinv, src.M);
    if (!G.empty()) {
      std::vector<int> cols(static_cast<std::size_t>(src.nown));
      for (int c = 0; c < src.nown; ++c) cols[c] = src.columns[src.orb[c]];
      factor_chunks(G_record, R, G, src.M, src.off, cols);
      source = G_record, factored = true;
    }
  }
  // The work of one pair, kept from pair to pair: a block of every pair passes through them, so
  // fresh ones would be allocated and zeroed by the system No^2 times.
  vec Kkj, Gk, Gj, core;
  const auto room = [](vec& v, i64 n) {
    if (static_cast<i64>(v.size()) < n) v.resize(static_cast<std::size_t>(n));
    return v.data();
  };
  loc_pair_batches(
      source, src, step, verbose,
      [&](int c, int kk, const double* Bk_chunk, const double* Bj_chunk) {
        const int j = src.orb[c], Mj = src.fit_count(j), Mk = src.fit_count(kk);
        const int vj = src.columns[j], vk = src.columns[kk];
        const auto [count, n] = src.domain(kk, j, dom.data());
        Kkj.assign(static_cast<std::size_t>(i64{n} * n), 0.0);
        // With transposed pairs a block (k, j), k > j, stays zero here and the block (k, j),
        // k < j, takes twice its value: the symmetrisation (half of each and of the other's
        // transpose, exact in both) then gives K_kj and K_jk = K_kj^T.
        const double scale = !src.transposed_pairs || kk == j ? 1 : kk < j ? 2 : 0;
        if (scale != 0 && n > 0 && Mk > 0 && Mj > 0 && vk > 0 && vj > 0 && factored) {
          // The chunks are G^T B: K_kj on the chunk columns in [kj] = their product.
          const auto [sk, sj] = select_columns(kk, j, count);
          if (sk > 0 && sj > 0) {
            const i64 M = src.M;
            double* gk = room(Gk, M * sk);
            double* gj = room(Gj, M * sj);
            double* kc = room(core, i64{sk} * sj);
            for (int a = 0; a < sk; ++a)
              std::copy_n(Bk_chunk + M * selected_k[a].first, M, gk + M * a);
            for (int b = 0; b < sj; ++b)
              std::copy_n(Bj_chunk + M * selected_j[b].first, M, gj + M * b);
            mat_mult_serial(gk, gj, kc, sk, src.M, sj, mode_transposed, mode_dense, mode_dense,
                            scale, 0.0);
            for (int b = 0; b < sj; ++b)
              for (int a = 0; a < sk; ++a)
                Kkj[selected_k[a].second + i64{n} * selected_j[b].second] += kc[a + i64{sk} * b];
          }
        } else if (scale != 0 && n > 0 && Mk > 0 && Mj > 0 && vk > 0 && vj > 0) {
          // C_j = V^-1 (all fitting functions, those of j) times chunk j, once per owned j;
          // K_kj on the chunk columns = chunk k^T C_j (fitting functions of k), placed into [kj]
          // afterwards (columns by j's list, then rows by k's list).
          if (c != cached) {
            Cj.resize(static_cast<std::size_t>(i64{src.M} * vj));
            if (C_stored[c]) {
              dic_read(C_record, 8 * C_start[c], Cj.data(), 8 * i64{src.M} * vj);
            } else {
              vec V(static_cast<std::size_t>(i64{src.M} * Mj));
              loc_rect_submatrix_segments(Vinv.data(), V.data(), src.foff.data(), all.data(),
                                          src.fits.row(j), nfs, src.fits.count[j]);
              mat_mult_serial(V.data(), Bj_chunk, Cj.data(), src.M, Mj, vj, mode_dense, mode_dense,
                              mode_dense, 1.0, 0.0);
              if (C_start[src.nown] > 0) {
                dic_write(C_record, 8 * C_start[c], Cj.data(), 8 * i64{src.M} * vj);
                C_stored[c] = 1;
              }
            }
            cached = c;
          }
          if (src.columns_in) {
            // Only the chunk columns that lie in [kj]: the same sums over the fitting functions
            // for the elements kept, none for the others.
            const auto [sk, sj] = select_columns(kk, j, count);
            if (sk > 0 && sj > 0) {
              double* bk = room(Gk, i64{Mk} * sk);
              double* ck = room(Gj, i64{Mk} * sj);
              double* kc = room(core, i64{sk} * sj);
              for (int a = 0; a < sk; ++a)
                std::copy_n(Bk_chunk + i64{Mk} * selected_k[a].first, Mk, bk + i64{Mk} * a);
              for (int b = 0; b < sj; ++b) {
                double* to = ck + i64{Mk} * b;
                const double* from = Cj.data() + i64{src.M} * selected_j[b].first;
                for (int m = 0; m < src.fits.count[kk]; ++m) {
                  const int sgm = src.fits.row(kk)[m];
                  for (int f = src.foff[sgm]; f < src.foff[sgm + 1]; ++f) *to++ = from[f];
                }
              }
              mat_mult_serial(bk, ck, kc, sk, Mk, sj, mode_transposed, mode_dense, mode_dense,
                              scale, 0.0);
              for (int b = 0; b < sj; ++b)
                for (int a = 0; a < sk; ++a)
                  Kkj[selected_k[a].second + i64{n} * selected_j[b].second] += kc[a + i64{sk} * b];
            }
            write_block(K, p.block(kk, c), Kkj);
            return;
          }
          double* ck = room(Gj, i64{Mk} * vj);
          for (int b = 0; b < vj; ++b) {
            double* to = ck + i64{Mk} * b;
            for (int m = 0; m < src.fits.count[kk]; ++m) {
              const int sgm = src.fits.row(kk)[m];
              for (int f = src.foff[sgm]; f < src.foff[sgm + 1]; ++f)
                *to++ = Cj[f + i64{src.M} * b];
            }
          }
          double* kc = room(core, i64{vk} * vj);
          mat_mult_serial(Bk_chunk, ck, kc, vk, Mk, vj, mode_transposed, mode_dense, mode_dense,
                          scale, 0.0);
          vec half(static_cast<std::size_t>(i64{vk} * n), 0.0), half_t(half.size());
          src.place(half.data(), kc, j, dom.data(), count, vk);
          for (int b = 0; b < n; ++b)
            for (int a = 0; a < vk; ++a) half_t[b + i64{n} * a] = half[a + i64{vk} * b];
          vec Kt(static_cast<std::size_t>(i64{n} * n), 0.0);
          src.place(Kt.data(), half_t.data(), kk, dom.data(), count, n);
          for (int b = 0; b < n; ++b)
            for (int a = 0; a < n; ++a) Kkj[a + i64{n} * b] = Kt[b + i64{n} * a];
        }
        write_block(K, p.block(kk, c), Kkj);
      },
      [&](int batches) {
        if (!factored) planned(batches);
      });
  if (dic_exists(C_record)) dic_free(C_record);
  if (dic_exists(G_record)) dic_free(G_record);
  if (src.transposed_pairs) loc_pair_symmetrize_blocks(K, p);
}

void loc_pair_axpby_blocks(std::string_view Z, std::string_view X, const loc_pair_layout& p,
                           double a, double b) {
  a = broadcast_scalar(a), b = broadcast_scalar(b);
  if (!dic_exists(Z)) dic_alloc(Z, 8 * std::max<i64>(p.doubles(), 1));
  for (i64 k = 0; k < i64{p.No} * p.nown; ++k) {
    const i64 at = p.offset[k], nn = p.offset[k + 1] - at;
    vec z = b != 0 ? read_block(Z, at, nn) : vec(static_cast<std::size_t>(nn), 0.0);
    if (b != 0 && b != 1)
      for (double& v : z) v *= b;
    if (a != 0) {
      const vec x = read_block(X, at, nn);
      for (i64 e = 0; e < nn; ++e) z[e] += a * x[e];
    }
    write_block(Z, at, z);
  }
}

void loc_pair_axpby(std::string_view Z, std::string_view X, std::string_view index, double a,
                    double b) {
  loc_pair_axpby_blocks(Z, X, loc_pair_layout_of(loc_read_pair_index(index)), a, b);
}

void loc_pair_precondition(std::string_view Z, std::string_view X, std::string_view index,
                           std::string_view Foo, std::string_view Fvv, double a, double b) {
  a = broadcast_scalar(a), b = broadcast_scalar(b);
  const loc_pair_index p = loc_read_pair_index(index);
  const vec eo = packed_diagonal(master_doubles(Foo, packed_size(p.No)), p.No);
  const vec ev = packed_diagonal(master_doubles(Fvv, packed_size(p.W)), p.W);
  ensure_pair_record(Z, p);
  for_each_block(p, [&](int i, int c, const int* dom, int n) {
    const i64 at = p.block(i, c), nn = i64{n} * n;
    const int j = p.owned[c];
    vec z = b != 0 ? read_block(Z, at, nn) : vec(static_cast<std::size_t>(nn), 0.0);
    if (b != 0 && b != 1)
      for (double& v : z) v *= b;
    if (a != 0) {
      const vec x = read_block(X, at, nn);
      for (int q = 0; q < n; ++q)
        for (int r = 0; r < n; ++r)
          z[r + i64{n} * q] += a * x[r + i64{n} * q] / (ev[dom[r]] + ev[dom[q]] - eo[i] - eo[j]);
    }
    write_block(Z, at, z);
  });
}

namespace {

// The occupied Fock matrix square and its significant lists (|F_kh| >= t, ascending, row k).
//
// For the products over the dom(j) x dom(j) parts the orbitals take a band order (reverse
// Cuthill-McKee on the significant couplings, for a chain the order along it): `place` the
// position of each orbital, `coupling` the No x No matrix of -2 F_kh at positions (place k,
// place h) for h in k's list and zero elsewhere, and per group of `group` consecutive positions
// h the first and one past the last position k with a coupling to one of them (`band`).
struct occupied_fock {
  static constexpr int group = 32;
  vec F;
  std::vector<int> lists, counts;
  std::vector<char> significant; // [k + No h]: h in k's list
  std::vector<int> place;
  vec coupling;
  std::vector<std::pair<int, int>> band;
  std::vector<vec> pieces; // per group the rows first .. end - 1 of its columns of `coupling`
};

// Reverse Cuthill-McKee on the significance lists: breadth first from an orbital of fewest
// couplings, neighbours by ascending count (then index), each component in turn; reversed.
std::vector<int> band_order(const std::vector<int>& lists, const std::vector<int>& counts, int No) {
  std::vector<int> order;
  std::vector<char> seen(static_cast<std::size_t>(No), 0);
  std::vector<int> next;
  const auto fewer = [&](int a, int b) {
    return counts[a] != counts[b] ? counts[a] < counts[b] : a < b;
  };
  while (static_cast<int>(order.size()) < No) {
    int start = -1;
    for (int k = 0; k < No; ++k)
      if (!seen[k] && (start < 0 || fewer(k, start))) start = k;
    seen[start] = 1;
    std::size_t head = order.size();
    order.push_back(start);
    for (; head < order.size(); ++head) {
      const int k = order[head];
      next.clear();
      for (int m = 0; m < counts[k]; ++m) {
        const int h = lists[i64{k} * No + m];
        if (!seen[h]) seen[h] = 1, next.push_back(h);
      }
      std::sort(next.begin(), next.end(), fewer);
      order.insert(order.end(), next.begin(), next.end());
    }
  }
  std::reverse(order.begin(), order.end());
  return order;
}
occupied_fock read_occupied_fock(std::string_view Foo, int No, double t) {
  occupied_fock o;
  const vec Fp = master_doubles(Foo, packed_size(No));
  o.F.resize(static_cast<std::size_t>(i64{No} * No));
  for (int r = 0; r < No; ++r)
    for (int s = 0; s <= r; ++s)
      o.F[r + i64{No} * s] = o.F[s + i64{No} * r] = Fp[packed_slot(r, s)];
  o.lists.resize(static_cast<std::size_t>(i64{No} * std::max(No, 1)));
  o.counts.resize(static_cast<std::size_t>(No));
  loc_significant_lists(Fp.data(), o.lists.data(), o.counts.data(), No, t);
  o.significant.assign(static_cast<std::size_t>(i64{No} * No), 0);
  for (int k = 0; k < No; ++k)
    for (int m = 0; m < o.counts[k]; ++m) o.significant[k + i64{No} * o.lists[i64{k} * No + m]] = 1;
  const std::vector<int> order = band_order(o.lists, o.counts, No);
  o.place.resize(static_cast<std::size_t>(No));
  for (int q = 0; q < No; ++q) o.place[order[q]] = q;
  o.coupling.assign(static_cast<std::size_t>(i64{No} * No), 0.0);
  o.band.assign(static_cast<std::size_t>((No + o.group - 1) / o.group), {No, 0});
  for (int k = 0; k < No; ++k)
    for (int m = 0; m < o.counts[k]; ++m) {
      const int h = o.lists[i64{k} * No + m], pk = o.place[k], ph = o.place[h];
      o.coupling[pk + i64{No} * ph] = -2 * o.F[k + i64{No} * h];
      auto& [first, end] = o.band[ph / o.group];
      first = std::min(first, pk), end = std::max(end, pk + 1);
    }
  o.pieces.resize(o.band.size());
  for (std::size_t g = 0; g < o.band.size(); ++g) {
    const auto [first, end] = o.band[g];
    const int h0 = static_cast<int>(g) * o.group, nh = std::min(o.group, No - h0);
    if (end <= first) continue;
    o.pieces[g].resize(static_cast<std::size_t>(i64{end - first} * nh));
    for (int c = 0; c < nh; ++c)
      std::copy_n(o.coupling.data() + first + i64{No} * (h0 + c), end - first,
                  o.pieces[g].data() + i64{end - first} * c);
  }
  return o;
}

// The pair domains [hj] of one owned column j, the zeroed blocks Y_hj over them, and the work
// of the occupied coupling: every [hj] holds dom(j), at the positions jpos[h]; the rest of [hj]
// (dom(h) outside dom(j)) at the positions epos[h], with its virtual indices in evirt[h].
struct pair_column {
  std::vector<std::vector<int>> dom, jpos, epos, evirt;
  std::vector<int> n;
  vec y;                  // the column's blocks Y_hj one after another, as in the pair record
  std::vector<i64> start; // where each begins in y
  double* to = nullptr;   // where the blocks are formed instead of y (the held pair record)
  double* out(int h) { return (to ? to : y.data()) + start[h]; }
  vec xjj, yjj;              // the dom(j) x dom(j) parts of the column's blocks
  vec xe, ye;                // the parts outside it (add_occupied_column)
  std::vector<i64> xat, yat; // their starts per block
  // Per virtual v the blocks k (with couplings, ascending) whose E_k holds it, and its index
  // there: entries holder_start[v] .. holder_start[v + 1] - 1 of holder.
  std::vector<int> holder_start;
  std::vector<std::pair<int, int>> holder;
  // The virtuals common to E_k and E_h of the coupled pairs as runs (index in E_k, index in E_h,
  // length): entries run_range[k + No h] of runs.
  std::vector<std::array<int, 3>> runs;
  std::vector<std::pair<int, int>> run_range;
};
void start_column(const loc_pair_index& p, int j, pair_column& col) {
  const std::size_t No = static_cast<std::size_t>(p.No);
  for (auto* v : {&col.dom, &col.jpos, &col.epos, &col.evirt}) v->resize(No);
  col.n.resize(No);
  col.start.assign(No + 1, 0);
  const int dj = p.size[j];
  const int* domj = p.row(j);
  for (int h = 0; h < p.No; ++h) {
    std::vector<int>& d = col.dom[h];
    d.resize(static_cast<std::size_t>(std::max(p.W, 1)));
    const int n = col.n[h] = p.pair_domain(h, j, d.data());
    col.start[h + 1] = col.start[h] + i64{n} * n;
    col.jpos[h].clear(), col.epos[h].clear(), col.evirt[h].clear();
    for (int q = 0, t = 0; q < n; ++q)
      if (t < dj && domj[t] == d[q]) {
        col.jpos[h].push_back(q), ++t;
      } else {
        col.epos[h].push_back(q), col.evirt[h].push_back(d[q]);
      }
  }
  // Every element is written by add_occupied_column; the buffer keeps its room from column to
  // column.
  if (!col.to && col.y.size() < static_cast<std::size_t>(col.start[No]))
    col.y.resize(static_cast<std::size_t>(col.start[No]));
}

// Y_hj += -2 F_kh X_kj (X_kj at x[k]) over the indices common to [kj] and [hj], for h in k's
// significant list. The common indices are dom(j) and those of dom(k) and dom(h) outside it
// (none when k and h are far apart): the dom(j) x dom(j) parts, the same index space in every
// block of the column, form one matrix product with the couplings of all k and h; the parts
// outside it are summed over copies gathered per block, the dom(j) rows and columns as
// contiguous vectors, each column of a sum formed in one go over the blocks k (ascending) whose
// rest holds its virtual.
void add_occupied_column(const occupied_fock& o, const loc_pair_index& p, int j, pair_column& col,
                         const std::vector<const double*>& x) {
  const int No = p.No, dj = p.size[j];
  const i64 jj = i64{dj} * dj;
  if (col.xjj.size() < static_cast<std::size_t>(jj * No))
    col.xjj.resize(static_cast<std::size_t>(jj * No));
  if (col.yjj.size() < static_cast<std::size_t>(jj * No))
    col.yjj.resize(static_cast<std::size_t>(jj * No));
  for (int k = 0; k < No; ++k) {
    const int* jk = col.jpos[k].data();
    const i64 nk = col.n[k];
    double* to = col.xjj.data() + jj * o.place[k];
    for (int c = 0; c < dj; ++c)
      for (int r = 0; r < dj; ++r) to[r + i64{dj} * c] = x[k][jk[r] + nk * jk[c]];
  }
  // The dom(j) x dom(j) parts of all blocks as the columns of one matrix (in band order): yjj =
  // xjj C with C the significant couplings, one product per group of blocks h over the band of
  // k that reach them (the zeros within the band add nothing).
  for (int g = 0; g < static_cast<int>(o.band.size()) && jj > 0; ++g) {
    const int h0 = g * o.group, nh = std::min(o.group, No - h0);
    const auto [first, end] = o.band[g];
    double* y = col.yjj.data() + jj * h0;
    if (end <= first) {
      std::fill(y, y + jj * nh, 0.0);
      continue;
    }
    mat_mult_serial(col.xjj.data() + jj * first, o.pieces[g].data(), y, static_cast<int>(jj),
                    end - first, nh, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  }
  // The parts outside dom(j) x dom(j), with E_k the rest of [kj] (positions epos[k]): per block
  // k (with couplings) its dom(j) x E_k part, its E_k x dom(j) part transposed (both then run
  // over dom(j) contiguously) and its E_k x E_k part, gathered once; the sums into the same
  // shapes per block h, which start at zero and are put in place at the end.
  const auto rest_size = [dj](i64 e) { return 2 * dj * e + e * e; };
  col.xat.assign(static_cast<std::size_t>(No + 1), 0);
  col.yat.assign(static_cast<std::size_t>(No + 1), 0);
  for (int k = 0; k < No; ++k) {
    const i64 e = static_cast<i64>(col.epos[k].size());
    col.xat[k + 1] = col.xat[k] + (o.counts[k] > 0 ? rest_size(e) : 0);
    col.yat[k + 1] = col.yat[k] + rest_size(e);
  }
  if (col.xe.size() < static_cast<std::size_t>(col.xat[No]))
    col.xe.resize(static_cast<std::size_t>(col.xat[No]));
  if (col.ye.size() < static_cast<std::size_t>(col.yat[No]))
    col.ye.resize(static_cast<std::size_t>(col.yat[No]));
  for (int k = 0; k < No; ++k) {
    if (o.counts[k] == 0) continue;
    const i64 nk = col.n[k], ek = static_cast<i64>(col.epos[k].size());
    const int* jk = col.jpos[k].data();
    const int* pk = col.epos[k].data();
    double* xje = col.xe.data() + col.xat[k];
    double* xej = xje + dj * ek;
    double* xee = xej + dj * ek;
    for (i64 a = 0; a < ek; ++a)
      for (int t = 0; t < dj; ++t) {
        xje[t + dj * a] = x[k][jk[t] + nk * pk[a]];
        xej[t + dj * a] = x[k][pk[a] + nk * jk[t]];
      }
    for (i64 a = 0; a < ek; ++a)
      for (i64 r = 0; r < ek; ++r) xee[r + ek * a] = x[k][pk[r] + nk * pk[a]];
  }
  // The dom(j) rows and columns of virtual v in E_h: the sum over the blocks k with couplings to
  // h whose E_k holds v, k ascending (the same sums, term by term, as block by block), each strip
  // of Y formed in one go.
  col.holder_start.assign(static_cast<std::size_t>(p.W + 1), 0);
  for (int k = 0; k < No; ++k)
    if (o.counts[k] > 0)
      for (const int v : col.evirt[k]) ++col.holder_start[v + 1];
  for (int v = 0; v < p.W; ++v) col.holder_start[v + 1] += col.holder_start[v];
  col.holder.resize(static_cast<std::size_t>(col.holder_start[p.W]));
  {
    std::vector<int> fill(col.holder_start.begin(), col.holder_start.end() - 1);
    for (int k = 0; k < No; ++k)
      if (o.counts[k] > 0)
        for (int a = 0; a < static_cast<int>(col.evirt[k].size()); ++a)
          col.holder[fill[col.evirt[k][a]]++] = {k, a};
  }
  for (int h = 0; h < No; ++h) {
    const i64 eh = static_cast<i64>(col.evirt[h].size());
    double* yje = col.ye.data() + col.yat[h];
    double* yej = yje + dj * eh;
    for (i64 b = 0; b < eh; ++b) {
      const int v = col.evirt[h][b];
      double* ya = yje + dj * b;
      double* yt = yej + dj * b;
      std::fill(ya, ya + dj, 0.0);
      std::fill(yt, yt + dj, 0.0);
      for (int q = col.holder_start[v]; q < col.holder_start[v + 1]; ++q) {
        const auto [k, a] = col.holder[q];
        if (!o.significant[k + i64{No} * h]) continue;
        const double f = -2 * o.F[k + i64{No} * h];
        const i64 ek = static_cast<i64>(col.evirt[k].size());
        const double* xa = col.xe.data() + col.xat[k] + dj * a;
        const double* xt = xa + dj * ek;
        for (int t = 0; t < dj; ++t) ya[t] += f * xa[t];
        for (int t = 0; t < dj; ++t) yt[t] += f * xt[t];
      }
    }
  }
  // The E x E parts: per coupled pair (k, h) the runs of the virtuals common to E_k and E_h
  // (next to each other in both), then per column of E_h the same sums over the blocks k that
  // hold its virtual, k ascending.
  // The entries of the coupled pairs are written for every column; the others stay {0, 0} from
  // the first (the couplings are the same for every column of one pass), so the No x No table is
  // cleared once and not per column.
  col.runs.clear();
  if (col.run_range.size() != static_cast<std::size_t>(i64{No} * No))
    col.run_range.assign(static_cast<std::size_t>(i64{No} * No), {0, 0});
  for (int k = 0; k < No; ++k) {
    const std::vector<int>& vk = col.evirt[k];
    const int ek = static_cast<int>(vk.size());
    for (int m = 0; m < o.counts[k]; ++m) {
      const int h = o.lists[i64{k} * No + m];
      const std::vector<int>& vh = col.evirt[h];
      const int first = static_cast<int>(col.runs.size());
      for (int a = 0, b = 0; a < ek && b < static_cast<int>(vh.size());) {
        if (vk[a] < vh[b]) {
          ++a;
        } else if (vh[b] < vk[a]) {
          ++b;
        } else {
          if (static_cast<int>(col.runs.size()) > first &&
              col.runs.back()[0] + col.runs.back()[2] == a &&
              col.runs.back()[1] + col.runs.back()[2] == b)
            ++col.runs.back()[2];
          else
            col.runs.push_back({a, b, 1});
          ++a, ++b;
        }
      }
      col.run_range[k + i64{No} * h] = {first, static_cast<int>(col.runs.size())};
    }
  }
  for (int h = 0; h < No; ++h) {
    const i64 eh = static_cast<i64>(col.evirt[h].size());
    double* yee = col.ye.data() + col.yat[h] + 2 * dj * eh;
    for (i64 b = 0; b < eh; ++b) {
      const int v = col.evirt[h][b];
      double* ys = yee + eh * b;
      std::fill(ys, ys + eh, 0.0);
      for (int q = col.holder_start[v]; q < col.holder_start[v + 1]; ++q) {
        const auto [k, a] = col.holder[q];
        const auto [first, end] = col.run_range[k + i64{No} * h];
        if (first == end) continue;
        const double f = -2 * o.F[k + i64{No} * h];
        const i64 ek = static_cast<i64>(col.evirt[k].size());
        const double* xr = col.xe.data() + col.xat[k] + 2 * dj * ek + ek * a;
        for (int u = first; u < end; ++u) {
          const auto [r, t, m] = col.runs[u];
          for (int e = 0; e < m; ++e) ys[t + e] += f * xr[r + e];
        }
      }
    }
  }
  // Every element outside dom(j) x dom(j): its sum (zero in a block without such terms).
  for (int h = 0; h < No; ++h) {
    const i64 nh = col.n[h], eh = static_cast<i64>(col.epos[h].size());
    const int* jh = col.jpos[h].data();
    const int* ph = col.epos[h].data();
    double* y = col.out(h);
    const double* yje = col.ye.data() + col.yat[h];
    const double* yej = yje + dj * eh;
    const double* yee = yej + dj * eh;
    for (i64 b = 0; b < eh; ++b)
      for (int t = 0; t < dj; ++t) {
        y[jh[t] + nh * ph[b]] = yje[t + dj * b];
        y[ph[b] + nh * jh[t]] = yej[t + dj * b];
      }
    for (i64 b = 0; b < eh; ++b)
      for (i64 r = 0; r < eh; ++r) y[ph[r] + nh * ph[b]] = yee[r + eh * b];
  }
  for (int h = 0; h < No; ++h) {
    const i64 nh = col.n[h];
    const int* jh = col.jpos[h].data();
    const double* from = col.yjj.data() + jj * o.place[h];
    double* y = col.out(h);
    for (int c = 0; c < dj; ++c)
      for (int r = 0; r < dj; ++r) y[jh[r] + nh * jh[c]] = from[r + i64{dj} * c];
  }
}

// y += F_[ij] x + x F_[ij], F square over all W virtuals (square_from_packed), x and y n x n
// over the list dom. F_[ij] is gathered column by column (ascending rows of one column of F) into
// a square operand (in `room`), which the products read much faster than a packed one.
void add_virtual_block(const vec& F, int W, const int* dom, int n, const double* x, double* y,
                       double scale, vec& room) {
  if (n == 0 || scale == 0) return;
  if (static_cast<i64>(room.size()) < i64{n} * n) room.resize(static_cast<std::size_t>(i64{n} * n));
  double* Fd = room.data();
  for (int q = 0; q < n; ++q) {
    const double* from = F.data() + i64{W} * dom[q];
    double* to = Fd + i64{n} * q;
    for (int r = 0; r < n; ++r) to[r] = from[dom[r]];
  }
  mat_mult_serial(Fd, x, y, n, n, n, mode_dense, mode_dense, mode_dense, scale, 1.0);
  mat_mult_serial(x, Fd, y, n, n, n, mode_dense, mode_dense, mode_dense, scale, 1.0);
}

// Writes the blocks (h, c), h = 0 .. No - 1, of a column in one piece.
void write_column(std::string_view name, const loc_pair_index& p, int c, const pair_column& col) {
  const i64 n = col.start[p.No];
  if (n > 0) dic_write(name, 8 * p.block(0, c), col.y.data(), 8 * n);
}

// Reads n doubles at `at` of a record into buf, grown when too small and never shrunk (a buffer
// used block after block is neither allocated nor zeroed again); returns its data.
double* read_into(vec& buf, std::string_view name, i64 at, i64 n) {
  if (static_cast<i64>(buf.size()) < n) buf.resize(static_cast<std::size_t>(n));
  if (n > 0) dic_read(name, 8 * at, buf.data(), 8 * n);
  return buf.data();
}
void write_doubles(std::string_view name, i64 at, const double* v, i64 n) {
  if (n > 0) dic_write(name, 8 * at, v, 8 * n);
}

void ensure_pair_record_of_size(std::string_view name, const loc_pair_index& p) {
  if (dic_exists(name) && dic_size(name) != 8 * std::max<i64>(p.doubles(), 1)) dic_free(name);
  ensure_pair_record(name, p);
}

// A pair record in the store or held in a pool block (loc_pair_held). `view` gives the doubles
// at .. at + n to read (in place when held, else read into buf), `place` where to form them for
// `put` (in place when held, else buf, not read), `copy` a copy in buf to change freely; `put`
// stores them (nothing to do for a place in the held block).
struct pair_data {
  std::string_view name;
  double* held = nullptr;
  pair_data(std::string_view record, const loc_pair_held* table)
      : name(record), held(table ? table->find(record) : nullptr) {}
  const double* view(vec& buf, i64 at, i64 n) const {
    return held ? held + at : read_into(buf, name, at, n);
  }
  double* place(vec& buf, i64 at, i64 n) const {
    if (held) return held + at;
    if (static_cast<i64>(buf.size()) < n) buf.resize(static_cast<std::size_t>(n));
    return buf.data();
  }
  double* read_place(vec& buf, i64 at, i64 n) const {
    return held ? held + at : read_into(buf, name, at, n);
  }
  double* copy(vec& buf, i64 at, i64 n) const {
    if (!held) return read_into(buf, name, at, n);
    if (static_cast<i64>(buf.size()) < n) buf.resize(static_cast<std::size_t>(n));
    std::copy_n(held + at, n, buf.data());
    return buf.data();
  }
  void get(double* to, i64 at, i64 n) const {
    if (held)
      std::copy_n(held + at, n, to);
    else if (n > 0)
      dic_read(name, 8 * at, to, 8 * n);
  }
  void put(i64 at, const double* v, i64 n) const {
    if (!held)
      write_doubles(name, at, v, n);
    else if (v != held + at)
      std::copy_n(v, n, held + at);
  }
  // The record (of the index's size) in the store unless held.
  void ensure(const loc_pair_index& p, bool of_size) const {
    if (held) return;
    if (of_size)
      ensure_pair_record_of_size(name, p);
    else
      ensure_pair_record(name, p);
  }
};

} // namespace

double* loc_pair_held::find(std::string_view name) const {
  for (const auto& [record, block] : blocks)
    if (record == name) return block;
  return nullptr;
}

void loc_pair_occupied_coupling(std::string_view Y, std::string_view X, std::string_view index,
                                std::string_view Foo, double t) {
  const loc_pair_index p = loc_read_pair_index(index);
  const int No = p.No;
  const occupied_fock o = read_occupied_fock(Foo, No, t);
  ensure_pair_record_of_size(Y, p);
  pair_column col;
  std::vector<const double*> x(static_cast<std::size_t>(No));
  vec xc;
  for (int c = 0; c < p.nown; ++c) {
    start_column(p, p.owned[c], col);
    const i64 at = p.block(0, c);
    read_into(xc, X, at, p.offset[i64{No} * (c + 1)] - at);
    for (int k = 0; k < No; ++k) x[k] = xc.data() + (p.block(k, c) - at);
    add_occupied_column(o, p, p.owned[c], col, x);
    write_column(Y, p, c, col);
  }
}

void loc_pair_virtual_coupling(std::string_view Y, std::string_view X, std::string_view index,
                               std::string_view Fvv) {
  const loc_pair_index p = loc_read_pair_index(index);
  const vec F = square_from_packed(master_doubles(Fvv, packed_size(p.W)), p.W);
  vec room;
  for_each_block(p, [&](int i, int c, const int* dom, int n) {
    const i64 at = p.block(i, c), nn = i64{n} * n;
    if (nn == 0) return;
    const vec x = read_block(X, at, nn);
    vec y = read_block(Y, at, nn);
    add_virtual_block(F, p.W, dom, n, x.data(), y.data(), 1, room);
    write_block(Y, at, y);
  });
}

void loc_pair_image(std::string_view Y, std::string_view P, std::string_view G,
                    std::string_view index, std::string_view Foo, std::string_view Fvv, double t,
                    double beta, double* dots, bool pairs_once, const loc_pair_held* held) {
  beta = broadcast_scalar(beta);
  const loc_pair_index p = loc_read_pair_index(index);
  const int No = p.No;
  const occupied_fock o = read_occupied_fock(Foo, No, t);
  const vec eo = packed_diagonal(master_doubles(Foo, packed_size(No)), No);
  const vec Fv = master_doubles(Fvv, packed_size(p.W));
  const vec ev = packed_diagonal(Fv, p.W);
  const vec Fsq = square_from_packed(Fv, p.W);
  const pair_data Ps(P, held), Ys(Y, held), Gs(G, held);
  Ps.ensure(p, false);
  Ys.ensure(p, true);
  pair_column col;
  std::vector<const double*> xs(static_cast<std::size_t>(No));
  vec gb, xb, room; // the column's G and P blocks, the room kept from column to column
  double py = 0, pg = 0;
  for (int c = 0; c < p.nown; ++c) {
    // The column's blocks follow one another in every pair record: one read or write each.
    const int j = p.owned[c];
    const i64 first = p.block(0, c), length = p.offset[i64{No} * (c + 1)] - first;
    col.to = Ys.held ? Ys.held + first : nullptr;
    start_column(p, j, col);
    const double* gc = Gs.view(gb, first, length);
    // P is read only for the conjugate direction; otherwise every element is written first.
    double* xc = beta != 0 ? Ps.read_place(xb, first, length) : Ps.place(xb, first, length);
    for (int k = 0; k < No; ++k) {
      const int n = col.n[k];
      const i64 at = p.block(k, c) - first;
      const double* g = gc + at;
      double* x = xc + at;
      divide_by_denominators(x, g, col.dom[k].data(), n, ev, eo[k], eo[j], beta);
      xs[k] = x;
    }
    Ps.put(first, xc, length);
    add_occupied_column(o, p, j, col, xs);
    for (int h = 0; h < No; ++h) {
      // Once per pair: twice at one of (h, j) and (j, h), alternating with h + j so that every
      // column takes about half, none at the other.
      const double scale = !pairs_once || h == j ? 1 : (h < j) == ((h + j) % 2 == 1) ? 2 : 0;
      add_virtual_block(Fsq, p.W, col.dom[h].data(), col.n[h], xs[h], col.out(h), scale, room);
      if (dots)
        add_block_dots(pg, xs[h], gc + (p.block(h, c) - first), py, xs[h], col.out(h), col.n[h]);
    }
    Ys.put(first, col.out(0), col.start[No]);
  }
  if (dots) {
    double sums[2] = {py, pg};
    mp_sum(sums, 2);
    dots[0] = sums[0], dots[1] = sums[1];
  }
}

double loc_pair_preconditioned_dot(std::string_view G, std::string_view index, std::string_view Foo,
                                   std::string_view Fvv) {
  const loc_pair_index p = loc_read_pair_index(index);
  const vec eo = packed_diagonal(master_doubles(Foo, packed_size(p.No)), p.No);
  const vec ev = packed_diagonal(master_doubles(Fvv, packed_size(p.W)), p.W);
  double s = 0;
  vec x;
  for_each_block(p, [&](int i, int c, const int* dom, int n) {
    const vec g = read_block(G, p.block(i, c), i64{n} * n);
    x.resize(g.size());
    divide_by_denominators(x.data(), g.data(), dom, n, ev, eo[i], eo[p.owned[c]]);
    add_block_dot(s, x.data(), g.data(), n);
  });
  mp_sum(&s, 1);
  return s;
}

namespace {

// Y_ij := Y_ji^T := (Y_ij + Y_ji^T) / 2, calling done(k, n, u) for every owned block k = i + No c
// of Y with its symmetrised u (n x n), the diagonal blocks once. Pairs split over two nodes (the
// owner of i holds block (j, i), the owner of j block (i, j)) are exchanged in the rounds of a
// round-robin schedule: every node meets one partner per round, and the two trade the blocks of
// all the pairs they share in a few large messages. Those blocks are written back to Y and
// visited after the last round (nothing but the exchange happens between two rounds, so no node
// waits for another's work); the blocks of pairs within the node are visited at once and written
// back only when `write_local`.
void symmetrized_blocks(const pair_data& Y, const loc_pair_layout& p, bool write_local,
                        const std::function<void(i64 k, int n, const double* u)>& done) {
  const int No = p.No, me = mp_node();
  std::vector<int> owner(static_cast<std::size_t>(No), 0), local(static_cast<std::size_t>(No), -1);
  for (int c = 0; c < p.nown; ++c) owner[p.owned[c]] = me, local[p.owned[c]] = c;
  mp(owner.data(), No, mp_int, 0, '+');
  mp_bcast(owner.data(), No);
  const auto half_sum = [](double* u, const double* v, int n) {
    for (int q = 0; q < n; ++q)
      for (int r = 0; r < n; ++r)
        u[r + i64{n} * q] = 0.5 * u[r + i64{n} * q] + 0.5 * v[q + i64{n} * r];
  };
  const auto key = [No](int i, int c) { return i + i64{No} * c; };
  // Both blocks on this node (buffers kept from block to block).
  vec ub, vb, utb;
  for (int c = 0; c < p.nown; ++c)
    for (int c2 = 0; c2 <= c; ++c2) {
      const int i = p.owned[c2], j = p.owned[c];
      const int n = p.dimension(i, c);
      const i64 nn = i64{n} * n;
      double* u = Y.copy(ub, p.block(i, c), nn);
      const double* v = Y.view(vb, p.block(j, c2), nn);
      half_sum(u, v, n);
      if (c2 != c) {
        if (static_cast<i64>(utb.size()) < nn) utb.resize(static_cast<std::size_t>(nn));
        double* ut = utb.data();
        for (int q = 0; q < n; ++q)
          for (int r = 0; r < n; ++r) ut[q + i64{n} * r] = u[r + i64{n} * q];
        if (write_local) Y.put(p.block(j, c2), ut, nn);
        done(key(j, c2), n, ut);
      }
      if (write_local) Y.put(p.block(i, c), u, nn);
      done(key(i, c), n, u);
    }
  const int nodes = mp_nodes();
  const int odd = nodes % 2 ? nodes : nodes - 1; // the circle of nodes that moves
  constexpr i64 batch = i64{1} << 19;            // doubles per message at most (4 MB)
  vec mine, theirs;
  std::vector<std::pair<i64, int>> held;  // (block, dimension) of the blocks of a message
  std::vector<std::pair<i64, int>> split; // every block exchanged
  for (int round = 0; round < odd && nodes > 1; ++round) {
    int partner = ((round - me) % odd + odd) % odd;
    if (me == nodes - 1 && odd != nodes)
      partner = static_cast<int>((i64{round} * ((odd + 1) / 2)) % odd);
    else if (partner == me)
      partner = odd != nodes ? nodes - 1 : -1;
    if (partner < 0) continue;
    const auto exchange = [&] {
      const i64 nn = static_cast<i64>(mine.size());
      theirs.resize(mine.size());
      if (me < partner) {
        mp(mine.data(), nn, mp_double, partner, 's');
        mp(theirs.data(), nn, mp_double, partner, 'r');
      } else {
        mp(theirs.data(), nn, mp_double, partner, 'r');
        mp(mine.data(), nn, mp_double, partner, 's');
      }
      i64 at = 0;
      for (const auto& [k, n] : held) {
        const i64 size = i64{n} * n;
        half_sum(mine.data() + at, theirs.data() + at, n);
        Y.put(p.offset[k], mine.data() + at, size);
        at += size;
      }
      split.insert(split.end(), held.begin(), held.end());
      mine.clear();
      held.clear();
    };
    for (int i = 1; i < No; ++i)
      for (int j = 0; j < i; ++j) {
        const int oi = owner[i], oj = owner[j];
        if (!((oi == me && oj == partner) || (oi == partner && oj == me))) continue;
        const i64 k = me == oi ? key(j, local[i]) : key(i, local[j]);
        const int n = p.dimension(static_cast<int>(k % No), static_cast<int>(k / No));
        const i64 nn = i64{n} * n;
        if (nn == 0) continue;
        if (!held.empty() && static_cast<i64>(mine.size()) + nn > batch) exchange();
        const std::size_t end = mine.size();
        mine.resize(end + static_cast<std::size_t>(nn));
        Y.get(mine.data() + end, p.offset[k], nn);
        held.emplace_back(k, n);
      }
    if (!held.empty()) exchange();
  }
  for (const auto& [k, n] : split) done(k, n, Y.view(ub, p.offset[k], i64{n} * n));
}

} // namespace

void loc_pair_symmetrize_blocks(std::string_view Y, const loc_pair_layout& p) {
  symmetrized_blocks(pair_data(Y, nullptr), p, true, [](i64, int, const double*) {});
}

void loc_pair_symmetrize(std::string_view Y, std::string_view index) {
  loc_pair_symmetrize_blocks(Y, loc_pair_layout_of(loc_read_pair_index(index)));
}

namespace {

// sums[m] = sum over the owned blocks of <A_m | 2 B_m - B_m^T> for the record pairs
// (names[first[m]], names[second[m]]), every record read once per block; summed over the nodes.
void pair_dots(const loc_pair_layout& p, std::initializer_list<std::string_view> names,
               std::initializer_list<std::pair<int, int>> products, double* sums) {
  std::vector<vec> blocks(names.size());
  std::fill(sums, sums + products.size(), 0.0);
  for (int c = 0; c < p.nown; ++c)
    for (int i = 0; i < p.No; ++i) {
      const int n = p.dimension(i, c);
      const i64 at = p.block(i, c), nn = i64{n} * n;
      for (std::size_t r = 0; r < names.size(); ++r)
        blocks[r] = read_block(names.begin()[r], at, nn);
      double* s = sums;
      for (const auto& [a, b] : products)
        add_block_dot(*s++, blocks[a].data(), blocks[b].data(), n);
    }
  mp_sum(sums, static_cast<i64>(products.size()));
}

// G += alpha Y (alpha from node 0) with <G|G> and, given the preconditioner, the next pass's
// <X|G> (X = G / D); with the amplitudes also T += alpha P and the sums <T|R> and <T|G>. One pass
// over the blocks (in pair order, Y symmetrised on the way, when `symmetrize`); sums = {<T|R>,
// <T|G>, <G|G>, <X|G>}.
void pair_step(const loc_mp2_steps& steps, const loc_pair_held& held, double alpha, bool symmetrize,
               double* sums) {
  const loc_pair_layout& p = steps.layout;
  const pair_data G("Gnnoo", &held), Y("Ynnoo", &held);
  alpha = broadcast_scalar(alpha);
  std::fill(sums, sums + 4, 0.0);
  vec x, gb, tb, db, yb, rb; // block buffers, the room kept from block to block
  const auto step = [&](i64 k, int n, const double* ys) {
    const i64 at = p.offset[k], nn = p.offset[k + 1] - at;
    double* g = G.read_place(gb, at, nn);
    double* t = nullptr;
    if (steps.amplitudes) {
      t = read_into(tb, "Tnnoo", at, nn);
      if (alpha != 0) {
        const double* d = read_into(db, "Pnnoo", at, nn);
        for (i64 e = 0; e < nn; ++e) t[e] += alpha * d[e];
        write_doubles("Tnnoo", at, t, nn);
      }
    }
    if (alpha != 0) {
      const double* yv = ys ? ys : Y.view(yb, at, nn);
      for (i64 e = 0; e < nn; ++e) g[e] += alpha * yv[e];
      G.put(at, g, nn);
    }
    if (steps.amplitudes) {
      const double* r = read_into(rb, "Rnnoo", at, nn);
      add_block_dot(sums[0], t, r, n);
      add_block_dot(sums[1], t, g, n);
    }
    if (steps.precondition) {
      if (static_cast<i64>(x.size()) < nn) x.resize(static_cast<std::size_t>(nn));
      steps.precondition(static_cast<int>(k % p.No), static_cast<int>(k / p.No), n, g, x.data());
      add_block_dots(sums[2], g, g, sums[3], x.data(), g, n);
    } else {
      add_block_dot(sums[2], g, g, n);
    }
  };
  if (symmetrize)
    symmetrized_blocks(Y, p, false, [&](i64 k, int n, const double* y) { step(k, n, y); });
  else
    for (i64 k = 0; k < i64{p.No} * p.nown; ++k)
      step(k,
           static_cast<int>(
               std::lround(std::sqrt(static_cast<double>(p.offset[k + 1] - p.offset[k])))),
           nullptr);
  mp_sum(sums, 4);
}

} // namespace

void loc_pair_dot_blocks(std::string_view A, std::string_view B, const loc_pair_layout& p,
                         double* result) {
  double s = 0;
  if (A == B)
    pair_dots(p, {B}, {{0, 0}}, &s);
  else
    pair_dots(p, {A, B}, {{0, 1}}, &s);
  if (mp_master()) *result = s;
}

void loc_pair_dot(std::string_view A, std::string_view B, std::string_view index, double* result) {
  loc_pair_dot_blocks(A, B, loc_pair_layout_of(loc_read_pair_index(index)), result);
}

namespace {

// <X|G> with X = G / D by the steps' preconditioner, block by block in the layout's order (the
// order of loc_pair_preconditioned_dot: the same sum); on every node.
double preconditioned_dot(const loc_mp2_steps& k, const pair_data& G) {
  const loc_pair_layout& p = k.layout;
  double s = 0;
  vec gb, x;
  for (int c = 0; c < p.nown; ++c)
    for (int i = 0; i < p.No; ++i) {
      const int n = p.dimension(i, c);
      const i64 nn = i64{n} * n;
      const double* g = G.view(gb, p.block(i, c), nn);
      if (static_cast<i64>(x.size()) < nn) x.resize(static_cast<std::size_t>(nn));
      k.precondition(i, c, n, g, x.data());
      add_block_dot(s, x.data(), g, n);
    }
  mp_sum(&s, 1);
  return s;
}

} // namespace

double loc_mp2_iterate(const loc_mp2_steps& k, int iterations, double threshold) {
  const bool master = mp_master();
  // Gnnoo, Pnnoo and Ynnoo in turn in one pool block while the pool holds them besides the
  // reserve (every pass reads G twice and writes it once, reads or writes P twice, writes and
  // reads Y once).
  loc_pair_held held;
  std::optional<mem_array<double>> block;
  if (k.direction_image_dots && !k.amplitudes) {
    const i64 n = std::max<i64>(k.layout.doubles(), 1), free = mem_available();
    const i64 room = free - std::max<i64>(free / 8, i64{16} << 20);
    const i64 count = std::clamp<i64>(room / (8 * n + 64), 0, 3);
    if (count > 0) {
      block.emplace(count * n);
      for (i64 r = 0; r < count; ++r)
        held.blocks.emplace_back(std::array{"Gnnoo", "Pnnoo", "Ynnoo"}[r], block->data() + r * n);
    }
  }
  const pair_data G("Gnnoo", &held);
  if (k.amplitudes) loc_pair_axpby_blocks("Tnnoo", "Rnnoo", k.layout, 0, 0);
  if (G.held) {
    if (k.layout.doubles() > 0) dic_read("Rnnoo", 0, G.held, 8 * k.layout.doubles());
  } else {
    loc_pair_axpby_blocks("Gnnoo", "Rnnoo", k.layout, 1, 0);
  }
  double E = 0, previous = 0, next_xg = 0;
  for (int it = 0; it < iterations; ++it) {
    // Conjugate directions: P = X + beta P with beta = <X|G> / (the previous <X|G>).
    const double xg = !k.precondition ? k.residual() : it > 0 ? next_xg : preconditioned_dot(k, G);
    const double beta = master && it > 0 && previous != 0 ? xg / previous : 0;
    previous = xg;
    double pyg[2], e[4];
    {
      const timed_step image("Local MP2 Image");
      if (k.direction_image_dots) {
        k.direction_image_dots(beta, pyg, held);
      } else {
        k.direction_image(beta);
        pair_dots(k.layout, {"Pnnoo", "Ynnoo", "Gnnoo"}, {{0, 1}, {0, 2}}, pyg);
      }
    }
    // A zero <P|Y> (G = 0, nothing left to do) takes no step.
    const double alpha = master && pyg[0] != 0 ? -pyg[1] / pyg[0] : 0;
    {
      const timed_step step("Local MP2 Step");
      pair_step(k, held, alpha, static_cast<bool>(k.direction_image_dots), e);
    }
    next_xg = e[3];
    int next = it;
    if (master) {
      // Without the amplitudes the Hylleraas functional follows the step: E(T + alpha P) =
      // E(T) + 2 alpha <P|G> + alpha^2 <P|AP>.
      E = k.amplitudes ? e[0] + e[1] : E + alpha * (2 * pyg[1] + alpha * pyg[0]);
      std::printf(" it=%2d: E =%22.15e, xg=%11.4e, gg=%11.4e\n", it, E, xg, e[2]);
      if (threshold * threshold > std::fabs(xg)) {
        next = iterations;
        std::printf(" conv.!\n");
      }
      std::fflush(stdout);
    }
    mp_bcast(&next, 1);
    it = next;
  }
  return E;
}

void loc_mp2_solve(std::string_view) {
  corr_settings s = corr_read_settings();
  corr_classify(s);
  const int Nc = s.ncore, Na = s.na, N = s.nbasis, No = Na - Nc, Nv = N - Na;
  const double tau = s.cutij[1], threshold = s.conv[0];
  const bool master = mp_master();
  const std::string_view ca = rec::orbitals_ca.name, fa = "Fa", vmm = rec::corr::vmm.name;
  say("\n AAAAAAAAAAAAAAA\n");
  if (No <= 0 || Nv <= 0)
    mp_fatal_collective("\n RILMP2 needs correlated occupied and virtual orbitals (No=%d, Nv=%d)\n",
                        No, Nv);
  if (master) {
    dic_alloc("loc_Cna", 8 * i64{N} * N);
    dic_copy("loc_Cna", ca, 0, 0, 8 * i64{N} * N);
    dic_alloc("loc_Foo", 8 * packed_size(No));
    dic_alloc("loc_Fvv", 8 * packed_size(Nv));
    dic_alloc("loc_Rvo", 8 * i64{Nv} * No);
    dic_alloc("loc_Kvo", 4 * (No + i64{No} * Nv));
  }
  {
    const timed_step step("Local Orbitals");
    localize_orbitals("loc_Cna", "", ca, rec::sxyz.name, Nc, No, N);
    localize_orbitals("loc_Cna", "", ca, rec::sxyz.name, Na, Nv, N);
    corr_transform_packed_block("loc_Foo", fa, "loc_Cna", N, Nc, No);
    corr_transform_packed_block("loc_Fvv", fa, "loc_Cna", N, Na, Nv);
  }
  {
    const timed_step step("Local Three-Index Chain");
    loc_transform_RmnnCno("Rman", "Iman", rec::corr::vmnn.name, rec::corr::imnn.name, "loc_Cna", Nc,
                          No, tau);
    loc_sort_Rmon("Rmna", "Imna", "Rman", "Iman");
    loc_sort_Rmno("RMNa", "IMNa", "Rmna", "Imna");
    loc_transform_RmnoCnv("Rmva", "Imva", "RMNa", "IMNa", "loc_Cna", Na, Nv, tau);
  }
  // The chunks turned into G^T B (V^-1 = G G^T) in place, once, when they hold every fitting
  // function: the estimates (ai|ai) are their columns' squares and the pair integrals their
  // products, so the chunks' product with the metric (No M^2 Nv) is formed once, not twice.
  bool factored = false;
  {
    const timed_step step("Local Domains");
    factored = loc_pair_factored_chunks("Rmva", "Rmva", "Imva", vmm, "loc_Rvo");
    if (!factored) loc_exchange_EKvo("Rmva", "Imva", vmm, "loc_Rvo");
    corr_local_orbital_domains_ri("loc_Rvo", "loc_Foo", "loc_Fvv", "loc_Kvo", No, Nv, s.ci_ecut);
  }
  {
    const timed_step step("Local Pair Integrals");
    loc_pair_integrals("Rnnoo", "Innoo", "Rmva", "Imva", vmm, "loc_Kvo", factored ? "Rmva" : "");
  }

  loc_mp2_steps steps;
  steps.layout = loc_pair_layout_of(loc_read_pair_index("Innoo"));
  // X = G / D is formed where it is used (steps.precondition), never stored. The image pass also
  // forms <P|Y> and <P|G> (<P|Y> before the symmetrisation: for a symmetric P it is the same
  // number), the step symmetrises Y as it adds it to G and forms the next <X|G>, and the energy
  // follows the step sizes: T is never formed.
  steps.direction_image_dots = [tau](double beta, double* dots, const loc_pair_held& held) {
    loc_pair_image("Ynnoo", "Pnnoo", "Gnnoo", "Innoo", "loc_Foo", "loc_Fvv", tau, beta, dots, true,
                   &held);
  };
  const loc_pair_index pairs = loc_read_pair_index("Innoo");
  const vec eo = packed_diagonal(master_doubles("loc_Foo", packed_size(No)), No);
  const vec ev = packed_diagonal(master_doubles("loc_Fvv", packed_size(Nv)), Nv);
  std::vector<int> dom(static_cast<std::size_t>(Nv));
  steps.precondition = [&](int i, int c, int n, const double* g, double* x) {
    pairs.pair_domain(i, pairs.owned[c], dom.data());
    divide_by_denominators(x, g, dom.data(), n, ev, eo[i], eo[pairs.owned[c]]);
  };
  steps.amplitudes = false;
  const double E = loc_mp2_iterate(steps, s.iterations, threshold);
  if (master) {
    const double escf = dic_get(rec::escf);
    dic_put(rec::energy, escf + E);
    dic_put(rec::e_c, E);
  }
  for (const char* name : {"Ynnoo", "Pnnoo", "Xnnoo", "Gnnoo", "Tnnoo", "Rnnoo", "Innoo"})
    if (dic_exists(name)) dic_free(name);
  for (const char* name : {"Rmva", "Imva", "RMNa", "IMNa", "Rmna", "Imna", "Rman", "Iman"})
    dic_free(name);
  if (master)
    for (const char* name : {"loc_Kvo", "loc_Rvo", "loc_Fvv", "loc_Foo", "loc_Cna"}) dic_free(name);
}

} // namespace molvane
