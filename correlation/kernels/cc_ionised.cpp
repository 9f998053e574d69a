/*
 * Tensor contractions over stored records: a kernel reads the operand rows its own node holds,
 * applies dense vector or matrix arithmetic, and accumulates into a vector for the master, a
 * single result row or a whole result array. The start calls prepare that accumulator and take the
 * factor b, the loop adds to it, and the finish calls store it, so the order is fixed. Records
 * keep the slowest index first and are handed to the matrix routines as column-major, so
 * mode_dense or mode_transposed decides which index is summed. Except for cc_term_vo_v_to_o, the
 * kernels exchange data and must be entered by every node, including one without rows.
 */
#include "correlation/kernels/cc_ionised.h"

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

} // namespace

// One pass over the local rows of X serves both terms. Row k gives the direct term to zz[k] alone,
// but its blocks also feed every element zz[kk], so zz is only a partial sum on each node until
// master_result_finish.
void cc_term_voo_vo_to_o(rec_name X, rec_name Y, rec_name z, double a, double b, int No, int Nv) {
  const dist_shape s = voo_shape(No, Nv);
  const i64 vo = mul(Nv, No);
  work_block w({vo, No, s.row});
  double *y = w[0], *zz = w[1], *x = w[2];
  read_master_shared(Y, y, vo);
  master_result_start(z, zz, No, zform::scaled, b);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int k = s.global_row(l);
    read_row(X, s, k, x);
    // Row k of X has the layout of Y: the first term is one dot product.
    zz[k] += 2 * a * vec_dot(x, y, vo);
    // The second term with the roles exchanged: row j = k, block kk.
    for (int kk = 0; kk < No; ++kk) zz[kk] -= a * vec_dot(x + mul(kk, Nv), y + mul(k, Nv), Nv);
  }
  master_result_finish(z, zz, No);
}

void cc_term_o_vo_to_voo(rec_name Z, rec_name X, rec_name y, double a, double b, int No, int Nv) {
  const dist_shape s = voo_shape(No, Nv);
  const i64 vo = mul(Nv, No);
  work_block w({vo, No, s.row});
  double *x = w[0], *yy = w[1], *z = w[2];
  read_master_shared(X, x, vo);
  read_master_shared(y, yy, No);
  // X is already whole in x, so no operand record or row buffer is passed. Each row of Z is the
  // same No x Nv array scaled by a * y[i].
  local_rows(Z, s, zform::scaled, b, {}, s, z, nullptr,
             [&](int i) { vec_axpy(z, x, a * yy[i], vo); });
}

void cc_term_vooo_o_to_voo(rec_name Z, rec_name X, rec_name y, double a, double b, int No, int Nv) {
  const dist_shape zs = voo_shape(No, Nv), xs = vooo_shape(No, Nv);
  const i64 vo = mul(Nv, No);
  work_block w({No, zs.row, xs.row});
  double *yy = w[0], *z = w[1], *xr = w[2];
  read_master_shared(y, yy, No);
  // Row i of Z needs row i of X and no other, so once y has been shared no further operand data
  // has to move. The trailing 1.0 in mat_vec keeps what earlier steps left in z, including the
  // part scaled by b.
  local_rows(Z, zs, zform::scaled, b, X, xs, z, xr, [&](int) {
    // Block j of the X row is the column-major Nv x No matrix (c, k).
    for (int j = 0; j < No; ++j)
      mat_vec(xr + j * vo, yy, z + mul(j, Nv), Nv, No, mode_dense, a, 1.0);
  });
}

void cc_term_vooo_voo_to_o(rec_name V, rec_name X, rec_name z, double x, int No, int Nv) {
  const dist_shape vs = voo_shape(No, Nv), xs = vooo_shape(No, Nv);
  const i64 vo = mul(Nv, No);
  work_block w({vs.row * No, No, xs.row, vo});
  double *v = w[0], *zz = w[1], *xr = w[2], *sv = w[3];
  // V must be whole here: S for row g uses V[j][g][c] for every j, and those rows may belong to
  // other nodes. With No = 3, Nv = 4, g = 2, j = 1, c = 3, S is 2 * v[31] - v[23].
  share_whole(V, vs, v);
  master_result_start(z, zz, No, zform::added);
  for (i64 l = 0; l < xs.local_rows; ++l) {
    const int g = xs.global_row(l);
    read_row(X, xs, g, xr);
    // S[j][c] = 2V[g][j][c] - V[j][g][c].
    for (int j = 0; j < No; ++j)
      for (int c = 0; c < Nv; ++c)
        sv[j * Nv + c] = 2 * v[g * vo + j * Nv + c] - v[j * vo + g * Nv + c];
    // Block j: the (r, c) matrix with rows of length Nv, times S[j].
    for (int j = 0; j < No; ++j)
      mat_vec(xr + j * vo, sv + mul(j, Nv), zz, No, Nv, mode_transposed, x, 1.0);
  }
  master_result_finish(z, zz, No);
}

void cc_term_vvoo_voo_ip(rec_name V, rec_name Y, rec_name z, double x, int No, int Nv) {
  const dist_shape vs = voo_shape(No, Nv), ys = doubles_shape(No, Nv);
  const i64 vv = mul(Nv, Nv);
  work_block w({vs.row, Nv, ys.row});
  double *v = w[0], *zz = w[1], *yr = w[2];
  master_result_start(z, zz, Nv, zform::overwritten);
  for (i64 l = 0; l < ys.local_rows; ++l) {
    const int j = ys.global_row(l);
    read_row(Y, ys, j, yr);
    read_row(V, vs, j, v);
    // Block k read as the (c, p) matrix and as its transpose.
    for (int k = 0; k < No; ++k) {
      // Element c * Nv + p of the block is Y[j][k][c][p]. The transposed product sums over the
      // fast index and the dense one over the slow index. For Nv = 2 and p = 1, the first reads
      // elements 2 and 3 with weight 2x, the second elements 1 and 3 with weight -x.
      mat_vec(yr + k * vv, v + mul(k, Nv), zz, Nv, Nv, mode_transposed, 2 * x, 1.0);
      mat_vec(yr + k * vv, v + mul(k, Nv), zz, Nv, Nv, mode_dense, -x, 1.0);
    }
  }
  master_result_finish(z, zz, Nv);
}

void cc_term_voo_o_ip(rec_name Z, rec_name W, rec_name y, double x, int No, int P) {
  const dist_shape ws = dist_record_shape(P, P, No, No, 1), zs = dist_record_shape(P, P, 1, No, 1);
  work_block w({No, ws.row, ws.row});
  double *yy = w[0], *sum = w[1], *wr = w[2];
  read_master_shared(y, yy, No);
  // A node without rows of W still takes part in the sum below, so its buffer must hold zeros
  // rather than leftover contents.
  vec_fill(sum, 0.0, ws.row);
  for (i64 l = 0; l < ws.local_rows; ++l) {
    const int k = ws.global_row(l);
    read_row(W, ws, k, wr);
    vec_axpy(sum, wr, yy[k], ws.row);
  }
  // Contributions to one row of Z come from all rows of W, so the total is formed on node 0 and
  // then handed back to all nodes. The factor x is applied once, after the sum.
  mp_sum(sum, ws.row, 0);
  mp_bcast(sum, ws.row, 0);
  vec_scale(sum, x, ws.row);
  for (i64 l = 0; l < zs.local_rows; ++l) {
    const int i = zs.global_row(l);
    // The total holds the rows of Z one after another, P * P doubles each; with P = 3, row 2
    // starts at element 18.
    write_row(Z, zs, i, sum + zs.row * i);
  }
}

void cc_term_vvoo_vvoo_to_o_ip(rec_name X, rec_name Y, rec_name z, double x, int No, int P) {
  const dist_shape xs = dist_record_shape(P, P, No, No, 1), ys = dist_record_shape(P, P, 1, No, 1);
  work_block w({xs.row, No, xs.row});
  double *sy = w[0], *zz = w[1], *xr = w[2];
  share_whole(Y, ys, sy);
  // The adaptation works in place on the gathered copy, so the stored Y is unchanged. It has to
  // come before the loop, where the whole of sy is dotted with one row of X; both hold No blocks
  // of P x P.
  spin_adapt_blocks(sy, No, P);
  master_result_start(z, zz, No, zform::added);
  for (i64 l = 0; l < xs.local_rows; ++l) {
    const int i = xs.global_row(l);
    read_row(X, xs, i, xr);
    zz[i] += x * vec_dot(xr, sy, xs.row);
  }
  master_result_finish(z, zz, No);
}

void cc_term_vo_v_to_o(rec_name X, rec_name y, rec_name z, double x, int No, int Nv) {
  // The other nodes leave before any read or allocation. Nothing is exchanged in this kernel, so
  // their early return cannot leave the master waiting.
  if (!mp_master()) return;
  const i64 vo = mul(Nv, No);
  work_block w({vo, Nv, No});
  dist_read(X, 0, w[0], vo);
  dist_read(y, 0, w[1], Nv);
  dist_read(z, 0, w[2], No);
  // The first dimension is the length of the result in both modes, hence No before Nv although c
  // is the fast index of X.
  mat_vec(w[0], w[1], w[2], No, Nv, mode_transposed, x, 1.0);
  dist_write(z, 0, w[2], No);
}

void cc_term_vvoo_voo_to_voo(rec_name Z, rec_name X, rec_name V, int No, int Nv) {
  const dist_shape s = voo_shape(No, Nv), xs = oooo_shape(No);
  const i64 whole = s.row * No, oo = mul(No, No);
  work_block w({whole, whole, xs.row});
  double *v = w[0], *z = w[1], *xr = w[2];
  share_whole(V, s, v);
  whole_result_start(Z, s, z, zform::added);
  for (i64 l = 0; l < xs.local_rows; ++l) {
    const int i = xs.global_row(l);
    read_row(X, xs, i, xr);
    // One row i of X contributes to every row k of Z, which is why z is held whole. With No = 2,
    // the element at m = 1, k = 0, j = 1 is xr[5], and it adds V[i][1] to Z[0][1].
    for (int m = 0; m < No; ++m)
      for (int k = 0; k < No; ++k)
        for (int j = 0; j < No; ++j)
          vec_axpy(z + k * s.row + mul(j, Nv), v + i * s.row + mul(m, Nv),
                   xr[m * oo + mul(k, No) + j], Nv);
  }
  whole_result_finish(Z, s, z);
}

namespace {

// Gather V and accumulate all over the doubles rows of Y: every node holds V whole (v) and the
// whole result (z, its own rows read, the others zero); `add`(i, yr, t, u) runs for each row i
// of Y this node owns, with yr its row and two Nv x No work matrices t and u.
template <class Add>
void voo_rows_of_doubles(rec_name Z, rec_name Y, rec_name V, int No, int Nv, Add add) {
  const dist_shape s = voo_shape(No, Nv), ys = doubles_shape(No, Nv);
  const i64 whole = s.row * No, vo = mul(Nv, No);
  work_block w({whole, whole, ys.row, vo, vo});
  double *v = w[0], *z = w[1], *yr = w[2];
  share_whole(V, s, v);
  whole_result_start(Z, s, z, zform::added);
  for (i64 l = 0; l < ys.local_rows; ++l) {
    const int i = ys.global_row(l);
    read_row(Y, ys, i, yr);
    // The two work matrices are not cleared between rows, so `add` must initialise whatever it
    // reads from them. It must also add to z and not assign, since other rows i reach the same
    // elements.
    add(i, v, z, yr, w[3], w[4]);
  }
  whole_result_finish(Z, s, z);
}

} // namespace

// S depends on i but not on j, so it is built once per row of Y and reused for all No blocks of
// that row.
void cc_term_voo_vvoo_ip(rec_name Z, rec_name Y, rec_name V, int No, int Nv) {
  const i64 row = mul(No, Nv), vv = mul(Nv, Nv);
  voo_rows_of_doubles(
      Z, Y, V, No, Nv,
      [&](int i, const double* v, double* z, const double* yr, double* sv, double* t) {
        // S (q, k) column-major: 2V[k][i][q] - V[i][k][q].
        for (int k = 0; k < No; ++k)
          for (int q = 0; q < Nv; ++q)
            sv[k * Nv + q] = 2 * v[k * row + i * Nv + q] - v[i * row + k * Nv + q];
        // The result block changes with j, so t is overwritten (last factor 0.0) and distributed
        // over the rows of Z before the next j.
        for (int j = 0; j < No; ++j) {
          // t (p, k) = block (p, q) S (q, k); added at Z[k][j][p].
          mat_mult_serial(yr + j * vv, sv, t, Nv, Nv, No, mode_dense, mode_dense, mode_dense, 1.0,
                          0.0);
          for (int k = 0; k < No; ++k) vec_axpy(z + k * row + mul(j, Nv), t + mul(k, Nv), 1.0, Nv);
        }
      });
}

void cc_term_voo_vvoo_ip_x(rec_name Z, rec_name Y, rec_name V, int No, int Nv) {
  const i64 row = mul(No, Nv), vv = mul(Nv, Nv);
  voo_rows_of_doubles(
      Z, Y, V, No, Nv,
      [&](int i, const double* v, double* z, const double* yr, double* vj, double* t) {
        // Here the target Z[k][i] does not depend on j: t is cleared once per row and collects all
        // blocks, and clearing it inside the loop would lose all but the last one. For No = 3, Nv
        // = 4 and j = 1, the strided copy takes its pieces from v at 4, 16 and 28.
        vec_fill(t, 0.0, row);
        for (int j = 0; j < No; ++j) {
          // vj (q, k) = V[k][j][q]; t (p, k) += block (p, q) vj (q, k).
          copy_strided(vj, v + mul(j, Nv), Nv, No, row);
          mat_mult_serial(yr + j * vv, vj, t, Nv, Nv, No, mode_dense, mode_dense, mode_dense, 1.0,
                          1.0);
        }
        // The minus sign of the formula is applied here, once, to the finished sum over j.
        for (int k = 0; k < No; ++k) vec_axpy(z + k * row + mul(i, Nv), t + mul(k, Nv), -1.0, Nv);
      });
}

void cc_term_voo_vvoo_ip_t(rec_name Z, rec_name Y, rec_name V, int No, int Nv) {
  const dist_shape s = voo_shape(No, Nv), ys = doubles_shape(No, Nv);
  const i64 whole = s.row * No, vv = mul(Nv, Nv);
  work_block w({whole, s.row, ys.row});
  double *v = w[0], *z = w[1], *yr = w[2];
  share_whole(V, s, v);
  // The row of Z and the row of Y share their index, so only V is gathered and z needs room for a
  // single row, unlike the two kernels above.
  local_rows(Z, s, zform::added, 1.0, Y, ys, z, yr, [&](int) {
    // Z row (p, k) -= block i (p, q) V row i (q, k).
    for (int i = 0; i < No; ++i)
      mat_mult_serial(yr + i * vv, v + i * s.row, z, Nv, Nv, No, mode_dense, mode_dense, mode_dense,
                      -1.0, 1.0);
  });
}

void cc_term_voo_oo_ip(rec_name Z, rec_name X, rec_name M, double a, double b, int No, int Nv) {
  const dist_shape s = voo_shape(No, Nv);
  const i64 oo = mul(No, No);
  work_block w({oo, s.row, s.row});
  double *m = w[0], *z = w[1], *xr = w[2];
  read_master_shared(M, m, oo);
  // The row index is the same in Z and X, so M is the only operand that must be shared.
  local_rows(Z, s, zform::scaled, b, X, s, z, xr, [&](int) {
    // Z row (p, k) += a X row (p, j) M^T (j, k), M[k][j] read column-major as (j, k).
    mat_mult_serial(xr, m, z, Nv, No, No, mode_dense, mode_dense, mode_dense, a, 1.0);
  });
}

void cc_term_oo_voo_ip(rec_name Z, rec_name X, rec_name M, double a, double b, int No, int Nv) {
  const dist_shape s = voo_shape(No, Nv);
  const i64 oo = mul(No, No);
  // The buffer is sized for at least one row, so a node that owns none still requests a nonempty
  // block.
  work_block w({oo, s.row, s.row * (s.local_rows > 0 ? s.local_rows : 1)});
  double *m = w[0], *z = w[1], *xr = w[2];
  read_master_shared(M, m, oo);
  // All local rows of X are loaded first, so each is read once instead of once per result row, and
  // rows of Z written later cannot change the operand in memory.
  for (i64 l = 0; l < s.local_rows; ++l) read_row(X, s, s.global_row(l), xr + s.row * l);
  // Every node walks all No result rows, not just its own, because its rows of X contribute to
  // each of them. The common order keeps the per-row start and finish calls matched between nodes.
  for (int i = 0; i < No; ++i) {
    row_result_start(Z, s, i, z, s.row, zform::scaled, b);
    for (i64 l = 0; l < s.local_rows; ++l)
      vec_axpy(z, xr + s.row * l, a * m[i * No + s.global_row(l)], s.row);
    row_result_finish(Z, s, i, z, s.row);
  }
}

void cc_term_vvvo_vo_to_vv_ip(rec_name X, rec_name Y, rec_name Z, int No, int Nv) {
  const dist_shape xs = vvvo_shape(No, Nv);
  const i64 vv = mul(Nv, Nv), vo = mul(Nv, No);
  work_block w({vo, vv, xs.row});
  double *y = w[0], *z = w[1], *xr = w[2];
  read_master_shared(Y, y, vo);
  master_result_start(Z, z, vv, zform::overwritten);
  for (i64 l = 0; l < xs.local_rows; ++l) {
    const int i = xs.global_row(l);
    read_row(X, xs, i, xr);
    for (int j = 0; j < Nv; ++j) {
      // Here the dense product, summing over the slow index c of X[i][j][c][p], carries the factor
      // 2 and the transposed one the -1, the reverse of cc_term_vvoo_voo_ip. Exchanging the modes
      // would change the result unless the blocks are symmetric.
      mat_vec(xr + j * vv, y + mul(i, Nv), z + mul(j, Nv), Nv, Nv, mode_dense, 2.0, 1.0);
      mat_vec(xr + j * vv, y + mul(i, Nv), z + mul(j, Nv), Nv, Nv, mode_transposed, -1.0, 1.0);
    }
  }
  master_result_finish(Z, z, vv);
}

void cc_term_vvvo_voo_to_vvo_ip(rec_name X, rec_name V, rec_name Z, int No, int Nv, int flag) {
  const dist_shape xs = vvvo_shape(No, Nv), vs = voo_shape(No, Nv), zs = vvo_shape(No, Nv);
  const i64 vv = mul(Nv, Nv), vo = mul(Nv, No), whole = vs.row * No, t_size = vo * Nv;
  work_block w({whole, xs.row, t_size, vo, vo});
  double *v = w[0], *xr = w[1], *t = w[2], *sj = w[3], *vj = w[4];
  share_whole(V, vs, v);
  // t[k][l][p], the result with its two slow indices exchanged.
  vec_fill(t, 0.0, t_size);
  // With k ahead of l in t, the products for a fixed k write one contiguous Nv x No matrix (p, l).
  // In the layout of Z, those columns would lie in different rows.
  for (i64 l = 0; l < xs.local_rows; ++l) {
    const int j = xs.global_row(l);
    read_row(X, xs, j, xr);
    if (flag != 0) {
      // vj (q, l) = V[l][j][q]; sj (q, l) = 2V[l][j][q] - V[j][l][q].
      copy_strided(vj, v + mul(j, Nv), Nv, No, vs.row);
      // The doubled combination goes into sj while vj stays unscaled, because the transposed
      // product below needs the plain V[l][j][q].
      vec_copy(sj, vj, vo);
      vec_scale(sj, 2.0, vo);
      vec_axpy(sj, v + j * vs.row, -1.0, vo);
    }
    for (int k = 0; k < Nv; ++k) {
      double* tk = t + k * vo;
      const double* a = xr + k * vv; // (p, q) = X[j][k][q][p]
      if (flag != 0) {
        mat_mult_serial(a, sj, tk, Nv, Nv, No, mode_dense, mode_dense, mode_dense, 1.0, 1.0);
        mat_mult_serial(a, vj, tk, Nv, Nv, No, mode_transposed, mode_dense, mode_dense, -1.0, 1.0);
      } else {
        mat_mult_serial(a, v + j * vs.row, tk, Nv, Nv, No, mode_transposed, mode_dense, mode_dense,
                        1.0, 1.0);
      }
    }
  }
  mp_sum(t, t_size, 0);
  mp_bcast(t, t_size, 0);
  work_block zw({zs.row});
  for (i64 l = 0; l < zs.local_rows; ++l) {
    const int r = zs.global_row(l);
    // Restores the index order of Z by picking piece r from each k. With No = 3 and Nv = 4, row 2
    // takes its block k = 1 from t at 12 + 8 = 20 and puts it at element 4 of the row.
    for (int k = 0; k < Nv; ++k) vec_copy(zw[0] + k * Nv, t + k * vo + mul(r, Nv), Nv);
    write_row(Z, zs, r, zw[0]);
  }
}

void cc_term_vv_voo_ip(rec_name Z, rec_name X, rec_name M, double a, double b, int No, int Nv) {
  const dist_shape s = voo_shape(No, Nv);
  const i64 vv = mul(Nv, Nv);
  work_block w({vv, s.row, s.row});
  double *m = w[0], *z = w[1], *xr = w[2];
  read_master_shared(M, m, vv);
  // The index j only labels columns, so the whole row goes through one product instead of No
  // matrix-vector calls. The transposed mode matters when M is not symmetric: the dense one would
  // sum M[q][p] instead of M[p][q].
  local_rows(Z, s, zform::scaled, b, X, s, z, xr, [&](int) {
    // M[p][q] read column-major is (q, p): Z (p, ij) += a M^T X.
    mat_mult_serial(m, xr, z, Nv, Nv, No, mode_transposed, mode_dense, mode_dense, a, 1.0);
  });
}

} // namespace molvane
