#include "correlation/kernels/cc_density.h"

#include "correlation/kernels/cc_kernel_support.h"
#include "correlation/kernels/cc_named_common.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

namespace molvane {

using namespace cc;

namespace {

i64 prod(i64 a, i64 b) {
  return a * b;
}

// A master-only matrix of `rows` x `cols` (stored [row][col]) on every node, transposed on node 0
// first when asked (then stored [col][row]).
void share_matrix(rec_name M, double* m, int rows, int cols, bool transpose) {
  read_master(M, m, prod(rows, cols));
  if (transpose && mp_master()) {
    work_block t({prod(rows, cols)});
    transpose_into(t[0], m, cols, rows, cols);
    vec_copy(m, t[0], prod(rows, cols));
  }
  mp_bcast(m, prod(rows, cols), 0);
}

// Z[i][j][l][k] = sum_{p,q} Y1[k][p] X[i][j][q][p] Y2[l][q] (+ the same with Y1 and Y2
// exchanged when `both`), blocks of X A x Bb, Y1 A x B, Y2 Bb x R, Z blocks B x R.
void oooo_from_singles(rec_name Z, rec_name X, rec_name Y1, rec_name Y2, int B, int R, int A,
                       int Bb, bool both) {
  const dist_shape zs = dist_record_shape(B, R, B, R, 1), xs = dist_record_shape(A, Bb, B, R, 1);
  const i64 xb = prod(A, Bb), zb = prod(B, R);
  work_block w({prod(A, B), prod(Bb, R), zs.row, xs.row, prod(A, R)});
  double *y1 = w[0], *y2 = w[1], *z = w[2], *xr = w[3], *t = w[4];
  read_master_shared(Y1, y1, prod(A, B));
  read_master_shared(Y2, y2, prod(Bb, R));
  local_rows(Z, zs, zform::overwritten, 1.0, X, xs, z, xr, [&](int) {
    for (int j = 0; j < B; ++j) {
      // T (p, l) = X_ij (p, q) Y2 (q, l); Z_ij (k, l) = Y1^T (k, p) T (p, l).
      mat_mult_serial(xr + j * xb, y2, t, A, Bb, R, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
      mat_mult_serial(y1, t, z + j * zb, B, A, R, mode_transposed, mode_dense, mode_dense, 1.0,
                      0.0);
      if (!both) continue;
      mat_mult_serial(xr + j * xb, y1, t, A, Bb, R, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
      mat_mult_serial(y2, t, z + j * zb, B, A, R, mode_transposed, mode_dense, mode_dense, 1.0,
                      1.0);
    }
  });
}

// Z[d][i][l][c] += x sum_k Y[k][c] X^[d][i][l][k], X^ = X or (spin) 2X - X^T of each block;
// Z blocks A x R, X blocks B x R, Y A x B.
void vooo_from_oooo(rec_name Z, rec_name X, rec_name Y, double x, int B, int R, int A, bool spin) {
  const dist_shape zs = dist_record_shape(A, R, B, R, 1), xs = dist_record_shape(B, R, B, R, 1);
  work_block w({prod(A, B), zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, prod(A, B));
  local_rows(Z, zs, zform::added, 1.0, X, xs, z, xr, [&](int) {
    if (spin) spin_adapt_blocks(xr, B, B);
    for (int i = 0; i < B; ++i)
      mat_mult_serial(y, xr + i * prod(B, R), z + i * prod(A, R), A, B, R, mode_dense, mode_dense,
                      mode_dense, x, 1.0);
  });
}

// Z[i][j][l][p] += x T[i][p] M[j][l] (form -1) or x T[j][p] M[i][l]; Z: R rows of B blocks
// S x R, T S x B, M R x R (already transposed when asked).
void vooo_from_oo(rec_name Z, rec_name T, rec_name M, double x, int B, int R, int S, int form,
                  bool transpose_m) {
  const dist_shape zs = dist_record_shape(S, R, B, R, 1);
  work_block w({prod(S, B), prod(R, R), zs.row});
  double *t = w[0], *m = w[1], *z = w[2];
  read_master_shared(T, t, prod(S, B));
  share_matrix(M, m, R, R, transpose_m);
  local_rows(Z, zs, zform::added, 1.0, "", zs, z, nullptr, [&](int i) {
    for (int j = 0; j < B; ++j)
      for (int ll = 0; ll < R; ++ll) {
        double* zz = z + j * prod(S, R) + prod(ll, S);
        if (form == -1)
          vec_axpy(zz, t + prod(i, S), x * m[prod(j, R) + ll], S);
        else
          vec_axpy(zz, t + prod(j, S), x * m[prod(i, R) + ll], S);
      }
  });
}

} // namespace

void cc_term_vvoo_vo_to_vvvo_r2(rec_name Z, rec_name X, rec_name Y, double a, double b, int No,
                                int Nv, int mode) {
  const dist_shape zs = vvvo_shape(No, Nv), xs = doubles_shape(No, Nv);
  const i64 vv = prod(Nv, Nv);
  // With room for the whole X on every node: each node forms its own rows of Z, each by one
  // product (or one per block k for mode -1) of Y with the blocks i of X; nothing is summed
  // over the nodes.
  const i64 whole = xs.rows * xs.row;
  if (pool_holds_everywhere(whole + zs.row + No * vv + prod(Nv, No) + 64)) {
    work_block w({prod(Nv, No), zs.row, whole, No * vv});
    double *y = w[0], *z = w[1], *x = w[2], *mt = w[3];
    read_master_shared(Y, y, prod(Nv, No));
    share_whole(X, xs, x);
    for (i64 l = 0; l < zs.local_rows; ++l) {
      const int i = zs.global_row(l);
      row_prepare_local(Z, zs, i, z, zs.row, zform::scaled, b);
      // mt (No x Nv^2): mt(j, (k, s)) = X[j][i][k][s].
      transpose_into(mt, x + i * vv, static_cast<int>(vv), No, No * vv);
      if (mode == -1) {
        for (int k = 0; k < Nv; ++k)
          mat_mult_serial(mt + k * prod(Nv, No), y, z + k * vv, Nv, No, Nv, mode_transposed,
                          mode_transposed, mode_dense, a, 1.0);
      } else {
        mat_mult_serial(y, mt, z, Nv, No, static_cast<int>(vv), mode_dense, mode_dense, mode_dense,
                        a, 1.0);
      }
      write_row(Z, zs, i, z);
    }
    return;
  }
  work_block w({prod(Nv, No), zs.row, vv});
  double *y = w[0], *z = w[1], *xb = w[2];
  read_master_shared(Y, y, prod(Nv, No));
  for (int i = 0; i < No; ++i) {
    row_result_start(Z, zs, i, z, zs.row, zform::scaled, b);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int j = xs.global_row(l);
      // Block i of X row j, column k = X[j][i][k][.]; block k of Z row i gets its outer
      // product with Y[j][.].
      read_row(X, xs, j, xb, i * vv, vv);
      const double* yj = y + prod(j, Nv);
      for (int k = 0; k < Nv; ++k) {
        const double* col = xb + prod(k, Nv);
        if (mode == -1)
          sym_rank2_update(z + k * vv, col, yj, Nv, Nv, mode_dense, a, 1.0);
        else
          sym_rank2_update(z + k * vv, yj, col, Nv, Nv, mode_dense, a, 1.0);
      }
    }
    row_result_finish(Z, zs, i, z, zs.row);
  }
}

void cc_term_vvoo_vo_to_vooo_d1(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv) {
  const dist_shape zs = vooo_shape(No, Nv), xs = doubles_shape(No, Nv);
  const i64 vv = prod(Nv, Nv), vo = prod(Nv, No);
  work_block w({vo, zs.row, vv, vo});
  double *y = w[0], *z = w[1], *xb = w[2], *t = w[3];
  read_master_shared(Y, y, vo);
  for (int i = 0; i < No; ++i) {
    row_result_start(Z, zs, i, z, zs.row, zform::added);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int j = xs.global_row(l);
      // Rows j Nv .. j Nv + Nv - 1 of Z row i as the (No Nv) x No matrix (p, k) += x X_ji Y.
      read_row(X, xs, j, xb, i * vv, vv);
      mat_mult_serial(xb, y, t, Nv, Nv, No, mode_dense, mode_dense, mode_dense, x, 0.0);
      mat_add_block(z, t, 1.0, static_cast<int>(vo), j * Nv, 0, Nv, No);
    }
    row_result_finish(Z, zs, i, z, zs.row);
  }
}

void cc_term_vvoo_vo_to_vooo_d2(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv) {
  const dist_shape zs = vooo_shape(No, Nv), xs = doubles_shape(No, Nv);
  const i64 vv = prod(Nv, Nv), vo = prod(Nv, No);
  work_block w({vo, zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, vo);
  for (int i = 0; i < No; ++i) {
    row_result_start(Z, zs, i, z, zs.row, zform::added);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int g = xs.global_row(l);
      read_row(X, xs, g, xr);
      for (int j = 0; j < No; ++j)
        mat_vec(xr + j * vv, y + prod(i, Nv), z + j * vo + prod(g, Nv), Nv, Nv, mode_dense, x, 1.0);
    }
    row_result_finish(Z, zs, i, z, zs.row);
  }
}

void cc_term_vvoo_vo_to_vooo_u(rec_name Z, rec_name X, rec_name Y, double x, int B, int R, int A,
                               int Bk) {
  const i64 q = prod(A, R);
  const dist_shape zs = dist_record_shape(static_cast<int>(q), 1, B, R, 1),
                   xs = dist_record_shape(Bk, static_cast<int>(q), 1, B, 1);
  work_block w({prod(Bk, R), zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, prod(Bk, R));
  for (int i = 0; i < R; ++i) {
    row_result_start(Z, zs, i, z, zs.row, zform::added);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int j = xs.global_row(l);
      read_row(X, xs, j, xr);
      // Block j of Z row i += x X row j ([q][k], read row-major) Y[i][.].
      mat_vec(xr, y + prod(i, Bk), z + j * q, static_cast<int>(q), Bk, mode_transposed, x, 1.0);
    }
    row_result_finish(Z, zs, i, z, zs.row);
  }
}

void cc_term_voo_vo_u(rec_name Z, rec_name X, rec_name Y, double x, int A, int R, int Bc, int Cc) {
  const int n = Bc * R;
  const dist_shape zs = dist_record_shape(n, A, 1, R, 1), xs = dist_record_shape(Cc, n, 1, R, 1);
  work_block w({prod(Cc, A), zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, prod(Cc, A));
  local_rows(Z, zs, zform::added, 1.0, X, xs, z, xr, [&](int) {
    // Z row (r, j) += x X row (r, k) (row-major) Y (k, j).
    mat_mult_serial(xr, y, z, n, Cc, A, mode_transposed, mode_dense, mode_dense, x, 1.0);
  });
}

void cc_term_vvoo_vo_to_oooo(rec_name Z, rec_name X, rec_name Y1, rec_name Y2, int No, int Nv,
                             int flag) {
  oooo_from_singles(Z, X, Y1, Y2, No, No, Nv, Nv, flag != 0);
}

void cc_term_vvoo_vo_to_oooo_u(rec_name Z, rec_name X, rec_name Y1, rec_name Y2, int B, int R,
                               int A, int Bb) {
  oooo_from_singles(Z, X, Y1, Y2, B, R, A, Bb, false);
}

void cc_term_oooo_vo_to_vooo(rec_name Z, rec_name X, rec_name Y, double x, int No, int Nv) {
  vooo_from_oooo(Z, X, Y, x, No, No, Nv, true);
}

void cc_term_oooo_vo_to_vooo_u(rec_name Z, rec_name X, rec_name Y, double x, int B, int R, int A) {
  vooo_from_oooo(Z, X, Y, x, B, R, A, false);
}

void cc_term_oo_vo_to_vooo(rec_name Z, rec_name T, rec_name M, double x, int No, int Nv, int mM,
                           int form) {
  vooo_from_oo(Z, T, M, x, No, No, Nv, form, mM == -1);
}

void cc_term_oo_vo_to_vooo_u(rec_name Z, rec_name T, rec_name M, double x, int B, int R, int S,
                             int form) {
  if (form == -1 && B != R)
    mp_fatal_collective("\n cc_term_oo_vo_to_vooo_u: form -1 needs as many blocks as rows "
                        "(%d blocks, %d rows)\n",
                        B, R);
  vooo_from_oo(Z, T, M, x, B, R, S, form, false);
}

void cc_term_vv_vo_to_vvvo_u(rec_name Z, rec_name M, rec_name T, double x, int B, int N, int C2,
                             int mM, int mode) {
  const dist_shape zs = dist_record_shape(N, C2, N, B, 1);
  const i64 block = prod(N, C2);
  work_block w({prod(N, N), prod(C2, B), zs.row});
  double *m = w[0], *t = w[1], *z = w[2];
  share_matrix(M, m, N, N, mM == -1);
  read_master_shared(T, t, prod(C2, B));
  local_rows(Z, zs, zform::added, 1.0, "", zs, z, nullptr, [&](int i) {
    const double* ti = t + prod(i, C2);
    for (int j = 0; j < N; ++j) {
      // Block j: (p, s) += x M^[j][p] T[i][s] (mode 1), or its transpose (s, p).
      const double* mj = m + prod(j, N);
      if (mode == -1)
        sym_rank2_update(z + j * block, ti, mj, C2, N, mode_dense, x, 1.0);
      else
        sym_rank2_update(z + j * block, mj, ti, N, C2, mode_dense, x, 1.0);
    }
  });
}

void cc_term_vv_vo_to_vvvo(rec_name Z, rec_name M, rec_name T, double x, int No, int Nv, int mM,
                           int mode) {
  cc_term_vv_vo_to_vvvo_u(Z, M, T, x, No, Nv, Nv, mM, mode);
}

} // namespace molvane
