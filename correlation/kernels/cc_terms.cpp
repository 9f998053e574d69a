#include "correlation/kernels/cc_terms.h"

#include "correlation/kernels/cc_kernel_support.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

namespace molvane {

using namespace cc;

namespace {

// The storage mode of a master-only matrix M^ that a mode selects: 1 as stored, -1 transposed,
// for a matrix whose stored element [r][c] sits at r n + c (row-major) when it should be read
// as the (r, c) element of the product.
storage_mode row_major_unless_transposed(int mode) {
  return mode == -1 ? mode_dense : mode_transposed;
}

// Node 0 alone: Z (n x m, column-major) := b Z + a op(A) op(B), A and B master-only records of
// `a_size` and `b_size` doubles; b = 0 does not read Z. The other nodes return at once.
void master_product(rec_name Z, rec_name A, i64 a_size, rec_name B, i64 b_size, int n, int k, int m,
                    storage_mode mode_a, storage_mode mode_b, double a, double b) {
  if (!mp_master()) return;
  const i64 z_size = static_cast<i64>(n) * m;
  work_block w({a_size, b_size, z_size});
  dist_read(A, 0, w[0], a_size);
  dist_read(B, 0, w[1], b_size);
  if (b != 0) dist_read(Z, 0, w[2], z_size);
  mat_mult_serial(w[0], w[1], w[2], n, k, m, mode_a, mode_b, mode_dense, a, b);
  dist_write(Z, 0, w[2], z_size);
}

} // namespace

void cc_term_vvoo_vo_to_vo(rec_name X, rec_name Y, rec_name Z, double a, double b, int No, int Nv,
                           int mode) {
  const dist_shape s = doubles_shape(No, Nv);
  const i64 vo = static_cast<i64>(Nv) * No, vv = static_cast<i64>(Nv) * Nv;
  work_block w({vo, vo, s.row});
  double *y = w[0], *z = w[1], *x = w[2];
  read_master_shared(Y, y, vo);
  master_result_start(Z, z, vo, zform::scaled, b);
  const storage_mode m = mode == -1 ? mode_transposed : mode_dense;
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int k = s.global_row(l);
    read_row(X, s, k, x);
    if (mode == -2) spin_adapt_blocks(x, No, Nv);
    for (int i = 0; i < No; ++i)
      mat_vec(x + i * vv, y + static_cast<i64>(k) * Nv, z + static_cast<i64>(i) * Nv, Nv, Nv, m, a,
              1.0);
  }
  master_result_finish(Z, z, vo);
}

void cc_term_vvvo_vo(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv) {
  const dist_shape zs = doubles_shape(No, Nv), xs = vvvo_shape(No, Nv);
  const i64 vo = static_cast<i64>(Nv) * No;
  work_block w({vo, zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, vo);
  local_rows(Z, zs, zform::added, 1.0, X, xs, z, xr, [&](int) {
    // Z row (v^2 x o, column j) += x X row (v^2 x v, column c) Y (v x o).
    mat_mult_serial(xr, y, z, Nv * Nv, Nv, No, mode_dense, mode_dense, mode_dense, x, 1.0);
  });
}

void cc_term_vvoo_vo_to_vvvo(rec_name Z, rec_name X, rec_name Y, double a, double b, int No,
                             int Nv) {
  const dist_shape zs = vvvo_shape(No, Nv), xs = doubles_shape(No, Nv);
  const i64 vo = static_cast<i64>(Nv) * No;
  work_block w({vo, zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, vo);
  local_rows(Z, zs, zform::scaled, b, X, xs, z, xr, [&](int) {
    spin_adapt_blocks(xr, No, Nv);
    // Z row (v^2 x v, column c) += a (2X - X^T) row (v^2 x o, column j) Y^T (o x v).
    mat_mult_serial(xr, y, z, Nv * Nv, No, Nv, mode_dense, mode_transposed, mode_dense, a, 1.0);
  });
}

void cc_term_vvvo_vo_t(rec_name Z, rec_name X, rec_name Y, int No, int Nv, int mode) {
  const dist_shape zs = doubles_shape(No, Nv), xs = vvvo_shape(No, Nv);
  const i64 vo = static_cast<i64>(Nv) * No, vv = static_cast<i64>(Nv) * Nv;
  work_block w({vo, zs.row, xs.row, vo});
  double *y = w[0], *z = w[1], *xr = w[2], *c = w[3];
  read_master_shared(Y, y, vo);
  // Block a of an X row read as the (k, b) matrix X[i][a][b][k] (mode 1, used transposed) or
  // the (b, k) matrix X[i][a][k][b] (mode -1).
  const storage_mode m = mode == -1 ? mode_dense : mode_transposed;
  local_rows(Z, zs, zform::overwritten, 1.0, X, xs, z, xr, [&](int) {
    for (int a = 0; a < Nv; ++a) {
      // c(b, j) = sum_k X^(b, k) Y[j][k], into Z[i][j][b][a].
      mat_mult_serial(xr + a * vv, y, c, Nv, Nv, No, m, mode_dense, mode_dense, 1.0, 0.0);
      for (int j = 0; j < No; ++j)
        for (int bb = 0; bb < Nv; ++bb)
          z[j * vv + static_cast<i64>(bb) * Nv + a] = c[static_cast<i64>(j) * Nv + bb];
    }
  });
}

void cc_term_vooo_vo(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv) {
  const dist_shape zs = doubles_shape(No, Nv), xs = vooo_shape(No, Nv);
  const i64 vo = static_cast<i64>(Nv) * No, vv = static_cast<i64>(Nv) * Nv;
  work_block w({vo, zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, vo);
  local_rows(Z, zs, zform::added, 1.0, X, xs, z, xr, [&](int) {
    // Block j: Z (a, b) += x X (a, k) Y (k, b), Y[k][b] read row-major.
    for (int j = 0; j < No; ++j)
      mat_mult_serial(xr + j * vo, y, z + j * vv, Nv, No, Nv, mode_dense, mode_transposed,
                      mode_dense, x, 1.0);
  });
}

void cc_term_vvoo_vo_to_vooo(rec_name Z, rec_name X, rec_name Y, double a, double b, int No, int Nv,
                             int mode) {
  const dist_shape zs = vooo_shape(No, Nv), xs = doubles_shape(No, Nv);
  const i64 vo = static_cast<i64>(Nv) * No, vv = static_cast<i64>(Nv) * Nv;
  work_block w({vo, zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, vo);
  local_rows(Z, zs, zform::scaled, b, X, xs, z, xr, [&](int) {
    if (mode == -2) spin_adapt_blocks(xr, No, Nv);
    // Block j: Z (a, k) += a X^ (a, c) Y (c, k).
    for (int j = 0; j < No; ++j)
      mat_mult_serial(xr + j * vv, y, z + j * vo, Nv, Nv, No, mode_dense, mode_dense, mode_dense, a,
                      1.0);
  });
}

void cc_term_oooo_vo_vo(rec_name Z, rec_name X, rec_name Y1, rec_name Y2, double x, int No, int Nv,
                        int flag) {
  const dist_shape zs = doubles_shape(No, Nv), xs = oooo_shape(No);
  const i64 vo = static_cast<i64>(Nv) * No, vv = static_cast<i64>(Nv) * Nv,
            oo = static_cast<i64>(No) * No;
  work_block w({vo, vo, zs.row, xs.row, oo, vo});
  double *y1 = w[0], *y2 = w[1], *z = w[2], *xr = w[3], *wm = w[4], *p = w[5];
  read_master_shared(Y1, y1, vo);
  read_master_shared(Y2, y2, vo);
  for (int i = 0; i < No; ++i) {
    row_result_start(Z, zs, i, z, zs.row, zform::added);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int j = xs.global_row(l);
      read_row(X, xs, j, xr);
      // W[l][k] = X[j][l][i][k], row-major.
      for (int ll = 0; ll < No; ++ll)
        vec_copy(wm + ll * No, xr + ll * oo + static_cast<i64>(i) * No, No);
      for (int pass = 0; pass < (flag != 0 ? 2 : 1); ++pass) {
        const double* ya = pass == 0 ? y1 : y2;
        const double* yb = pass == 0 ? y2 : y1;
        // P(a, k) = sum_l Ya[l][a] W[l][k]; block k (a, b) += x P(a, k) Yb[j][b].
        mat_mult_serial(ya, wm, p, Nv, No, No, mode_dense, mode_transposed, mode_dense, 1.0, 0.0);
        for (int k = 0; k < No; ++k)
          sym_rank2_update(z + k * vv, p + static_cast<i64>(k) * Nv, yb + static_cast<i64>(j) * Nv,
                           Nv, Nv, mode_dense, x, 1.0);
      }
    }
    row_result_finish(Z, zs, i, z, zs.row);
  }
}

void cc_term_vvoo_oo_j(rec_name Z, rec_name X, rec_name M, double a, double b, int No, int Nv,
                       int mode) {
  const dist_shape s = doubles_shape(No, Nv);
  const i64 oo = static_cast<i64>(No) * No;
  work_block w({oo, s.row, s.row});
  double *m = w[0], *z = w[1], *xr = w[2];
  read_master_shared(M, m, oo);
  local_rows(Z, s, zform::scaled, b, X, s, z, xr, [&](int) {
    // Z row (v^2 x o, column k) += a X row (v^2 x o, column j) M^(j, k), M^(j, k) = M[k][j] at
    // k o + j (column-major) or M[j][k] (row-major).
    mat_mult_serial(xr, m, z, Nv * Nv, No, No, mode_dense,
                    mode == -1 ? mode_transposed : mode_dense, mode_dense, a, 1.0);
  });
}

void cc_term_vvoo_vv_b(rec_name Z, rec_name X, rec_name M, double a, double b, int No, int Nv,
                       int mode) {
  const dist_shape s = doubles_shape(No, Nv);
  const i64 vv = static_cast<i64>(Nv) * Nv;
  work_block w({vv, s.row, s.row});
  double *m = w[0], *z = w[1], *xr = w[2];
  read_master_shared(M, m, vv);
  local_rows(Z, s, zform::scaled, b, X, s, z, xr, [&](int) {
    // Z row (a, (b, j)) += a M^(a, c) X row (c, (b, j)).
    mat_mult_serial(m, xr, z, Nv, Nv, Nv * No, row_major_unless_transposed(mode), mode_dense,
                    mode_dense, a, 1.0);
  });
}

void cc_term_vooo_vo_to_oo(rec_name X, rec_name Y, rec_name Z, int No, int Nv) {
  const dist_shape s = vooo_shape(No, Nv);
  const i64 vo = static_cast<i64>(Nv) * No, oo = static_cast<i64>(No) * No;
  work_block w({vo, oo, s.row});
  double *y = w[0], *t = w[1], *xr = w[2];
  read_master_shared(Y, y, vo);
  master_result_start(Z, t, oo, zform::overwritten);
  // t[i][r] = Z[r][i]; block n of row m read as the (r, c) matrix X[m][n][r][c] (row-major).
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int m = s.global_row(l);
    read_row(X, s, m, xr);
    for (int n = 0; n < No; ++n) {
      const double* block = xr + n * vo;
      mat_vec(block, y + static_cast<i64>(n) * Nv, t + static_cast<i64>(m) * No, No, Nv,
              mode_transposed, 2.0, 1.0);
      mat_vec(block, y + static_cast<i64>(m) * Nv, t + static_cast<i64>(n) * No, No, Nv,
              mode_transposed, -1.0, 1.0);
    }
  }
  mp_sum(t, oo, 0);
  if (!mp_master()) return;
  transpose_blocks(t, 1, No);
  dist_write(Z, 0, t, oo);
}

void cc_term_vooo_vo_to_oooo(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv) {
  const dist_shape zs = oooo_shape(No), xs = vooo_shape(No, Nv);
  const i64 vo = static_cast<i64>(Nv) * No;
  work_block w({vo, zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, vo);
  local_rows(Z, zs, zform::overwritten, 1.0, X, xs, z, xr, [&](int) {
    // Z row (k, (j, l)) = x Y^T (k, c) X row (c, (j, l)).
    mat_mult_serial(y, xr, z, No, Nv, No * No, mode_transposed, mode_dense, mode_dense, x, 0.0);
  });
}

void cc_term_vooo_oo_to_vo(rec_name X, rec_name M, rec_name Z, double x, int No, int Nv) {
  const dist_shape s = vooo_shape(No, Nv);
  const i64 vo = static_cast<i64>(Nv) * No, oo = static_cast<i64>(No) * No;
  work_block w({oo, vo, s.row});
  double *m = w[0], *z = w[1], *xr = w[2];
  read_master_shared(M, m, oo);
  master_result_start(Z, z, vo, zform::added);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int r = s.global_row(l);
    read_row(X, s, r, xr);
    // i = r: Z[j][c] += 2x sum_k X[r][j][k][c] M[r][k], block j as the (c, k) matrix.
    for (int j = 0; j < No; ++j)
      mat_vec(xr + j * vo, m + static_cast<i64>(r) * No, z + static_cast<i64>(j) * Nv, Nv, No,
              mode_dense, 2.0 * x, 1.0);
    // j = r: Z[r][c] -= x sum_{i,k} X[r][i][k][c] M[i][k], the row as the (c, (k, i)) matrix.
    mat_vec(xr, m, z + static_cast<i64>(r) * Nv, Nv, No * No, mode_dense, -x, 1.0);
  }
  master_result_finish(Z, z, vo);
}

void cc_term_vvvo_vv_to_vo(rec_name X, rec_name M, rec_name Z, double x, int No, int Nv) {
  const dist_shape s = vvvo_shape(No, Nv);
  const i64 vo = static_cast<i64>(Nv) * No, vv = static_cast<i64>(Nv) * Nv;
  work_block w({vv, vo, s.row});
  double *m = w[0], *z = w[1], *xr = w[2];
  read_master(M, m, vv);
  if (mp_master()) transpose_blocks(m, 1, Nv); // m[j][c] = M[c][j]
  mp_bcast(m, vv, 0);
  master_result_start(Z, z, vo, zform::added);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int i = s.global_row(l);
    read_row(X, s, i, xr);
    spin_adapt_blocks(xr, Nv, Nv);
    // Block j as the (r, c) matrix (2X - X^T)[i][j][r][c] (row-major) times M[.][j].
    for (int j = 0; j < Nv; ++j)
      mat_vec(xr + j * vv, m + static_cast<i64>(j) * Nv, z + static_cast<i64>(i) * Nv, Nv, Nv,
              mode_transposed, x, 1.0);
  }
  master_result_finish(Z, z, vo);
}

void cc_term_vo_vo_to_vvoo(rec_name Z, rec_name T, rec_name U, double a, double b, int No, int Nv,
                           int mode) {
  const dist_shape s = doubles_shape(No, Nv);
  const i64 vo = static_cast<i64>(Nv) * No, vv = static_cast<i64>(Nv) * Nv;
  work_block w({vo, vo, s.row});
  double *t = w[0], *u = w[1], *z = w[2];
  read_master_shared(T, t, vo);
  read_master_shared(U, u, vo);
  local_rows(Z, s, zform::scaled, b, "", s, z, nullptr, [&](int i) {
    const double *ti = t + static_cast<i64>(i) * Nv, *ui = u + static_cast<i64>(i) * Nv;
    for (int j = 0; j < No; ++j) {
      const double *tj = t + static_cast<i64>(j) * Nv, *uj = u + static_cast<i64>(j) * Nv;
      double* block = z + j * vv;
      // Element (p, q) of the block: T[j][p] U[i][q] + U[j][p] T[i][q], or its transpose.
      if (mode == -1) {
        sym_rank2_update(block, ui, tj, Nv, Nv, mode_dense, a, 1.0);
        sym_rank2_update(block, ti, uj, Nv, Nv, mode_dense, a, 1.0);
      } else {
        sym_rank2_update(block, tj, ui, Nv, Nv, mode_dense, a, 1.0);
        sym_rank2_update(block, uj, ti, Nv, Nv, mode_dense, a, 1.0);
      }
    }
  });
}

void cc_term_vv_vo_to_vo(rec_name Z, rec_name M, rec_name Y, double x, int No, int Nv, int mode) {
  // Z (a, i) += x M^(a, c) Y (c, i).
  master_product(Z, M, static_cast<i64>(Nv) * Nv, Y, static_cast<i64>(Nv) * No, Nv, Nv, No,
                 row_major_unless_transposed(mode), mode_dense, x, 1.0);
}

void cc_term_oo_vo_to_vo(rec_name Z, rec_name M, rec_name Y, double a, double b, int No, int Nv,
                         int mode) {
  // Z (c, k) = b Z + a Y (c, j) M^(j, k), M^(j, k) = M[k][j] (column-major) or M[j][k].
  master_product(Z, Y, static_cast<i64>(Nv) * No, M, static_cast<i64>(No) * No, Nv, No, No,
                 mode_dense, mode == -1 ? mode_transposed : mode_dense, a, b);
}

void cc_term_vo_vo_to_oo(rec_name Z, rec_name X, rec_name Y, double a, double b, int No, int Nv) {
  // Z (k, l) = b Z + a X^T (k, c) Y (c, l).
  const i64 vo = static_cast<i64>(Nv) * No;
  master_product(Z, X, vo, Y, vo, No, Nv, No, mode_transposed, mode_dense, a, b);
}

void cc_term_vo_vo_to_vv(rec_name Z, rec_name X, rec_name Y, double a, double b, int No, int Nv) {
  // Z (a, b) = b Z + a X (a, k) Y^T (k, b).
  const i64 vo = static_cast<i64>(Nv) * No;
  master_product(Z, X, vo, Y, vo, Nv, No, Nv, mode_dense, mode_transposed, a, b);
}

void cc_term_vooo_trace_to_vo(rec_name X, rec_name Z, int No, int Nv) {
  const dist_shape s = vooo_shape(No, Nv);
  const i64 vo = static_cast<i64>(Nv) * No;
  work_block w({vo, s.row});
  double *z = w[0], *xr = w[1];
  master_result_start(Z, z, vo, zform::overwritten);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int m = s.global_row(l);
    read_row(X, s, m, xr);
    for (int j = 0; j < No; ++j) {
      // k = m: Z[j][c] += 2 X[m][j][m][c]; j = m: Z[m][c] -= X[m][k][k][c] (here k = j).
      vec_axpy(z + static_cast<i64>(j) * Nv, xr + j * vo + static_cast<i64>(m) * Nv, 2.0, Nv);
      vec_axpy(z + static_cast<i64>(m) * Nv, xr + j * vo + static_cast<i64>(j) * Nv, -1.0, Nv);
    }
  }
  master_result_finish(Z, z, vo);
}

void cc_term_oooo_trace_to_oo(rec_name X, rec_name Z, int No, int mode) {
  const dist_shape s = oooo_shape(No);
  const i64 oo = static_cast<i64>(No) * No;
  work_block w({oo, s.row});
  double *z = w[0], *xr = w[1];
  master_result_start(Z, z, oo, zform::overwritten);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int r = s.global_row(l);
    read_row(X, s, r, xr);
    if (mode != -1) {
      for (int j = 0; j < No; ++j) {
        // k = r: Z[j][m] += 2 X[r][j][r][m]; j = r: Z[r][m] -= X[r][k][k][m] (k = j here).
        vec_axpy(z + static_cast<i64>(j) * No, xr + j * oo + static_cast<i64>(r) * No, 2.0, No);
        vec_axpy(z + static_cast<i64>(r) * No, xr + j * oo + static_cast<i64>(j) * No, -1.0, No);
      }
      continue;
    }
    // j = r: Z[r][l] += 2 sum_k X[r][k][l][k]; k = r: Z[j][l] -= X[r][j][l][r].
    for (int j = 0; j < No; ++j)
      for (int ll = 0; ll < No; ++ll) {
        z[static_cast<i64>(r) * No + ll] += 2.0 * xr[j * oo + static_cast<i64>(ll) * No + j];
        z[static_cast<i64>(j) * No + ll] -= xr[j * oo + static_cast<i64>(ll) * No + r];
      }
  }
  master_result_finish(Z, z, oo);
}

void cc_term_vvoo_trace_to_vv(rec_name X, rec_name Z, double a, double b, int No, int Nv,
                              int mode) {
  const dist_shape s = doubles_shape(No, Nv);
  const i64 vv = static_cast<i64>(Nv) * Nv;
  work_block w({vv, vv});
  double *z = w[0], *block = w[1];
  master_result_start(Z, z, vv, zform::scaled, b);
  if (mode == -1 && mp_master()) transpose_blocks(z, 1, Nv);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int i = s.global_row(l);
    read_row(X, s, i, block, i * vv, vv);
    vec_axpy(z, block, a, vv);
  }
  mp_sum(z, vv, 0);
  if (!mp_master()) return;
  if (mode == -1) transpose_blocks(z, 1, Nv);
  dist_write(Z, 0, z, vv);
}

void cc_term_vvoo_trace_to_oo(rec_name X, rec_name Z, double a, double b, int No, int Nv,
                              int mode) {
  const dist_shape s = doubles_shape(No, Nv);
  const i64 vv = static_cast<i64>(Nv) * Nv, oo = static_cast<i64>(No) * No;
  work_block w({oo, s.row});
  double *z = w[0], *xr = w[1];
  master_result_start(Z, z, oo, zform::scaled, b);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int i = s.global_row(l);
    read_row(X, s, i, xr);
    for (int j = 0; j < No; ++j) {
      double trace = 0;
      for (int c = 0; c < Nv; ++c) trace += xr[j * vv + static_cast<i64>(c) * Nv + c];
      z[mode == -1 ? static_cast<i64>(j) * No + i : static_cast<i64>(i) * No + j] += a * trace;
    }
  }
  master_result_finish(Z, z, oo);
}

} // namespace molvane
