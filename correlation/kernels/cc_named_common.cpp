#include "correlation/kernels/cc_named_common.h"

#include "linalg/gemm_core.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/vec.h"
#include "runtime/dic_view.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>

namespace molvane::cc {

namespace {

// The batch of the ladders from the pool's free doubles, less the rounding of the buffers to
// whole granules and the nI nJ nA doubles of the work matrix of a whole batch.
int ladder_batch(int nI, int nJ, int nA, int nB) {
  return ladder_rows(mem_available() / 8 - 64 - prod(nI, nJ) * nA, nI, nJ, nA, nB);
}

// This node's local rows l0 .. l0 + n - 1 of X (consecutive in the store) in place, when the store
// holds its records in memory; null otherwise (read_row copies them).
const double* view_local_rows(rec_name X, const dist_shape& s, i64 l0, i64 n) {
  return static_cast<const double*>(dic_view(X, 8 * s.local_offset(l0), 8 * n * s.row));
}

// The most X rows of a ladder taken side by side into one product: copied, and read in place.
constexpr int ladder_stack = 3;
constexpr int ladder_stack_in_place = 8;

} // namespace

int ladder_rows(long long available_doubles, int nI, int nJ, int nA, int nB) {
  const i64 fixed = prod(nA, nA) * nB + prod(nA, nJ);
  const i64 per_row = 2 * prod(nI, nA) * nB;
  if (nJ < 1) return 1;
  if (available_doubles < fixed || per_row == 0) return per_row == 0 ? nJ : 1;
  return static_cast<int>(std::clamp<i64>((available_doubles - fixed) / per_row, 1, nJ));
}

void ladder_pairs(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA, int nB,
                  bool same) {
  const dist_shape zs = rows_of(nJ, nI, nB, nA), xs = rows_of(nB, nA, nB, nA);
  const i64 blk = prod(nA, nB), row = zs.row;
  const int nb = ladder_batch(nI, nJ, nA, nB);
  // X rows of the node side by side, one product of depth g nA instead of g of depth nA (the
  // copies of Z, the largest matrix, read and written once per depth chunk of the product, not
  // once per X row): read in place when the store holds its records in memory (no copy of the
  // largest operand), otherwise copied, up to three where the pool has room beyond the batch.
  const bool in_place = view_local_rows(X, xs, 0, 0) != nullptr;
  const i64 w_words = prod(nI, nJ) * nA, x_words = in_place ? 0 : xs.row;
  const i64 spare = mem_available() / 8 - 2 * nb * row - x_words - w_words - 256;
  const int stack =
      static_cast<int>(std::clamp<i64>(1 + spare / std::max<i64>(1, x_words + w_words), 1,
                                       in_place ? ladder_stack_in_place : ladder_stack));
  work_block w({nb * row, nb * row, stack * x_words, stack * w_words});
  double *zc = w[0], *wm = w[3];
  const auto blocks_of = [&](int j) { return same ? j + 1 : nI; };
  for (int j0 = 0; j0 < nJ; j0 += nb) {
    const int j1 = std::min(nJ, j0 + nb);
    // The copies of the blocks of the batch's rows lie one after another, so that the products
    // of all rows j with one vvvv row d are one product, the columns (j, i).
    i64 columns = 0;
    for (int j = j0; j < j1; ++j) columns += blocks_of(j);
    const i64 words = columns * blk;
    // On one host the Y rows of the batch lie in the host area, placed by their owners, and the
    // copies of Z are summed through it (in rounds of a (nodes + 1)-th of it); otherwise
    // each Y row is broadcast and each Z row summed onto its owner.
    const i64 chunk =
        std::max<i64>(1, std::min<i64>(words, std::max<i64>(words / (zs.nodes + 1), i64{1} << 16)));
    const host_block host({zs.nodes > 1 ? std::max(words, (zs.nodes + 1) * chunk) : 0});
    double* yc = host.held() ? host[0] : w[1];
    for (int j = j0, at = 0; j < j1; at += blocks_of(j), ++j) {
      const i64 count = blocks_of(j) * blk;
      row_result_start(Z, zs, j, zc + at * blk, count, zform::added);
      if (!host.held())
        share_row(Y, zs, j, yc + at * blk, count);
      else if (owns(zs, j))
        read_row(Y, zs, j, yc + at * blk, 0, count);
    }
    if (host.held()) mp_host_area_fence();
    for (i64 l0 = 0; l0 < xs.local_rows; l0 += stack) {
      const int g = static_cast<int>(std::min<i64>(stack, xs.local_rows - l0));
      const double* xg = in_place ? view_local_rows(X, xs, l0, g) : w[2];
      for (int q = 0; q < g && !in_place; ++q)
        read_row(X, xs, xs.global_row(l0 + q), w[2] + q * xs.row);
      // W((q, c), (j, i)) = w Y[j][i][d_q][c], w = 2 for i < j of a same-spin block, else 1.
      i64 column = 0;
      for (int j = j0; j < j1; ++j)
        for (int i = 0; i < blocks_of(j); ++i, ++column) {
          const double f = same && i < j ? 2.0 : 1.0;
          for (int q = 0; q < g; ++q) {
            const double* yi = yc + column * blk + prod(xs.global_row(l0 + q), nA);
            double* wi = wm + (column * g + q) * nA;
            for (int c = 0; c < nA; ++c) wi[c] = f * yi[c];
          }
        }
      // Z copies (nA nB x columns) += alpha X_d.. (nA nB x g nA) W (g nA x columns).
      mat_mult_serial(xg, wm, zc, nA * nB, g * nA, static_cast<int>(columns), mode_dense,
                      mode_dense, mode_dense, alpha, 1.0);
    }
    if (!host.held()) {
      for (int j = j0, at = 0; j < j1; at += blocks_of(j), ++j)
        row_result_finish(Z, zs, j, zc + at * blk, blocks_of(j) * blk);
      continue;
    }
    // Every node done with Y before the area takes the sums; each owner keeps the sums of its
    // rows and writes them.
    mp_host_area_fence();
    host_sum(host[0], chunk, zc, words, [&](i64 e0, i64 e1, const double* sums) {
      for (int j = j0, at = 0; j < j1; at += blocks_of(j), ++j) {
        const i64 r0 = std::max(e0, at * blk), r1 = std::min(e1, (at + blocks_of(j)) * blk);
        if (owns(zs, j) && r1 > r0) vec_copy(zc + r0, sums + (r0 - e0), r1 - r0);
      }
    });
    for (int j = j0, at = 0; j < j1; at += blocks_of(j), ++j)
      if (owns(zs, j)) write_row(Z, zs, j, zc + at * blk, 0, blocks_of(j) * blk);
  }
}

void ladder_density(rec_name Z, rec_name Y, rec_name X, double alpha, double beta, int nI, int nJ,
                    int nA, int nD, bool adapt) {
  const dist_shape zs = rows_of(nD, nA, nD, nA), ys = rows_of(nJ, nI, nD, nA);
  const i64 blk = prod(nA, nD), row = ys.row, ia = prod(nI, nA);
  const int nb = ladder_batch(nI, nJ, nA, nD);
  work_block w({nb * row, nb * row, zs.row, prod(nI, nJ) * nA});
  double *yc = w[0], *xc = w[1], *zr = w[2], *wm = w[3];
  if (beta == 0) {
    vec_fill(zr, 0.0, zs.row);
    for (i64 l = 0; l < zs.local_rows; ++l) write_row(Z, zs, zs.global_row(l), zr);
  }
  for (int j0 = 0; j0 < nJ; j0 += nb) {
    const int j1 = std::min(nJ, j0 + nb);
    for (int j = j0; j < j1; ++j) {
      double* y = yc + (j - j0) * row;
      share_row(Y, ys, j, y);
      share_row(X, ys, j, xc + (j - j0) * row);
      if (adapt) spin_adapt_blocks(y, nI, nA);
    }
    const int depth = (j1 - j0) * nI;
    for (i64 l = 0; l < zs.local_rows; ++l) {
      const int d = zs.global_row(l);
      read_row(Z, zs, d, zr);
      // W(c, (j, i)) = Y^[j][i][d][c]; Z_d (t, c) += alpha X (t, (j, i)) W^T ((j, i), c), the X
      // rows of the batch side by side.
      for (int j = j0; j < j1; ++j)
        copy_strided(wm + (j - j0) * ia, yc + (j - j0) * row + prod(d, nA), nA, nI, blk);
      mat_mult_serial(xc, wm, zr, nA * nD, depth, nA, mode_dense, mode_transposed, mode_dense,
                      alpha, 1.0);
      write_row(Z, zs, d, zr);
    }
  }
}

bool pool_holds_everywhere(i64 words) {
  int fits = mem_available() / 8 > words + (i64{1} << 16) ? 1 : 0;
  mp(&fits, 1, mp_int, 0, '<');
  mp(&fits, 1, mp_int, 0, 'b');
  return fits != 0;
}

void hole_ladder_rows(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA,
                      int nB, const double* y_whole) {
  const dist_shape zs = rows_of(nJ, nI, nB, nA), xs = rows_of(nJ, nI, nJ, nI);
  const i64 ji = prod(nJ, nI), lk = prod(nJ, nI);
  const int y_rows = y_whole != nullptr ? 0 : zs.rows;
  const i64 y_words = y_rows * zs.row;
  if (pool_holds_everywhere((y_rows + 2) * (zs.row + 8) + xs.rows * (xs.row + 8) + lk * nI)) {
    // The whole X and Y on every node (each row broadcast once from its owner, Y unless the
    // caller holds it already); every node forms its own rows j of Z from all rows l, with no
    // sums over nodes, so Z takes the same values on any number of nodes (those of the
    // row-by-row form on one).
    work_block w({zs.row, y_words, xs.rows * xs.row, lk * nI});
    double *z = w[0], *x = w[2], *wm = w[3];
    const double* y = y_whole;
    if (y == nullptr) {
      share_whole(Y, zs, w[1]);
      y = w[1];
    }
    share_whole(X, xs, x);
    for (i64 n = 0; n < zs.local_rows; ++n) {
      const int j = zs.global_row(n);
      row_prepare_local(Z, zs, j, z, zs.row, zform::added);
      // W_l^T(i, k) = X[l][k][j][i]; Z row (t, i) += alpha Y row l (t, k) W_l (k, i), l in order.
      copy_strided(wm, x + prod(j, nI), nI, static_cast<int>(lk), ji);
      for (int l = 0; l < nJ; ++l)
        mat_mult_serial(y + l * zs.row, wm + l * prod(nI, nI), z, nA * nB, nI, nI, mode_dense,
                        mode_transposed, mode_dense, alpha, 1.0);
      write_row(Z, zs, j, z);
    }
    return;
  }
  work_block w({zs.row, xs.row, zs.row, prod(nI, nI)});
  double *z = w[0], *xr = w[1], *yr = w[2], *wm = w[3];
  for (int j = 0; j < nJ; ++j) {
    row_result_start(Z, zs, j, z, zs.row, zform::added);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int r = xs.global_row(l);
      read_row(X, xs, r, xr);
      read_row(Y, zs, r, yr);
      // W[k][i] = X[l][k][j][i] (row-major); Z row (t, i) += alpha Y row (t, k) W (k, i).
      for (int k = 0; k < nI; ++k) vec_copy(wm + prod(k, nI), xr + k * ji + prod(j, nI), nI);
      mat_mult_serial(yr, wm, z, nA * nB, nI, nI, mode_dense, mode_transposed, mode_dense, alpha,
                      1.0);
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

void hole_ladder_shared(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA,
                        int nB) {
  const dist_shape zs = rows_of(nJ, nI, nB, nA), xs = rows_of(nJ, nI, nJ, nI);
  if (pool_holds_everywhere(nJ * zs.row + zs.row + xs.row + 64)) {
    // The whole Y on every node (each row broadcast once); every node forms its own rows j of
    // Z from its row j of X by one product, with no sums over nodes, so Z takes the same values
    // on any number of nodes.
    work_block w({nJ * zs.row, zs.row, xs.row});
    double *y = w[0], *z = w[1], *xj = w[2];
    share_whole(Y, zs, y);
    for (i64 n = 0; n < zs.local_rows; ++n) {
      const int j = zs.global_row(n);
      row_prepare_local(Z, zs, j, z, zs.row, zform::added);
      read_row(X, xs, j, xj);
      // Z row (t, i) += alpha Y (t, (l, k)) X row j ((l, k), i).
      mat_mult_serial(y, xj, z, nA * nB, nJ * nI, nI, mode_dense, mode_dense, mode_dense, alpha,
                      1.0);
      write_row(Z, zs, j, z);
    }
    return;
  }
  work_block w({zs.row, xs.row, zs.row, prod(nI, nI)});
  double *z = w[0], *xj = w[1], *yr = w[2], *wm = w[3];
  for (int j = 0; j < nJ; ++j) {
    row_result_start(Z, zs, j, z, zs.row, zform::added);
    share_row(X, xs, j, xj);
    for (i64 l = 0; l < zs.local_rows; ++l) {
      const int r = zs.global_row(l);
      read_row(Y, zs, r, yr);
      // W(k, i) = X[j][i][l][k]; Z row (t, i) += alpha Y row l (t, k) W (k, i).
      copy_strided(wm, xj + prod(r, nI), nI, nI, prod(nJ, nI));
      mat_mult_serial(yr, wm, z, nA * nB, nI, nI, mode_dense, mode_dense, mode_dense, alpha, 1.0);
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

namespace {

// The owner-computes form of ring_gather, when every pool has room: X on every node in the
// order Xc[k][l][i][a] (the whole X gathered), and for this node's rows j G[k][l][n][b] = Y^
// (n the local index of row j: the blocks j of every Y row l, sent by their owners, or with
// mY = -1 the node's own rows of Y); then one product C((i, a), (n, b)) = alpha Xc G^T for all its
// rows, added into the rows of Z. No row of Z is summed over nodes, so Z takes the same values on
// any number of nodes.
bool ring_gather_owner(rec_name Z, rec_name X, rec_name Y, double alpha, const dist_shape& zs,
                       const dist_shape& xs, const dist_shape& ys, int nI, int nk, int nl, int nA,
                       int nB, int mX, int mY, int mZ) {
  const i64 kl = prod(nk, nl), ia = prod(nI, nA), ab = prod(nA, nB), nj = zs.local_rows;
  const i64 kb = prod(nk, nB);
  // With mY = 1, one message of Y blocks: the rows l of one node, the rows j of another.
  const i64 t_words = mY == -1 ? 0 : rows_on(ys, 0) * rows_on(zs, 0) * kb;
  const i64 x_words = xs.rows * xs.row;
  const i64 words = kl * ia + kl * nj * nB + nj * nB * ia + x_words + ys.row + zs.row + t_words;
  if (!pool_holds_everywhere(words + 64)) return false;
  // On one host the whole X, and with mY = 1 the whole Y, lie once in the host area (each node
  // placing its own rows), and nothing is sent.
  const host_block host({x_words, mY == -1 ? 0 : ys.rows * ys.row});
  const bool held = host.held();
  work_block w({kl * ia, kl * nj * nB, nj * nB * ia, held ? 0 : x_words, ys.row, zs.row,
                held ? 0 : t_words});
  double *xc = w[0], *g = w[1], *c = w[2], *yr = w[4], *z = w[5], *t = w[6];
  double* xw = held ? host[0] : w[3];
  if (held) {
    place_own_rows(X, xs, xw, [](double*) {});
    if (mY != -1) place_own_rows(Y, ys, host[1], [](double*) {});
    mp_host_area_fence();
  } else {
    share_whole(X, xs, xw);
  }
  for (int r = 0; r < xs.rows; ++r) {
    const double* xr = xw + r * xs.row;
    if (mX == -1) {
      // Row i = r: X[i][k][l][a].
      for (i64 q = 0; q < kl; ++q) vec_copy(xc + q * ia + prod(r, nA), xr + q * nA, nA);
    } else {
      // Row k = r: X[k][i][l][a].
      for (int i = 0; i < nI; ++i)
        for (int l = 0; l < nl; ++l)
          vec_copy(xc + (prod(r, nl) + l) * ia + prod(i, nA), xr + (prod(i, nl) + l) * nA, nA);
    }
  }
  const auto g_at = [&](int k, int l, i64 n) { return g + ((prod(k, nl) + l) * nj + n) * nB; };
  if (mY == -1) {
    // Y[j][l][k][b]: the node's own rows j.
    for (i64 n = 0; n < nj; ++n) {
      read_row(Y, ys, zs.global_row(n), yr);
      for (int l = 0; l < nl; ++l)
        for (int k = 0; k < nk; ++k) vec_copy(g_at(k, l, n), yr + (prod(l, nk) + k) * nB, nB);
    }
  } else {
    // Y[l][j][k][b]: block j of every row l for this node's rows j, from the host area; across
    // hosts each node reads the blocks of its rows l that another node's rows j need and sends
    // them to it (pairwise exchanges): only these blocks move, not every row of Y to every node.
    const auto place = [&](int l, i64 n, const double* block) {
      for (int k = 0; k < nk; ++k) vec_copy(g_at(k, l, n), block + prod(k, nB), nB);
    };
    if (held) {
      for (int l = 0; l < ys.rows; ++l)
        for (i64 n = 0; n < nj; ++n) place(l, n, host[1] + l * ys.row + zs.global_row(n) * kb);
    } else {
      for (i64 a = 0; a < ys.local_rows; ++a)
        for (i64 n = 0; n < nj; ++n) {
          read_row(Y, ys, ys.global_row(a), yr, zs.global_row(n) * kb, kb);
          place(ys.global_row(a), n, yr);
        }
    }
    if (!held)
      exchange_with_each(
          [&](int q) {
            const i64 nq = rows_on(zs, q);
            for (i64 a = 0; a < ys.local_rows; ++a)
              for (i64 m = 0; m < nq; ++m)
                read_row(Y, ys, ys.global_row(a), t + (a * nq + m) * kb, (q + m * zs.nodes) * kb,
                         kb);
            mp(t, ys.local_rows * nq * kb, mp_double, q, 's');
          },
          [&](int q) {
            const i64 lq = rows_on(ys, q);
            mp(t, lq * nj * kb, mp_double, q, 'r');
            for (i64 a = 0; a < lq; ++a)
              for (i64 n = 0; n < nj; ++n)
                place(static_cast<int>(q + a * ys.nodes), n, t + (a * nj + n) * kb);
          });
  }
  const i64 columns = nj * nB;
  if (columns == 0 || ia == 0) return true;
  if (kl > 0)
    mat_mult_serial(xc, g, c, static_cast<int>(ia), static_cast<int>(kl), static_cast<int>(columns),
                    mode_dense, mode_transposed, mode_dense, alpha, 0.0);
  else
    vec_fill(c, 0.0, columns * ia);
  for (i64 n = 0; n < nj; ++n) {
    const int j = zs.global_row(n);
    const double* cn = c + n * nB * ia;
    row_prepare_local(Z, zs, j, z, zs.row, zform::added);
    for (int i = 0; i < nI; ++i) {
      double* zi = z + i * ab;
      if (mZ == -1) {
        // Z[j][i][a][b].
        for (int a = 0; a < nA; ++a)
          for (int b = 0; b < nB; ++b) zi[prod(a, nB) + b] += cn[b * ia + prod(i, nA) + a];
      } else {
        // Z[j][i][b][a].
        for (int b = 0; b < nB; ++b) vec_axpy(zi + prod(b, nA), cn + b * ia + prod(i, nA), 1.0, nA);
      }
    }
    write_row(Z, zs, j, z);
  }
  return true;
}

} // namespace

void ring_gather(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nk, int nl,
                 int nA, int nB, int mX, int mY, int mZ) {
  const dist_shape zs = rows_of(nJ, nI, mZ == -1 ? nA : nB, mZ == -1 ? nB : nA);
  const dist_shape xs = mX == -1 ? rows_of(nI, nk, nl, nA) : rows_of(nk, nI, nl, nA);
  const dist_shape ys = mY == -1 ? rows_of(nJ, nl, nk, nB) : rows_of(nl, nJ, nk, nB);
  if (ring_gather_owner(Z, X, Y, alpha, zs, xs, ys, nI, nk, nl, nA, nB, mX, mY, mZ)) return;
  // Row by row: the gathered G for row j on every node, each node's X rows added into a copy of
  // Z row j, the copies summed onto its owner.
  const i64 lb = prod(nl, nB), kb = prod(nk, nB), la = prod(nl, nA), ab = prod(nA, nB);
  const i64 g_size = prod(nk, nl) * nB;
  work_block w({zs.row, xs.row, ys.row, g_size});
  double *z = w[0], *xr = w[1], *yr = w[2], *g = w[3];
  const storage_mode mc = mZ == -1 ? mode_transposed : mode_dense;
  for (int j = 0; j < nJ; ++j) {
    // G[k][l][b]: the (k, l) x b matrix read row-major.
    if (mY == -1) {
      if (owns(ys, j)) {
        read_row(Y, ys, j, yr);
        for (int k = 0; k < nk; ++k)
          for (int l = 0; l < nl; ++l)
            vec_copy(g + k * lb + prod(l, nB), yr + l * kb + prod(k, nB), nB);
      }
      mp_bcast(g, g_size, ys.owner(j));
    } else {
      vec_fill(g, 0.0, g_size);
      for (i64 l = 0; l < ys.local_rows; ++l) {
        const int r = ys.global_row(l);
        read_row(Y, ys, r, yr, j * kb, kb);
        for (int k = 0; k < nk; ++k) vec_copy(g + k * lb + prod(r, nB), yr + prod(k, nB), nB);
      }
      mp_sum(g, g_size, zs.owner(j));
      mp_bcast(g, g_size, zs.owner(j));
    }
    row_result_start(Z, zs, j, z, zs.row, zform::added);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int r = xs.global_row(l);
      read_row(X, xs, r, xr);
      if (mX == -1) {
        // Row i = r: Z block i += alpha X_i (a, (k, l)) G ((k, l), b).
        mat_mult_serial(xr, g, z + r * ab, nA, nk * nl, nB, mode_dense, mode_transposed, mc, alpha,
                        1.0);
      } else {
        // Row k = r: Z block i += alpha X_k[i] (a, l) G[k] (l, b).
        for (int i = 0; i < nI; ++i)
          mat_mult_serial(xr + i * la, g + r * lb, z + i * ab, nA, nl, nB, mode_dense,
                          mode_transposed, mc, alpha, 1.0);
      }
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

void pair_overlap(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI, int nJ,
                  int nA, int nB, bool adapt, const double* x_whole) {
  const dist_shape zs = rows_of(nJ, nI, nJ, nI), ys = rows_of(nJ, nI, nB, nA);
  const i64 ji = prod(nJ, nI);
  // C(l, i) = alpha sum_t X[k][l][t] Y^[j][i][t], added into the copy z of Z row j.
  const auto add_row = [&](double* z, const double* xr, const double* yj, int k, double* c) {
    mat_mult_serial(xr, yj, c, nI, nA * nB, nI, mode_transposed, mode_dense, mode_dense, alpha,
                    0.0);
    for (int i = 0; i < nI; ++i) vec_axpy(z + i * ji + prod(k, nI), c + prod(i, nI), 1.0, nI);
  };
  const i64 x_words = x_whole != nullptr ? 0 : ys.rows * ys.row;
  if (pool_holds_everywhere(zs.row + ys.row + x_words + prod(nI, nI) + 32)) {
    // The whole X on every node (each row broadcast once from its owner, unless the caller
    // holds it already); every node forms its own rows j of Z from its row j of Y and all rows
    // k of X in order: no sums over nodes, so Z takes the same values on any number of nodes
    // (those of the row-by-row form on one).
    work_block w({zs.row, ys.row, x_words, prod(nI, nI)});
    double *z = w[0], *yj = w[1], *c = w[3];
    const double* x = x_whole;
    if (x == nullptr) {
      share_whole(X, ys, w[2]);
      x = w[2];
    }
    for (i64 n = 0; n < zs.local_rows; ++n) {
      const int j = zs.global_row(n);
      row_prepare_local(Z, zs, j, z, zs.row, zform::scaled, beta);
      read_row(Y, ys, j, yj);
      if (adapt) spin_adapt_blocks(yj, nI, nA);
      for (int k = 0; k < nJ; ++k) add_row(z, x + k * ys.row, yj, k, c);
      write_row(Z, zs, j, z);
    }
    return;
  }
  work_block w({zs.row, ys.row, ys.row, prod(nI, nI)});
  double *z = w[0], *yj = w[1], *xr = w[2], *c = w[3];
  for (int j = 0; j < nJ; ++j) {
    row_result_start(Z, zs, j, z, zs.row, zform::scaled, beta);
    share_row(Y, ys, j, yj);
    if (adapt) spin_adapt_blocks(yj, nI, nA);
    for (i64 l = 0; l < ys.local_rows; ++l) {
      const int k = ys.global_row(l);
      read_row(X, ys, k, xr);
      add_row(z, xr, yj, k, c);
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

void exchange_gather(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI, int nJ,
                     int nL, int nA, int nC, bool adapt) {
  const dist_shape zs = rows_of(nJ, nI, nJ, nA), xs = rows_of(nJ, nL, nJ, nC),
                   ys = rows_of(nL, nI, nC, nA);
  const i64 ja = prod(nJ, nA), jc = prod(nJ, nC), ca = prod(nC, nA), g_size = prod(nL, nJ) * nC;
  work_block w({zs.row, xs.row, ys.row, g_size, ca});
  double *z = w[0], *xr = w[1], *yr = w[2], *g = w[3], *yh = w[4];
  for (int j = 0; j < nJ; ++j) {
    // G[l][k][b] = X[k][l][j][b], gathered from the X rows k.
    vec_fill(g, 0.0, g_size);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int k = xs.global_row(l);
      read_row(X, xs, k, xr);
      for (int ll = 0; ll < nL; ++ll)
        vec_copy(g + (prod(ll, nJ) + k) * nC, xr + ll * jc + prod(j, nC), nC);
    }
    mp_sum(g, g_size, zs.owner(j));
    mp_bcast(g, g_size, zs.owner(j));
    row_result_start(Z, zs, j, z, zs.row, zform::scaled, beta);
    for (i64 l = 0; l < ys.local_rows; ++l) {
      const int r = ys.global_row(l);
      read_row(Y, ys, r, yr);
      for (int i = 0; i < nI; ++i) {
        // Z block i (a, k) += alpha Y^_li (a, b) G_l (b, k).
        const double* y = yr + i * ca;
        if (adapt) {
          vec_copy(yh, y, ca);
          spin_adapt_blocks(yh, 1, nA);
          y = yh;
        }
        mat_mult_serial(y, g + r * jc, z + i * ja, nA, nC, nJ, mode_dense, mode_dense, mode_dense,
                        alpha, 1.0);
      }
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

namespace {

// dst (rows x cols, row r at dst + r ld_dst) := or += src, element (r, c) of src at
// src[r ld_src + c] or, transposed, at src[c ld_src + r].
void place_block(double* dst, i64 ld_dst, const double* src, i64 ld_src, int rows, int cols,
                 bool transposed, bool add) {
  if (!transposed) {
    for (int r = 0; r < rows; ++r) {
      if (add)
        vec_axpy(dst + r * ld_dst, src + r * ld_src, 1.0, cols);
      else
        vec_copy(dst + r * ld_dst, src + r * ld_src, cols);
    }
    return;
  }
  // In tiles of 16 x 16, so that the strided reads stay in cache.
  constexpr int tile = 16;
  for (int r0 = 0; r0 < rows; r0 += tile)
    for (int c0 = 0; c0 < cols; c0 += tile) {
      const int r1 = std::min(rows, r0 + tile), c1 = std::min(cols, c0 + tile);
      for (int r = r0; r < r1; ++r) {
        double* d = dst + r * ld_dst;
        if (add)
          for (int c = c0; c < c1; ++c) d[c] += src[c * ld_src + r];
        else
          for (int c = c0; c < c1; ++c) d[c] = src[c * ld_src + r];
      }
    }
}

// The three matrices of ring_product, each row-major with the rows of one record row
// consecutive: A((j, b), (k, c)) = Y[j][k][b][c] (M x K), B((k, c), (i, a)) = X[k][i][c][a]
// (K x N), C((j, b), (i, a)) (M x N).
struct ring_matrices {
  const ring_blocks& r;
  i64 M, K, N;
  explicit ring_matrices(const ring_blocks& blocks)
      : r(blocks), M(prod(r.nJ, r.nB)), K(prod(r.nK, r.nC)), N(prod(r.nI, r.nA)) {}

  // A record row of `blocks` blocks [s][f] (or [f][s] when transposed; 2B - B^T first when
  // adapted, which changes the row) as the rows s of dst (leading dimension ld), block q at
  // columns q nf: the rows (k, c) of B from X row k, the rows (j, b) of A from Y row j.
  static void place_row(double* dst, i64 ld, double* row, int blocks, int ns, int nf,
                        bool transposed, bool adapt) {
    if (adapt) spin_adapt_blocks(row, blocks, ns);
    for (int q = 0; q < blocks; ++q)
      place_block(dst + prod(q, nf), ld, row + q * prod(ns, nf), transposed ? ns : nf, ns, nf,
                  transposed, false);
  }
  void place_x(double* b, double* x) const {
    place_row(b, N, x, r.nI, r.nC, r.nA, r.x_transposed, r.x_adapt);
  }
  void place_y(double* a, double* y) const {
    place_row(a, K, y, r.nK, r.nB, r.nC, r.y_transposed, r.y_adapt);
  }
  // Rows (j, b) of C at c added into the copy z of Z row j.
  void add_to_z(double* z, const double* c) const {
    const i64 ab = prod(r.nA, r.nB);
    for (int i = 0; i < r.nI; ++i) {
      if (r.z_transposed)
        place_block(z + i * ab, r.nB, c + prod(i, r.nA), N, r.nA, r.nB, true, true);
      else
        place_block(z + i * ab, r.nA, c + prod(i, r.nA), N, r.nB, r.nA, false, true);
    }
  }
  // Rows [r0, r1) of C := alpha A B, A of `rows` rows (the product as C^T = B^T A^T, both
  // read column-major).
  void multiply(double* c, const double* a, i64 rows, const double* b, i64 r0, i64 r1,
                double alpha) const {
    if (r1 <= r0 || N == 0) return;
    vec_fill(c + r0 * N, 0.0, (r1 - r0) * N);
    if (alpha == 0) return;
    gemm::multiply(c + r0 * N, N, {b, static_cast<int>(N), static_cast<int>(K), mode_dense}, 0,
                   {a, static_cast<int>(K), static_cast<int>(rows), mode_dense},
                   static_cast<int>(r0), static_cast<int>(N), static_cast<int>(K),
                   static_cast<int>(r1 - r0), alpha);
  }
};

} // namespace

bool ring_product(rec_name Z, rec_name X, rec_name Y, const double* x_whole, double alpha,
                  double beta, const ring_blocks& r) {
  const ring_matrices m(r);
  const dist_shape zs = rows_of(r.nJ, r.nI, r.nB, r.nA), xs = rows_of(r.nK, r.nI, r.nC, r.nA),
                   ys = rows_of(r.nJ, r.nK, r.nB, r.nC);
  constexpr i64 limit = i64{1} << 30;
  if (m.M >= limit || m.K >= limit || m.N >= limit) return false;
  const int group = static_cast<int>(std::clamp<i64>(zs.local_rows, 1, 4));
  const i64 rows_words = xs.row + ys.row + zs.row + 64, b_words = m.K * m.N;
  const bool shared = zs.nodes > 1;
  const host_block host({shared ? b_words : 0, shared ? m.M * m.K : 0, shared ? m.M * m.N : 0});
  // Room for the whole X in every pool (unless a copy is held and the host area takes B) beside
  // the node's share of Y and C: the same decision for both forms.
  const i64 share = (m.M * (m.K + m.N) + zs.nodes - 1) / zs.nodes;
  const i64 own = group * (ys.row + zs.row);
  const i64 need = host.held() ? (x_whole != nullptr ? 0 : b_words) + share : b_words + own;
  if (!pool_holds_everywhere(need + rows_words)) return false;
  const auto x_row = [&](int k, double* xr) {
    if (x_whole != nullptr)
      vec_copy(xr, x_whole + k * xs.row, xs.row);
    else
      read_row(X, xs, k, xr);
  };
  if (host.held()) {
    double *b = host[0], *a = host[1], *c = host[2];
    work_block w({xs.row, ys.row, zs.row});
    double *xr = w[0], *yr = w[1], *z = w[2];
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int k = xs.global_row(l);
      x_row(k, xr);
      m.place_x(b + k * xs.row, xr);
    }
    for (i64 l = 0; l < ys.local_rows; ++l) {
      const int j = ys.global_row(l);
      read_row(Y, ys, j, yr);
      m.place_y(a + j * ys.row, yr);
    }
    mp_host_area_fence();
    // An even share of the rows of C, on multiples of the micro-panel height.
    const auto bound = [&](int q) {
      return q == zs.nodes ? m.M : std::min(m.M, (m.M * q / zs.nodes + 4) / 8 * 8);
    };
    m.multiply(c, a, m.M, b, bound(zs.node), bound(zs.node + 1), alpha);
    mp_host_area_fence();
    for (i64 l = 0; l < zs.local_rows; ++l) {
      const int j = zs.global_row(l);
      row_prepare_local(Z, zs, j, z, zs.row, zform::scaled, beta);
      m.add_to_z(z, c + j * zs.row);
      write_row(Z, zs, j, z);
    }
    return true;
  }
  // Every node holds the whole B (its own rows placed, then exchanged, or all from x_whole) and
  // forms its own rows j, up to `group` at a time.
  work_block w({b_words, group * ys.row, group * zs.row, xs.row, ys.row, zs.row});
  double *b = w[0], *a = w[1], *c = w[2], *xr = w[3], *yr = w[4], *z = w[5];
  for (int k = 0; k < xs.rows; ++k)
    if (x_whole != nullptr || owns(xs, k)) {
      x_row(k, xr);
      m.place_x(b + k * xs.row, xr);
    }
  if (x_whole == nullptr) share_whole_rows(xs, b);
  for (i64 n0 = 0; n0 < zs.local_rows; n0 += group) {
    const int g = static_cast<int>(std::min<i64>(group, zs.local_rows - n0));
    for (int q = 0; q < g; ++q) {
      read_row(Y, ys, zs.global_row(n0 + q), yr);
      m.place_y(a + q * ys.row, yr);
    }
    m.multiply(c, a, prod(g, r.nB), b, 0, prod(g, r.nB), alpha);
    for (int q = 0; q < g; ++q) {
      const int j = zs.global_row(n0 + q);
      row_prepare_local(Z, zs, j, z, zs.row, zform::scaled, beta);
      m.add_to_z(z, c + q * zs.row);
      write_row(Z, zs, j, z);
    }
  }
  return true;
}

namespace {

// Z[j][i][t] += alpha sum_{k,c} X[k][c][t] Y[j][i][k][c] through the host area, when the nodes
// run on one host and every pool has room for its share of the whole X, Y and Z: both operands
// whole in the host area (each node placing its own rows), which makes them the matrices
// X(t, (k, c)) and Y((k, c), (j, i)); every node forms its even share of the rows t of
// C = alpha X Y in one product over the whole depth (k, c), so that every element of C is
// formed the same way on any number of nodes; then every node adds the columns (j, i) of its
// own rows j of Z. Returns false, with nothing done, without the host area or the room.
bool particle_hole_host(rec_name Z, const dist_shape& zs, rec_name X, const dist_shape& xs,
                        rec_name Y, const dist_shape& ys, double alpha, int nT, int nC) {
  const i64 x_words = xs.rows * xs.row, y_words = ys.rows * ys.row, z_words = zs.rows * zs.row;
  const i64 depth = static_cast<i64>(xs.rows) * nC, columns = zs.rows * (zs.row / std::max(nT, 1));
  if (z_words == 0 || depth == 0 || depth > (i64{1} << 30) || columns > (i64{1} << 30))
    return false;
  if (!pool_holds_everywhere((x_words + y_words + z_words) / zs.nodes + zs.row + 64)) return false;
  const host_block host({x_words, y_words, z_words});
  if (!host.held()) return false;
  double *x = host[0], *y = host[1], *c = host[2];
  place_own_rows(X, xs, x, [](double*) {});
  host_whole_prepared(Y, ys, y, [](double*) {});
  const i64 t0 = static_cast<i64>(nT) * zs.node / zs.nodes,
            t1 = static_cast<i64>(nT) * (zs.node + 1) / zs.nodes;
  if (t1 > t0) {
    for (i64 q = 0; q < columns; ++q) vec_fill(c + q * nT + t0, 0.0, t1 - t0);
    gemm::multiply(c + t0, nT, {x, nT, static_cast<int>(depth), mode_dense}, static_cast<int>(t0),
                   {y, static_cast<int>(depth), static_cast<int>(columns), mode_dense}, 0,
                   static_cast<int>(t1 - t0), static_cast<int>(depth), static_cast<int>(columns),
                   alpha);
  }
  mp_host_area_fence();
  // Row j of Z is the columns (j, i) of C, one after another.
  work_block w({zs.row});
  for (i64 l = 0; l < zs.local_rows; ++l) {
    const int j = zs.global_row(l);
    read_row(Z, zs, j, w[0]);
    vec_axpy(w[0], c + zs.row * j, 1.0, zs.row);
    write_row(Z, zs, j, w[0]);
  }
  return true;
}

} // namespace

void particle_hole_rows(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nC,
                        int nS) {
  const dist_shape zs = rows_of(nJ, nI, nS, nC), xs = rows_of(nJ, nC, nS, nC),
                   ys = rows_of(nJ, nI, nJ, nC);
  if (particle_hole_host(Z, zs, X, xs, Y, ys, alpha, nC * nS, nC)) return;
  // W(c, (j, i)) = Y[j][i][k][c].
  if (particle_hole_whole(
          Z, zs, X, xs, Y, ys, alpha, nC * nS, nC, nJ * nI, 0, [](double*, double*) {},
          [&](double* wm, const double* y, int k) {
            copy_strided(wm, y + prod(k, nC), nC, nJ * nI, prod(nJ, nC));
          }))
    return;
  work_block w({zs.row, ys.row, xs.row, prod(nI, nC)});
  double *z = w[0], *yj = w[1], *xr = w[2], *wm = w[3];
  for (int j = 0; j < nJ; ++j) {
    row_result_start(Z, zs, j, z, zs.row, zform::added);
    share_row(Y, ys, j, yj);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int k = xs.global_row(l);
      read_row(X, xs, k, xr);
      // W(c, i) = Y[j][i][k][c]; Z row (t, i) += alpha X row k (t, c) W (c, i).
      copy_strided(wm, yj + prod(k, nC), nC, nI, prod(nJ, nC));
      mat_mult_serial(xr, wm, z, nC * nS, nC, nI, mode_dense, mode_dense, mode_dense, alpha, 1.0);
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

void three_particle_overlap(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ,
                            int nA, int nS) {
  const dist_shape zs = rows_of(nJ, nI, nJ, nA), xs = rows_of(nJ, nA, nS, nA),
                   ys = rows_of(nJ, nI, nS, nA);
  const i64 ja = prod(nJ, nA), columns = prod(nJ, nI);
  if (pool_holds_everywhere(nJ * (zs.row + ys.row) + xs.row + columns * nA + 64)) {
    // With room for a copy of the whole Z and Y: Y on every node (each row broadcast once),
    // each X row k read once and its products with every row of Y written into the copy; each
    // element is formed on one node only (the other copies hold zeros there), so Z takes the
    // same values on any number of nodes.
    work_block w({nJ * zs.row, nJ * ys.row, xs.row, columns * nA});
    double *z = w[0], *y = w[1], *xr = w[2], *c = w[3];
    share_whole(Y, ys, y);
    whole_result_start(Z, zs, z, zform::overwritten);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int k = xs.global_row(l);
      read_row(X, xs, k, xr);
      // C(a, (j, i)) = alpha sum_t X[k][a][t] Y[j][i][t], into Z[j][i][k][a].
      mat_mult_serial(xr, y, c, nA, nA * nS, static_cast<int>(columns), mode_transposed, mode_dense,
                      mode_dense, alpha, 0.0);
      for (i64 q = 0; q < columns; ++q) vec_copy(z + q * ja + prod(k, nA), c + q * nA, nA);
    }
    whole_result_finish(Z, zs, z);
    return;
  }
  work_block w({zs.row, ys.row, xs.row, prod(nI, nA)});
  double *z = w[0], *yj = w[1], *xr = w[2], *c = w[3];
  for (int j = 0; j < nJ; ++j) {
    row_result_start(Z, zs, j, z, zs.row, zform::overwritten);
    share_row(Y, ys, j, yj);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int k = xs.global_row(l);
      read_row(X, xs, k, xr);
      // C(a, i) = alpha sum_t X[k][a][t] Y[j][i][t], into Z[j][i][k][a].
      mat_mult_serial(xr, yj, c, nA, nA * nS, nI, mode_transposed, mode_dense, mode_dense, alpha,
                      0.0);
      for (int i = 0; i < nI; ++i) vec_axpy(z + i * ja + prod(k, nA), c + prod(i, nA), 1.0, nA);
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

void three_particle_rows(rec_name Z, rec_name X, rec_name Y, double alpha, int nJ, int nI, int nC,
                         int nS, bool adapt) {
  const dist_shape zs = rows_of(nI, nC, nS, nC), xs = rows_of(nI, nJ, nS, nC),
                   ys = rows_of(nI, nJ, nI, nC);
  const i64 kj = prod(nI, nJ);
  if (pool_holds_everywhere(nI * (xs.row + ys.row) + zs.row + kj * nC + 64)) {
    // The whole X (each row prepared by its owner and broadcast once) and Y on every node;
    // every node forms its own rows i of Z by one product, with no sums over nodes, so Z takes
    // the same values on any number of nodes.
    work_block w({zs.row, nI * xs.row, nI * ys.row, kj * nC});
    double *z = w[0], *x = w[1], *y = w[2], *wm = w[3];
    share_whole_prepared(X, xs, x, [&](double* xk) {
      if (adapt) spin_adapt_blocks(xk, nJ, nC);
    });
    share_whole(Y, ys, y);
    for (i64 n = 0; n < zs.local_rows; ++n) {
      const int i = zs.global_row(n);
      row_prepare_local(Z, zs, i, z, zs.row, zform::added);
      // W(c, (k, j)) = Y[k][j][i][c]; Z row (t, c) += alpha X^ (t, (k, j)) W^T ((k, j), c).
      copy_strided(wm, y + prod(i, nC), nC, static_cast<int>(kj), prod(nI, nC));
      mat_mult_serial(x, wm, z, nC * nS, static_cast<int>(kj), nC, mode_dense, mode_transposed,
                      mode_dense, alpha, 1.0);
      write_row(Z, zs, i, z);
    }
    return;
  }
  work_block w({zs.row, xs.row, ys.row, prod(nJ, nC)});
  double *z = w[0], *xr = w[1], *yr = w[2], *wm = w[3];
  for (int i = 0; i < nI; ++i) {
    row_result_start(Z, zs, i, z, zs.row, zform::added);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int k = xs.global_row(l);
      read_row(X, xs, k, xr);
      if (adapt) spin_adapt_blocks(xr, nJ, nC);
      read_row(Y, ys, k, yr);
      // W(c, j) = Y[k][j][i][c]; Z row (t, c) += alpha X^ row (t, j) W^T (j, c).
      copy_strided(wm, yr + prod(i, nC), nC, nJ, prod(nI, nC));
      mat_mult_serial(xr, wm, z, nC * nS, nJ, nC, mode_dense, mode_transposed, mode_dense, alpha,
                      1.0);
    }
    row_result_finish(Z, zs, i, z, zs.row);
  }
}

void vo_from_vvvo(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI, int nJ,
                  int nA, int nC, bool adapt) {
  master_rows(X, rows_of(nJ, nA, nC, nA), Y, rows_of(nJ, nI, nC, nA), Z, prod(nA, nI),
              zform::scaled, beta, [&](double* xr, double* yr, double* z) {
                // Z (a, i) += alpha X row (t, a)^T Y^ row (t, i).
                if (adapt) spin_adapt_blocks(yr, nI, nA);
                mat_mult_serial(xr, yr, z, nA, nA * nC, nI, mode_transposed, mode_dense, mode_dense,
                                alpha, 1.0);
              });
}

void vv_from_doubles(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI, int nJ,
                     int nA, int nC, int mode, bool adapt) {
  const dist_shape s = rows_of(nJ, nI, nC, nA);
  const i64 blk = prod(nA, nC);
  master_rows(X, s, Y, s, Z, prod(nA, nA), zform::scaled, beta,
              [&](double* xr, double* yr, double* z) {
                if (adapt) spin_adapt_blocks(yr, nI, nA);
                if (mode != -1) {
                  // Z (a, b) += alpha X row (a, (c, i)) Y^ row (b, (c, i))^T.
                  mat_mult_serial(xr, yr, z, nA, nC * nI, nA, mode_dense, mode_transposed,
                                  mode_dense, alpha, 1.0);
                  return;
                }
                // Block i: Z (a, b) += alpha X[i] (a, c) Y[i] (b, c)^T, both stored [.][c].
                for (int i = 0; i < nI; ++i)
                  mat_mult_serial(xr + i * blk, yr + i * blk, z, nA, nC, nA, mode_transposed,
                                  mode_dense, mode_dense, alpha, 1.0);
              });
}

void vo_from_vooo(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nJ, int nK,
                  int nB, int nA, bool adapt) {
  const i64 ib = prod(nK, nB), ab = prod(nA, nB);
  master_rows(X, rows_of(nK, nJ, nK, nB), Y, rows_of(nK, nJ, nA, nB), Z, prod(nA, nK),
              zform::scaled, beta, [&](double* xr, double* yr, double* z) {
                // Z (a, i) += alpha Y^_kj (a, b) X_kj (b, i), the Y block read row-major.
                if (adapt) spin_adapt_blocks(yr, nJ, nA);
                for (int j = 0; j < nJ; ++j)
                  mat_mult_serial(yr + j * ab, xr + j * ib, z, nA, nB, nK, mode_transposed,
                                  mode_dense, mode_dense, alpha, 1.0);
              });
}

void vo_from_vooo_rows(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nK, int nV) {
  master_rows(X, rows_of(nK, nI, nK, nV), Y, rows_of(nK, nK, nV, nV), Z, prod(nV, nI), zform::added,
              1.0, [&](double* xr, double* yr, double* z) {
                // Z (a, i) += alpha Y row (a, (b, j)) X row ((b, j), i).
                mat_mult_serial(yr, xr, z, nV, nV * nK, nI, mode_dense, mode_dense, mode_dense,
                                alpha, 1.0);
              });
}

void vo_from_vooo_shared(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nK, int nA,
                         int nB) {
  const dist_shape xs = rows_of(nI, nK, nI, nB), ys = rows_of(nK, nI, nB, nA);
  const i64 ib = prod(nI, nB);
  work_block w({prod(nA, nI), xs.row, ys.row});
  double *z = w[0], *xi = w[1], *yr = w[2];
  master_result_start(Z, z, prod(nA, nI), zform::added);
  for (int i = 0; i < nI; ++i) {
    share_row(X, xs, i, xi);
    for (i64 l = 0; l < ys.local_rows; ++l) {
      const int k = ys.global_row(l);
      read_row(Y, ys, k, yr);
      // Z[i][a] += alpha Y row k (a, (b, j)) X[i][k][j][b].
      mat_vec(yr, xi + k * ib, z + prod(i, nA), nA, nB * nI, mode_dense, alpha, 1.0);
    }
  }
  master_result_finish(Z, z, prod(nA, nI));
}

void oo_from_doubles(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI, int nK,
                     int nB, int nA, bool adapt) {
  const dist_shape s = rows_of(nK, nI, nB, nA);
  master_rows(X, s, Y, s, Z, prod(nI, nI), zform::scaled, beta,
              [&](double* xr, double* yr, double* z) {
                // Z (i, j) += alpha X row (t, i)^T Y^ row (t, j).
                if (adapt) spin_adapt_blocks(yr, nI, nA);
                mat_mult_serial(xr, yr, z, nI, nA * nB, nI, mode_transposed, mode_dense, mode_dense,
                                alpha, 1.0);
              });
}

void vo_from_oooo(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nL, int nA,
                  bool adapt) {
  const i64 t = prod(nI, nL);
  master_rows(X, rows_of(nL, 1, static_cast<int>(t), nA), Y,
              rows_of(nL, 1, static_cast<int>(t), nI), Z, prod(nA, nI), zform::added, 1.0,
              [&](double* xr, double* yr, double* z) {
                // Z (a, i) += alpha X row (a, t) Y^ (t, i), Y^ read row-major.
                if (adapt) spin_adapt_blocks(yr, nL, nI);
                mat_mult_serial(xr, yr, z, nA, static_cast<int>(t), nI, mode_dense, mode_transposed,
                                mode_dense, alpha, 1.0);
              });
}

void vo_from_oooo_shared(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI,
                         int nL, int nA) {
  const dist_shape xs = rows_of(nL, nI, nL, nA), ys = rows_of(nL, nI, nL, nI);
  const i64 la = prod(nL, nA), li = prod(nL, nI);
  work_block w({prod(nA, nI), ys.row, xs.row, prod(nA, nI), prod(nI, nI)});
  double *z = w[0], *yj = w[1], *xr = w[2], *am = w[3], *bm = w[4];
  master_result_start(Z, z, prod(nA, nI), zform::scaled, beta);
  for (int j = 0; j < nL; ++j) {
    share_row(Y, ys, j, yj);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int r = xs.global_row(l);
      read_row(X, xs, r, xr);
      // A(a, k) = X[l][k][j][a], B(k, i) = Y[j][i][l][k]; Z (a, i) += alpha A B.
      copy_strided(am, xr + prod(j, nA), nA, nI, la);
      copy_strided(bm, yj + prod(r, nI), nI, nI, li);
      mat_mult_serial(am, bm, z, nA, nI, nI, mode_dense, mode_dense, mode_dense, alpha, 1.0);
    }
  }
  master_result_finish(Z, z, prod(nA, nI));
}

} // namespace molvane::cc
