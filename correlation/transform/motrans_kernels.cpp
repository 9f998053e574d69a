/*
 * Carries the quarter steps of a four-index transformation over row-distributed records, together
 * with small one-particle helpers that run on node 0 alone. A forward step multiplies this node's
 * rows by a set of MO columns. Its lagr kernel contracts the same input row with a density of the
 * output shape, giving the derivative with respect to those columns, and its back kernel is the
 * transposed step, taking the density to the input shape. Where the density is written back over
 * the integral record, the lagr kernel has to run first because it still needs the integrals. The
 * row kernels broadcast coefficients or sum over nodes, so all nodes must call them together with
 * the same dimensions.
 */
#include "correlation/transform/motrans_kernels.h"

#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>

namespace molvane {
namespace {

using i64 = std::int64_t;

// C_s on every node: node 0 reads the cnt columns from `first`, all nodes receive them.
void load_columns(std::string_view mos, int n, int first, int cnt, double* c) {
  // Counted in words; record offsets and lengths are in bytes, hence the factors of 8. The MO
  // record is read on node 0 only, so the broadcast must be reached by every node, including one
  // that owns no row.
  const i64 size = i64{n} * cnt;
  if (mp_master()) dic_read(mos, i64{n} * first * 8, c, size * 8);
  mp_bcast(c, size);
}

// Runs f(in row, out row) over this node's rows r < rows: the input row (in_words) read from
// local slot r div nodes of `in`, the output row (out_words) written at the same slot of `out`.
template <class F>
void own_rows(std::string_view out, i64 out_words, std::string_view in, i64 in_words, int rows,
              F&& f) {
  // With 3 nodes, node 1 handles rows 1, 4, 7 in its slots 0, 1, 2. Input and output can share a
  // record only while the output row is no longer than the input row, since a longer one would run
  // over rows not yet read. The extra word keeps the lengths above zero when a space is empty.
  const int nodes = mp_nodes();
  mem_array<double> x(in_words + 1), y(out_words + 1);
  for (int r = mp_node(); r < rows; r += nodes) {
    const i64 slot = r / nodes;
    dic_read(in, slot * in_words * 8, x.data(), in_words * 8);
    f(x.data(), y.data());
    dic_write(out, slot * out_words * 8, y.data(), out_words * 8);
  }
}

// Out block k (n x cnt) = in block k (n x n, packed or dense) times C_s, for the m blocks of
// every row.
void rows_block_times_columns(std::string_view out, std::string_view in, std::string_view mos,
                              int n, int first, int cnt, int m, int rows, storage_mode mode) {
  // The block length depends on the storage: for n = 4 a packed block has 10 words and a dense one
  // 16, so a mode that does not fit the record would misplace every block after the first.
  const i64 block = mode == mode_packed ? packed_size(n) : i64{n} * n, nc = i64{n} * cnt;
  mem_array<double> c(nc + 1);
  load_columns(mos, n, first, cnt, c.data());
  own_rows(out, nc * m, in, block * m, rows, [&](const double* x, double* y) {
    for (int k = 0; k < m; ++k)
      mat_mult_serial(x + k * block, c.data(), y + k * nc, n, n, cnt, mode, mode_dense, mode_dense,
                      1.0, 0.0);
  });
}

// Runs f(in row, density row, acc) over this node's rows r < rows, acc the n x cnt block of the
// Lagrangian (function fastest) that every node starts from zeros; the blocks are summed onto
// node 0, which adds them to columns first .. first + cnt - 1 of W.
template <class F>
void own_rows_lagrangian(std::string_view G, i64 g_words, std::string_view in, i64 in_words,
                         std::string_view W, int n, int first, int cnt, int rows, F&& f) {
  const int nodes = mp_nodes();
  const i64 nc = i64{n} * cnt;
  mem_array<double> x(in_words + 1), g(g_words + 1), acc(nc + 1);
  // The row functions add into acc with factor 1, so it collects all of this node's rows and is
  // cleared only once, before the loop.
  std::fill_n(acc.data(), nc, 0.0);
  for (int r = mp_node(); r < rows; r += nodes) {
    const i64 slot = r / nodes;
    dic_read(in, slot * in_words * 8, x.data(), in_words * 8);
    dic_read(G, slot * g_words * 8, g.data(), g_words * 8);
    f(x.data(), g.data(), acc.data());
  }
  // The sum comes before the early return because it is collective: a node without rows still has
  // to take part with its zero block.
  mp(acc.data(), nc, mp_double, 0, '+');
  if (!mp_master() || nc == 0) return;
  mem_array<double> w(nc + 1);
  // W is read, increased and written back, so several steps can add to the same columns; the
  // record must exist and be cleared before the first of them.
  dic_read(W, i64{first} * n * 8, w.data(), nc * 8);
  for (i64 e = 0; e < nc; ++e) w[e] += acc[e];
  dic_write(W, i64{first} * n * 8, w.data(), nc * 8);
}

// Runs f(density row, out row) over this node's rows; the output row is read first when the
// step accumulates.
template <class F>
void own_rows_back(std::string_view out, i64 out_words, std::string_view G, i64 g_words, int rows,
                   int accumulate, F&& f) {
  const int nodes = mp_nodes();
  mem_array<double> g(g_words + 1), y(out_words + 1);
  for (int r = mp_node(); r < rows; r += nodes) {
    const i64 slot = r / nodes;
    dic_read(G, slot * g_words * 8, g.data(), g_words * 8);
    // The row functions always add to y. Without accumulation the buffer is therefore zeroed for
    // every row, as it would otherwise still hold the result of the previous one.
    if (accumulate != 0)
      dic_read(out, slot * out_words * 8, y.data(), out_words * 8);
    else
      std::fill_n(y.data(), out_words, 0.0);
    f(g.data(), y.data());
    dic_write(out, slot * out_words * 8, y.data(), out_words * 8);
  }
}

// Packed out += 1/2 (X C^T + C X^T), X and C n x cnt; m is n x n work.
void add_symmetric_product(double* out, const double* X, const double* C, double* m, int n,
                           int cnt) {
  // A packed slot stands for both (mu, nu) and (nu, mu), so it receives the mean of the two
  // elements; the full-square contraction with a symmetric integral block is then unchanged. For n
  // = 2, cnt = 1, X = (1, 2), C = (3, 4), the product has diagonal 3 and 8 and off-diagonal
  // elements 6 and 4, which adds 3, 5, 8 to the three slots.
  mat_mult_serial(X, C, m, n, cnt, n, mode_dense, mode_transposed, mode_dense, 1.0, 0.0);
  for (int mu = 0; mu < n; ++mu)
    for (int nu = 0; nu <= mu; ++nu)
      out[i64{mu} * (mu + 1) / 2 + nu] += 0.5 * (m[i64{nu} * n + mu] + m[i64{mu} * n + nu]);
}

// Block k (n x cnt) of a row [q][k][mu] of m blocks, gathered into x.
void gather_outer_block(const double* g, double* x, int n, int m, int cnt, int k) {
  // Undoes the reordering of motrans_rows_pair_outer. With n = 2, m = 3 and k = 2, column q = 1
  // starts at word 1 * 6 + 2 * 2 = 10 of the row.
  const i64 nm = i64{n} * m;
  for (int q = 0; q < cnt; ++q) std::copy_n(g + q * nm + i64{k} * n, n, x + i64{q} * n);
}

} // namespace

// Forms F C_s on node 0 from the packed Fock matrix. The n x cnt result still has one AO index,
// the fastest one, which is the input shape motrans_mo_block expects.
void motrans_fock_half(std::string_view out, std::string_view fock, std::string_view mos, int n,
                       int first, int cnt) {
  if (!mp_master()) return;
  mem_array<double> f(packed_size(n) + 1), c(i64{n} * cnt + 1), y(i64{n} * cnt + 1);
  dic_read(fock, 0, f.data(), packed_size(n) * 8);
  dic_read(mos, i64{n} * first * 8, c.data(), i64{n} * cnt * 8);
  mat_mult_serial(f.data(), c.data(), y.data(), n, n, cnt, mode_packed, mode_dense, mode_dense, 1.0,
                  0.0);
  dic_write(out, 0, y.data(), i64{n} * cnt * 8);
}

// Multiplies by C_s^T from the left, turning the AO index of an n x d matrix into cnt MOs. Applied
// to the output of motrans_fock_half with d columns, it gives the MO block C_s^T F C_t, with the
// index of s fastest.
void motrans_mo_block(std::string_view out, std::string_view in, std::string_view mos, int n,
                      int first, int cnt, int d) {
  if (!mp_master()) return;
  mem_array<double> c(i64{n} * cnt + 1), x(i64{n} * d + 1), y(i64{cnt} * d + 1);
  dic_read(mos, i64{n} * first * 8, c.data(), i64{n} * cnt * 8);
  dic_read(in, 0, x.data(), i64{n} * d * 8);
  mat_mult_serial(c.data(), x.data(), y.data(), cnt, n, d, mode_transposed, mode_dense, mode_dense,
                  1.0, 0.0);
  dic_write(out, 0, y.data(), i64{cnt} * d * 8);
}

// Copies the elements p (m + 1) of a dense m x m matrix, for m = 3 the words 0, 4 and 8, into a
// record of m words.
void motrans_diagonal(std::string_view out, std::string_view in, int m) {
  if (!mp_master()) return;
  mem_array<double> x(i64{m} * m + 1), d(i64{m} + 1);
  dic_read(in, 0, x.data(), i64{m} * m * 8);
  for (int p = 0; p < m; ++p) d[p] = x[i64{p} * m + p];
  dic_write(out, 0, d.data(), i64{m} * 8);
}

// Mixes the two orbital sets with the singles amplitudes, t stored nv x no with the virtual index
// fastest: the occupied columns become Co + Cv t and the virtual ones Cv - Co t^T. Columns outside
// these two ranges, the core among them, are copied unchanged.
void motrans_t1_dressed_mos(std::string_view out, std::string_view mos, std::string_view t1, int n,
                            int nc, int no, int nv) {
  if (!mp_master()) return;
  const i64 nn = i64{n} * n;
  mem_array<double> c(nn + 1), d(nn + 1), t(i64{nv} * no + 1);
  dic_read(mos, 0, c.data(), nn * 8);
  dic_read(t1, 0, t.data(), i64{nv} * no * 8);
  std::copy_n(c.data(), nn, d.data());
  // Both products read the undressed copy c and add to d. Taking Co from d instead would feed the
  // already dressed occupied columns into the virtual ones and add a term quadratic in t. For one
  // orbital of each kind and t = 0.1, the results are Co + 0.1 Cv and Cv - 0.1 Co, still
  // orthogonal if the input was orthonormal, but with squared norm 1.01.
  const double *Co = c.data() + i64{n} * nc, *Cv = c.data() + i64{n} * (nc + no);
  double *Do = d.data() + i64{n} * nc, *Dv = d.data() + i64{n} * (nc + no);
  mat_mult_serial(Cv, t.data(), Do, n, nv, no, mode_dense, mode_dense, mode_dense, 1.0, 1.0);
  mat_mult_serial(Co, t.data(), Dv, n, no, nv, mode_dense, mode_transposed, mode_dense, -1.0, 1.0);
  dic_write(out, 0, d.data(), nn * 8);
}

// Transforms the index that numbers the n packed blocks of a row. The row is taken as a pairs x n
// matrix, so one product handles all function pairs and the packed pair itself stays untouched.
void motrans_rows_block_index(std::string_view out, std::string_view in, std::string_view mos,
                              int n, int first, int cnt, int rows) {
  const int pairs = static_cast<int>(packed_size(n));
  mem_array<double> c(i64{n} * cnt + 1);
  load_columns(mos, n, first, cnt, c.data());
  own_rows(out, i64{pairs} * cnt, in, i64{pairs} * n, rows, [&](const double* x, double* y) {
    mat_mult_serial(x, c.data(), y, pairs, n, cnt, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  });
}

// Transforms one index of each packed pair and moves the new orbital q outermost: a row [k][pair]
// becomes [q][k][mu]. The m old blocks then lie together as an n x m matrix under each q.
void motrans_rows_pair_outer(std::string_view out, std::string_view in, std::string_view mos, int n,
                             int first, int m, int cnt, int rows) {
  const i64 pairs = packed_size(n), nc = i64{n} * cnt, nm = i64{n} * m;
  mem_array<double> c(nc + 1);
  load_columns(mos, n, first, cnt, c.data());
  mem_array<double> t(nc + 1);
  own_rows(out, nm * cnt, in, pairs * m, rows, [&](const double* x, double* y) {
    for (int k = 0; k < m; ++k) {
      mat_mult_serial(x + k * pairs, c.data(), t.data(), n, n, cnt, mode_packed, mode_dense,
                      mode_dense, 1.0, 0.0);
      // The product leaves its columns together per k, so each is copied on its own to its place
      // under q; motrans_lagr_pair_outer and motrans_back_pair_outer rely on exactly this layout.
      for (int q = 0; q < cnt; ++q) std::copy_n(t.data() + i64{q} * n, n, y + q * nm + i64{k} * n);
    }
  });
}

// Does the same contraction as motrans_rows_pair_outer but leaves the new index inside its block,
// so the row becomes [k][q][mu] and no copying is needed.
void motrans_rows_pair_inner(std::string_view out, std::string_view in, std::string_view mos, int n,
                             int first, int cnt, int m, int rows) {
  rows_block_times_columns(out, in, mos, n, first, cnt, m, rows, mode_packed);
}

// Contracts the slower index of each dense n x n block and keeps the fastest one. The two indices
// of a dense block are not interchangeable, so the lagr kernel of this step needs a transpose that
// the packed ones do without.
void motrans_rows_dense_second(std::string_view out, std::string_view in, std::string_view mos,
                               int n, int first, int cnt, int m, int rows) {
  rows_block_times_columns(out, in, mos, n, first, cnt, m, rows, mode_dense);
}

// Transforms the fastest index of a row. The other two only number columns, so m and k enter
// through their product and a single multiplication by C_s^T covers all the blocks.
void motrans_rows_first_index(std::string_view out, std::string_view in, std::string_view mos,
                              int n, int first, int cnt, int m, int k, int rows) {
  const int cols = m * k; // the k blocks of n x m side by side: one n x (k m) matrix
  mem_array<double> c(i64{n} * cnt + 1);
  load_columns(mos, n, first, cnt, c.data());
  own_rows(out, i64{cnt} * cols, in, i64{n} * cols, rows, [&](const double* x, double* y) {
    mat_mult_serial(c.data(), x, y, cnt, n, cols, mode_transposed, mode_dense, mode_dense, 1.0,
                    0.0);
  });
}

// Works as motrans_rows_first_index, with the option to antisymmetrise: mode -1 replaces each
// block y by y - y^T. That pairs the new orbital with the old one, so both must run over the same
// range; the check stands before any record is touched.
void motrans_rows_first_index_u(std::string_view out, std::string_view in, std::string_view mos,
                                int n, int first, int cnt, int m, int k, int rows, int mode) {
  if (mode == -1 && cnt != m)
    mp_fatal_collective("motrans_rows_first_index_u: an antisymmetrised block must be square, "
                        "but it has %d new and %d old orbitals",
                        cnt, m);
  const i64 block = i64{cnt} * m, cols = i64{m} * k;
  mem_array<double> c(i64{n} * cnt + 1);
  load_columns(mos, n, first, cnt, c.data());
  own_rows(out, block * k, in, i64{n} * cols, rows, [&](const double* x, double* y) {
    mat_mult_serial(c.data(), x, y, cnt, n, static_cast<int>(cols), mode_transposed, mode_dense,
                    mode_dense, 1.0, 0.0);
    if (mode == -1)
      for (int t = 0; t < k; ++t) mat_add_transpose(y + t * block, y + t * block, 1.0, -1.0, m);
  });
}

// Subtracts an exchange contribution from rows that already hold the direct one, so it must follow
// the step that wrote out. The cnt index of the input is already an MO and stays fastest; the AO
// index becomes the p orbitals of C_s.
void motrans_rows_exchange_sub(std::string_view out, std::string_view in, std::string_view mos,
                               int n, int first, int cnt, int p, int k, int rows) {
  const i64 out_block = i64{cnt} * p, in_block = i64{n} * cnt;
  mem_array<double> c(i64{n} * p + 1), y(out_block * k + 1), x(in_block * k + 1);
  load_columns(mos, n, first, p, c.data());
  const int nodes = mp_nodes();
  for (int r = mp_node(); r < rows; r += nodes) {
    const i64 slot = r / nodes;
    dic_read(out, slot * out_block * k * 8, y.data(), out_block * k * 8);
    dic_read(in, slot * in_block * k * 8, x.data(), in_block * k * 8);
    // out block t (cnt x p) -= (in block t)^T C_s.
    for (int t = 0; t < k; ++t)
      mat_mult_serial(x.data() + t * in_block, c.data(), y.data() + t * out_block, cnt, n, p,
                      mode_transposed, mode_dense, mode_dense, -1.0, 1.0);
    dic_write(out, slot * out_block * k * 8, y.data(), out_block * k * 8);
  }
}

// The coefficients differentiated here are the p columns, not the cnt ones, so p is the column
// count handed on for W.
void motrans_lagr_exchange_sub(std::string_view G, std::string_view in, std::string_view W, int n,
                               int first, int cnt, int p, int k, int rows) {
  const i64 g_block = i64{cnt} * p, in_block = i64{n} * cnt;
  // W(mu, s) -= sum_t,r in_t(mu, r) G_t(r, s): the coefficient derivative of the forward step.
  own_rows_lagrangian(G, g_block * k, in, in_block * k, W, n, first, p, rows,
                      [&](const double* x, const double* g, double* acc) {
                        for (int t = 0; t < k; ++t)
                          mat_mult_serial(x + t * in_block, g + t * g_block, acc, n, cnt, p,
                                          mode_dense, mode_dense, mode_dense, -1.0, 1.0);
                      });
}

// The accumulate flag is fixed at 1: this density is a correction to rows the direct back step has
// written, and running it before that step would lose it whenever the direct step starts from
// zeros.
void motrans_back_exchange_sub(std::string_view G, std::string_view out, std::string_view mos,
                               int n, int first, int cnt, int p, int k, int rows) {
  const i64 g_block = i64{cnt} * p, out_block = i64{n} * cnt;
  mem_array<double> c(i64{n} * p + 1);
  load_columns(mos, n, first, p, c.data());
  // out_t(mu, r) -= sum_s C_s(mu, s) G_t(r, s), added to the row as it is.
  own_rows_back(out, out_block * k, G, g_block * k, rows, 1, [&](const double* g, double* y) {
    for (int t = 0; t < k; ++t)
      mat_mult_serial(c.data(), g + t * g_block, y + t * out_block, n, p, cnt, mode_dense,
                      mode_transposed, mode_dense, -1.0, 1.0);
  });
}

// The forward step is y(q, c) = sum_mu C(mu, q) x(mu, c). Holding x and the density g fixed, the
// derivative of sum g y with respect to C(mu, q) is sum_c x(mu, c) g(q, c), which is the product x
// g^T below. The contribution of the other quarters comes from their own kernels.
void motrans_lagr_first_index(std::string_view G, std::string_view in, std::string_view W, int n,
                              int first, int cnt, int m, int k, int rows) {
  const int cols = m * k;
  own_rows_lagrangian(G, i64{cnt} * cols, in, i64{n} * cols, W, n, first, cnt, rows,
                      [&](const double* x, const double* g, double* acc) {
                        mat_mult_serial(x, g, acc, n, cols, cnt, mode_dense, mode_transposed,
                                        mode_dense, 1.0, 1.0);
                      });
}

// Replaces C_s^T of the forward step by C_s: the fastest index of the density grows from cnt
// orbitals to n functions while the m k columns stay in place. With accumulate set, densities from
// several orbital spaces can be gathered in one record.
void motrans_back_first_index(std::string_view G, std::string_view out, std::string_view mos, int n,
                              int first, int cnt, int m, int k, int rows, int accumulate) {
  const int cols = m * k;
  mem_array<double> c(i64{n} * cnt + 1);
  load_columns(mos, n, first, cnt, c.data());
  own_rows_back(
      out, i64{n} * cols, G, i64{cnt} * cols, rows, accumulate, [&](const double* g, double* y) {
        mat_mult_serial(c.data(), g, y, n, cnt, cols, mode_dense, mode_dense, mode_dense, 1.0, 1.0);
      });
}

// The density row has the order [q][k][mu], so the columns of one k are collected first; the
// packed integral block can then be applied to them in one product, with no transpose since it is
// symmetric.
void motrans_lagr_pair_outer(std::string_view G, std::string_view in, std::string_view W, int n,
                             int first, int m, int cnt, int rows) {
  const i64 pairs = packed_size(n), nc = i64{n} * cnt;
  mem_array<double> x(nc + 1);
  own_rows_lagrangian(G, nc * m, in, pairs * m, W, n, first, cnt, rows,
                      [&](const double* p, const double* g, double* acc) {
                        for (int k = 0; k < m; ++k) {
                          gather_outer_block(g, x.data(), n, m, cnt, k);
                          mat_mult_serial(p + k * pairs, x.data(), acc, n, n, cnt, mode_packed,
                                          mode_dense, mode_dense, 1.0, 1.0);
                        }
                      });
}

// The input of the forward step was a packed pair, so the back step has to return one as well: the
// density is gathered per k and its product with C_s^T symmetrised into the packed block.
void motrans_back_pair_outer(std::string_view G, std::string_view out, std::string_view mos, int n,
                             int first, int m, int cnt, int rows, int accumulate) {
  const i64 pairs = packed_size(n), nc = i64{n} * cnt;
  mem_array<double> c(nc + 1), x(nc + 1), work(i64{n} * n + 1);
  load_columns(mos, n, first, cnt, c.data());
  own_rows_back(out, pairs * m, G, nc * m, rows, accumulate, [&](const double* g, double* y) {
    for (int k = 0; k < m; ++k) {
      gather_outer_block(g, x.data(), n, m, cnt, k);
      add_symmetric_product(y + k * pairs, x.data(), c.data(), work.data(), n, cnt);
    }
  });
}

// Here the columns of one k are already contiguous in the density row, so block k of the integrals
// meets block k of the density directly.
void motrans_lagr_pair_inner(std::string_view G, std::string_view in, std::string_view W, int n,
                             int first, int cnt, int m, int rows) {
  const i64 pairs = packed_size(n), nc = i64{n} * cnt;
  own_rows_lagrangian(G, nc * m, in, pairs * m, W, n, first, cnt, rows,
                      [&](const double* p, const double* g, double* acc) {
                        for (int k = 0; k < m; ++k)
                          mat_mult_serial(p + k * pairs, g + k * nc, acc, n, n, cnt, mode_packed,
                                          mode_dense, mode_dense, 1.0, 1.0);
                      });
}

// The n x n work matrix is needed because the product is formed as a full square before its two
// triangles are averaged into the packed block; it is overwritten for each k.
void motrans_back_pair_inner(std::string_view G, std::string_view out, std::string_view mos, int n,
                             int first, int cnt, int m, int rows, int accumulate) {
  const i64 pairs = packed_size(n), nc = i64{n} * cnt;
  mem_array<double> c(nc + 1), work(i64{n} * n + 1);
  load_columns(mos, n, first, cnt, c.data());
  own_rows_back(out, pairs * m, G, nc * m, rows, accumulate, [&](const double* g, double* y) {
    for (int k = 0; k < m; ++k)
      add_symmetric_product(y + k * pairs, g + k * nc, c.data(), work.data(), n, cnt);
  });
}

// The forward step sums over the slower index nu of x(mu, nu), so the derivative with respect to
// C(nu, q) sums over mu instead, which takes the transposed block.
void motrans_lagr_dense_second(std::string_view G, std::string_view in, std::string_view W, int n,
                               int first, int cnt, int m, int rows) {
  const i64 nn = i64{n} * n, nc = i64{n} * cnt;
  own_rows_lagrangian(G, nc * m, in, nn * m, W, n, first, cnt, rows,
                      [&](const double* x, const double* g, double* acc) {
                        for (int k = 0; k < m; ++k)
                          mat_mult_serial(x + k * nn, g + k * nc, acc, n, n, cnt, mode_transposed,
                                          mode_dense, mode_dense, 1.0, 1.0);
                      });
}

// Rebuilds y(mu, nu) = sum_q g(mu, q) C(nu, q) as a full square. It is not symmetrised, since mu
// and nu are separate indices in this record and averaging them would mix different elements.
void motrans_back_dense_second(std::string_view G, std::string_view out, std::string_view mos,
                               int n, int first, int cnt, int m, int rows, int accumulate) {
  const i64 nn = i64{n} * n, nc = i64{n} * cnt;
  mem_array<double> c(nc + 1);
  load_columns(mos, n, first, cnt, c.data());
  own_rows_back(out, nn * m, G, nc * m, rows, accumulate, [&](const double* g, double* y) {
    for (int k = 0; k < m; ++k)
      mat_mult_serial(g + k * nc, c.data(), y + k * nn, n, cnt, n, mode_dense, mode_transposed,
                      mode_dense, 1.0, 1.0);
  });
}

// The contraction runs over the untouched packed pair, in which an off-diagonal slot stands for
// two ordered function pairs and a diagonal slot for one, so the slots need different weights.
void motrans_lagr_block_index(std::string_view G, std::string_view in, std::string_view W, int n,
                              int first, int cnt, int rows) {
  const int pairs = static_cast<int>(packed_size(n));
  mem_array<double> h(i64{pairs} * cnt + 1);
  own_rows_lagrangian(G, i64{pairs} * cnt, in, i64{pairs} * n, W, n, first, cnt, rows,
                      [&](const double* x, const double* g, double* acc) {
                        // The diagonal pairs halved: 2 sum over pairs is then the sum over
                        // every ordered function pair.
                        std::copy_n(g, i64{pairs} * cnt, h.data());
                        // For n = 2, a density (1, 2, 3) and integrals (4, 5, 6) give 4 + 2 * 10 +
                        // 18 = 42 over the ordered pairs. With the diagonal slots 0 and 2 halved
                        // the packed sum is 2 + 10 + 9 = 21, and the factor 2 in the product
                        // restores 42.
                        for (int q = 0; q < cnt; ++q)
                          for (int mu = 0; mu < n; ++mu)
                            h[i64{q} * pairs + i64{mu} * (mu + 1) / 2 + mu] *= 0.5;
                        mat_mult_serial(x, h.data(), acc, n, pairs, cnt, mode_transposed,
                                        mode_dense, mode_dense, 2.0, 1.0);
                      });
}

// Needs neither the halving nor the factor 2 of motrans_lagr_block_index: each packed slot is
// carried over on its own, keeping its value per ordered pair, and only the block number is
// expanded from q to nu.
void motrans_back_block_index(std::string_view G, std::string_view out, std::string_view mos, int n,
                              int first, int cnt, int rows, int accumulate) {
  const int pairs = static_cast<int>(packed_size(n));
  mem_array<double> c(i64{n} * cnt + 1);
  load_columns(mos, n, first, cnt, c.data());
  own_rows_back(out, i64{pairs} * n, G, i64{pairs} * cnt, rows, accumulate,
                [&](const double* g, double* y) {
                  mat_mult_serial(g, c.data(), y, pairs, cnt, n, mode_dense, mode_transposed,
                                  mode_dense, 1.0, 1.0);
                });
}

} // namespace molvane

namespace molvane {

void motrans_pack_square(std::string_view out, std::string_view in, int m) {
  if (!mp_master()) return;
  mem_array<double> x(i64{m} * m + 1), y(packed_size(m) + 1);
  dic_read(in, 0, x.data(), i64{m} * m * 8);
  // The packed matrix is the first argument here and in motrans_unpack_square; the last one sets
  // the direction, 0 from the square into the packed form and 1 back.
  block_get_put(y.data(), x.data(), m, m, mode_packed, 0, 0, m, m, 0);
  dic_write(out, 0, y.data(), packed_size(m) * 8);
}

void motrans_unpack_square(std::string_view out, std::string_view in, int m) {
  if (!mp_master()) return;
  mem_array<double> x(packed_size(m) + 1), y(i64{m} * m + 1);
  dic_read(in, 0, x.data(), packed_size(m) * 8);
  block_get_put(x.data(), y.data(), m, m, mode_packed, 0, 0, m, m, 1);
  dic_write(out, 0, y.data(), i64{m} * m * 8);
}

// Collects a row-distributed array [i][k][j][l] into one eightfold-packed list on node 0. Every
// node holds the full list while it works; for m = 2 there are 3 pairs and 6 elements.
void motrans_rows_to_packed4(std::string_view out, std::string_view in, int m) {
  const i64 total = packed_size(packed_size(m)), row = i64{m} * m * m;
  const int nodes = mp_nodes();
  mem_array<double> acc(total + 1), x(row + 1);
  std::fill_n(acc.data(), total, 0.0);
  for (int i = mp_node(); i < m; i += nodes) {
    dic_read(in, (i / nodes) * row * 8, x.data(), row * 8);
    // Each packed element once: from row i with j <= i, l <= k and pair(i, j) >= pair(k, l).
    for (int k = 0; k <= i; ++k)
      for (int j = 0; j <= i; ++j)
        for (int l = 0; l <= k; ++l) {
          const i64 ij = packed_slot(i, j), kl = packed_slot(k, l);
          if (kl <= ij) acc[packed_slot(ij, kl)] = x[(i64{k} * m + j) * m + l];
        }
  }
  // Each packed element is set from a single row i, hence on a single node, and is zero on the
  // others, so the sum only assembles the list and counts nothing twice.
  mp(acc.data(), total, mp_double, 0, '+');
  if (mp_master()) dic_write(out, 0, acc.data(), total * 8);
}

// Expands the packed list into full rows, giving all eight index orders of an element the same
// value. The source record comes first in the argument list, unlike in motrans_rows_to_packed4.
void motrans_packed4_to_rows(std::string_view in, std::string_view out, int m) {
  const i64 total = packed_size(packed_size(m)), row = i64{m} * m * m;
  const int nodes = mp_nodes();
  mem_array<double> p(total + 1), y(row + 1);
  if (mp_master()) dic_read(in, 0, p.data(), total * 8);
  mp_bcast(p.data(), total);
  // Orders the two indices before the slot is computed, since j may exceed i and l may exceed k
  // here; the two pair numbers are ordered in the same way before the lookup.
  const auto pair = [](int a, int b) { return a >= b ? packed_slot(a, b) : packed_slot(b, a); };
  for (int i = mp_node(); i < m; i += nodes) {
    for (int k = 0; k < m; ++k)
      for (int j = 0; j < m; ++j)
        for (int l = 0; l < m; ++l) {
          const i64 ij = pair(i, j), kl = pair(k, l);
          y[(i64{k} * m + j) * m + l] = p[ij >= kl ? packed_slot(ij, kl) : packed_slot(kl, ij)];
        }
    dic_write(out, (i / nodes) * row * 8, y.data(), row * 8);
  }
}

// Writes x A B over the columns first .. first + cnt - 1 of out, replacing what they held rather
// than adding to it; the other columns stay. A holds only its own cnt columns and is read from its
// start.
void motrans_fock_density_half(std::string_view out, std::string_view A, std::string_view B,
                               double x, int n, int first, int cnt) {
  if (!mp_master()) return;
  const i64 nc = i64{n} * cnt;
  mem_array<double> a(nc + 1), b(i64{cnt} * cnt + 1), y(nc + 1);
  dic_read(A, 0, a.data(), nc * 8);
  dic_read(B, 0, b.data(), i64{cnt} * cnt * 8);
  mat_mult_serial(a.data(), b.data(), y.data(), n, cnt, cnt, mode_dense, mode_dense, mode_dense, x,
                  0.0);
  dic_write(out, i64{first} * n * 8, y.data(), nc * 8);
}

// Forms beta out + alpha C_s D C_s^T in packed storage on node 0. D need not be symmetric: only
// the symmetric part of the product is kept, so an element D(0, 1) = 1 with D(1, 0) = 0 counts as
// 0.5 in each order.
void motrans_density_to_ao(std::string_view out, std::string_view mos, std::string_view D,
                           double alpha, double beta, int n, int first, int cnt) {
  if (!mp_master()) return;
  const i64 nc = i64{n} * cnt, np = packed_size(n);
  mem_array<double> c(nc + 1), d(i64{cnt} * cnt + 1), x(nc + 1), y(i64{n} * n + 1), o(np + 1);
  dic_read(mos, i64{n} * first * 8, c.data(), nc * 8);
  dic_read(D, 0, d.data(), i64{cnt} * cnt * 8);
  mat_mult_serial(c.data(), d.data(), x.data(), n, cnt, cnt, mode_dense, mode_dense, mode_dense,
                  1.0, 0.0);
  mat_mult_serial(x.data(), c.data(), y.data(), n, cnt, n, mode_dense, mode_transposed, mode_dense,
                  1.0, 0.0);
  // With beta = 0 the record is not read, so it need not exist yet. The buffer is still zeroed
  // because the loop multiplies it by beta, and zero times an uninitialised NaN would remain NaN.
  if (beta != 0)
    dic_read(out, 0, o.data(), np * 8);
  else
    std::fill_n(o.data(), np, 0.0);
  for (int mu = 0; mu < n; ++mu)
    for (int nu = 0; nu <= mu; ++nu)
      o[packed_slot(mu, nu)] =
          beta * o[packed_slot(mu, nu)] + 0.5 * alpha * (y[i64{nu} * n + mu] + y[i64{mu} * n + nu]);
  dic_write(out, 0, o.data(), np * 8);
}

} // namespace molvane
