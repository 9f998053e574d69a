/*
 * Builds one- and two-electron matrices in a basis orthogonalised separately for each atom pair,
 * and contracts their derivatives with densities. For one pair, the overlap, one-electron matrix
 * and integrals are set up densely in n = na + nb functions, transformed with S^-1/2 and cut into
 * blocks. Pair values have the untransformed one-centre parts subtracted, so they are corrections:
 * the matrix builder adds one-centre blocks once per atom and then every pair's corrections. The
 * gradient uses derivatives by the pair's first atom and gives the second the negative.
 */
#include "semiempirical/nddo/nddo_pair_ortho.h"

#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "semiempirical/nddo/nddo_attraction.h"
#include "semiempirical/nddo/nddo_eri.h"
#include "semiempirical/nddo/nddo_one_electron.h"

#include <algorithm>
#include <cmath>

namespace molvane {
namespace {

using i64 = std::int64_t;

// dst(r0 + i, c0 + j) += a sum_c P(i, c) Q(j, c): P is rp x k, Q is rq x k, column-major.
void add_outer(double* dst, int ld, int r0, int c0, const double* P, int rp, const double* Q,
               int rq, int k, double a) {
  // dst is not cleared, so contributions of several core sets pile up in one matrix. The braces in
  // i64{c} widen the index product to 64 bits before it is formed.
  for (int c = 0; c < k; ++c)
    for (int j = 0; j < rq; ++j) {
      const double q = a * Q[i64{c} * rq + j];
      if (q == 0.0) continue;
      for (int i = 0; i < rp; ++i) dst[i64{c0 + j} * ld + r0 + i] += P[i64{c} * rp + i] * q;
    }
}

// dst(r0 + i, c0 + j) += a B(i, j), B rows x cols column-major; with `mirror` also at (c0 + j,
// r0 + i).
void add_block(double* dst, int ld, int r0, int c0, const double* B, int rows, int cols, double a,
               bool mirror) {
  // `mirror` suits blocks off the diagonal; on a symmetric diagonal block it would count each
  // element twice.
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i) {
      const double v = a * B[i64{j} * rows + i];
      dst[i64{c0 + j} * ld + r0 + i] += v;
      if (mirror) dst[i64{r0 + i} * ld + c0 + j] += v;
    }
}

// The upper triangle of dst mirrored into the lower one (dense n x n).
void symmetrise_from_upper(double* dst, int n) {
  // This copies and does not add: whatever the lower triangle held is lost, so all terms must be
  // in the upper one first.
  for (int j = 0; j < n; ++j)
    for (int i = j + 1; i < n; ++i) dst[i64{j} * n + i] = dst[i64{i} * n + j];
}

// C = A B (dense n x n).
void mult(const double* A, const double* B, double* C, int n, double beta = 0.0) {
  // beta = 1.0 adds to C instead of replacing it, which the product-rule sums for the derivatives
  // use.
  mat_mult_serial(A, B, C, n, n, n, mode_dense, mode_dense, mode_dense, 1.0, beta);
}

// The four-index block (first index fastest, offsets o and counts c into the dense n^4 array)
// written at every index order that the permutation symmetry of the integrals gives.
void put_symmetric(double* G, int n, const double* block, const int o[4], const int c[4]) {
  // Values are assigned, not added, so a block such as aaaa that reaches the same element by
  // several orders does not multiply it. The six pair blocks with these eight orders fill the
  // whole array: 1 + 1 + 2 + 4 + 4 + 4 = 16 = 2^4 ways to place four indices on two atoms.
  auto at = [n](int p, int q, int r, int s) { return ((i64{s} * n + r) * n + q) * n + p; };
  i64 k = 0;
  for (int d = 0; d < c[3]; ++d)
    for (int cc = 0; cc < c[2]; ++cc)
      for (int b = 0; b < c[1]; ++b)
        for (int a = 0; a < c[0]; ++a, ++k) {
          const int p = o[0] + a, q = o[1] + b, r = o[2] + cc, s = o[3] + d;
          const double v = block[k];
          G[at(p, q, r, s)] = G[at(q, p, r, s)] = G[at(p, q, s, r)] = G[at(q, p, s, r)] = v;
          G[at(r, s, p, q)] = G[at(s, r, p, q)] = G[at(r, s, q, p)] = G[at(s, r, q, p)] = v;
        }
}

// Copies the block (offsets o, counts c) out of the dense n^4 array, first index fastest.
std::vector<double> take_block(const double* G, int n, const int o[4], const int c[4]) {
  std::vector<double> out(i64{c[0]} * c[1] * c[2] * c[3]);
  i64 k = 0;
  for (int d = 0; d < c[3]; ++d)
    for (int cc = 0; cc < c[2]; ++cc)
      for (int b = 0; b < c[1]; ++b)
        for (int a = 0; a < c[0]; ++a)
          out[k++] = G[((i64{o[3] + d} * n + o[2] + cc) * n + o[1] + b) * n + o[0] + a];
  return out;
}

// One index pass of the four-index transformation: out(b, c, d, a') = sum_a X(a', a) in(a, b,
// c, d), so that four passes transform every index and restore the order.
void transform_pass(const double* in, const double* X, double* out, int n) {
  // The array is read as n x n^3 and its transpose is multiplied by X, which makes the transformed
  // index the slowest and the next one the fastest. The code sums over the first index of X, which
  // is the same as the second because X and dX are symmetric.
  const int n3 = n * n * n;
  mat_mult_serial(in, X, out, n3, n, n, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
}

// The six integral blocks of the pair problem: offsets and atoms of each.
struct six_blocks {
  // A's functions come first in the pair basis: na = 4 and nb = 1 give the block abbb the offsets
  // 0, 4, 4, 4 and the counts 4, 1, 1, 1.
  int o[6][4], c[6][4];
  int atom[6][4]; // 0: A, 1: B
  six_blocks(int na, int nb) {
    const int w[2] = {na, nb}, f[2] = {0, na};
    // The order aaaa, bbbb, aabb, aaab, abbb, abab is shared with block_of and with the weights in
    // nddo_pair_ortho_grad, so all three must change together.
    const int at[6][4] = {{0, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 1, 1},
                          {0, 0, 0, 1}, {0, 1, 1, 1}, {0, 1, 0, 1}};
    for (int b = 0; b < 6; ++b)
      for (int k = 0; k < 4; ++k) {
        atom[b][k] = at[b][k];
        o[b][k] = f[at[b][k]];
        c[b][k] = w[at[b][k]];
      }
  }
};

// Integral block b (in the order of six_blocks) of the arrays.
template <class R> auto* block_of(R& r, int b) {
  // Taking decltype of the address keeps constness, so one helper gives writable arrays while
  // results are stored and read-only ones in the gradient.
  decltype(&r.aaaa) list[6] = {&r.aaaa, &r.bbbb, &r.aabb, &r.aaab, &r.abbb, &r.abab};
  return list[b];
}

} // namespace

void nddo_onecentre_blocks(double* h, double* eri, const double* at, const nddo_element_record& e) {
  // nddo_pair_ortho_block subtracts the results of these same calls from its values; the two
  // places must stay alike or the one-centre parts no longer cancel.
  nddo_block_diag(h, e, 1);
  nddo_block_eri4(eri, at, at, at, at, e, e, e, e, 0);
}

nddo_pair_ortho_arrays nddo_pair_ortho_block(const double* A, const double* B,
                                             const nddo_element_record& ea,
                                             const nddo_element_record& eb, int d) {
  const int na = ea.nbf, nb = eb.nbf, n = na + nb, ca = ea.ncf, cb = eb.ncf;
  const i64 nn = i64{n} * n, n4 = nn * nn;
  // Any non-zero d gives the three derivatives by A instead of the values. Those by B are their
  // negatives and are left to the caller.
  const int comps = d ? 3 : 1;

  // Overlap, one-electron matrix and, with d, their derivatives by A (dense n x n).
  std::vector<double> S(nn, 0.0), H(nn, 0.0), dS(3 * nn, 0.0), dH(3 * nn, 0.0);
  // The one-centre overlap is taken as an exact unit matrix and only the AB block is integrated.
  // With zero AB overlap, S and hence X are unit matrices and the transformation changes nothing.
  for (int k = 0; k < n; ++k) S[i64{k} * n + k] = 1.0;
  {
    std::vector<double> t(3 * i64{na} * nb);
    nddo_block_overlap(t.data(), A, B, ea, eb, 0);
    add_block(S.data(), n, 0, na, t.data(), na, nb, 1.0, true);
    std::vector<double> da(na * na), db(nb * nb);
    nddo_block_diag(da.data(), ea, 1);
    nddo_block_diag(db.data(), eb, 1);
    add_block(H.data(), n, 0, 0, da.data(), na, na, 1.0, false);
    add_block(H.data(), n, na, na, db.data(), nb, nb, 1.0, false);
    // Six blocks of the larger atom's size: attraction derivatives come as three by the first
    // function's centre, then three by the second's.
    std::vector<double> v(6 * i64{std::max(na, nb)} * std::max(na, nb));
    // The third position is the core. AA feels only B's core and BB only A's; for its own atom a
    // diagonal block has just diag(h).
    nddo_block_attraction3c(v.data(), A, A, B, ea, ea, eb, 0);
    add_block(H.data(), n, 0, 0, v.data(), na, na, 1.0, false);
    nddo_block_attraction3c(v.data(), B, B, A, eb, eb, ea, 0);
    add_block(H.data(), n, na, na, v.data(), nb, nb, 1.0, false);
    // AB collects the kinetic block and the attraction of both cores, in the upper triangle only;
    // the mirror step further down completes it.
    nddo_block_kinetic(t.data(), A, B, ea, eb, 0);
    add_block(H.data(), n, 0, na, t.data(), na, nb, 1.0, false);
    nddo_block_attraction3c(v.data(), A, B, A, ea, eb, ea, 0);
    add_block(H.data(), n, 0, na, v.data(), na, nb, 1.0, false);
    nddo_block_attraction3c(v.data(), A, B, B, ea, eb, eb, 0);
    add_block(H.data(), n, 0, na, v.data(), na, nb, 1.0, false);
    if (d) {
      const i64 ab = i64{na} * nb;
      nddo_block_overlap(t.data(), A, B, ea, eb, 1);
      for (int x = 0; x < 3; ++x)
        add_block(dS.data() + x * nn, n, 0, na, t.data() + x * ab, na, nb, 1.0, true);
      nddo_block_kinetic(t.data(), A, B, ea, eb, 1);
      for (int x = 0; x < 3; ++x)
        add_block(dH.data() + x * nn, n, 0, na, t.data() + x * ab, na, nb, 1.0, false);
      // V^B on AA moves with both of A's functions; V^A on BB with A's core (minus both of
      // B's functions); V^A on AB with A's function and core (minus B's function), V^B on AB
      // with A's function.
      nddo_block_attraction3c(v.data(), A, A, B, ea, ea, eb, 1);
      for (int x = 0; x < 3; ++x) {
        add_block(dH.data() + x * nn, n, 0, 0, v.data() + x * na * na, na, na, 1.0, false);
        add_block(dH.data() + x * nn, n, 0, 0, v.data() + (3 + x) * na * na, na, na, 1.0, false);
      }
      nddo_block_attraction3c(v.data(), B, B, A, eb, eb, ea, 1);
      for (int x = 0; x < 3; ++x) {
        add_block(dH.data() + x * nn, n, na, na, v.data() + x * nb * nb, nb, nb, -1.0, false);
        add_block(dH.data() + x * nn, n, na, na, v.data() + (3 + x) * nb * nb, nb, nb, -1.0, false);
      }
      nddo_block_attraction3c(v.data(), A, B, A, ea, eb, ea, 1);
      for (int x = 0; x < 3; ++x)
        add_block(dH.data() + x * nn, n, 0, na, v.data() + (3 + x) * ab, na, nb, -1.0, false);
      nddo_block_attraction3c(v.data(), A, B, B, ea, eb, eb, 1);
      for (int x = 0; x < 3; ++x)
        add_block(dH.data() + x * nn, n, 0, na, v.data() + x * ab, na, nb, 1.0, false);
    }
    // Core projectors: Q_XY is the core-overlap block of X's functions with Y's cores.
    std::vector<double> qaa(i64{na} * ca), qab(3 * i64{na} * cb), qba(3 * i64{nb} * ca),
        qbb(i64{nb} * cb);
    // A's cores act on BB and AB but not on AA, the same choice as nddo_core_projector with its
    // flag set. The factor is 1.0 because the core overlaps already carry their weights.
    if (ca) {
      nddo_block_core_overlap(qaa.data(), A, A, ea, ea, 0);
      nddo_block_core_overlap(qba.data(), B, A, eb, ea, 0);
      add_outer(H.data(), n, na, na, qba.data(), nb, qba.data(), nb, ca, 1.0);
      add_outer(H.data(), n, 0, na, qaa.data(), na, qba.data(), nb, ca, 1.0);
    }
    if (cb) {
      nddo_block_core_overlap(qab.data(), A, B, ea, eb, 0);
      nddo_block_core_overlap(qbb.data(), B, B, eb, eb, 0);
      add_outer(H.data(), n, 0, 0, qab.data(), na, qab.data(), na, cb, 1.0);
      add_outer(H.data(), n, 0, na, qab.data(), na, qbb.data(), nb, cb, 1.0);
    }
    if (d && ca) {
      std::vector<double> dq(3 * i64{nb} * ca); // by B
      // The derivative is by the first atom passed, here B, so each use has the factor -1.0 to
      // turn it into one by A. BB needs two terms by the product rule, AB only one, since qaa is a
      // one-centre block and constant.
      nddo_block_core_overlap(dq.data(), B, A, eb, ea, 1);
      for (int x = 0; x < 3; ++x) {
        const double* q = dq.data() + x * i64{nb} * ca;
        double* h = dH.data() + x * nn;
        add_outer(h, n, na, na, q, nb, qba.data(), nb, ca, -1.0);
        add_outer(h, n, na, na, qba.data(), nb, q, nb, ca, -1.0);
        add_outer(h, n, 0, na, qaa.data(), na, q, nb, ca, -1.0);
      }
    }
    if (d && cb) {
      std::vector<double> dq(3 * i64{na} * cb); // by A
      // Here A is the first atom, so the signs stay positive. qbb is constant, which again leaves
      // one term for AB.
      nddo_block_core_overlap(dq.data(), A, B, ea, eb, 1);
      for (int x = 0; x < 3; ++x) {
        const double* q = dq.data() + x * i64{na} * cb;
        double* h = dH.data() + x * nn;
        add_outer(h, n, 0, 0, q, na, qab.data(), na, cb, 1.0);
        add_outer(h, n, 0, 0, qab.data(), na, q, na, cb, 1.0);
        add_outer(h, n, 0, na, q, na, qbb.data(), nb, cb, 1.0);
      }
    }
    // The AB terms went into the upper block only.
    symmetrise_from_upper(H.data(), n);
    for (int x = 0; x < 3 && d; ++x) symmetrise_from_upper(dH.data() + x * nn, n);
  }

  // X = S^-1/2 = U e^-1/2 U^T, and with d its derivative through the divided differences.
  std::vector<double> Sp(packed_size(n)), U(nn), e(n), X(nn, 0.0), dX(3 * nn, 0.0), T(nn);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i <= j; ++i) Sp[packed_slot(j, i)] = S[i64{j} * n + i];
  jacobi(Sp.data(), U.data(), e.data(), n, 0);
  for (int k = 0; k < n; ++k) {
    // Needs e[k] > 0: a zero eigenvalue gives infinity and a negative one NaN, which would spread
    // through all of X. Column k of U is the eigenvector of e[k].
    const double w = 1.0 / std::sqrt(e[k]);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) X[i64{j} * n + i] += w * U[i64{k} * n + i] * U[i64{k} * n + j];
  }
  if (d)
    for (int x = 0; x < 3; ++x) {
      // dX = U [(U^T dS U) o f] U^T, f the divided differences of x^-1/2.
      std::vector<double> M(packed_size(n));
      mat_mult_serial(U.data(), dS.data() + x * nn, T.data(), n, n, n, mode_transposed, mode_dense,
                      mode_dense, 1.0, 0.0);
      // U^T dS U is symmetric, so the packed form holds all of it.
      mat_mult_serial(T.data(), U.data(), M.data(), n, n, n, mode_dense, mode_dense, mode_packed,
                      1.0, 0.0);
      // Each element is multiplied by (e_i^-1/2 - e_j^-1/2) / (e_i - e_j): eigenvalues 1 and 4
      // give (1 - 0.5) / (1 - 4) = -1/6. For equal eigenvalues the limit is -1/2 e^-3/2.
      mat_scale_invsqrt_differences(M.data(), e.data(), n);
      mat_mult_serial(U.data(), M.data(), T.data(), n, n, n, mode_dense, mode_packed, mode_dense,
                      1.0, 0.0);
      mat_mult_serial(T.data(), U.data(), dX.data() + x * nn, n, n, n, mode_dense, mode_transposed,
                      mode_dense, 1.0, 0.0);
    }

  nddo_pair_ortho_arrays out;
  // H' = X H X and dH' = X dH X + dX H X + X H dX.
  std::vector<double> Hp(comps * nn), W(nn);
  if (!d) {
    mult(H.data(), X.data(), T.data(), n);
    mult(X.data(), T.data(), Hp.data(), n);
  } else {
    // H X is the same for all three directions, so it is formed once and kept apart from T, which
    // each direction overwrites.
    std::vector<double> HX(nn);
    mult(H.data(), X.data(), HX.data(), n);
    for (int x = 0; x < 3; ++x) {
      double* hp = Hp.data() + x * nn;
      const double* dx = dX.data() + x * nn;
      // T becomes dH X + H dX; multiplying by X from the left and adding dX (H X) gives the three
      // terms.
      mult(dH.data() + x * nn, X.data(), T.data(), n);
      mult(H.data(), dx, T.data(), n, 1.0);
      mult(X.data(), T.data(), hp, n);
      mult(dx, HX.data(), hp, n, 1.0);
    }
  }
  out.haa.resize(comps * i64{na} * na);
  out.hbb.resize(comps * i64{nb} * nb);
  out.hab.resize(comps * i64{na} * nb);
  for (int x = 0; x < comps; ++x) {
    const double* hp = Hp.data() + x * nn;
    for (int j = 0; j < na; ++j)
      for (int i = 0; i < na; ++i) out.haa[x * na * na + j * na + i] = hp[i64{j} * n + i];
    for (int j = 0; j < nb; ++j)
      for (int i = 0; i < nb; ++i) out.hbb[x * nb * nb + j * nb + i] = hp[i64{na + j} * n + na + i];
    for (int j = 0; j < nb; ++j)
      for (int i = 0; i < na; ++i) out.hab[x * na * nb + j * na + i] = hp[i64{na + j} * n + i];
  }
  // Leaves only the change caused by the partner atom. In a molecule of three atoms each atom is
  // in two pairs, so without this step its diag(h) would be counted three times. Derivatives need
  // no such step because h is constant.
  if (!d) {
    std::vector<double> da(na * na), db(nb * nb);
    nddo_block_diag(da.data(), ea, 1);
    nddo_block_diag(db.data(), eb, 1);
    for (int k = 0; k < na * na; ++k) out.haa[k] -= da[k];
    for (int k = 0; k < nb * nb; ++k) out.hbb[k] -= db[k];
  }

  // The two-electron blocks, dense n^4, and with d their derivatives by A.
  const six_blocks sb(na, nb);
  const double* pos[2] = {A, B};
  const nddo_element_record* rec[2] = {&ea, &eb};
  // Dense storage grows as n^4: two atoms with 9 functions each give n = 18 and 104976 values, and
  // three times as many again for the derivatives.
  std::vector<double> G(n4, 0.0), dG(d ? 3 * n4 : 0, 0.0), blk, dblk;
  for (int b = 0; b < 6; ++b) {
    const int* at = sb.atom[b];
    const i64 size = i64{sb.c[b][0]} * sb.c[b][1] * sb.c[b][2] * sb.c[b][3];
    blk.resize(size);
    nddo_block_eri4(blk.data(), pos[at[0]], pos[at[1]], pos[at[2]], pos[at[3]], *rec[at[0]],
                    *rec[at[1]], *rec[at[2]], *rec[at[3]], 0);
    put_symmetric(G.data(), n, blk.data(), sb.o[b], sb.c[b]);
    const bool on_a = at[0] == 0 || at[1] == 0 || at[2] == 0 || at[3] == 0;
    const bool on_b = at[0] == 1 || at[1] == 1 || at[2] == 1 || at[3] == 1;
    // aaaa and bbbb do not change when their single atom moves, so their part of dG starts at
    // zero. They still gain a derivative through dX in the passes below.
    if (!d || !on_a || !on_b) continue;
    // Four centres times three directions make twelve blocks. Moving A moves each function on it,
    // so the centres on A are summed: 0 and 1 for aabb, 0 to 2 for aaab, 0 and 2 for abab.
    dblk.resize(12 * size);
    nddo_block_eri4(dblk.data(), pos[at[0]], pos[at[1]], pos[at[2]], pos[at[3]], *rec[at[0]],
                    *rec[at[1]], *rec[at[2]], *rec[at[3]], 1);
    for (int x = 0; x < 3; ++x) {
      std::fill(blk.begin(), blk.end(), 0.0);
      for (int centre = 0; centre < 4; ++centre)
        if (at[centre] == 0)
          for (i64 k = 0; k < size; ++k) blk[k] += dblk[(3 * centre + x) * size + k];
      put_symmetric(dG.data() + x * n4, n, blk.data(), sb.o[b], sb.c[b]);
    }
  }
  // Four passes; a derivative array takes X over its own values plus dX over the values.
  std::vector<double> next(n4), dnext(d ? n4 : 0);
  for (int pass = 0; pass < 4; ++pass) {
    // The derivatives go before G, because the dX term needs G as it stood at the start of the
    // pass. Transforming G first would apply X and dX to different indices.
    for (int x = 0; x < 3 && d; ++x) {
      double* dg = dG.data() + x * n4;
      transform_pass(dg, X.data(), dnext.data(), n);
      // dg has been read into dnext by now, so it can take the dX term before the two are added.
      transform_pass(G.data(), dX.data() + x * nn, dg, n);
      for (i64 k = 0; k < n4; ++k) dg[k] += dnext[k];
    }
    transform_pass(G.data(), X.data(), next.data(), n);
    G.swap(next);
  }
  for (int b = 0; b < 6; ++b) {
    std::vector<double>& dst = *block_of(out, b);
    if (!d) {
      dst = take_block(G.data(), n, sb.o[b], sb.c[b]);
      continue;
    }
    for (int x = 0; x < 3; ++x) {
      const std::vector<double> part = take_block(dG.data() + x * n4, n, sb.o[b], sb.c[b]);
      // The result arrays start empty, so appending stores the x, y and z blocks in that order at
      // strides of one block size.
      dst.insert(dst.end(), part.begin(), part.end());
    }
  }
  if (!d) {
    std::vector<double> one(i64{na} * na * na * na);
    // The same correction as for haa and hbb: only the change of the one-centre integrals is
    // returned.
    nddo_block_eri4(one.data(), A, A, A, A, ea, ea, ea, ea, 0);
    for (std::size_t k = 0; k < one.size(); ++k) out.aaaa[k] -= one[k];
    one.resize(i64{nb} * nb * nb * nb);
    nddo_block_eri4(one.data(), B, B, B, B, eb, eb, eb, eb, 0);
    for (std::size_t k = 0; k < one.size(); ++k) out.bbbb[k] -= one[k];
  }
  return out;
}

void nddo_packed_block_add(double* P, const double* block, int row0, int col0, int rows, int cols) {
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i) {
      const int r = row0 + i, c = col0 + j;
      // Keeps the upper triangle, so a square diagonal block adds each symmetric element once: 2 x
      // 2 gives 3 additions. A block between atoms goes in whole if its columns lie after its
      // rows, as they do when the row atom has the lower number.
      if (c < r) continue;
      P[packed_slot(c, r)] += block[i64{j} * rows + i];
    }
}

void nddo_packed4_block_add(double* G, const double* block, const std::array<int, 4>& f,
                            const std::array<int, 4>& n) {
  // True for aaaa, bbbb and abab, where bra and ket run over the same pairs and each product would
  // otherwise come twice.
  const bool diagonal = f[0] == f[2] && f[1] == f[3];
  i64 k = 0;
  for (int d = 0; d < n[3]; ++d)
    for (int c = 0; c < n[2]; ++c)
      for (int b = 0; b < n[1]; ++b)
        for (int a = 0; a < n[0]; ++a, ++k) {
          const int p = f[0] + a, q = f[1] + b, r = f[2] + c, s = f[3] + d;
          // Two filters keep one copy of each element: first ordered pairs, then, for diagonal
          // blocks, bra not above ket. An aaaa block of 4 functions has 256 entries, 10 ordered
          // pairs and 10 * 11 / 2 = 55 additions.
          if (q < p || s < r) continue;
          const i64 bra = nddo_pair(p, q), ket = nddo_pair(r, s);
          if (diagonal && ket < bra) continue;
          G[nddo_pair(bra, ket)] += block[k];
        }
}

void nddo_pair_ortho_matrices(double* H, double* G, const nddo_molecule& mol) {
  const std::vector<int> first = nddo_first_functions(mol);
  const i64 nh = packed_size(first[mol.atoms]);
  std::fill(H, H + nh, 0.0);
  // G is packed twice, over pairs of function pairs: 8 functions give nh = 36 and 36 * 37 / 2 =
  // 666 elements. Both arrays are cleared here since all later steps add.
  std::fill(G, G + nh * (nh + 1) / 2, 0.0);
  std::vector<double> h, eri;
  for (int i = 0; i < mol.atoms; ++i) {
    const int m = mol.el(i).nbf, f = first[i];
    h.resize(i64{m} * m);
    eri.resize(i64{m} * m * m * m);
    // Each atom puts in its full one-centre blocks exactly once; the pair loop then adds only the
    // differences.
    nddo_onecentre_blocks(h.data(), eri.data(), mol.at(i), mol.el(i));
    nddo_packed_block_add(H, h.data(), f, f, m, m);
    nddo_packed4_block_add(G, eri.data(), {f, f, f, f}, {m, m, m, m});
  }
  for (int i = 0; i < mol.atoms; ++i)
    for (int j = 0; j < i; ++j) {
      // The lower-numbered atom j takes the place of A, so fa < fb and the AB blocks fall in the
      // upper triangle, as the packed add needs.
      const int fa = first[j], fb = first[i], na = mol.el(j).nbf, nb = mol.el(i).nbf;
      const nddo_pair_ortho_arrays p =
          nddo_pair_ortho_block(mol.at(j), mol.at(i), mol.el(j), mol.el(i));
      nddo_packed_block_add(H, p.haa.data(), fa, fa, na, na);
      nddo_packed_block_add(H, p.hbb.data(), fb, fb, nb, nb);
      nddo_packed_block_add(H, p.hab.data(), fa, fb, na, nb);
      nddo_packed4_block_add(G, p.aaaa.data(), {fa, fa, fa, fa}, {na, na, na, na});
      nddo_packed4_block_add(G, p.bbbb.data(), {fb, fb, fb, fb}, {nb, nb, nb, nb});
      nddo_packed4_block_add(G, p.aabb.data(), {fa, fa, fb, fb}, {na, na, nb, nb});
      nddo_packed4_block_add(G, p.aaab.data(), {fa, fa, fa, fb}, {na, na, na, nb});
      nddo_packed4_block_add(G, p.abbb.data(), {fa, fb, fb, fb}, {na, nb, nb, nb});
      nddo_packed4_block_add(G, p.abab.data(), {fa, fb, fa, fb}, {na, nb, na, nb});
    }
}

void nddo_pair_ortho_grad(const double* D, const double* gamma, double* gradient,
                          const nddo_molecule& mol) {
  // The gradient is added to, not cleared. One-centre blocks add nothing, as they do not depend on
  // the positions.
  const std::vector<int> first = nddo_first_functions(mol);
  for (int j = 0; j < mol.atoms; ++j)
    for (int k = 0; k < j; ++k) {
      const int f[2] = {first[k], first[j]}, w[2] = {mol.el(k).nbf, mol.el(j).nbf};
      const nddo_pair_ortho_arrays dp =
          nddo_pair_ortho_block(mol.at(k), mol.at(j), mol.el(k), mol.el(j), 1);
      // One-particle blocks AA, BB, AB with their weights in the ordered sum.
      const int hb[3][2] = {{0, 0}, {1, 1}, {0, 1}};
      const std::vector<double>* hd[3] = {&dp.haa, &dp.hbb, &dp.hab};
      // AB counts twice because the density is symmetric and BA is not stored. AA and BB are
      // summed over their full squares, so they already hold both orders.
      const double hw[3] = {1.0, 1.0, 2.0};
      double g[3] = {0, 0, 0};
      for (int b = 0; b < 3; ++b) {
        const int r = hb[b][0], c = hb[b][1];
        const i64 size = i64{w[r]} * w[c];
        for (int cc = 0; cc < w[c]; ++cc)
          for (int rr = 0; rr < w[r]; ++rr) {
            const double dv = hw[b] * D[nddo_pair(f[r] + rr, f[c] + cc)];
            for (int x = 0; x < 3; ++x) g[x] += dv * (*hd[b])[x * size + i64{cc} * w[r] + rr];
          }
      }
      // Two-particle blocks in the layouts of the six integral arrays.
      const six_blocks sb(w[0], w[1]);
      // How many index placements each block stands for under the permutation symmetry: aabb also
      // means bbaa, and aaab also means aaba, abaa and baaa. The weights add up to 16, all
      // placements of four indices on two atoms.
      const double gw[6] = {1.0, 1.0, 2.0, 4.0, 4.0, 4.0};
      for (int b = 0; b < 6; ++b) {
        const int* at = sb.atom[b];
        const std::vector<double>& db = *block_of(dp, b);
        const i64 size = i64{sb.c[b][0]} * sb.c[b][1] * sb.c[b][2] * sb.c[b][3];
        i64 e = 0;
        for (int s = 0; s < sb.c[b][3]; ++s)
          for (int r = 0; r < sb.c[b][2]; ++r)
            for (int q = 0; q < sb.c[b][1]; ++q)
              for (int p = 0; p < sb.c[b][0]; ++p, ++e) {
                const i64 bra = nddo_pair(f[at[0]] + p, f[at[1]] + q);
                const i64 ket = nddo_pair(f[at[2]] + r, f[at[3]] + s);
                const double gv = gw[b] * gamma[nddo_pair(bra, ket)];
                // Skipping zeros of gamma saves the three-direction update in what is the longest
                // loop of the gradient.
                if (gv == 0.0) continue;
                for (int x = 0; x < 3; ++x) g[x] += gv * db[x * size + e];
              }
      }
      // g is the derivative by atom k, the first atom of the pair; moving both atoms together
      // changes nothing, so atom j receives the opposite.
      for (int x = 0; x < 3; ++x) {
        gradient[3 * k + x] += g[x];
        gradient[3 * j + x] -= g[x];
      }
    }
}

} // namespace molvane
