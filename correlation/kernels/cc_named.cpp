#include "correlation/kernels/cc_named.h"

#include "correlation/kernels/cc_kernel_support.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>

namespace molvane {

using namespace cc;

namespace {

constexpr std::string_view vvvvoo = "vvvvoo terms";
constexpr std::string_view vvvooo = "vvvooo terms";
constexpr std::string_view vvoooo = "vvoooo terms";
constexpr std::string_view vvvoo = "vvvoo  terms";
constexpr std::string_view vvooo = "vvooo  terms";
constexpr std::string_view voooo = "voooo  terms";

i64 sq(int n) {
  return static_cast<i64>(n) * n;
}

// The batch size of the ladder from the pool's free doubles, less the rounding of the buffers
// to whole granules and the o^2 v doubles of the work matrix of a whole batch.
int ladder_batch(int o, int v) {
  return cc_ladder_batch_rows(mem_available() / 8 - 64 - sq(o) * v, o, v);
}

} // namespace

int cc_ladder_batch_rows(long long available_doubles, int o, int v) {
  const i64 fixed = sq(v) * v + static_cast<i64>(o) * v;
  const i64 per_row = 2 * static_cast<i64>(o) * sq(v);
  if (o < 1) return 1;
  if (available_doubles < fixed || per_row == 0) return per_row == 0 ? o : 1;
  return static_cast<int>(std::clamp<i64>((available_doubles - fixed) / per_row, 1, o));
}

// ---- vvvvoo terms ---------------------------------------------------------------------------

void cc_term_XabcdYcdij(rec_name Z, rec_name X, rec_name Y, int o, int v) {
  kernel_timers timers(vvvvoo, "XabcdYcdij");
  const dist_shape zs = doubles_shape(o, v), xs = vvvv_shape(v);
  const i64 vv = sq(v), row = zs.row;
  const int nb = ladder_batch(o, v);
  work_block w({nb * row, nb * row, xs.row, sq(o) * v});
  double *zc = w[0], *yc = w[1], *xr = w[2], *wm = w[3];
  for (int j0 = 0; j0 < o; j0 += nb) {
    const int j1 = std::min(o, j0 + nb);
    // The copies of the first j + 1 blocks of the batch's rows lie one after another, so that
    // the products of all rows j with one vvvv row d are one product, the columns (j, i).
    i64 columns = 0;
    for (int j = j0; j < j1; ++j) {
      const i64 count = (j + 1) * vv;
      row_result_start(Z, zs, j, zc + columns * vv, count, zform::added);
      share_row(Y, zs, j, yc + columns * vv, count);
      columns += j + 1;
    }
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int d = xs.global_row(l);
      read_row(X, xs, d, xr);
      // W(c, (j, i)) = w Y[j][i][d][c], w = 2 for i < j and 1 for i = j.
      i64 column = 0;
      for (int j = j0; j < j1; ++j)
        for (int i = 0; i <= j; ++i, ++column) {
          const double f = i < j ? 2.0 : 1.0;
          const double* yi = yc + column * vv + static_cast<i64>(d) * v;
          double* wi = wm + column * v;
          for (int c = 0; c < v; ++c) wi[c] = f * yi[c];
        }
      // Z copies (v^2 x columns) += X_d (v^2 x v) W (v x columns).
      mat_mult_serial(xr, wm, zc, v * v, v, static_cast<int>(columns), mode_dense, mode_dense,
                      mode_dense, 1.0, 1.0);
    }
    columns = 0;
    for (int j = j0; j < j1; ++j) {
      row_result_finish(Z, zs, j, zc + columns * vv, (j + 1) * vv);
      columns += j + 1;
    }
  }
}

void cc_term_XabijYcdij(rec_name Z, rec_name Y, rec_name X, double alpha, double beta, int o,
                        int v) {
  kernel_timers timers(vvvvoo, "XabijYcdij");
  const dist_shape zs = vvvv_shape(v), ys = doubles_shape(o, v);
  const i64 vv = sq(v), row = ys.row, ov = static_cast<i64>(o) * v;
  const int nb = ladder_batch(o, v);
  work_block w({nb * row, nb * row, zs.row, sq(o) * v});
  double *yc = w[0], *xc = w[1], *zr = w[2], *wm = w[3];
  if (beta == 0) {
    vec_fill(zr, 0.0, zs.row);
    for (i64 l = 0; l < zs.local_rows; ++l) write_row(Z, zs, zs.global_row(l), zr);
  }
  for (int j0 = 0; j0 < o; j0 += nb) {
    const int j1 = std::min(o, j0 + nb);
    for (int j = j0; j < j1; ++j) {
      double* y = yc + (j - j0) * row;
      share_row(Y, ys, j, y);
      share_row(X, ys, j, xc + (j - j0) * row);
      spin_adapt_blocks(y, o, v);
    }
    const int depth = (j1 - j0) * o;
    for (i64 l = 0; l < zs.local_rows; ++l) {
      const int d = zs.global_row(l);
      read_row(Z, zs, d, zr);
      // W(c, (j, i)) = (2Y - Y^T)[j][i][d][c]; Z_d ((b, a), c) += alpha X ((b, a), (j, i))
      // W^T ((j, i), c), the X rows of the batch side by side.
      for (int j = j0; j < j1; ++j)
        copy_strided(wm + (j - j0) * ov, yc + (j - j0) * row + static_cast<i64>(d) * v, v, o, vv);
      mat_mult_serial(xc, wm, zr, v * v, depth, v, mode_dense, mode_transposed, mode_dense, alpha,
                      1.0);
      write_row(Z, zs, d, zr);
    }
  }
}

// ---- vvoooo terms ---------------------------------------------------------------------------

void cc_term_XijklYabkl(rec_name Z, rec_name X, rec_name Y, int o, int v) {
  kernel_timers timers(vvoooo, "XijklYabkl");
  const dist_shape zs = doubles_shape(o, v), xs = oooo_shape(o);
  work_block w({zs.row, xs.row, zs.row, sq(o)});
  double *z = w[0], *xr = w[1], *yr = w[2], *wm = w[3];
  for (int j = 0; j < o; ++j) {
    row_result_start(Z, zs, j, z, zs.row, zform::added);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int r = xs.global_row(l);
      read_row(X, xs, r, xr);
      read_row(Y, zs, r, yr);
      // W[k][i] = X[l][k][j][i] (row-major); Z row (v^2, i) += Y row (v^2, k) W (k, i).
      for (int k = 0; k < o; ++k)
        vec_copy(wm + static_cast<i64>(k) * o, xr + k * sq(o) + static_cast<i64>(j) * o, o);
      mat_mult_serial(yr, wm, z, v * v, o, o, mode_dense, mode_transposed, mode_dense, 1.0, 1.0);
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

void cc_term_XklijYabkl(rec_name Z, rec_name X, rec_name Y, double alpha, int o, int v) {
  kernel_timers timers(vvoooo, "XklijYabkl");
  const dist_shape zs = doubles_shape(o, v), xs = oooo_shape(o);
  work_block w({zs.row, xs.row, zs.row, sq(o)});
  double *z = w[0], *xj = w[1], *yr = w[2], *wm = w[3];
  for (int j = 0; j < o; ++j) {
    row_result_start(Z, zs, j, z, zs.row, zform::added);
    share_row(X, xs, j, xj);
    for (i64 l = 0; l < zs.local_rows; ++l) {
      const int r = zs.global_row(l);
      read_row(Y, zs, r, yr);
      // W(k, i) = X[j][i][l][k]; Z row (v^2, i) += alpha Y row l (v^2, k) W (k, i).
      copy_strided(wm, xj + static_cast<i64>(r) * o, o, o, sq(o));
      mat_mult_serial(yr, wm, z, v * v, o, o, mode_dense, mode_dense, mode_dense, alpha, 1.0);
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

void cc_term_XalikYbkjl(rec_name Z, rec_name X, rec_name Y, double alpha, int o, int v, int mX,
                        int mY, int mZ) {
  kernel_timers timers(vvoooo, "XalikYbkjl");
  const dist_shape zs = doubles_shape(o, v), xs = vooo_shape(o, v);
  const i64 ov = static_cast<i64>(o) * v, vv = sq(v), g_size = sq(o) * v;
  work_block w({zs.row, xs.row, xs.row, g_size});
  double *z = w[0], *xr = w[1], *yr = w[2], *g = w[3];
  const storage_mode mc = mZ == -1 ? mode_transposed : mode_dense;
  for (int j = 0; j < o; ++j) {
    // G[k][l][b]: the (k, l) x b matrix read row-major.
    if (mY == -1) {
      if (owns(xs, j)) {
        read_row(Y, xs, j, yr);
        for (int k = 0; k < o; ++k)
          for (int l = 0; l < o; ++l)
            vec_copy(g + (static_cast<i64>(k) * o + l) * v, yr + l * ov + static_cast<i64>(k) * v,
                     v);
      }
      mp_bcast(g, g_size, xs.owner(j));
    } else {
      vec_fill(g, 0.0, g_size);
      for (i64 l = 0; l < xs.local_rows; ++l) {
        const int r = xs.global_row(l);
        read_row(Y, xs, r, yr, j * ov, ov);
        for (int k = 0; k < o; ++k)
          vec_copy(g + (static_cast<i64>(k) * o + r) * v, yr + static_cast<i64>(k) * v, v);
      }
      mp_sum(g, g_size, xs.owner(j));
      mp_bcast(g, g_size, xs.owner(j));
    }
    row_result_start(Z, zs, j, z, zs.row, zform::added);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int r = xs.global_row(l);
      read_row(X, xs, r, xr);
      if (mX == -1) {
        // Row i = r: Z block i += alpha X_i (a, (k, l)) G ((k, l), b).
        mat_mult_serial(xr, g, z + r * vv, v, o * o, v, mode_dense, mode_transposed, mc, alpha,
                        1.0);
      } else {
        // Row k = r: Z block i += alpha X_k[i] (a, l) G[k] (l, b).
        for (int i = 0; i < o; ++i)
          mat_mult_serial(xr + i * ov, g + r * ov, z + i * vv, v, o, v, mode_dense, mode_transposed,
                          mc, alpha, 1.0);
      }
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

void cc_term_XabklYabij(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int o, int v,
                        int mode) {
  kernel_timers timers(vvoooo, "XabklYabij");
  const dist_shape zs = oooo_shape(o), ys = doubles_shape(o, v);
  const i64 oo = sq(o);
  work_block w({zs.row, ys.row, ys.row, oo});
  double *z = w[0], *yj = w[1], *xr = w[2], *c = w[3];
  for (int j = 0; j < o; ++j) {
    row_result_start(Z, zs, j, z, zs.row, zform::scaled, beta);
    share_row(Y, ys, j, yj);
    if (mode == -2) spin_adapt_blocks(yj, o, v);
    for (i64 l = 0; l < ys.local_rows; ++l) {
      const int k = ys.global_row(l);
      read_row(X, ys, k, xr);
      // C(l, i) = sum_t X[k][l][t] Y^[j][i][t], into Z[j][i][k][l].
      mat_mult_serial(xr, yj, c, o, v * v, o, mode_transposed, mode_dense, mode_dense, alpha, 0.0);
      for (int i = 0; i < o; ++i)
        vec_axpy(z + i * oo + static_cast<i64>(k) * o, c + static_cast<i64>(i) * o, 1.0, o);
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

void cc_term_XbiklYbajl(rec_name Z, rec_name X, rec_name Y, int o, int v) {
  kernel_timers timers(vvoooo, "XbiklYbajl");
  const dist_shape zs = vooo_shape(o, v), ys = doubles_shape(o, v);
  const i64 ov = static_cast<i64>(o) * v, vv = sq(v);
  work_block w({zs.row, zs.row, ys.row, ov * o, ov});
  double *z = w[0], *xr = w[1], *yr = w[2], *p = w[3], *g = w[4];
  for (int j = 0; j < o; ++j) {
    row_result_start(Z, zs, j, z, zs.row, zform::overwritten);
    for (i64 l = 0; l < zs.local_rows; ++l) {
      const int r = zs.global_row(l);
      read_row(X, zs, r, xr);
      read_row(Y, ys, r, yr);
      // P(a, (i, k)) = sum_b Y[l][j][a][b] X[l][k][i][b], into Z[j][i][k][a].
      mat_mult_serial(yr + j * vv, xr, p, v, v, o * o, mode_transposed, mode_dense, mode_dense, 1.0,
                      0.0);
      for (int i = 0; i < o; ++i)
        for (int k = 0; k < o; ++k)
          vec_axpy(z + i * ov + static_cast<i64>(k) * v, p + (static_cast<i64>(k) * o + i) * v, 1.0,
                   v);
      // G(b, k) = X[l][k][j][b]; Z block i (a, k) += Y_li (a, b) G (b, k).
      copy_strided(g, xr + static_cast<i64>(j) * v, v, o, ov);
      for (int i = 0; i < o; ++i)
        mat_mult_serial(yr + i * vv, g, z + i * ov, v, v, o, mode_dense, mode_dense, mode_dense,
                        1.0, 1.0);
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

void cc_term_XbjklYabil(rec_name Z, rec_name X, rec_name Y, int o, int v) {
  kernel_timers timers(vvoooo, "XbjklYabil");
  const dist_shape zs = vooo_shape(o, v), ys = doubles_shape(o, v);
  const i64 ov = static_cast<i64>(o) * v, vv = sq(v), g_size = ov * o;
  work_block w({zs.row, zs.row, ys.row, g_size, vv});
  double *z = w[0], *xr = w[1], *yr = w[2], *g = w[3], *yh = w[4];
  for (int j = 0; j < o; ++j) {
    // G[l][k][b] = X[k][l][j][b], gathered from the X rows k.
    vec_fill(g, 0.0, g_size);
    for (i64 l = 0; l < zs.local_rows; ++l) {
      const int k = zs.global_row(l);
      read_row(X, zs, k, xr);
      for (int ll = 0; ll < o; ++ll)
        vec_copy(g + (static_cast<i64>(ll) * o + k) * v, xr + ll * ov + static_cast<i64>(j) * v, v);
    }
    mp_sum(g, g_size, zs.owner(j));
    mp_bcast(g, g_size, zs.owner(j));
    row_result_start(Z, zs, j, z, zs.row, zform::overwritten);
    for (i64 l = 0; l < ys.local_rows; ++l) {
      const int r = ys.global_row(l);
      read_row(Y, ys, r, yr);
      for (int i = 0; i < o; ++i) {
        // Z block i (a, k) -= (2Y - Y^T)_li (a, b) G_l (b, k).
        vec_copy(yh, yr + i * vv, vv);
        spin_adapt_blocks(yh, 1, v);
        mat_mult_serial(yh, g + r * ov, z + i * ov, v, v, o, mode_dense, mode_dense, mode_dense,
                        -1.0, 1.0);
      }
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

// ---- vvvooo terms: the ring kernels ---------------------------------------------------------

namespace {

// A v x v block prepared in `work` by a spin-adaptation or used as stored; returns the data
// and the storage mode with which it enters the product.
struct prepared_block {
  const double* data;
  storage_mode mode;
};

// mY of cc_term_XacikYcbkj: 1 as stored, -1 transposed, 2 2Y - Y^T, -2 2Y^T - Y.
prepared_block ring_y(const double* y, double* work, int mY, int v) {
  if (mY == -1) return {y, mode_transposed};
  if (mY == 2 || mY == -2) {
    vec_copy(work, y, sq(v));
    spin_adapt_blocks(work, 1, v);
    return {work, mY == 2 ? mode_dense : mode_transposed};
  }
  return {y, mode_dense};
}

} // namespace

void cc_term_XacikYcbkj(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int o, int v,
                        int mZ, int mX, int mY) {
  kernel_timers timers(vvvooo, "XacikYcbkj");
  const dist_shape s = doubles_shape(o, v);
  const i64 vv = sq(v);
  work_block w({s.row, s.row, s.row, vv});
  double *z = w[0], *yj = w[1], *xr = w[2], *yw = w[3];
  // One product per X row: its blocks rearranged so that the row read row-major is the stack
  // of the blocks X^_ki, the stack times Y^_jk lands in the Z copy read row-major, that is as
  // the transposed blocks; with mZ = 1 the copy is kept transposed while it accumulates.
  const bool transposed_copy = mZ != -1;
  for (int j = 0; j < o; ++j) {
    row_result_start(Z, s, j, z, s.row, zform::scaled, beta);
    if (transposed_copy) transpose_blocks(z, o, v);
    share_row(Y, s, j, yj);
    for (i64 l = 0; l < s.local_rows; ++l) {
      const int k = s.global_row(l);
      read_row(X, s, k, xr);
      if (mX == 2) spin_adapt_blocks(xr, o, v);
      if (mX != -1) transpose_blocks(xr, o, v);
      const prepared_block yb = ring_y(yj + k * vv, yw, mY, v);
      mat_mult_serial(xr, yb.data, z, o * v, v, v, mode_transposed, yb.mode, mode_transposed, alpha,
                      1.0);
    }
    if (transposed_copy) transpose_blocks(z, o, v);
    row_result_finish(Z, s, j, z, s.row);
  }
}

void cc_term_XacikYcbkj_2(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int o,
                          int v, int type) {
  kernel_timers timers(vvvooo, "XacikYcbkj");
  const dist_shape s = doubles_shape(o, v);
  const i64 vv = sq(v);
  const bool known = type == 1 || type == -1 || type == 2;
  work_block w({s.row, s.row, s.row, vv});
  double *z = w[0], *yj = w[1], *xr = w[2], *yw = w[3];
  for (int j = 0; j < o; ++j) {
    row_result_start(Z, s, j, z, s.row, zform::scaled, beta);
    share_row(Y, s, j, yj);
    for (i64 l = 0; l < s.local_rows && known; ++l) {
      const int k = s.global_row(l);
      read_row(X, s, k, xr);
      const double* y = yj + k * vv;
      if (type == 2) {
        vec_copy(yw, y, vv);
        spin_adapt_blocks(yw, 1, v);
      }
      for (int i = 0; i < o; ++i) {
        const double* x = xr + i * vv;
        double* zb = z + i * vv;
        if (type == 2) {
          // X (2Y - Y^T) - X^T Y.
          mat_mult_serial(x, yw, zb, v, v, v, mode_dense, mode_dense, mode_dense, alpha, 1.0);
          mat_mult_serial(x, y, zb, v, v, v, mode_transposed, mode_dense, mode_dense, -alpha, 1.0);
          continue;
        }
        // X^ Y + (X^ Y^T)^T, X^ = X (type 1) or X^T (type -1).
        const storage_mode mx = type == 1 ? mode_dense : mode_transposed;
        mat_mult_serial(x, y, zb, v, v, v, mx, mode_dense, mode_dense, alpha, 1.0);
        mat_mult_serial(x, y, zb, v, v, v, mx, mode_transposed, mode_transposed, alpha, 1.0);
      }
    }
    row_result_finish(Z, s, j, z, s.row);
  }
}

void cc_term_XcakiYcbkj(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int o, int v,
                        int mZ, int mX, int mY) {
  kernel_timers timers(vvvooo, "XcakiYcbkj");
  const dist_shape s = doubles_shape(o, v);
  const i64 vv = sq(v);
  work_block w({s.row, s.row, s.row, vv});
  double *z = w[0], *yj = w[1], *xr = w[2], *yw = w[3];
  const storage_mode mc = mZ == -1 ? mode_transposed : mode_dense;
  const storage_mode mx = mX == -1 ? mode_dense : mode_transposed;
  for (int j = 0; j < o; ++j) {
    row_result_start(Z, s, j, z, s.row, zform::scaled, beta);
    share_row(Y, s, j, yj);
    for (i64 l = 0; l < s.local_rows; ++l) {
      const int i = s.global_row(l);
      read_row(X, s, i, xr);
      for (int k = 0; k < o; ++k) {
        const double* y = yj + k * vv;
        storage_mode my = mY == -1 ? mode_transposed : mode_dense;
        if (mY == 2) {
          vec_copy(yw, y, vv);
          spin_adapt_blocks(yw, 1, v);
          y = yw;
        }
        mat_mult_serial(xr + k * vv, y, z + i * vv, v, v, v, mx, my, mc, alpha, 1.0);
      }
    }
    row_result_finish(Z, s, j, z, s.row);
  }
}

void cc_term_XabckYckij(rec_name Z, rec_name X, rec_name Y, double alpha, int o, int v) {
  kernel_timers timers(vvvooo, "XabckYckij");
  const dist_shape zs = doubles_shape(o, v), xs = vvvo_shape(o, v), ys = vooo_shape(o, v);
  const i64 ov = static_cast<i64>(o) * v;
  work_block w({zs.row, ys.row, xs.row, ov});
  double *z = w[0], *yj = w[1], *xr = w[2], *wm = w[3];
  for (int j = 0; j < o; ++j) {
    row_result_start(Z, zs, j, z, zs.row, zform::added);
    share_row(Y, ys, j, yj);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int k = xs.global_row(l);
      read_row(X, xs, k, xr);
      // W(c, i) = Y[j][i][k][c]; Z row (v^2, i) += alpha X row k (v^2, c) W (c, i).
      copy_strided(wm, yj + static_cast<i64>(k) * v, v, o, ov);
      mat_mult_serial(xr, wm, z, v * v, v, o, mode_dense, mode_dense, mode_dense, alpha, 1.0);
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

void cc_term_XbcakYcbij(rec_name Z, rec_name X, rec_name Y, double alpha, int o, int v) {
  kernel_timers timers(vvvooo, "XbcakYcbij");
  const dist_shape zs = vooo_shape(o, v), xs = vvvo_shape(o, v), ys = doubles_shape(o, v);
  const i64 ov = static_cast<i64>(o) * v;
  work_block w({zs.row, ys.row, xs.row, ov});
  double *z = w[0], *yj = w[1], *xr = w[2], *c = w[3];
  for (int j = 0; j < o; ++j) {
    row_result_start(Z, zs, j, z, zs.row, zform::overwritten);
    share_row(Y, ys, j, yj);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int k = xs.global_row(l);
      read_row(X, xs, k, xr);
      // C(a, i) = alpha sum_t X[k][a][t] Y[j][i][t], into Z[j][i][k][a].
      mat_mult_serial(xr, yj, c, v, v * v, o, mode_transposed, mode_dense, mode_dense, alpha, 0.0);
      for (int i = 0; i < o; ++i)
        vec_axpy(z + i * ov + static_cast<i64>(k) * v, c + static_cast<i64>(i) * v, 1.0, v);
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

void cc_term_XabjkYcijk(rec_name Z, rec_name X, rec_name Y, double alpha, int o, int v) {
  kernel_timers timers(vvvooo, "XabjkYcijk");
  const dist_shape zs = vvvo_shape(o, v), xs = doubles_shape(o, v), ys = vooo_shape(o, v);
  const i64 ov = static_cast<i64>(o) * v;
  work_block w({zs.row, xs.row, ys.row, ov});
  double *z = w[0], *xr = w[1], *yr = w[2], *wm = w[3];
  for (int i = 0; i < o; ++i) {
    row_result_start(Z, zs, i, z, zs.row, zform::added);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int k = xs.global_row(l);
      read_row(X, xs, k, xr);
      spin_adapt_blocks(xr, o, v);
      read_row(Y, ys, k, yr);
      // W(c, j) = Y[k][j][i][c]; Z row (v^2, c) += alpha (2X - X^T) row (v^2, j) W^T (j, c).
      copy_strided(wm, yr + static_cast<i64>(i) * v, v, o, ov);
      mat_mult_serial(xr, wm, z, v * v, o, v, mode_dense, mode_transposed, mode_dense, alpha, 1.0);
    }
    row_result_finish(Z, zs, i, z, zs.row);
  }
}

// ---- Master-only results --------------------------------------------------------------------

namespace {

// Pattern M: the master-only result Z of `size` doubles prepared by its form; for every row r
// that this node owns of X and Y (their shapes have the same rows), `add`(X row, Y row, copy);
// the copies summed onto node 0, which writes Z.
template <class Add>
void master_rows(rec_name X, const dist_shape& xs, rec_name Y, const dist_shape& ys, rec_name Z,
                 i64 size, zform form, double beta, Add add) {
  work_block w({size, xs.row, ys.row});
  double *z = w[0], *xr = w[1], *yr = w[2];
  master_result_start(Z, z, size, form, beta);
  for (i64 l = 0; l < xs.local_rows; ++l) {
    const int r = xs.global_row(l);
    read_row(X, xs, r, xr);
    read_row(Y, ys, r, yr);
    add(xr, yr, z);
  }
  master_result_finish(Z, z, size);
}

} // namespace

void cc_term_XbcajYbcij(rec_name X, rec_name Y, rec_name Z, int o, int v) {
  kernel_timers timers(vvvoo, "XbcajYbcij");
  master_rows(X, vvvo_shape(o, v), Y, doubles_shape(o, v), Z, static_cast<i64>(v) * o, zform::added,
              1.0, [&](double* xr, double* yr, double* z) {
                // Z (a, i) += X row (t, a)^T (2Y - Y^T) row (t, i).
                spin_adapt_blocks(yr, o, v);
                mat_mult_serial(xr, yr, z, v, v * v, o, mode_transposed, mode_dense, mode_dense,
                                1.0, 1.0);
              });
}

void cc_term_XabcjYcbij(rec_name X, rec_name Y, rec_name Z, double alpha, int o, int v, int mode) {
  kernel_timers timers(vvvoo, "XabcjYcbij");
  master_rows(X, vvvo_shape(o, v), Y, doubles_shape(o, v), Z, static_cast<i64>(v) * o, zform::added,
              1.0, [&](double* xr, double* yr, double* z) {
                // Z (a, i) += alpha X^ (a, (b, c)) Y^T ((b, c), i).
                spin_adapt_blocks(xr, v, v);
                if (mode < 0) transpose_blocks(xr, v, v);
                transpose_blocks(yr, o, v);
                mat_mult_serial(xr, yr, z, v, v * v, o, mode_dense, mode_dense, mode_dense, alpha,
                                1.0);
              });
}

void cc_term_XacijYbcij(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int o,
                        int v) {
  kernel_timers timers(vvvoo, "XacijYbcij");
  const dist_shape s = doubles_shape(o, v);
  master_rows(X, s, Y, s, Z, sq(v), zform::scaled, beta, [&](double* xr, double* yr, double* z) {
    // Z (a, b) += alpha X row (a, (c, i)) (2Y - Y^T) row (b, (c, i))^T.
    spin_adapt_blocks(yr, o, v);
    mat_mult_serial(xr, yr, z, v, v * o, v, mode_dense, mode_transposed, mode_dense, alpha, 1.0);
  });
}

void cc_term_XbijkYbajk(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int o,
                        int v) {
  kernel_timers timers(vvooo, "XbijkYbajk");
  const i64 vo = static_cast<i64>(v) * o, vv = sq(v);
  master_rows(X, vooo_shape(o, v), Y, doubles_shape(o, v), Z, vo, zform::scaled, beta,
              [&](double* xr, double* yr, double* z) {
                // Z (a, i) += alpha (2Y - Y^T)_kj (b, a)^T X_kj (b, i).
                spin_adapt_blocks(yr, o, v);
                for (int j = 0; j < o; ++j)
                  mat_mult_serial(yr + j * vv, xr + j * vo, z, v, v, o, mode_transposed, mode_dense,
                                  mode_dense, alpha, 1.0);
              });
}

void cc_term_XbjikYabjk(rec_name X, rec_name Y, rec_name Z, double alpha, int o, int v) {
  kernel_timers timers(vvooo, "XbjikYabjk");
  master_rows(X, vooo_shape(o, v), Y, doubles_shape(o, v), Z, static_cast<i64>(v) * o, zform::added,
              1.0, [&](double* xr, double* yr, double* z) {
                // Z (a, i) += alpha Y row (a, (b, j)) X row ((b, j), i).
                mat_mult_serial(yr, xr, z, v, v * o, o, mode_dense, mode_dense, mode_dense, alpha,
                                1.0);
              });
}

void cc_term_XbjkiYabjk(rec_name X, rec_name Y, rec_name Z, double alpha, int o, int v) {
  kernel_timers timers(vvooo, "XbjkiYabjk");
  const dist_shape xs = vooo_shape(o, v), ys = doubles_shape(o, v);
  const i64 vo = static_cast<i64>(v) * o;
  work_block w({vo, xs.row, ys.row});
  double *z = w[0], *xi = w[1], *yr = w[2];
  master_result_start(Z, z, vo, zform::added);
  for (int i = 0; i < o; ++i) {
    share_row(X, xs, i, xi);
    for (i64 l = 0; l < ys.local_rows; ++l) {
      const int k = ys.global_row(l);
      read_row(Y, ys, k, yr);
      // Z[i][a] += alpha Y row k (a, (b, j)) X[i][k][j][b].
      mat_vec(yr, xi + k * vo, z + static_cast<i64>(i) * v, v, v * o, mode_dense, alpha, 1.0);
    }
  }
  master_result_finish(Z, z, vo);
}

void cc_term_XabikYabjk(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int o,
                        int v) {
  kernel_timers timers(vvooo, "XabikYabjk");
  const dist_shape s = doubles_shape(o, v);
  master_rows(X, s, Y, s, Z, sq(o), zform::scaled, beta, [&](double* xr, double* yr, double* z) {
    // Z (i, j) += alpha X row (t, i)^T (2Y - Y^T) row (t, j).
    spin_adapt_blocks(yr, o, v);
    mat_mult_serial(xr, yr, z, o, v * v, o, mode_transposed, mode_dense, mode_dense, alpha, 1.0);
  });
}

void cc_term_XajklYijkl(rec_name X, rec_name Y, rec_name Z, double alpha, int o, int v) {
  kernel_timers timers(voooo, "XajklYijkl");
  master_rows(X, vooo_shape(o, v), Y, oooo_shape(o), Z, static_cast<i64>(v) * o, zform::added, 1.0,
              [&](double* xr, double* yr, double* z) {
                // Z (a, i) += alpha X row (a, (j, k)) Y^ ((j, k), i), Y^ read row-major.
                spin_adapt_blocks(yr, o, o);
                mat_mult_serial(xr, yr, z, v, o * o, o, mode_dense, mode_transposed, mode_dense,
                                alpha, 1.0);
              });
}

void cc_term_XajklYklij(rec_name X, rec_name Y, rec_name Z, double alpha, int o, int v) {
  kernel_timers timers(voooo, "XajklYklij");
  const dist_shape xs = vooo_shape(o, v), ys = oooo_shape(o);
  const i64 vo = static_cast<i64>(v) * o, oo = sq(o);
  work_block w({vo, ys.row, xs.row, vo, oo});
  double *z = w[0], *yj = w[1], *xr = w[2], *am = w[3], *bm = w[4];
  master_result_start(Z, z, vo, zform::added);
  for (int j = 0; j < o; ++j) {
    share_row(Y, ys, j, yj);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int r = xs.global_row(l);
      read_row(X, xs, r, xr);
      // A(a, k) = X[l][k][j][a], B(k, i) = Y[j][i][l][k]; Z (a, i) += alpha A B.
      copy_strided(am, xr + static_cast<i64>(j) * v, v, o, vo);
      copy_strided(bm, yj + static_cast<i64>(r) * o, o, o, oo);
      mat_mult_serial(am, bm, z, v, o, o, mode_dense, mode_dense, mode_dense, alpha, 1.0);
    }
  }
  master_result_finish(Z, z, vo);
}

} // namespace molvane
