#include "correlation/kernels/cc_named.h"

#include "correlation/kernels/cc_named_common.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <algorithm>

namespace molvane {

using namespace cc;

namespace {

i64 sq(int n) {
  return static_cast<i64>(n) * n;
}

} // namespace

cc_doubles_copy::cc_doubles_copy(rec_name X, int o, int v) : name_(X) {
  const dist_shape s = doubles_shape(o, v);
  // Room for the copy and, beside it, a whole operand and three rows (the ring kernels).
  if (!pool_holds_everywhere(2 * (s.rows + 3) * (s.row + 8))) return;
  copy_.emplace(s.rows * s.row + 1);
  share_whole(X, s, copy_->data());
}

int cc_ladder_batch_rows(long long available_doubles, int o, int v) {
  return ladder_rows(available_doubles, o, o, v, v);
}

// ---- vvvvoo terms ---------------------------------------------------------------------------

void cc_term_XabcdYcdij(rec_name Z, rec_name X, rec_name Y, int o, int v) {
  kernel_timers timers(vvvvoo_terms, "XabcdYcdij");
  ladder_pairs(Z, X, Y, 1.0, o, o, v, v, true);
}

void cc_term_XabijYcdij(rec_name Z, rec_name Y, rec_name X, double alpha, double beta, int o,
                        int v) {
  kernel_timers timers(vvvvoo_terms, "XabijYcdij");
  ladder_density(Z, Y, X, alpha, beta, o, o, v, v, true);
}

// ---- vvoooo terms ---------------------------------------------------------------------------

void cc_term_XijklYabkl(rec_name Z, rec_name X, rec_name Y, int o, int v) {
  kernel_timers timers(vvoooo_terms, "XijklYabkl");
  hole_ladder_rows(Z, X, Y, 1.0, o, o, v, v);
}

void cc_term_XijklYabkl(rec_name Z, rec_name X, const cc_doubles_copy& Y, int o, int v) {
  kernel_timers timers(vvoooo_terms, "XijklYabkl");
  hole_ladder_rows(Z, X, Y.name(), 1.0, o, o, v, v, Y.data());
}

void cc_term_XklijYabkl(rec_name Z, rec_name X, rec_name Y, double alpha, int o, int v) {
  kernel_timers timers(vvoooo_terms, "XklijYabkl");
  hole_ladder_shared(Z, X, Y, alpha, o, o, v, v);
}

void cc_term_XalikYbkjl(rec_name Z, rec_name X, rec_name Y, double alpha, int o, int v, int mX,
                        int mY, int mZ) {
  kernel_timers timers(vvoooo_terms, "XalikYbkjl");
  ring_gather(Z, X, Y, alpha, o, o, o, o, v, v, mX, mY, mZ);
}

void cc_term_XabklYabij(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int o, int v,
                        int mode) {
  kernel_timers timers(vvoooo_terms, "XabklYabij");
  pair_overlap(Z, X, Y, alpha, beta, o, o, v, v, mode == -2);
}

void cc_term_XabklYabij(rec_name Z, const cc_doubles_copy& X, rec_name Y, double alpha, double beta,
                        int o, int v, int mode) {
  kernel_timers timers(vvoooo_terms, "XabklYabij");
  pair_overlap(Z, X.name(), Y, alpha, beta, o, o, v, v, mode == -2, X.data());
}

void cc_term_XbiklYbajl(rec_name Z, rec_name X, rec_name Y, int o, int v) {
  kernel_timers timers(vvoooo_terms, "XbiklYbajl");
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
  kernel_timers timers(vvoooo_terms, "XbjklYabil");
  exchange_gather(Z, X, Y, -1.0, 0.0, o, o, o, v, v, true);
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

// The whole X of a ring kernel: given (`x_whole`, the rows on every node already) or not, and
// changed by the kernel's preparation or not.
struct ring_x {
  const double* whole;
  bool prepared;
  // Rows of a private whole copy.
  int rows(const dist_shape& s) const { return whole != nullptr && !prepared ? 0 : s.rows; }
  i64 words(const dist_shape& s) const { return rows(s) * s.row; }
};

// Whether every node's pool holds the whole X of a ring kernel beside `beside` rows and two
// v x v blocks (a collective decision, the same on every node).
bool ring_whole_x_fits(const dist_shape& s, int v, ring_x x, int beside = 2) {
  return pool_holds_everywhere((x.rows(s) + beside) * (s.row + 8) + 2 * sq(v) + 16);
}

// The whole X of a ring kernel on every node, each row prepared once by `prepare` (by its
// owner): on one host once in the host area, each node placing its own rows (read, or copied
// from x.whole); across hosts a copy on every node (each row sent by its owner to every node, or
// copied from x.whole and prepared on every node); x.whole itself when it needs no preparation.
class ring_whole_x {
public:
  template <class Prepare>
  ring_whole_x(rec_name X, const dist_shape& s, ring_x rx, Prepare prepare)
      : host_({rx.words(s)}), copy_(host_.held() ? 1 : rx.words(s) + 1), x_(rx.whole) {
    if (rx.words(s) == 0) return;
    double* x = host_.held() ? host_[0] : copy_.data();
    if (rx.whole == nullptr) {
      if (host_.held())
        host_whole_prepared(X, s, x, prepare);
      else
        share_whole_prepared(X, s, x, prepare);
    } else if (host_.held()) {
      place_from_copy(s, x, rx.whole, prepare);
      mp_host_area_fence();
    } else {
      vec_copy(x, rx.whole, rx.words(s));
      for (int k = 0; k < s.rows; ++k) prepare(x + k * s.row);
    }
    x_ = x;
  }
  const double* data() const { return x_; }

private:
  // This node's rows of the copy at `whole` placed and prepared.
  template <class Prepare>
  static void place_from_copy(const dist_shape& s, double* x, const double* whole,
                              Prepare prepare) {
    for (i64 l = 0; l < s.local_rows; ++l) {
      const i64 at = s.global_row(l) * s.row;
      vec_copy(x + at, whole + at, s.row);
      prepare(x + at);
    }
  }

  host_block host_;
  mem_array<double> copy_;
  const double* x_;
};

// The ring kernels on the owners of the result rows: the whole X on every node (ring_whole_x),
// then every node forms its own rows j of Z from its row j of Y and all rows of X by add(j, z, y,
// x). No row is summed over nodes, so Z takes the same values on any number of nodes.
template <class Prepare, class Add>
void ring_owner_rows(rec_name Z, rec_name X, rec_name Y, const dist_shape& s, double beta,
                     ring_x rx, Prepare prepare, Add add) {
  const ring_whole_x x(X, s, rx, prepare);
  work_block w({s.row, s.row});
  double *z = w[0], *y = w[1];
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int j = s.global_row(l);
    row_prepare_local(Z, s, j, z, s.row, zform::scaled, beta);
    read_row(Y, s, j, y);
    add(j, z, y, x.data());
    write_row(Z, s, j, z);
  }
}

} // namespace

namespace {

void ring_XacikYcbkj(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int o, int v,
                     int mZ, int mX, int mY, const double* x_whole) {
  // Z_ji (b, a) += alpha sum_k sum_c Y^_jk (b, c) X^_ki (c, a), each block's mode a layout of
  // ring_product: mX = -1 X transposed, 2 2X - X^T; mY = -1 (-2) Y (2Y - Y^T) transposed,
  // 2 2Y - Y^T; mZ = -1 Z transposed; any other mode as stored.
  ring_blocks blocks{o, o, o, v, v, v};
  blocks.x_transposed = mX == -1;
  blocks.x_adapt = mX == 2;
  blocks.y_transposed = mY == -1 || mY == -2;
  blocks.y_adapt = mY == 2 || mY == -2;
  blocks.z_transposed = mZ == -1;
  if (ring_product(Z, X, Y, x_whole, alpha, beta, blocks)) return;
  const dist_shape s = doubles_shape(o, v);
  const i64 vv = sq(v);
  const bool transposed_copy = mZ != -1;
  work_block w({s.row, s.row, s.row, vv});
  double *z = w[0], *yj = w[1], *xr = w[2], *yw = w[3];
  // One product per X row: its blocks rearranged so that the row read row-major is the stack
  // of the blocks X^_ki, the stack times Y^_jk lands in the Z copy read row-major, that is as
  // the transposed blocks; with mZ = 1 the copy is kept transposed while it accumulates.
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

} // namespace

void cc_term_XacikYcbkj(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int o, int v,
                        int mZ, int mX, int mY) {
  kernel_timers timers(vvvooo_terms, "XacikYcbkj");
  ring_XacikYcbkj(Z, X, Y, alpha, beta, o, v, mZ, mX, mY, nullptr);
}

void cc_term_XacikYcbkj(rec_name Z, const cc_doubles_copy& X, rec_name Y, double alpha, double beta,
                        int o, int v, int mZ, int mX, int mY) {
  kernel_timers timers(vvvooo_terms, "XacikYcbkj");
  ring_XacikYcbkj(Z, X.name(), Y, alpha, beta, o, v, mZ, mX, mY, X.data());
}

namespace {

void ring_XacikYcbkj_2(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int o, int v,
                       int type, const double* x_whole) {
  const dist_shape s = doubles_shape(o, v);
  const i64 vv = sq(v);
  const bool known = type == 1 || type == -1 || type == 2;
  // Row k of X and the blocks k of the row of Y into the copy z of a Z row.
  const auto add_row = [&](double* z, const double* xr, const double* y, double* yw) {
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
  };
  const ring_x rx{x_whole, false};
  if (ring_whole_x_fits(s, v, rx)) {
    mem_array<double> yw(vv + 1);
    ring_owner_rows(
        Z, X, Y, s, beta, rx, [](double*) {},
        [&](int, double* z, const double* yj, const double* x) {
          for (int k = 0; k < o && known; ++k) add_row(z, x + k * s.row, yj + k * vv, yw.data());
        });
    return;
  }
  work_block w({s.row, s.row, s.row, vv});
  double *z = w[0], *yj = w[1], *xr = w[2], *yw = w[3];
  for (int j = 0; j < o; ++j) {
    row_result_start(Z, s, j, z, s.row, zform::scaled, beta);
    share_row(Y, s, j, yj);
    for (i64 l = 0; l < s.local_rows && known; ++l) {
      const int k = s.global_row(l);
      read_row(X, s, k, xr);
      add_row(z, xr, yj + k * vv, yw);
    }
    row_result_finish(Z, s, j, z, s.row);
  }
}

} // namespace

void cc_term_XacikYcbkj_2(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int o,
                          int v, int type) {
  kernel_timers timers(vvvooo_terms, "XacikYcbkj");
  ring_XacikYcbkj_2(Z, X, Y, alpha, beta, o, v, type, nullptr);
}

void cc_term_XacikYcbkj_2(rec_name Z, const cc_doubles_copy& X, rec_name Y, double alpha,
                          double beta, int o, int v, int type) {
  kernel_timers timers(vvvooo_terms, "XacikYcbkj");
  ring_XacikYcbkj_2(Z, X.name(), Y, alpha, beta, o, v, type, X.data());
}

void cc_term_XcakiYcbkj(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int o, int v,
                        int mZ, int mX, int mY) {
  kernel_timers timers(vvvooo_terms, "XcakiYcbkj");
  const dist_shape s = doubles_shape(o, v);
  const i64 vv = sq(v);
  const storage_mode mc = mZ == -1 ? mode_transposed : mode_dense;
  const storage_mode mx = mX == -1 ? mode_dense : mode_transposed;
  // Row i of X and the row of Y into block i of the copy z of a Z row.
  const auto add_row = [&](double* z, int i, const double* xr, const double* yj, double* yw) {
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
  };
  const ring_x rx{nullptr, false};
  if (ring_whole_x_fits(s, v, rx)) {
    mem_array<double> yw(vv + 1);
    ring_owner_rows(
        Z, X, Y, s, beta, rx, [](double*) {},
        [&](int, double* z, const double* yj, const double* x) {
          for (int i = 0; i < o; ++i) add_row(z, i, x + i * s.row, yj, yw.data());
        });
    return;
  }
  work_block w({s.row, s.row, s.row, vv});
  double *z = w[0], *yj = w[1], *xr = w[2], *yw = w[3];
  for (int j = 0; j < o; ++j) {
    row_result_start(Z, s, j, z, s.row, zform::scaled, beta);
    share_row(Y, s, j, yj);
    for (i64 l = 0; l < s.local_rows; ++l) {
      const int i = s.global_row(l);
      read_row(X, s, i, xr);
      add_row(z, i, xr, yj, yw);
    }
    row_result_finish(Z, s, j, z, s.row);
  }
}

void cc_term_XabckYckij(rec_name Z, rec_name X, rec_name Y, double alpha, int o, int v) {
  kernel_timers timers(vvvooo_terms, "XabckYckij");
  particle_hole_rows(Z, X, Y, alpha, o, o, v, v);
}

void cc_term_XbcakYcbij(rec_name Z, rec_name X, rec_name Y, double alpha, int o, int v) {
  kernel_timers timers(vvvooo_terms, "XbcakYcbij");
  three_particle_overlap(Z, X, Y, alpha, o, o, v, v);
}

void cc_term_XabjkYcijk(rec_name Z, rec_name X, rec_name Y, double alpha, int o, int v) {
  kernel_timers timers(vvvooo_terms, "XabjkYcijk");
  three_particle_rows(Z, X, Y, alpha, o, o, v, v, true);
}

// ---- Master-only results --------------------------------------------------------------------

namespace {} // namespace

void cc_term_XbcajYbcij(rec_name X, rec_name Y, rec_name Z, int o, int v) {
  kernel_timers timers(vvvoo_terms, "XbcajYbcij");
  vo_from_vvvo(X, Y, Z, 1.0, 1.0, o, o, v, v, true);
}

void cc_term_XabcjYcbij(rec_name X, rec_name Y, rec_name Z, double alpha, int o, int v, int mode) {
  kernel_timers timers(vvvoo_terms, "XabcjYcbij");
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
  kernel_timers timers(vvvoo_terms, "XacijYbcij");
  vv_from_doubles(X, Y, Z, alpha, beta, o, o, v, v, 1, true);
}

void cc_term_XbijkYbajk(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int o,
                        int v) {
  kernel_timers timers(vvooo_terms, "XbijkYbajk");
  vo_from_vooo(X, Y, Z, alpha, beta, o, o, v, v, true);
}

void cc_term_XbjikYabjk(rec_name X, rec_name Y, rec_name Z, double alpha, int o, int v) {
  kernel_timers timers(vvooo_terms, "XbjikYabjk");
  vo_from_vooo_rows(X, Y, Z, alpha, o, o, v);
}

void cc_term_XbjkiYabjk(rec_name X, rec_name Y, rec_name Z, double alpha, int o, int v) {
  kernel_timers timers(vvooo_terms, "XbjkiYabjk");
  vo_from_vooo_shared(X, Y, Z, alpha, o, o, v, v);
}

void cc_term_XabikYabjk(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int o,
                        int v) {
  kernel_timers timers(vvooo_terms, "XabikYabjk");
  oo_from_doubles(X, Y, Z, alpha, beta, o, o, v, v, true);
}

void cc_term_XajklYijkl(rec_name X, rec_name Y, rec_name Z, double alpha, int o, int v) {
  kernel_timers timers(voooo_terms, "XajklYijkl");
  vo_from_oooo(X, Y, Z, alpha, o, o, v, true);
}

void cc_term_XajklYklij(rec_name X, rec_name Y, rec_name Z, double alpha, int o, int v) {
  kernel_timers timers(voooo_terms, "XajklYklij");
  vo_from_oooo_shared(X, Y, Z, alpha, 1.0, o, o, v);
}

} // namespace molvane
