#include "correlation/kernels/cc_terms_u.h"

#include "correlation/kernels/cc_kernel_support.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

namespace molvane {

using namespace cc;

namespace {

// A row-cyclic record of `rows` rows of `blocks` blocks [slow][fast].
dist_shape rows_of(int rows, int blocks, int slow, int fast) {
  return dist_record_shape(fast, slow, blocks, rows, 1);
}

i64 prod(int p, int q) {
  return static_cast<i64>(p) * q;
}

// Mode -1 reads the stored matrix transposed.
storage_mode as_stored_unless(int mode) {
  return mode == -1 ? mode_transposed : mode_dense;
}

} // namespace

void cc_term_vvoo_vo_to_vo_u(rec_name X, rec_name Y, rec_name Z, double a, double b, int B, int R,
                             int P, int Q, int mode) {
  const dist_shape s = rows_of(R, B, Q, P);
  const i64 pq = prod(P, Q);
  work_block w({prod(Q, R), prod(P, B), s.row});
  double *y = w[0], *z = w[1], *x = w[2];
  read_master_shared(Y, y, prod(Q, R));
  master_result_start(Z, z, prod(P, B), zform::scaled, b);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int k = s.global_row(l);
    read_row(X, s, k, x);
    // Block j as the P x Q matrix (p, q) = X^[k][j][q][p].
    for (int j = 0; j < B; ++j)
      mat_vec(x + j * pq, y + prod(k, Q), z + prod(j, P), P, Q, as_stored_unless(mode), a, 1.0);
  }
  master_result_finish(Z, z, prod(P, B));
}

void cc_term_vvoo_vo_to_vo_u2(rec_name X, rec_name Y, rec_name Z, double a, double b, int B, int R,
                              int P, int Q, int mode) {
  const dist_shape s = rows_of(R, B, Q, P);
  const i64 pq = prod(P, Q);
  work_block w({prod(P, B), prod(Q, R), s.row});
  double *y = w[0], *z = w[1], *x = w[2];
  read_master_shared(Y, y, prod(P, B));
  master_result_start(Z, z, prod(Q, R), zform::scaled, b);
  // Block j as the Q x P matrix (q, p) = X^[i][j][q][p]: rows contiguous when stored P
  // fastest, columns when stored Q fastest.
  const storage_mode m = mode == -1 ? mode_dense : mode_transposed;
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int i = s.global_row(l);
    read_row(X, s, i, x);
    for (int j = 0; j < B; ++j)
      mat_vec(x + j * pq, y + prod(j, P), z + prod(i, Q), Q, P, m, a, 1.0);
  }
  master_result_finish(Z, z, prod(Q, R));
}

void cc_term_vvvo_vo_u(rec_name Z, rec_name X, rec_name Y, double x, int A, int R, int Bd, int G) {
  const dist_shape zs = rows_of(R, A, G, Bd), xs = rows_of(R, Bd, G, Bd);
  work_block w({prod(Bd, A), zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, prod(Bd, A));
  local_rows(Z, zs, zform::added, 1.0, X, xs, z, xr, [&](int) {
    // Z row (t x A, column j) += x X row (t x Bd, column k) Y (Bd x A).
    mat_mult_serial(xr, y, z, Bd * G, Bd, A, mode_dense, mode_dense, mode_dense, x, 1.0);
  });
}

void cc_term_vvvo_vo_u2(rec_name Z, rec_name X, rec_name Y, double x, int B, int R, int A, int Bd) {
  const dist_shape zs = rows_of(R, B, Bd, A), xs = rows_of(B, Bd, A, Bd);
  const i64 block = prod(A, Bd);
  work_block w({prod(Bd, R), zs.row, xs.row, block});
  double *y = w[0], *z = w[1], *xr = w[2], *c = w[3];
  read_master_shared(Y, y, prod(Bd, R));
  for (int i = 0; i < R; ++i) {
    row_result_start(Z, zs, i, z, zs.row, zform::added);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int j = xs.global_row(l);
      read_row(X, xs, j, xr);
      // c[c][r] = sum_k X[j][k][c][r] Y[i][k]: the row as the (A Bd) x Bd matrix; block j of
      // the Z row holds the exchanged order [r][c].
      mat_vec(xr, y + prod(i, Bd), c, A * Bd, Bd, mode_dense, 1.0, 0.0);
      double* zb = z + j * block;
      for (int r = 0; r < Bd; ++r)
        for (int cc = 0; cc < A; ++cc) zb[prod(r, A) + cc] += x * c[prod(cc, Bd) + r];
    }
    row_result_finish(Z, zs, i, z, zs.row);
  }
}

void cc_term_vvoo_vo_to_vvvo_u(rec_name Z, rec_name X, rec_name Y, double a, double b, int G, int R,
                               int D, int E) {
  const dist_shape zs = rows_of(R, D, E, D), xs = rows_of(R, G, E, D);
  work_block w({prod(D, G), zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, prod(D, G));
  local_rows(Z, zs, zform::scaled, b, X, xs, z, xr, [&](int) {
    // Z row (t x D, column n) += a X row (t x G, column k) Y (k, n), Y[k][n] row-major.
    mat_mult_serial(xr, y, z, D * E, G, D, mode_dense, mode_transposed, mode_dense, a, 1.0);
  });
}

void cc_term_vvoo_vo_to_vvvo_u2(rec_name Z, rec_name X, rec_name Y, double a, double b, int G,
                                int R, int D, int E, int N, int mode) {
  const dist_shape zs = rows_of(R, N, E, D), xs = rows_of(R, G, E, N);
  const i64 de = prod(D, E), en = prod(E, N);
  work_block w({prod(D, G), zs.row, xs.row, prod(G, E)});
  double *y = w[0], *z = w[1], *xr = w[2], *wm = w[3];
  read_master_shared(Y, y, prod(D, G));
  const storage_mode mz = mode == -1 ? mode_transposed : mode_dense;
  local_rows(Z, zs, zform::scaled, b, X, xs, z, xr, [&](int) {
    for (int i = 0; i < N; ++i) {
      // W(k, q) = X[m][k][q][i]; block i (p, q) += a Y (p, k) W (k, q).
      for (int k = 0; k < G; ++k)
        for (int q = 0; q < E; ++q) wm[prod(q, G) + k] = xr[k * en + prod(q, N) + i];
      mat_mult_serial(y, wm, z + i * de, D, G, E, mode_dense, mode_dense, mz, a, 1.0);
    }
  });
}

void cc_term_vvvo_vo_t_u(rec_name Z, rec_name X, rec_name Y, int B, int R, int C2, int A, int Bk,
                         int mode) {
  const dist_shape zs = rows_of(R, B, A, C2), xs = rows_of(R, C2, A, Bk);
  const i64 ab = prod(A, Bk), ac = prod(A, C2);
  work_block w({prod(Bk, B), zs.row, xs.row, prod(A, B)});
  double *y = w[0], *z = w[1], *xr = w[2], *p = w[3];
  read_master_shared(Y, y, prod(Bk, B));
  // Block c of an X row as the (a, k) matrix: rows contiguous (mode 1) or stored [k][a] (-1).
  const storage_mode m = mode == -1 ? mode_dense : mode_transposed;
  local_rows(Z, zs, zform::overwritten, 1.0, X, xs, z, xr, [&](int) {
    for (int c = 0; c < C2; ++c) {
      // p(a, j) = sum_k X^(a, k) Y[j][k], into Z[i][j][a][c].
      mat_mult_serial(xr + c * ab, y, p, A, Bk, B, m, mode_dense, mode_dense, 1.0, 0.0);
      for (int j = 0; j < B; ++j)
        for (int aa = 0; aa < A; ++aa) z[j * ac + prod(aa, C2) + c] = p[prod(j, A) + aa];
    }
  });
}

void cc_term_vvvo_vo_sym_u(rec_name Z, rec_name X, rec_name Y, int O, int R, int V1, int V2, int V3,
                           int mode) {
  const dist_shape zs = rows_of(R, O, V2, V1),
                   xs = mode == -1 ? rows_of(R, V1, V3, V2) : rows_of(R, V1, V2, V3);
  const i64 xb = prod(V2, V3), zb = prod(V1, V2);
  work_block w({prod(V3, O), zs.row, xs.row, prod(V2, O)});
  double *y = w[0], *z = w[1], *xr = w[2], *m = w[3];
  read_master_shared(Y, y, prod(V3, O));
  // Block p of an X row as M^T (q, c): stored [q][c] (mode 1) or [c][q] (mode -1).
  const storage_mode mx = mode == -1 ? mode_dense : mode_transposed;
  local_rows(Z, zs, zform::overwritten, 1.0, X, xs, z, xr, [&](int) {
    for (int p = 0; p < V1; ++p) {
      // m (q, i) = sum_c M (c, q) Y[i][c], into Z[j][i][q][p].
      mat_mult_serial(xr + p * xb, y, m, V2, V3, O, mx, mode_dense, mode_dense, 1.0, 0.0);
      for (int i = 0; i < O; ++i)
        for (int q = 0; q < V2; ++q) z[i * zb + prod(q, V1) + p] = m[prod(i, V2) + q];
    }
  });
}

void cc_term_vooo_vo_u(rec_name Z, rec_name X, rec_name Y, double x, int B, int R, int A, int Bb) {
  const dist_shape zs = rows_of(R, B, Bb, A), xs = rows_of(R, B, R, A);
  const i64 za = prod(A, Bb), xa = prod(A, R);
  work_block w({prod(Bb, R), zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, prod(Bb, R));
  local_rows(Z, zs, zform::added, 1.0, X, xs, z, xr, [&](int) {
    // Block j: Z (p, q) += x X (p, k) Y (k, q), Y[k][q] row-major.
    for (int j = 0; j < B; ++j)
      mat_mult_serial(xr + j * xa, y, z + j * za, A, R, Bb, mode_dense, mode_transposed, mode_dense,
                      x, 1.0);
  });
}

void cc_term_vooo_vo_u2(rec_name Z, rec_name X, rec_name Y, double x, int B, int R, int A, int Bb) {
  const dist_shape zs = rows_of(R, B, Bb, A), xs = rows_of(B, R, B, Bb);
  const i64 za = prod(A, Bb), xb = prod(B, Bb);
  work_block w({prod(A, B), zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, prod(A, B));
  for (int i = 0; i < R; ++i) {
    row_result_start(Z, zs, i, z, zs.row, zform::added);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int j = xs.global_row(l);
      read_row(X, xs, j, xr);
      // Block j of Z row i: (p, q) += x Y (p, k) X[j][i] (k, q), the X block row-major.
      mat_mult_serial(y, xr + i * xb, z + j * za, A, B, Bb, mode_dense, mode_transposed, mode_dense,
                      x, 1.0);
    }
    row_result_finish(Z, zs, i, z, zs.row);
  }
}

void cc_term_vvoo_vo_to_vooo_u2(rec_name Z, rec_name X, rec_name Y, double x, double b, int B,
                                int R, int A, int Bb) {
  const dist_shape zs = rows_of(R, B, R, A), xs = rows_of(R, B, Bb, A);
  const i64 za = prod(A, R), xa = prod(A, Bb);
  work_block w({prod(Bb, R), zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, prod(Bb, R));
  local_rows(Z, zs, b != 0 ? zform::added : zform::overwritten, 1.0, X, xs, z, xr, [&](int) {
    // Block i: Z (p, k) += x X (p, q) Y (q, k), Y[k][q] column-major.
    for (int i = 0; i < B; ++i)
      mat_mult_serial(xr + i * xa, y, z + i * za, A, Bb, R, mode_dense, mode_dense, mode_dense, x,
                      1.0);
  });
}

void cc_term_oooo_vo_vo_u(rec_name Z, rec_name X, rec_name Y1, rec_name Y2, double x, int B, int R,
                          int C2, int C3) {
  const dist_shape zs = rows_of(R, B, C3, C2), xs = rows_of(R, B, R, B);
  const i64 zb = prod(C2, C3), rb = prod(R, B);
  work_block w({prod(C2, B), prod(C3, R), zs.row, xs.row, prod(B, B), prod(C2, B)});
  double *y1 = w[0], *y2 = w[1], *z = w[2], *xr = w[3], *wm = w[4], *p = w[5];
  read_master_shared(Y1, y1, prod(C2, B));
  read_master_shared(Y2, y2, prod(C3, R));
  for (int i = 0; i < R; ++i) {
    row_result_start(Z, zs, i, z, zs.row, zform::added);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int j = xs.global_row(l);
      read_row(X, xs, j, xr);
      // W[l][k] = X[j][l][i][k] (row-major); P (p, k) = Y1 (p, l) W (l, k); block k (p, q) +=
      // x P (p, k) Y2[j][q].
      for (int ll = 0; ll < B; ++ll) vec_copy(wm + prod(ll, B), xr + ll * rb + prod(i, B), B);
      mat_mult_serial(y1, wm, p, C2, B, B, mode_dense, mode_transposed, mode_dense, 1.0, 0.0);
      for (int k = 0; k < B; ++k)
        sym_rank2_update(z + k * zb, p + prod(k, C2), y2 + prod(j, C3), C2, C3, mode_dense, x, 1.0);
    }
    row_result_finish(Z, zs, i, z, zs.row);
  }
}

void cc_term_vvoo_oo_j_u(rec_name Z, rec_name X, rec_name M, double x, int A, int R, int Bb,
                         int G) {
  const dist_shape s = rows_of(R, A, G, Bb);
  work_block w({prod(A, A), s.row, s.row});
  double *m = w[0], *z = w[1], *xr = w[2];
  read_master_shared(M, m, prod(A, A));
  local_rows(Z, s, zform::added, 1.0, X, s, z, xr, [&](int) {
    // Z row (t x A, column k) += x X row (t x A, column j) M (j, k), M[k][j] column-major.
    mat_mult_serial(xr, m, z, Bb * G, A, A, mode_dense, mode_dense, mode_dense, x, 1.0);
  });
}

void cc_term_vvoo_oo_i_u(rec_name Z, rec_name X, rec_name M, double x, int A, int R, int Bb,
                         int G) {
  const dist_shape s = rows_of(R, A, G, Bb);
  work_block w({prod(R, R), s.row, s.row});
  double *m = w[0], *z = w[1], *xr = w[2];
  read_master_shared(M, m, prod(R, R));
  for (int i = 0; i < R; ++i) {
    row_result_start(Z, s, i, z, s.row, zform::added);
    for (i64 l = 0; l < s.local_rows; ++l) {
      const int j = s.global_row(l);
      read_row(X, s, j, xr);
      vec_axpy(z, xr, x * m[prod(i, R) + j], s.row);
    }
    row_result_finish(Z, s, i, z, s.row);
  }
}

void cc_term_vvoo_vv_b_u(rec_name Z, rec_name X, rec_name M, double x, int A, int R, int Bb, int G,
                         int mode) {
  const dist_shape s = rows_of(R, A, G, Bb);
  work_block w({prod(Bb, Bb), s.row, s.row});
  double *m = w[0], *z = w[1], *xr = w[2];
  read_master_shared(M, m, prod(Bb, Bb));
  // M^(p, q) = M[p][q] (rows contiguous) or M[q][p].
  const storage_mode mm = mode == -1 ? mode_dense : mode_transposed;
  local_rows(Z, s, zform::added, 1.0, X, s, z, xr, [&](int) {
    // Z row (p, t) += x M^ (p, q) X row (q, t).
    mat_mult_serial(m, xr, z, Bb, Bb, A * G, mm, mode_dense, mode_dense, x, 1.0);
  });
}

void cc_term_vvoo_vv_a_u(rec_name Z, rec_name X, rec_name M, double x, int B, int R, int A, int Bb,
                         int mode) {
  const dist_shape s = rows_of(R, B, Bb, A);
  const i64 block = prod(A, Bb);
  work_block w({prod(Bb, Bb), s.row, s.row});
  double *m = w[0], *z = w[1], *xr = w[2];
  read_master_shared(M, m, prod(Bb, Bb));
  // N(r, q) = M^[q][r]: M[q][r] column-major (mode 1) or M[r][q] row-major (mode -1).
  const storage_mode mn = as_stored_unless(mode);
  local_rows(Z, s, zform::added, 1.0, X, s, z, xr, [&](int) {
    // Block j: Z (p, q) += x X (p, r) N (r, q).
    for (int j = 0; j < B; ++j)
      mat_mult_serial(xr + j * block, m, z + j * block, A, Bb, Bb, mode_dense, mn, mode_dense, x,
                      1.0);
  });
}

void cc_term_vooo_vo_to_oo_u(rec_name X, rec_name Y, rec_name Z, double a, double b, int B, int R,
                             int S, int mode) {
  const dist_shape s = rows_of(R, B, R, S);
  const i64 block = prod(R, S), oo = prod(R, R);
  work_block w({prod(S, B), oo, s.row, oo});
  double *y = w[0], *t = w[1], *xr = w[2], *old = w[3];
  read_master_shared(Y, y, prod(S, B));
  vec_fill(t, 0.0, oo);
  // t[i][r] = a Z'[i][r]; block j of row i as the (r, q) matrix, rows contiguous.
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int i = s.global_row(l);
    read_row(X, s, i, xr);
    for (int j = 0; j < B; ++j)
      mat_vec(xr + j * block, y + prod(j, S), t + prod(i, R), R, S, mode_transposed, a, 1.0);
  }
  mp_sum(t, oo, 0);
  if (!mp_master()) return;
  if (mode < 0) transpose_blocks(t, 1, R);
  if (b != 0) {
    dist_read(Z, 0, old, oo);
    vec_axpy(t, old, b, oo);
  }
  dist_write(Z, 0, t, oo);
}

void cc_term_vooo_vo_to_oooo_u(rec_name Z, rec_name X, rec_name Y, double x, int A, int R, int Bb) {
  const dist_shape zs = rows_of(R, A * R, 1, A), xs = rows_of(R, A * R, 1, Bb);
  work_block w({prod(A, Bb), zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, prod(A, Bb));
  local_rows(Z, zs, zform::overwritten, 1.0, X, xs, z, xr, [&](int) {
    // Z row (k, t) = x Y (k, c) X row (c, t), Y[k][c] row-major.
    mat_mult_serial(y, xr, z, A, Bb, A * R, mode_transposed, mode_dense, mode_dense, x, 0.0);
  });
}

void cc_term_vooo_vo_to_oooo_u2(rec_name Z, rec_name X, rec_name Y, double x, int B, int R, int A) {
  const dist_shape zs = rows_of(R, B, R, B), xs = rows_of(B, R, B, A);
  const i64 zb = prod(R, B), xb = prod(B, A);
  work_block w({prod(A, R), zs.row, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, prod(A, R));
  for (int i = 0; i < R; ++i) {
    row_result_start(Z, zs, i, z, zs.row, zform::added);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int j = xs.global_row(l);
      read_row(X, xs, j, xr);
      // Block j of Z row i: (k, l) += x X[j][i] (k, c) Y (c, l), the X block row-major.
      mat_mult_serial(xr + i * xb, y, z + j * zb, B, A, R, mode_transposed, mode_dense, mode_dense,
                      x, 1.0);
    }
    row_result_finish(Z, zs, i, z, zs.row);
  }
}

void cc_term_vooo_oo_to_vo_u(rec_name X, rec_name M, rec_name Z, double x, int B, int R, int S) {
  const dist_shape s = rows_of(R, B, R, S);
  const i64 block = prod(R, S);
  work_block w({prod(R, R), prod(S, B), s.row});
  double *m = w[0], *z = w[1], *xr = w[2];
  read_master_shared(M, m, prod(R, R));
  master_result_start(Z, z, prod(S, B), zform::added);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int i = s.global_row(l);
    read_row(X, s, i, xr);
    // Block j as the (c, k) matrix, column-major, times M[i][.].
    for (int j = 0; j < B; ++j)
      mat_vec(xr + j * block, m + prod(i, R), z + prod(j, S), S, R, mode_dense, x, 1.0);
  }
  master_result_finish(Z, z, prod(S, B));
}

void cc_term_vvvo_vv_to_vo_u(rec_name X, rec_name M, rec_name Z, double x, int B, int N, int A) {
  const dist_shape s = rows_of(B, N, A, N);
  const i64 block = prod(A, N), nn = prod(N, N);
  work_block w({nn, prod(A, B), s.row});
  double *m = w[0], *z = w[1], *xr = w[2];
  read_master(M, m, nn);
  if (mp_master()) transpose_blocks(m, 1, N); // m[j][c] = M[c][j]
  mp_bcast(m, nn, 0);
  master_result_start(Z, z, prod(A, B), zform::added);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int i = s.global_row(l);
    read_row(X, s, i, xr);
    // Block j as the (r, c) matrix, rows contiguous, times M[.][j].
    for (int j = 0; j < N; ++j)
      mat_vec(xr + j * block, m + prod(j, N), z + prod(i, A), A, N, mode_transposed, x, 1.0);
  }
  master_result_finish(Z, z, prod(A, B));
}

void cc_term_vo_vo_to_vvoo_u(rec_name Z, rec_name T, rec_name U, double a, double b, int B, int R,
                             int C2, int C3, int mode) {
  const dist_shape s = rows_of(R, B, C3, C2);
  const i64 block = prod(C2, C3);
  work_block w({prod(C2, B), prod(C3, R), s.row});
  double *t = w[0], *u = w[1], *z = w[2];
  read_master_shared(T, t, prod(C2, B));
  read_master_shared(U, u, prod(C3, R));
  local_rows(Z, s, zform::scaled, b, "", s, z, nullptr, [&](int i) {
    const double* ui = u + prod(i, C3);
    for (int j = 0; j < B; ++j) {
      const double* tj = t + prod(j, C2);
      double* zb = z + j * block;
      if (mode > 0) {
        sym_rank2_update(zb, tj, ui, C2, C3, mode_dense, a, 1.0);
      } else if (mode == 0) {
        // (r, s): T[j][r] U[i][s] - U[i][r] T[j][s].
        sym_rank2_update(zb, tj, ui, C2, C3, mode_dense, a, 1.0);
        sym_rank2_update(zb, ui, tj, C2, C3, mode_dense, -a, 1.0);
      } else {
        // Stored C3 fastest: element (s, r) = -T[j][r] U[i][s].
        sym_rank2_update(zb, ui, tj, C3, C2, mode_dense, -a, 1.0);
      }
    }
  });
}

void cc_term_vooo_trace_to_vo_u(rec_name X, rec_name Z, double a, double b, int B, int R, int G) {
  const dist_shape s = rows_of(R, B, R, G);
  const i64 block = prod(R, G);
  work_block w({prod(G, B), s.row});
  double *z = w[0], *xr = w[1];
  master_result_start(Z, z, prod(G, B), zform::scaled, b);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int f = s.global_row(l);
    read_row(X, s, f, xr);
    for (int i = 0; i < B; ++i) vec_axpy(z + prod(i, G), xr + i * block + prod(f, G), a, G);
  }
  master_result_finish(Z, z, prod(G, B));
}

void cc_term_vvoo_trace_to_vv_u(rec_name X, rec_name Z, double a, double b, int G, int B) {
  // The trace of the vooo kernel with G blocks per row, B rows and G values per block row.
  cc_term_vooo_trace_to_vo_u(X, Z, a, b, G, B, G);
}

void cc_term_vvoo_diag_to_oo_u(rec_name X, rec_name Z, double a, double b, int B, int R) {
  const dist_shape s = rows_of(R, B, R, B);
  const i64 block = prod(R, B);
  work_block w({prod(R, R), s.row});
  double *z = w[0], *xr = w[1];
  master_result_start(Z, z, prod(R, R), zform::scaled, b);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int i = s.global_row(l);
    read_row(X, s, i, xr);
    for (int j = 0; j < B; ++j)
      for (int ll = 0; ll < R; ++ll) z[prod(i, R) + ll] += a * xr[j * block + prod(ll, B) + j];
  }
  master_result_finish(Z, z, prod(R, R));
}

} // namespace molvane
