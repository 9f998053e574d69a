#include "correlation/kernels/cc_named_u.h"

#include "correlation/kernels/cc_named_common.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/vec.h"
#include "runtime/mp.h"

#include <algorithm>

namespace molvane {

using namespace cc;

namespace {

// Every nR x nC block (stored nC rows of nR, fast index first) of `blocks` consecutive blocks
// rewritten with its two indices exchanged, through the block-sized `work`.
void exchange_blocks(double* x, i64 blocks, int fast, int slow, double* work) {
  const i64 size = prod(fast, slow);
  for (i64 b = 0; b < blocks; ++b) {
    vec_copy(work, x + b * size, size);
    transpose_into(x + b * size, work, fast, slow, fast);
  }
}

} // namespace

// ---- vvvvoo terms ---------------------------------------------------------------------------

void cc_term_XabcdYcdij_u(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA,
                          int nB, int same) {
  kernel_timers timers(vvvvoo_terms, "XabcdYcdij");
  ladder_pairs(Z, X, Y, alpha, nI, nJ, nA, nB, same != 0);
}

void cc_term_XabijYcdij_u(rec_name Z, rec_name Y, rec_name X, double alpha, double beta, int nI,
                          int nJ, int nA, int nD) {
  kernel_timers timers(vvvvoo_terms, "XabijYcdij");
  ladder_density(Z, Y, X, alpha, beta, nI, nJ, nA, nD, false);
}

// ---- vvoooo terms ---------------------------------------------------------------------------

void cc_term_XijklYabkl_u(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA,
                          int nB) {
  kernel_timers timers(vvoooo_terms, "XijklYabkl");
  hole_ladder_rows(Z, X, Y, alpha, nI, nJ, nA, nB);
}

void cc_term_XklijYabkl_u(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA,
                          int nB) {
  kernel_timers timers(vvoooo_terms, "XklijYabkl");
  hole_ladder_shared(Z, X, Y, alpha, nI, nJ, nA, nB);
}

void cc_term_XalikYbkjl_u(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nK,
                          int nA, int nB) {
  kernel_timers timers(vvoooo_terms, "XalikYbkjl");
  ring_gather(Z, X, Y, alpha, nI, nJ, nK, nK, nA, nB, 1, 1, 1);
}

void cc_term_XalikYbkjl_u2(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nB,
                           int nA) {
  kernel_timers timers(vvoooo_terms, "XalikYbkjl");
  ring_gather(Z, X, Y, alpha, nI, nJ, nJ, nI, nA, nB, -1, -1, -1);
}

void cc_term_XabklYabij_u(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI,
                          int nJ, int nA, int nB) {
  kernel_timers timers(vvoooo_terms, "XabklYabij");
  pair_overlap(Z, X, Y, alpha, beta, nI, nJ, nA, nB, false);
}

namespace {

// The two XbilkYbalj members: for every Z row j, Y row j broadcast, and for each X row r this
// node owns and each of its blocks s, the product P(a, i) = `product`(r, s) added into
// Z[j][i][k][a] with k the index the member takes from (r, s).
template <class Product>
void bilk_rows(rec_name Z, rec_name X, rec_name Y, double beta, const dist_shape& zs,
               const dist_shape& xs, const dist_shape& ys, int nI, int nJ, int nA, int x_blocks,
               bool k_is_row, Product product) {
  const i64 ja = prod(nJ, nA);
  work_block w({zs.row, ys.row, xs.row, prod(nA, nI)});
  double *z = w[0], *yj = w[1], *xr = w[2], *p = w[3];
  for (int j = 0; j < nJ; ++j) {
    row_result_start(Z, zs, j, z, zs.row, zform::scaled, beta);
    share_row(Y, ys, j, yj);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int r = xs.global_row(l);
      read_row(X, xs, r, xr);
      if (k_is_row) {
        // Row k = r: P = sum over the blocks l.
        if (x_blocks == 0) continue;
        for (int s = 0; s < x_blocks; ++s) product(yj, xr, r, s, p, s == 0 ? 0.0 : 1.0);
        for (int i = 0; i < nI; ++i) vec_axpy(z + i * ja + prod(r, nA), p + prod(i, nA), 1.0, nA);
      } else {
        // Row l = r, block k = s.
        for (int s = 0; s < x_blocks; ++s) {
          product(yj, xr, r, s, p, 0.0);
          for (int i = 0; i < nI; ++i) vec_axpy(z + i * ja + prod(s, nA), p + prod(i, nA), 1.0, nA);
        }
      }
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

} // namespace

void cc_term_XbilkYbalj_u(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI,
                          int nJ, int nK, int nA, int nC) {
  kernel_timers timers(vvoooo_terms, "XbilkYbalj");
  const i64 ic = prod(nI, nC), ac = prod(nA, nC);
  bilk_rows(Z, X, Y, beta, rows_of(nJ, nI, nJ, nA), rows_of(nJ, nK, nI, nC),
            rows_of(nJ, nK, nA, nC), nI, nJ, nA, nK, true,
            [&](const double* yj, const double* xr, int, int l, double* p, double keep) {
              // P(a, i) += alpha Y_jl (a, b) X_kl (b, i), the Y block stored [a][b].
              mat_mult_serial(yj + l * ac, xr + l * ic, p, nA, nC, nI, mode_transposed, mode_dense,
                              mode_dense, alpha, keep);
            });
}

void cc_term_XbilkYbalj_u2(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI,
                           int nJ, int nK, int nA, int nC) {
  kernel_timers timers(vvoooo_terms, "XbilkYbalj");
  const i64 ic = prod(nI, nC), ac = prod(nA, nC);
  bilk_rows(Z, X, Y, beta, rows_of(nJ, nI, nJ, nA), rows_of(nK, nJ, nI, nC),
            rows_of(nJ, nK, nC, nA), nI, nJ, nA, nJ, false,
            [&](const double* yj, const double* xr, int l, int k, double* p, double keep) {
              // P(a, i) = alpha Y_jl (a, b) X_lk (b, i), the Y block stored [b][a].
              mat_mult_serial(yj + l * ac, xr + k * ic, p, nA, nC, nI, mode_dense, mode_dense,
                              mode_dense, alpha, keep);
            });
}

void cc_term_XbjlkYabil_u(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI,
                          int nJ, int nL, int nA, int nC) {
  kernel_timers timers(vvoooo_terms, "XbjlkYabil");
  exchange_gather(Z, X, Y, alpha, beta, nI, nJ, nL, nA, nC, false);
}

// ---- vvvooo terms ---------------------------------------------------------------------------

namespace {

// The three XacikY.. members: for every Z row j (nI blocks of nA nB), `add`(j, copy) adds the
// products of this node's rows; Y row j is broadcast first when `share_y`.
template <class Add>
void ring_rows(rec_name Z, rec_name Y, double beta, int nI, int nJ, i64 ab, i64 y_row, bool share_y,
               double* z, double* yj, Add add) {
  const dist_shape zs = dist_record_shape(static_cast<int>(ab), 1, nI, nJ, 1);
  const dist_shape ys = dist_record_shape(static_cast<int>(y_row), 1, 1, nJ, 1);
  for (int j = 0; j < nJ; ++j) {
    row_result_start(Z, zs, j, z, zs.row, zform::scaled, beta);
    if (share_y) share_row(Y, ys, j, yj);
    add(j);
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

} // namespace

namespace {

// XacikYcbkj_u and _u2: the X rows r hold the blocks X_ki (r = k, blocks i; `rows_are_k`) or
// X_ik (r = i, blocks k) with mode mX. With the rows k and modes of +-1, one product over the
// whole depth (ring_product). Otherwise, with room in every pool, the whole X on every node (once
// in the host area on one host, else each row sent by its owner to every node) and every node
// forms its own rows j of Z from its row j of Y: no sums over nodes, so Z takes the same values
// on any number of nodes (those of the row-by-row form on one). Otherwise Y row j is broadcast
// and the products of each node's X rows summed onto the owner of Z row j.
void ring_shared_y(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI, int nJ,
                   int nK, int nA, int nB, int nC, int mX, int mY, int mZ, bool rows_are_k) {
  const i64 ab = prod(nA, nB), ac = prod(nA, nC), cb = prod(nC, nB);
  const dist_shape xs = rows_are_k ? rows_of(nK, nI, 1, static_cast<int>(ac))
                                   : rows_of(nI, nK, 1, static_cast<int>(ac));
  const int blocks = rows_are_k ? nI : nK;
  // The product of block s of X row r and row j of Y into the copy z of Z row j.
  const auto add_row = [&](double* z, const double* xr, int r, const double* yj) {
    for (int s = 0; s < blocks; ++s) {
      const int i = rows_are_k ? s : r, k = rows_are_k ? r : s;
      mat_mult_serial(xr + s * ac, yj + k * cb, z + i * ab, nA, nC, nB, mX, mY, mZ, alpha, 1.0);
    }
  };
  const i64 x_words = xs.rows * xs.row;
  const dist_shape zs = dist_record_shape(static_cast<int>(ab), 1, nI, nJ, 1);
  const dist_shape ys = dist_record_shape(static_cast<int>(cb * nK), 1, 1, nJ, 1);
  // With the X rows k holding the blocks X_ki and dense modes: one product over the whole depth
  // (ring_product), X_ki stored [c][a] (mX = 1) or [a][c], Y_jk [b][c] (mY = 1) or [c][b], Z_ji
  // [b][a] (mZ = 1) or [a][b].
  const auto dense = [](int m) { return m == 1 || m == -1; };
  if (rows_are_k && dense(mX) && dense(mY) && dense(mZ)) {
    ring_blocks layout{nI, nJ, nK, nA, nB, nC};
    layout.x_transposed = mX == -1;
    layout.y_transposed = mY == -1;
    layout.z_transposed = mZ == -1;
    if (ring_product(Z, X, Y, nullptr, alpha, beta, layout)) return;
  }
  if (pool_holds_everywhere(x_words + ab * nI + cb * nK + 64)) {
    // The whole X once in the host area (each node placing its own rows) or, across hosts, on
    // every node.
    const host_block host({x_words});
    work_block w({ab * nI, cb * nK, host.held() ? 0 : x_words});
    double *z = w[0], *yj = w[1], *x = host.held() ? host[0] : w[2];
    if (host.held())
      host_whole_prepared(X, xs, x, [](double*) {});
    else
      share_whole(X, xs, x);
    for (i64 n = 0; n < zs.local_rows; ++n) {
      const int j = zs.global_row(n);
      row_prepare_local(Z, zs, j, z, zs.row, zform::scaled, beta);
      read_row(Y, ys, j, yj);
      for (int r = 0; r < xs.rows; ++r) add_row(z, x + r * xs.row, r, yj);
      write_row(Z, zs, j, z);
    }
    return;
  }
  work_block w({ab * nI, cb * nK, xs.row});
  double *z = w[0], *yj = w[1], *xr = w[2];
  ring_rows(Z, Y, beta, nI, nJ, ab, cb * nK, true, z, yj, [&](int) {
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int r = xs.global_row(l);
      read_row(X, xs, r, xr);
      add_row(z, xr, r, yj);
    }
  });
}

} // namespace

void cc_term_XacikYcbkj_u(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI,
                          int nJ, int nK, int nA, int nB, int nC, int mX, int mY, int mZ) {
  kernel_timers timers(vvvooo_terms, "XacikYcbkj");
  ring_shared_y(Z, X, Y, alpha, beta, nI, nJ, nK, nA, nB, nC, mX, mY, mZ, true);
}

void cc_term_XacikYbcjk_u(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI,
                          int nJ, int nK, int nA, int nB, int nC, int mX, int mY, int mZ) {
  kernel_timers timers(vvvooo_terms, "XacikYbcjk");
  const i64 ab = prod(nA, nB), ac = prod(nA, nC), cb = prod(nC, nB);
  const dist_shape xs = rows_of(nK, nI, 1, static_cast<int>(ac)),
                   ys = rows_of(nK, nJ, 1, static_cast<int>(cb));
  work_block w({ab * nI, cb, xs.row});
  double *z = w[0], *yb = w[1], *xr = w[2];
  ring_rows(Z, Y, beta, nI, nJ, ab, 0, false, z, nullptr, [&](int j) {
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int k = xs.global_row(l);
      read_row(X, xs, k, xr);
      read_row(Y, ys, k, yb, j * cb, cb);
      for (int i = 0; i < nI; ++i)
        mat_mult_serial(xr + i * ac, yb, z + i * ab, nA, nC, nB, mX, mY, mZ, alpha, 1.0);
    }
  });
}

void cc_term_XacikYcbkj_u2(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI,
                           int nJ, int nK, int nA, int nB, int nC, int mX, int mY, int mZ) {
  kernel_timers timers(vvvooo_terms, "XacikYcbkj");
  ring_shared_y(Z, X, Y, alpha, beta, nI, nJ, nK, nA, nB, nC, -mX, mY, mZ, false);
}

void cc_term_XabckYckij_u(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nC,
                          int nS) {
  kernel_timers timers(vvvooo_terms, "XabckYckij");
  particle_hole_rows(Z, X, Y, alpha, nI, nJ, nC, nS);
}

void cc_term_XabckYckij_u2(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA,
                           int nB) {
  kernel_timers timers(vvvooo_terms, "XabckYckij");
  const dist_shape zs = rows_of(nJ, nI, nB, nA), xs = rows_of(nI, nB, nA, nB),
                   ys = rows_of(nI, nJ, nI, nB);
  const i64 kc = prod(nI, nB), g_size = prod(nI, nI) * nB;
  // X row k with its blocks [a][b] turned into [b][a]; W(c, (j, i)) = Y[i][j][k][c].
  if (particle_hole_whole(
          Z, zs, X, xs, Y, ys, alpha, nA * nB, nB, nJ * nI, prod(nA, nB),
          [&](double* xr, double* tb) { exchange_blocks(xr, nB, nB, nA, tb); },
          [&](double* wm, const double* y, int k) {
            for (int j = 0; j < nJ; ++j)
              for (int i = 0; i < nI; ++i)
                vec_copy(wm + (prod(j, nI) + i) * nB, y + i * ys.row + j * kc + prod(k, nB), nB);
          }))
    return;
  work_block w({zs.row, xs.row, g_size, prod(nB, nI), prod(nA, nB)});
  double *z = w[0], *xr = w[1], *g = w[2], *wm = w[3], *tb = w[4];
  for (int j = 0; j < nJ; ++j) {
    // G[i][k][c] = Y[i][j][k][c]: block j of every Y row i, summed onto the owner of Z row j
    // and broadcast from it.
    vec_fill(g, 0.0, g_size);
    for (i64 l = 0; l < ys.local_rows; ++l) {
      const int i = ys.global_row(l);
      read_row(Y, ys, i, g + i * kc, j * kc, kc);
    }
    mp_sum(g, g_size, zs.owner(j));
    mp_bcast(g, g_size, zs.owner(j));
    row_result_start(Z, zs, j, z, zs.row, zform::added);
    for (i64 l = 0; l < xs.local_rows; ++l) {
      const int k = xs.global_row(l);
      read_row(X, xs, k, xr);
      // The blocks [a][b] turned into [b][a]; W(c, i) = G[i][k][c]; Z row (t, i) += alpha X row
      // (t, c) W (c, i).
      exchange_blocks(xr, nB, nB, nA, tb);
      copy_strided(wm, g + prod(k, nB), nB, nI, kc);
      mat_mult_serial(xr, wm, z, nA * nB, nB, nI, mode_dense, mode_dense, mode_dense, alpha, 1.0);
    }
    row_result_finish(Z, zs, j, z, zs.row);
  }
}

void cc_term_XbcakYbcij_u(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA,
                          int nS) {
  kernel_timers timers(vvvooo_terms, "XbcakYbcij");
  three_particle_overlap(Z, X, Y, alpha, nI, nJ, nA, nS);
}

void cc_term_XabjkYcijk_u(rec_name Z, rec_name X, rec_name Y, double alpha, int nJ, int nI, int nC,
                          int nS) {
  kernel_timers timers(vvvooo_terms, "XabjkYcijk");
  three_particle_rows(Z, X, Y, alpha, nJ, nI, nC, nS, false);
}

// ---- vvvoo terms ----------------------------------------------------------------------------

void cc_term_XbcajYbcij_u(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI,
                          int nJ, int nA, int nC) {
  kernel_timers timers(vvvoo_terms, "XbcajYbcij");
  vo_from_vvvo(X, Y, Z, alpha, beta, nI, nJ, nA, nC, false);
}

void cc_term_XabcjYcbij_u(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nJ, int nA,
                          int nB, int nC, int mode) {
  kernel_timers timers(vvvoo_terms, "XabcjYcbij");
  master_rows(
      X, rows_of(nJ, nC, nB, nA), Y, rows_of(nJ, nI, nB, nC), Z, prod(nA, nI), zform::added, 1.0,
      [&](double* xr, double* yr, double* z, double* tb) {
        // X blocks to [b][a] (mode -1 stores [a][b]), Y blocks [b][c] to [c][b]; Z (a, i)
        // += alpha X row (a, (b, c)) Y row ((b, c), i).
        if (mode == -1) exchange_blocks(xr, nC, nB, nA, tb);
        exchange_blocks(yr, nI, nC, nB, tb);
        mat_mult_serial(xr, yr, z, nA, nB * nC, nI, mode_dense, mode_dense, mode_dense, alpha, 1.0);
      },
      std::max(prod(nA, nB), prod(nB, nC)));
}

void cc_term_XacijYbcij_u(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI,
                          int nJ, int nA, int nC, int mode) {
  kernel_timers timers(vvvoo_terms, "XacijYbcij");
  vv_from_doubles(X, Y, Z, alpha, beta, nI, nJ, nA, nC, mode, false);
}

// ---- vvooo terms ----------------------------------------------------------------------------

void cc_term_XbijkYbajk_u(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nJ,
                          int nK, int nB, int nA) {
  kernel_timers timers(vvooo_terms, "XbijkYbajk");
  vo_from_vooo(X, Y, Z, alpha, beta, nJ, nK, nB, nA, false);
}

void cc_term_XbjikYabjk_u(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nK,
                          int nV) {
  kernel_timers timers(vvooo_terms, "XbjikYabjk");
  vo_from_vooo_rows(X, Y, Z, alpha, nI, nK, nV);
}

void cc_term_XbjkiYabjk_u(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nK, int nA,
                          int nB) {
  kernel_timers timers(vvooo_terms, "XbjkiYabjk");
  vo_from_vooo_shared(X, Y, Z, alpha, nI, nK, nA, nB);
}

void cc_term_XabikYabjk_u(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI,
                          int nK, int nB, int nA) {
  kernel_timers timers(vvooo_terms, "XabikYabjk");
  oo_from_doubles(X, Y, Z, alpha, beta, nI, nK, nB, nA, false);
}

void cc_term_XabkiYabkj_u(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nK,
                          int nI, int nA, int nB) {
  kernel_timers timers(vvooo_terms, "XabkiYabkj");
  const dist_shape s = rows_of(nI, nK, nB, nA);
  work_block w({prod(nI, nI), s.row, s.row});
  double *z = w[0], *yj = w[1], *xr = w[2];
  master_result_start(Z, z, prod(nI, nI), zform::scaled, beta);
  for (int j = 0; j < nI; ++j) {
    share_row(Y, s, j, yj);
    // Z[j][i] += alpha X row i . Y row j.
    for (i64 l = 0; l < s.local_rows; ++l) {
      const int i = s.global_row(l);
      read_row(X, s, i, xr);
      z[prod(j, nI) + i] += alpha * vec_dot(xr, yj, s.row);
    }
  }
  master_result_finish(Z, z, prod(nI, nI));
}

// ---- voooo terms ----------------------------------------------------------------------------

void cc_term_XajklYijkl_u(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nL,
                          int nA) {
  kernel_timers timers(voooo_terms, "XajklYijkl");
  vo_from_oooo(X, Y, Z, alpha, nI, nL, nA, false);
}

void cc_term_XajklYijkl_u2(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nL,
                           int nA) {
  kernel_timers timers(voooo_terms, "XajklYijkl");
  const dist_shape xs = rows_of(nL, nI, nL, nA), ys = rows_of(nI, nL, nI, nL);
  const i64 la = prod(nL, nA), il = prod(nI, nL);
  work_block w({prod(nA, nI), ys.row, la});
  double *z = w[0], *yl = w[1], *xb = w[2];
  master_result_start(Z, z, prod(nA, nI), zform::added);
  for (int l = 0; l < nI; ++l) {
    share_row(Y, ys, l, yl);
    for (i64 r = 0; r < xs.local_rows; ++r) {
      const int k = xs.global_row(r);
      // Block l of X row k (a, j) times Y[l][k] (j, i).
      read_row(X, xs, k, xb, l * la, la);
      mat_mult_serial(xb, yl + k * il, z, nA, nL, nI, mode_dense, mode_dense, mode_dense, alpha,
                      1.0);
    }
  }
  master_result_finish(Z, z, prod(nA, nI));
}

void cc_term_XajklYklij_u(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI,
                          int nL, int nA) {
  kernel_timers timers(voooo_terms, "XajklYklij");
  vo_from_oooo_shared(X, Y, Z, alpha, beta, nI, nL, nA);
}

void cc_term_XajklYklij_u2(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI,
                           int nL, int nA) {
  kernel_timers timers(voooo_terms, "XajklYklij");
  const dist_shape xs = rows_of(nL, nI, nL, nA), ys = rows_of(nI, nL, nI, nL);
  const i64 il = prod(nI, nL);
  work_block w({prod(nA, nI), ys.row, xs.row, il});
  double *z = w[0], *yi = w[1], *xr = w[2], *v = w[3];
  master_result_start(Z, z, prod(nA, nI), zform::scaled, beta);
  for (int i = 0; i < nI; ++i) {
    share_row(Y, ys, i, yi);
    for (i64 r = 0; r < xs.local_rows; ++r) {
      const int l = xs.global_row(r);
      read_row(X, xs, l, xr);
      // v[(k, j)] = Y[i][j][k][l]; Z[i][.] += alpha X row l (a, (j, k)) v.
      for (int k = 0; k < nI; ++k)
        for (int j = 0; j < nL; ++j) v[prod(k, nL) + j] = yi[j * il + prod(k, nL) + l];
      mat_vec(xr, v, z + prod(i, nA), nA, static_cast<int>(il), mode_dense, alpha, 1.0);
    }
  }
  master_result_finish(Z, z, prod(nA, nI));
}

} // namespace molvane
