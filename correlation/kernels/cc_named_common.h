// The bodies that a closed-shell named kernel (cc_named.h) and its open-shell member
// (cc_named_u.h) share: each takes one count per index and, where the closed-shell kernel
// spin-adapts an operand, a flag for it (the open-shell members never set it). The callers start
// the timers; the record addressing and the order of messages are those of the kernels.
#pragma once

#include "correlation/kernels/cc_kernel_support.h"
#include "linalg/mult.h"

#include <string_view>
#include <type_traits>

namespace molvane::cc {

// Cost classes of the named kernels, padded to 12 characters.
inline constexpr std::string_view vvvvoo_terms = "vvvvoo terms";
inline constexpr std::string_view vvvooo_terms = "vvvooo terms";
inline constexpr std::string_view vvoooo_terms = "vvoooo terms";
inline constexpr std::string_view vvvoo_terms = "vvvoo  terms";
inline constexpr std::string_view vvooo_terms = "vvooo  terms";
inline constexpr std::string_view voooo_terms = "voooo  terms";

// The batch of pair rows of the particle ladder and of the vvvv result: (A - nA^2 nB - nA nJ)
// div (2 nI nA nB), clamped to [1, nJ], A the doubles the pool has left.
int ladder_rows(long long available_doubles, int nI, int nJ, int nA, int nB);

// Whether every node's pool has room for `words` doubles beside a margin for the store's
// buffers (a collective decision, the same on every node).
bool pool_holds_everywhere(i64 words);

// Pattern M: the master-only result Z of `size` doubles prepared by its form; for every row r
// that this node owns of X and Y (their shapes have the same rows), `add`(X row, Y row, copy) or,
// with `work` doubles of work area in the same pool block, `add`(X row, Y row, copy, work area);
// the copies summed onto node 0, which writes Z.
template <class Add>
void master_rows(rec_name X, const dist_shape& xs, rec_name Y, const dist_shape& ys, rec_name Z,
                 i64 size, zform form, double beta, Add add, i64 work = 0) {
  work_block w({size, xs.row, ys.row, work});
  double *z = w[0], *xr = w[1], *yr = w[2];
  master_result_start(Z, z, size, form, beta);
  for (i64 l = 0; l < xs.local_rows; ++l) {
    const int r = xs.global_row(l);
    read_row(X, xs, r, xr);
    read_row(Y, ys, r, yr);
    if constexpr (std::is_invocable_v<Add, double*, double*, double*, double*>)
      add(xr, yr, z, w[3]);
    else
      add(xr, yr, z);
  }
  master_result_finish(Z, z, size);
}

// Z[j][i][t] += alpha sum_{k,c} X_k(t, c) W_k(c, (j, i)) over the X rows k (shape xs), each
// turned into the nT x nC matrix X_k by `prepare`(row, work area of `work` doubles), W_k formed
// by `fill`(W, whole Y, k): with room in every pool for a copy of the whole Z and Y, Y gathered
// once (each row broadcast from its owner), each X row read once and added into every row of
// the copy by one product (`columns` = the (j, i) pairs), the rows of the copies summed onto
// their owners. Returns false, with nothing done, without that room.
template <class Prepare, class Fill>
bool particle_hole_whole(rec_name Z, const dist_shape& zs, rec_name X, const dist_shape& xs,
                         rec_name Y, const dist_shape& ys, double alpha, int nT, int nC,
                         int columns, i64 work, Prepare prepare, Fill fill) {
  const i64 z_words = zs.rows * zs.row, y_words = ys.rows * ys.row;
  const i64 w_words = static_cast<i64>(columns) * nC;
  if (!pool_holds_everywhere(z_words + y_words + xs.row + w_words + work + 64)) return false;
  work_block w({z_words, y_words, xs.row, w_words, work});
  double *z = w[0], *y = w[1], *xr = w[2], *wm = w[3];
  share_whole(Y, ys, y);
  whole_result_start(Z, zs, z, zform::added);
  for (i64 l = 0; l < xs.local_rows; ++l) {
    const int k = xs.global_row(l);
    read_row(X, xs, k, xr);
    prepare(xr, w[4]);
    fill(wm, y, k);
    mat_mult_serial(xr, wm, z, nT, nC, columns, mode_dense, mode_dense, mode_dense, alpha, 1.0);
  }
  whole_result_finish(Z, zs, z);
  return true;
}

// A row-cyclic record of `rows` rows of `blocks` blocks [slow][fast].
inline dist_shape rows_of(int rows, int blocks, int slow, int fast) {
  return dist_record_shape(fast, slow, blocks, rows, 1);
}

inline i64 prod(int p, int q) {
  return static_cast<i64>(p) * q;
}

// Z[j][i][b][a] += alpha w sum_{d,c} X[d][c][b][a] Y[j][i][d][c]; same != 0: blocks i <= j,
// w = 2 for i < j; same = 0: every block, w = 1.
void ladder_pairs(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA, int nB,
                  bool same);
// Z[d][c][t] (+)= alpha sum_{j,i} X[j][i][t] Y^[j][i][d][c] (Y^ = 2Y - Y^T with adapt); beta
// = 0 clears Z first.
void ladder_density(rec_name Z, rec_name Y, rec_name X, double alpha, double beta, int nI, int nJ,
                    int nA, int nD, bool adapt);

// Z[j][i][t] += alpha sum_{l,k} X[l][k][j][i] Y[l][k][t]: with room for the whole X and Y,
// every node forms its own rows of Z from both gathered whole (no sums over nodes); otherwise
// row by row, the copies of each Z row summed onto its owner. `y_whole`: the whole Y already on
// every node (rows in order), or null.
void hole_ladder_rows(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA,
                      int nB, const double* y_whole = nullptr);
// Z[j][i][t] += alpha sum_{l,k} X[j][i][l][k] Y[l][k][t].
void hole_ladder_shared(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nA,
                        int nB);
// Z[j][i][b][a] (or [a][b] with mZ = -1) += alpha sum_{k,l} X^ Y^ over k < nk, l < nl: mX = -1
// X[i][k][l][a] (nI rows of nk blocks [nl][nA]), else X[k][i][l][a] (nk rows of nI blocks);
// mY = -1 Y[j][l][k][b] (the owner's row j), else Y[l][j][k][b] gathered.
void ring_gather(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nk, int nl,
                 int nA, int nB, int mX, int mY, int mZ);
// The block layouts of ring_product: one count per index; each block stored [slow][fast] as
// named, or with its two indices exchanged when the flag is set; `x_adapt`, `y_adapt`: the
// (square) block replaced by 2B - B^T, as stored, before it is read.
struct ring_blocks {
  int nI, nJ, nK, nA, nB, nC;
  bool x_transposed = false, x_adapt = false; // X_ki [c][a], or [a][c]
  bool y_transposed = false, y_adapt = false; // Y_jk [b][c], or [c][b]
  bool z_transposed = false;                  // Z_ji [b][a], or [a][b]
};
// Z[j][i][b][a] = beta Z + alpha sum_{k,c} Y[j][k][b][c] X[k][i][c][a] (X rows k of nI blocks,
// Y and Z rows j of nK and nI blocks) as one product C((j, b), (i, a)) = alpha Y X over the whole
// depth (k, c), every element of C formed from zero in the same order whatever the node count
// and then added to Z once, so that Z takes the same values on any number of nodes and hosts.
// On one host (more than one node) X, Y and C lie in the host area and every node forms an even
// share of the rows of C (not of the rows j); otherwise every node holds the whole X and forms
// its own rows j, up to four at a time. `x_whole`: the rows of X already on every node (in
// record order), or null. Returns false, with nothing done, when the pools lack room for the
// whole X beside the node's share of Y and C.
bool ring_product(rec_name Z, rec_name X, rec_name Y, const double* x_whole, double alpha,
                  double beta, const ring_blocks& r);
// Z[j][i][k][l] = beta Z + alpha sum_t X[k][l][t] Y^[j][i][t], Y^ = 2Y - Y^T with adapt: with
// room for the whole X, every node forms its own rows of Z from X gathered whole and its own
// rows of Y (no sums over nodes); otherwise row by row (Y row j broadcast, the copies of Z row j
// summed onto its owner). `x_whole`: the whole X already on every node, or null.
void pair_overlap(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI, int nJ,
                  int nA, int nB, bool adapt, const double* x_whole = nullptr);
// Z[j][i][k][a] = beta Z + alpha sum_{l,b} X[k][l][j][b] Y^[l][i][b][a], G[l][k][b] gathered.
void exchange_gather(rec_name Z, rec_name X, rec_name Y, double alpha, double beta, int nI, int nJ,
                     int nL, int nA, int nC, bool adapt);
// Z[j][i][t] += alpha sum_{k,c} X[k][c][t] Y[j][i][k][c].
void particle_hole_rows(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ, int nC,
                        int nS);
// Z[j][i][k][a] = alpha sum_t X[k][a][t] Y[j][i][t].
void three_particle_overlap(rec_name Z, rec_name X, rec_name Y, double alpha, int nI, int nJ,
                            int nA, int nS);
// Z[i][c][t] += alpha sum_{k,j} X^[k][j][t] Y[k][j][i][c], X^ = 2X - X^T with adapt.
void three_particle_rows(rec_name Z, rec_name X, rec_name Y, double alpha, int nJ, int nI, int nC,
                         int nS, bool adapt);
// Master-only results (Z named last).
// Z[i][a] = beta Z + alpha sum_{j,t} X[j][a][t] Y^[j][i][t].
void vo_from_vvvo(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI, int nJ,
                  int nA, int nC, bool adapt);
// mode 1: Z[b][a] = beta Z + alpha sum X[j][i][c][a] Y^[j][i][c][b]; mode -1 X[j][i][a][c]
// Y[j][i][b][c].
void vv_from_doubles(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI, int nJ,
                     int nA, int nC, int mode, bool adapt);
// Z[i][a] = beta Z + alpha sum_{k,j,b} X[k][j][i][b] Y^[k][j][a][b].
void vo_from_vooo(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nJ, int nK,
                  int nB, int nA, bool adapt);
// Z[i][a] += alpha sum_{k,j,b} X[k][i][j][b] Y[k][j][b][a].
void vo_from_vooo_rows(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nK, int nV);
// Z[i][a] += alpha sum_{k,j,b} X[i][k][j][b] Y[k][j][b][a].
void vo_from_vooo_shared(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nK, int nA,
                         int nB);
// Z[j][i] = beta Z + alpha sum_{k,t} X[k][i][t] Y^[k][j][t].
void oo_from_doubles(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI, int nK,
                     int nB, int nA, bool adapt);
// Z[i][a] += alpha sum_{l,t} X[l][t][a] Y^[l][t][i], Y^ = 2Y - Y^T (nI x nI blocks) with adapt.
void vo_from_oooo(rec_name X, rec_name Y, rec_name Z, double alpha, int nI, int nL, int nA,
                  bool adapt);
// Z[i][a] = beta Z + alpha sum_{j,k,l} X[l][k][j][a] Y[j][i][l][k].
void vo_from_oooo_shared(rec_name X, rec_name Y, rec_name Z, double alpha, double beta, int nI,
                         int nL, int nA);

} // namespace molvane::cc
