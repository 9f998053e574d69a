#include "correlation/kernels/cc_cisdi.h"

#include "correlation/kernels/cc_kernel_support.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/vec.h"
#include "runtime/mp.h"

namespace molvane {

using namespace cc;

namespace {

i64 mul(i64 a, i64 b) {
  return a * b;
}

// W[i][j][a] = 2X[i][j][a] - X[j][i][a], whole on every node; `row` holds one row of X.
void spin_adapted_whole(rec_name X, const dist_shape& s, int No, int Nv, double* w, double* row) {
  vec_fill(w, 0.0, s.row * No);
  for (int i = 0; i < No; ++i) {
    share_row(X, s, i, row);
    vec_axpy(w + s.row * i, row, 2.0, s.row);
    for (int j = 0; j < No; ++j) vec_axpy(w + s.row * j + mul(i, Nv), row + mul(j, Nv), -1.0, Nv);
  }
}

// (p, k) column-major, Nv x No: 2Y[k][i][p] - Y[i][k][p] (sign 1) or 2Y[i][k][p] - Y[k][i][p]
// (sign -1), from the whole Y.
void pair_column(const double* y, i64 row, int i, int No, int Nv, int sign, double* out) {
  for (int k = 0; k < No; ++k)
    for (int p = 0; p < Nv; ++p) {
      const double across = y[k * row + mul(i, Nv) + p], own = y[i * row + mul(k, Nv) + p];
      out[mul(k, Nv) + p] = sign > 0 ? 2 * across - own : 2 * own - across;
    }
}

} // namespace

void cc_term_cisdi_vooo(rec_name Z, rec_name X, rec_name y, double x, int No, int Nv) {
  const dist_shape s = voo_shape(No, Nv), zs = vooo_shape(No, Nv);
  const i64 vo = mul(Nv, No);
  work_block w({s.row * No, s.row, No, zs.row});
  double *wa = w[0], *row = w[1], *yy = w[2], *z = w[3];
  spin_adapted_whole(X, s, No, Nv, wa, row);
  read_master_shared(y, yy, No);
  local_rows(Z, zs, zform::overwritten, 1.0, {}, zs, z, nullptr, [&](int j) {
    for (int k = 0; k < No; ++k)
      for (int l = 0; l < No; ++l)
        vec_axpy(z + k * vo + mul(l, Nv), wa + j * s.row + mul(k, Nv), x * yy[l], Nv);
  });
}

void cc_term_cisdi_oo(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv) {
  const dist_shape s = voo_shape(No, Nv);
  const i64 oo = mul(No, No);
  work_block w({s.row * No, s.row, oo});
  double *wa = w[0], *row = w[1], *z = w[2];
  spin_adapted_whole(X, s, No, Nv, wa, row);
  master_result_start(Z, z, oo, zform::added);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int i = s.global_row(l);
    read_row(Y, s, i, row);
    for (int r = 0; r < No; ++r) {
      // Row i as s in the first sum, as i in the second.
      z[i * No + r] += x * vec_dot(wa + r * s.row, row, s.row);
      for (int t = 0; t < No; ++t)
        z[t * No + r] += x * vec_dot(wa + i * s.row + mul(r, Nv), row + mul(t, Nv), Nv);
    }
  }
  master_result_finish(Z, z, oo);
}

void cc_term_cisdi_vv(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv) {
  const dist_shape s = voo_shape(No, Nv);
  const i64 vv = mul(Nv, Nv);
  work_block w({s.row * No, s.row, vv});
  double *wa = w[0], *row = w[1], *z = w[2];
  spin_adapted_whole(X, s, No, Nv, wa, row);
  master_result_start(Z, z, vv, zform::overwritten);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int i = s.global_row(l);
    read_row(Y, s, i, row);
    // z (a, b) += x W row i (a, k) Y row i (b, k)^T.
    mat_mult_serial(wa + i * s.row, row, z, Nv, No, Nv, mode_dense, mode_transposed, mode_dense, x,
                    1.0);
  }
  master_result_finish(Z, z, vv);
}

void cc_term_cisdi_o(rec_name Z, rec_name X, rec_name y, double x, int No, int Nv) {
  const dist_shape s = voo_shape(No, Nv);
  const i64 vo = mul(Nv, No);
  work_block w({No, vo, s.row});
  double *yy = w[0], *z = w[1], *row = w[2];
  read_master_shared(y, yy, No);
  master_result_start(Z, z, vo, zform::overwritten);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int k = s.global_row(l);
    read_row(X, s, k, row);
    vec_axpy(z, row, 2 * x * yy[k], vo);
    // The same row as X[j][k][c] with j = k: (c, k') times y.
    mat_vec(row, yy, z + mul(k, Nv), Nv, No, mode_dense, -x, 1.0);
  }
  master_result_finish(Z, z, vo);
}

void cc_term_cisdi_rows(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv) {
  const dist_shape s = voo_shape(No, Nv), zs = oooo_shape(No);
  work_block w({s.row * No, s.row, zs.row});
  double *wa = w[0], *row = w[1], *z = w[2];
  spin_adapted_whole(X, s, No, Nv, wa, row);
  local_rows(Z, zs, zform::overwritten, 1.0, Y, s, z, row, [&](int) {
    // Z row ((l, j), n) = x W^T ((l, j), k) Y row (k, n).
    mat_mult_serial(wa, row, z, No * No, Nv, No, mode_transposed, mode_dense, mode_dense, x, 0.0);
  });
}

namespace {

// The two pair kernels: X and Y whole on every node, then each local row i of the doubles
// result from the columns of Y (t: 2Y[k][i] - Y[i][k], u: 2Y[i][k] - Y[k][i]).
template <class Block>
void cisdi_pair_rows(rec_name Z, rec_name X, rec_name Y, int No, int Nv, Block block) {
  const dist_shape s = voo_shape(No, Nv), zs = doubles_shape(No, Nv);
  const i64 vo = mul(Nv, No), whole = s.row * No;
  work_block w({whole, whole, zs.row, vo, vo, vo});
  double *xw = w[0], *yw = w[1], *z = w[2], *t = w[3], *u = w[4], *b = w[5];
  share_whole(X, s, xw);
  share_whole(Y, s, yw);
  local_rows(Z, zs, zform::overwritten, 1.0, {}, zs, z, nullptr, [&](int i) {
    pair_column(yw, s.row, i, No, Nv, 1, t);
    pair_column(yw, s.row, i, No, Nv, -1, u);
    for (int j = 0; j < No; ++j) {
      // b (q, k) = X[k][j][q].
      copy_strided(b, xw + mul(j, Nv), Nv, No, s.row);
      block(z + j * mul(Nv, Nv), t, u, b, xw + j * s.row);
    }
  });
}

} // namespace

void cc_term_cisdi_pairs(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv) {
  cisdi_pair_rows(
      Z, X, Y, No, Nv,
      [&](double* zb, const double* t, const double* u, const double* b, const double* xj) {
        // (p, q) = x t b^T + x u X_j^T.
        mat_mult_serial(t, b, zb, Nv, No, Nv, mode_dense, mode_transposed, mode_dense, x, 0.0);
        mat_mult_serial(u, xj, zb, Nv, No, Nv, mode_dense, mode_transposed, mode_dense, x, 1.0);
      });
}

void cc_term_cisdi_pairs_2(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv) {
  const i64 vo = mul(Nv, No);
  work_block w({vo});
  double* c = w[0];
  cisdi_pair_rows(
      Z, X, Y, No, Nv,
      [&](double* zb, const double* t, const double*, const double* b, const double* xj) {
        // c (q, k) = 2X[k][j][q] - X[j][k][q]; (q, p) = x c t^T.
        vec_copy(c, b, vo);
        vec_scale(c, 2.0, vo);
        vec_axpy(c, xj, -1.0, vo);
        mat_mult_serial(c, t, zb, Nv, No, Nv, mode_dense, mode_transposed, mode_dense, x, 0.0);
      });
}

void cc_term_cisdi_rank2(rec_name Z, rec_name U, rec_name V, double x, int n) {
  if (!mp_master()) return;
  const i64 nn = mul(n, n);
  work_block w({n, n, nn});
  double *u = w[0], *v = w[1], *z = w[2];
  dist_read(U, 0, u, n);
  dist_read(V, 0, v, n);
  for (int s = 0; s < n; ++s)
    for (int r = 0; r < n; ++r) z[mul(s, n) + r] = 0.5 * x * (u[r] * v[s] + v[r] * u[s]);
  dist_write(Z, 0, z, nn);
}

} // namespace molvane
