/*
 * Builds the closed-shell MO Fock blocks and four-index integrals from three-index records. The
 * driver at the end turns both orbital indices of the three-index integrals into MOs, multiplies a
 * metric matrix onto the results in place, and forms the four-index blocks as matrix products over
 * the shared index of length M. Each stage reads records the previous one wrote, so their order is
 * fixed. In the product stage every node holds the full three-index inputs but computes and writes
 * just its own output rows, so all nodes must take part.
 */
#include "correlation/transform/motrans_ri.h"

#include "correlation/records/dist_record.h"
#include "correlation/transform/motrans_kernels.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/ri_transform.h"

#include <cstdint>
#include <functional>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Every row of a row-cyclic record of `rows` rows of `words` doubles into all (row r at r words)
// on every node: the owner reads each row and broadcasts it.
void gather_rows(std::string_view name, i64 words, int rows, double* all) {
  const int nodes = mp_nodes();
  // All nodes must call this with the same counts, since each turn of the loop is a broadcast they
  // join. With 3 nodes, row 7 is read by node 1 from slot 2, at byte 2 * words * 8.
  for (int r = 0; r < rows; ++r) {
    double* row = all + r * words;
    if (r % nodes == mp_node()) dic_read(name, (r / nodes) * words * 8, row, words * 8);
    mp_bcast(row, words, r % nodes);
  }
}

// The assembly frame: the inputs gathered (x_rows rows of x_words, then y_rows rows of y_words
// when Y is given) in one pool request with one output row; form(x, y, r, out row) for every
// output row r this node owns, written at its local slot.
void assemble(std::string_view out, i64 out_words, int out_rows, std::string_view X, i64 x_words,
              int x_rows, std::string_view Y, i64 y_words, int y_rows,
              const std::function<void(const double*, const double*, int, double*)>& form) {
  const i64 xs = x_words * x_rows, ys = Y.empty() ? 0 : y_words * y_rows;
  // An output row pairs one input row with every row of X, so X is needed whole on each node and
  // not just its local share.
  mem_array<double> work(xs + ys + out_words + 1);
  double *x = work.data(), *y = x + xs, *o = y + ys;
  gather_rows(X, x_words, x_rows, x);
  if (!Y.empty()) gather_rows(Y, y_words, y_rows, y);
  const int nodes = mp_nodes();
  for (int r = mp_node(); r < out_rows; r += nodes) {
    // The output buffer is reused without clearing, so form must set all out_words elements. The
    // callers do this with products of beta 0 whose blocks cover the row.
    form(x, Y.empty() ? x : y, r, o);
    dic_write(out, (r / nodes) * out_words * 8, o, out_words * 8);
  }
}

// A step under its timer: started, run, stopped and reported.
template <class F> void timed(std::string_view name, F&& body) {
  timer(name, '-');
  body();
  timer(name, '+');
  timer(name, 'r');
}

} // namespace

// Multiplies the packed symmetric M x M matrix onto each local row, read as M x width. Passing the
// same name for out and in is allowed: the row is read whole into x before y overwrites its slot,
// and no new record is allocated.
void motrans_ri_metric_rows(std::string_view out, std::string_view in, std::string_view metric,
                            int M, int width, int rows) {
  const i64 q = packed_size(M), words = i64{M} * width;
  if (out != in) alloc_dist_record(out, M, width, 1, rows, 1);
  mem_array<double> root(q + 1), x(words + 1), y(words + 1);
  // The matrix used is the second packed one in the record, hence the offset of q doubles: for M =
  // 3, q = 6 and reading starts at byte 48.
  if (mp_master()) dic_read(metric, 8 * q, root.data(), 8 * q);
  mp_bcast(root.data(), q);
  const int nodes = mp_nodes();
  for (int r = mp_node(); r < rows; r += nodes) {
    const i64 at = (r / nodes) * words * 8;
    dic_read(in, at, x.data(), words * 8);
    mat_mult_serial(root.data(), x.data(), y.data(), M, M, width, mode_packed, mode_dense,
                    mode_dense, 1.0, 0.0);
    dic_write(out, at, y.data(), words * 8);
  }
}

// Output row i is [j][l][k] = sum_P x_j(P, k) x_i(P, l), with k fastest.
void motrans_ri_rows_same(std::string_view out, std::string_view in, int M, int rows, int width) {
  const i64 block = i64{M} * width, pp = i64{width} * width;
  assemble(out, pp * rows, rows, in, block, rows, {}, 0, 0,
           [&](const double* x, const double*, int i, double* o) {
             const double* xi = x + i * block;
             for (int j = 0; j < rows; ++j)
               mat_mult_serial(x + j * block, xi, o + j * pp, width, M, width, mode_transposed,
                               mode_dense, mode_dense, 1.0, 0.0);
           });
}

void motrans_ri_rows_all(std::string_view out, std::string_view X, std::string_view Y, int M,
                         int rowsY, int width) {
  const i64 pp = i64{width} * width, xw = i64{M} * width, yw = i64{M} * rowsY;
  assemble(out, pp * rowsY, rowsY, X, xw, width, Y, yw, rowsY,
           [&](const double* x, const double* y, int k, double* o) {
             // The gathered rows of X lie end to end, so they serve as one M x width^2 matrix and
             // a single product fills the row. For width 3 and rowsY 2 it gives a 9 x 2 block.
             mat_mult_serial(x, y + k * yw, o, width * width, M, rowsY, mode_transposed, mode_dense,
                             mode_dense, 1.0, 0.0);
           });
}

void motrans_ri_rows_cross(std::string_view out, std::string_view X, std::string_view Y, int M,
                           int rowsY, int width) {
  const i64 xw = i64{M} * width, yw = i64{M} * rowsY, blk = i64{width} * rowsY;
  assemble(out, blk * rowsY, rowsY, X, xw, rowsY, Y, yw, rowsY,
           [&](const double* x, const double* y, int i, double* o) {
             // Block j is X_j^T Y_i, width x rowsY, so X must have rowsY rows here, unlike in
             // motrans_ri_rows_all, where it has width rows.
             for (int j = 0; j < rowsY; ++j)
               mat_mult_serial(x + j * xw, y + i * yw, o + j * blk, width, M, rowsY,
                               mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
           });
}

void motrans_ri_rows_cross_v(std::string_view out, std::string_view X, std::string_view Y, int M,
                             int rowsY, int width) {
  const i64 w = i64{M} * width, pp = i64{width} * width;
  assemble(out, pp * width, rowsY, X, w, width, Y, w, rowsY,
           [&](const double* x, const double* y, int k, double* o) {
             // Here X has width rows, so the row holds width blocks of width x width, X_l^T Y_k.
             for (int l = 0; l < width; ++l)
               mat_mult_serial(x + l * w, y + k * w, o + l * pp, width, M, width, mode_transposed,
                               mode_dense, mode_dense, 1.0, 0.0);
           });
}

void motrans_ri_closed(const motrans_ri_names& r, int M, int N, int Nc, int No, int Nv,
                       int singles) {
  const int of = Nc, vf = Nc + No;
  motrans_fock_half(r.Fno, r.fock, r.mos, N, of, No);
  motrans_fock_half(r.Fnv, r.fock, r.mos, N, vf, Nv);
  motrans_mo_block(r.Foo, r.Fno, r.mos, N, of, No, No);
  motrans_diagonal(r.eo, r.Foo, No);
  if (singles != 0) motrans_mo_block(r.Fvo, r.Fno, r.mos, N, vf, Nv, No);
  motrans_mo_block(r.Fvv, r.Fnv, r.mos, N, vf, Nv, Nv);
  motrans_diagonal(r.ev, r.Fvv, Nv);

  timed("transform. (m|nn) ->  (m|no)", [&] {
    ri_transform_mnn_to_mno(r.Rmno, r.index, r.data, r.mos, of, No, 1);
    ri_transform_mnn_to_mno(r.Rmnv, r.index, r.data, r.mos, vf, Nv, 1);
  });
  timed("transform. (m|no) ->  (m|oo)", [&] {
    // In these three calls the fourth and fifth arguments add up to the first column of the new
    // range: Nc for occupied, Nc + No for virtual. The fourth may be negative: Nc = 0 and No = 5
    // give -5 + 5 = 0.
    ri_transform_mno_to_mpo(r.Rmoo, r.Rmno, r.mos, Nc - No, No, No);
    ri_transform_mno_to_mpo(r.Rmvo, r.Rmno, r.mos, Nc, No, Nv);
    ri_transform_mno_to_mpo(r.Rmvv, r.Rmnv, r.mos, Nc + No - Nv, Nv, Nv);
  });
  timed("transform. (m|oo) ->  (k|oo)", [&] {
    // From here on the three records carry the metric factor, so each product below contains it
    // twice, once from either side. Repeating this step would apply it again.
    motrans_ri_metric_rows(r.Rmoo, r.Rmoo, r.metric, M, No, No);
    motrans_ri_metric_rows(r.Rmvo, r.Rmvo, r.metric, M, Nv, No);
    motrans_ri_metric_rows(r.Rmvv, r.Rmvv, r.metric, M, Nv, Nv);
  });
  timed("transform. (m|oo) -> (oo|oo)", [&] {
    motrans_ri_rows_same(r.Roooo, r.Rmoo, M, No, No);
    motrans_ri_rows_same(r.Rvvoo, r.Rmvo, M, No, Nv);
    motrans_ri_rows_all(r.Rvovo, r.Rmvv, r.Rmoo, M, No, Nv);
    if (singles != 0) {
      motrans_ri_rows_cross(r.Rvooo, r.Rmvo, r.Rmoo, M, No, Nv);
      motrans_ri_rows_cross_v(r.Rvvvo, r.Rmvv, r.Rmvo, M, No, Nv);
    }
    motrans_ri_rows_same(r.Rvvvv, r.Rmvv, M, Nv, Nv);
  });
}

} // namespace molvane
