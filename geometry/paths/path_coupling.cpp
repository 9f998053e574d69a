/*
 * Turns one chain point, seen through its own internal coordinates, into its part of the path
 * equations: the gradient, projected when the point is held, the distances to its neighbours and,
 * on request, their derivatives. path_coupling_terms leads the sequence: metric and inverse,
 * wrapped differences, least-squares fits, then values and derivative blocks. The helpers share
 * one coupling_work and overwrite its scratch members, so each product has to be used up before
 * the next helper runs. path_coupling_test calls path_coupling_terms again at displaced inputs and
 * prints differenced and analytic values side by side.
 */
#include "geometry/paths/path_coupling.h"

#include "coordinates/ic_bmatrix.h"
#include "coordinates/ic_list.h"
#include "linalg/eigen.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The work arrays of one call, in one pool block.
struct coupling_work {
  int n, c;
  mem_array<double> block;
  // These pointers are slices of block and live no longer than it. tq, m12, t1, t2, t3, y and u
  // are scratch that the helpers overwrite; x keeps X once the metric is inverted.
  double *q, *b, *second, *qm, *bm_blocks, *qp, *bp_blocks, *diff, *back, *fore, *s, *sm, *sp, *tq,
      *m12;
  double *f, *k, *g, *l, *hm, *hp, *zm, *zp, *t1, *t2, *t3;
  double *metric, *x, *y, *u;

  // Per coordinate: ten vectors, four blocks of first derivatives (at x,
  // at both neighbours, the applied second derivatives) and the second
  // derivatives at x; eleven Cartesian vectors, the packed metric and three
  // dense n x n matrices.
  coupling_work(int nx, int nq)
      : n(nx), c(nq),
        block(static_cast<i64>(nq) * (10 + 4 * ic_block_size + ic_second_block_size) +
              11 * static_cast<i64>(nx) + packed_size(nx) + 3 * static_cast<i64>(nx) * nx) {
    double* p = block.data();
    // Hands out consecutive slices without checking the end, so the takes below have to add up to
    // the size given to block: a further array needs its length in both places.
    auto take = [&p](i64 count) {
      double* r = p;
      p += count;
      return r;
    };
    const i64 cq = nq, cb = ic_block_size * cq;
    q = take(cq), b = take(cb), second = take(ic_second_block_size * cq);
    qm = take(cq), bm_blocks = take(cb), qp = take(cq), bp_blocks = take(cb);
    diff = take(cq), back = take(cq), fore = take(cq), s = take(cq), sm = take(cq), sp = take(cq);
    tq = take(cq), m12 = take(cb);
    f = take(nx), k = take(nx), g = take(nx), l = take(nx), hm = take(nx), hp = take(nx);
    zm = take(nx), zp = take(nx), t1 = take(nx), t2 = take(nx), t3 = take(nx);
    metric = take(packed_size(nx));
    x = take(static_cast<i64>(nx) * nx);
    y = take(static_cast<i64>(nx) * nx);
    u = take(static_cast<i64>(nx) * nx);
  }
};

// out = X B^T (w v), the weighted least-squares Cartesian form of v.
void fit(coupling_work& wk, const path_point& pt, const double* v, double* out) {
  // tq and t1 are overwritten, so neither may be passed as v or out. ic_bt_times adds to its
  // output, hence the clearing of t1 first.
  vec_mul(wk.tq, v, pt.w, wk.c);
  vec_fill(wk.t1, 0.0, wk.n);
  ic_bt_times(pt.list, wk.b, wk.tq, wk.t1, wk.c);
  mat_vec(wk.x, wk.t1, out, wk.n, wk.n, mode_dense, 1.0, 0.0);
}

// res = w (B v - target).
void fit_residual(coupling_work& wk, const path_point& pt, const double* v, const double* target,
                  double* res) {
  // ic_b_times adds B v, so res has to start at zero. With redundant coordinates the target often
  // cannot be met exactly, and what is left over weights the second derivatives in curvature.
  vec_fill(res, 0.0, wk.c);
  ic_b_times(pt.list, wk.b, v, res, wk.c);
  for (int k = 0; k < wk.c; ++k) res[k] = pt.w[k] * (res[k] - target[k]);
}

// Y = sum_k res_k d2q_k + B^T w (d2q v) + the rotation term of v: the
// derivative of B^T (w D) - M v with respect to x, with the sign reversed.
void curvature(coupling_work& wk, const path_point& pt, const double* res, const double* v) {
  // D and v are held fixed here; how D changes with the points is added by path_coupling_terms.
  // Only the first part clears Y, the others add to it. The translation dyads need no part, as
  // their vectors hold wx alone and do not depend on x.
  const i64 nn = static_cast<i64>(wk.n) * wk.n;
  vec_fill(wk.y, 0.0, nn);
  ic_curvature_matrix(wk.y, wk.second, res, pt.list, wk.n, wk.c, 1);
  vec_fill(wk.m12, 0.0, ic_block_size * static_cast<i64>(wk.c));
  ic_second_derivative_apply(pt.list, wk.second, v, wk.m12, wk.n, wk.c);
  ic_btwb_matrix(wk.y, wk.b, wk.m12, pt.w, pt.list, wk.n, wk.c, 1);
  path_rotation_term_derivative(wk.y, pt.x, pt.wx, v, wk.n);
}

// U = a X Y.
void times_x(coupling_work& wk, double a) {
  // A fitted vector changes by X times the change of its right-hand side less dM v. The factor a
  // undoes the reversed sign of curvature, or carries the sign with which a geometry enters D.
  mat_mult_serial(wk.x, wk.y, wk.u, wk.n, wk.n, wk.n, mode_dense, mode_dense, mode_dense, a, 0.0);
}

// target += d(projected gradient) for the tangent derivative U (n x n):
// -(gamma/tau) wx U - (1/tau) L W^T + (gamma/tau^2) L V^T with V = 2 U^T L
// and W = U^T g (+ H F when `with_hessian`, the point's own block).
void add_projection(coupling_work& wk, const path_point& pt, double* target, double gamma,
                    double tau, bool with_hessian) {
  // Product rule on (gamma/tau) L. V carries the change of tau = F.(wx F), which is 2 L.dF; W
  // carries that of gamma = g.F, which is g.dF, plus F.dg when the point itself moves.
  const int n = wk.n;
  double* v = wk.t2;
  double* w = wk.t3;
  mat_vec(wk.u, wk.l, v, n, n, mode_transposed, 2.0, 0.0);
  mat_vec(wk.u, pt.g, w, n, n, mode_transposed, 1.0, 0.0);
  // H F may enter the point's own block just once. An end comes through here again with the same
  // target for its one-sided difference, and with_hessian is false then.
  if (with_hessian) mat_vec(pt.h, wk.f, w, n, n, mode_packed, 1.0, 1.0);
  for (int col = 0; col < n; ++col) {
    double* t = target + static_cast<i64>(col) * n;
    const double* uc = wk.u + static_cast<i64>(col) * n;
    for (int r = 0; r < n; ++r)
      t[r] += -(gamma / tau) * pt.wx[r] * uc[r] - wk.l[r] * w[col] / tau +
              gamma / (tau * tau) * wk.l[r] * v[col];
  }
}

// out = B^T w B z (n values) through the blocks.
void btwb_times(coupling_work& wk, const path_point& pt, const double* left, const double* z,
                double* out) {
  // left may belong to another geometry than wk.b: with a neighbour's blocks there, this gives the
  // neighbour's share of a distance derivative without forming an n x n matrix.
  vec_fill(wk.tq, 0.0, wk.c);
  ic_b_times(pt.list, wk.b, z, wk.tq, wk.c);
  vec_mul(wk.tq, wk.tq, pt.w, wk.c);
  vec_fill(out, 0.0, wk.n);
  ic_bt_times(pt.list, left, wk.tq, out, wk.c);
}

double distance(const double* v, const double* wv, int n) {
  return std::sqrt(vec_dot(v, wv, n));
}

} // namespace

// Shifting or turning the whole structure changes no internal coordinate, so B^T w B alone is
// singular. The dyads fill these directions and let the metric be inverted.
void path_add_external_motions(double* m, const double* x, const double* wx, int n) {
  double total = 0.0, centre[3] = {0, 0, 0};
  // The sum takes in three components per atom, which the factor 3 below makes up for. Weights 1
  // and 3 at x = 0 and x = 4 give total = 12 and a centre of 3 * 3 * 4 / 12 = 3. The three
  // components of an atom have to carry equal weights.
  for (int i = 0; i < n; ++i) total += wx[i];
  for (int j = 0; j < n / 3; ++j)
    for (int a = 0; a < 3; ++a) centre[a] += 3.0 * wx[3 * j + a] * x[3 * j + a] / total;
  std::vector<double> v(n);
  for (int a = 0; a < 3; ++a) {
    vec_fill(v.data(), 0.0, n);
    for (int j = 0; j < n / 3; ++j) v[3 * j + a] = wx[3 * j + a];
    sym_rank2_update(m, v.data(), v.data(), n, n, mode_packed, 1.0, 1.0);
  }
  for (int a = 0; a < 3; ++a) {
    for (int j = 0; j < n / 3; ++j) {
      // For a = 2 and y = (1, 2, 0) the vector becomes (2, -1, 0), at right angles to both y and
      // the axis.
      double y[3];
      for (int t = 0; t < 3; ++t) y[t] = wx[3 * j + t] * (x[3 * j + t] - centre[t]);
      // y x e_a
      double* r = v.data() + 3 * j;
      r[0] = a == 0 ? 0.0 : a == 1 ? -y[2] : y[1];
      r[1] = a == 0 ? y[2] : a == 1 ? 0.0 : -y[0];
      r[2] = a == 0 ? -y[1] : a == 1 ? y[0] : 0.0;
    }
    sym_rank2_update(m, v.data(), v.data(), n, n, mode_packed, 1.0, 1.0);
  }
}

void path_rotation_term_derivative(double* y, const double* x, const double* wx, const double* v,
                                   int n) {
  // The product rule gives (r_a . v) dr_a + r_a d(r_a . v). Vectors and centroid have to be those
  // of path_add_external_motions, or the derivative would no longer belong to the metric that was
  // inverted.
  const int atoms = n / 3;
  double total = 0.0, centre[3] = {0, 0, 0};
  for (int i = 0; i < n; ++i) total += wx[i];
  for (int j = 0; j < atoms; ++j)
    for (int a = 0; a < 3; ++a) centre[a] += 3.0 * wx[3 * j + a] * x[3 * j + a] / total;
  // eps(b, c, a): (y x e_a)_b = sum_c eps(b, c, a) y_c.
  auto eps = [](int i, int j, int k) {
    // The integer product is 0, 2 or -2, so halving is exact: eps(0, 1, 2) = (-1)(-1)(2) / 2 = 1,
    // and a repeated index makes one factor zero.
    return static_cast<double>((i - j) * (j - k) * (k - i)) / 2.0;
  };
  // Sums over atoms of v_b wx_c, per (b, c).
  double vw[3][3] = {};
  // Moving one atom shifts the centroid and thereby the rotation vectors of all atoms; these sums
  // carry that shift into grad.
  for (int j = 0; j < atoms; ++j)
    for (int b = 0; b < 3; ++b)
      for (int c = 0; c < 3; ++c) vw[b][c] += v[3 * j + b] * wx[3 * j + c];
  std::vector<double> r(n), grad(n);
  for (int a = 0; a < 3; ++a) {
    double rv = 0.0;
    for (int j = 0; j < atoms; ++j)
      for (int b = 0; b < 3; ++b) {
        double rb = 0.0;
        for (int c = 0; c < 3; ++c) rb += eps(b, c, a) * wx[3 * j + c] * (x[3 * j + c] - centre[c]);
        r[3 * j + b] = rb;
        rv += rb * v[3 * j + b];
      }
    // d(r_a . v)/dx_{j,c} = sum_b eps(b, c, a) wx_{j,c} (v_{j,b} - 3 S_bc / W).
    for (int j = 0; j < atoms; ++j)
      for (int c = 0; c < 3; ++c) {
        double s = 0.0;
        for (int b = 0; b < 3; ++b)
          s += eps(b, c, a) *
               (v[3 * j + b] * wx[3 * j + c] - 3.0 * wx[3 * j + c] * vw[b][c] / total);
        grad[3 * j + c] = s;
      }
    // Y(i b, j c) += (r_a . v) eps(b, c, a) wx_{i,c} (delta_ij - 3 wx_{j,c}/W)
    //                + r_a(i b) grad(j c).
    for (int j = 0; j < atoms; ++j)
      for (int c = 0; c < 3; ++c) {
        double* col = y + static_cast<i64>(3 * j + c) * n;
        for (int i = 0; i < atoms; ++i)
          for (int b = 0; b < 3; ++b) {
            const double e = eps(b, c, a);
            double term = r[3 * i + b] * grad[3 * j + c];
            // Atoms i other than j get this term too, through the centroid. For a fixed a, eps is
            // nonzero for two of the nine pairs (b, c).
            if (e != 0.0)
              term += rv * e * wx[3 * i + c] * ((i == j ? 1.0 : 0.0) - 3.0 * wx[3 * j + c] / total);
            col[3 * i + b] += term;
          }
      }
  }
}

void path_coupling_terms(path_coupling& out, const path_point& pt) {
  const int n = pt.nx, c = pt.nq;
  const i64 nn = static_cast<i64>(n) * n;
  coupling_work wk(n, c);

  // The metric and its inverse X.
  ic_evaluate(pt.list, pt.x, wk.q, wk.b, wk.second);
  vec_fill(wk.metric, 0.0, packed_size(n));
  ic_btwb_matrix(wk.metric, wk.b, wk.b, pt.w, pt.list, n, c, 0);
  path_add_external_motions(wk.metric, pt.x, pt.wx, n);
  // U receives the eigenvectors and t1 the eigenvalues; after scaling, U U^T is X. The eigenvalues
  // have to be positive, so the list must span all internal motions of the point.
  eigen_serial(wk.metric, wk.u, wk.t1, n);
  mat_scale_vectors(wk.u, wk.t1, n, n, 1);
  mat_mult_serial(wk.u, wk.u, wk.x, n, n, n, mode_dense, mode_transposed, mode_dense, 1.0, 0.0);

  // Internal differences towards the neighbours.
  vec_fill(wk.back, 0.0, c);
  vec_fill(wk.fore, 0.0, c);
  // A missing side keeps its zero difference, so its fit, residual and distance are zero as well
  // and D becomes one-sided.
  if (pt.has_prev) {
    ic_evaluate(pt.list, pt.prev, wk.qm, wk.bm_blocks, nullptr);
    for (int k = 0; k < c; ++k) wk.back[k] = wk.q[k] - wk.qm[k];
    // A torsion going from 179 to -179 degrees differs by -358 before wrapping and by 2 after.
    // This has to happen before the two sides are added.
    ic_wrap_torsions(pt.list, wk.back);
  }
  if (pt.has_next) {
    ic_evaluate(pt.list, pt.next, wk.qp, wk.bp_blocks, nullptr);
    for (int k = 0; k < c; ++k) wk.fore[k] = wk.qp[k] - wk.q[k];
    ic_wrap_torsions(pt.list, wk.fore);
  }
  // With both neighbours present q(x) cancels, so D changes only when they move.
  for (int k = 0; k < c; ++k) wk.diff[k] = wk.back[k] + wk.fore[k];

  fit(wk, pt, wk.diff, wk.f);
  fit(wk, pt, wk.back, wk.k);
  fit(wk, pt, wk.fore, wk.g);
  fit_residual(wk, pt, wk.f, wk.diff, wk.s);
  fit_residual(wk, pt, wk.k, wk.back, wk.sm);
  fit_residual(wk, pt, wk.g, wk.fore, wk.sp);
  vec_mul(wk.l, wk.f, pt.wx, n);
  vec_mul(wk.hm, wk.k, pt.wx, n);
  vec_mul(wk.hp, wk.g, pt.wx, n);
  // X is symmetric, so da = (wx K).dK / a can be formed from zm, and likewise from zp, by products
  // with vectors.
  mat_vec(wk.x, wk.hm, wk.zm, n, n, mode_dense, 1.0, 0.0);
  mat_vec(wk.x, wk.hp, wk.zp, n, n, mode_dense, 1.0, 0.0);

  const double tau = vec_dot(wk.f, wk.l, n), gamma = vec_dot(pt.g, wk.f, n);
  out.dist_prev = pt.has_prev ? distance(wk.k, wk.hm, n) : 0.0;
  out.dist_next = pt.has_next ? distance(wk.g, wk.hp, n) : 0.0;
  vec_copy(out.gradient, pt.g, n);
  // This leaves nothing along F. With F = (1, 1), wx = (1, 3) and g = (2, 2): L = (1, 3), tau = 4,
  // gamma = 4, and the block becomes (1, -1), whose product with F is 0. A held point needs a D
  // that does not vanish, as tau divides here.
  if (pt.held) vec_axpy(out.gradient, wk.l, -gamma / tau, n);
  // The displaced evaluations of path_coupling_test stop here; they set no derivative pointer.
  if (out.jac_self == nullptr) return;

  // The 1 at the end copies from packed to dense, so h is only read despite the const_cast. For a
  // point that is not held this is the whole block.
  block_get_put(const_cast<double*>(pt.h), out.jac_self, n, n, mode_packed, 0, 0, n, n, 1);
  if (out.jac_prev) vec_fill(out.jac_prev, 0.0, nn);
  if (out.jac_next) vec_fill(out.jac_next, 0.0, nn);
  if (pt.held) {
    // First the change of F at fixed D, then that of D itself. Y and U serve all parts in turn, so
    // each has to reach its target before the next is formed.
    curvature(wk, pt, wk.s, wk.f);
    times_x(wk, -1.0);
    add_projection(wk, pt, out.jac_self, gamma, tau, true);
    // D = q(x+) - q(x-): the neighbours move the tangent; at an end the
    // one-sided difference moves with the point itself.
    double* prev_target = pt.has_prev ? out.jac_prev : out.jac_self;
    vec_fill(wk.y, 0.0, nn);
    ic_btwb_matrix(wk.y, wk.b, pt.has_prev ? wk.bm_blocks : wk.b, pt.w, pt.list, n, c, 1);
    // q(x-) enters D with a minus sign, and so does q(x) when there is no previous point; the next
    // side takes plus for the same reason.
    times_x(wk, -1.0);
    if (prev_target) add_projection(wk, pt, prev_target, gamma, tau, false);
    double* next_target = pt.has_next ? out.jac_next : out.jac_self;
    vec_fill(wk.y, 0.0, nn);
    ic_btwb_matrix(wk.y, wk.b, pt.has_next ? wk.bp_blocks : wk.b, pt.w, pt.list, n, c, 1);
    times_x(wk, 1.0);
    if (next_target) add_projection(wk, pt, next_target, gamma, tau, false);
  }

  // Distance derivatives: a^2 = K.(wx K), dK/dx = -X Y + X B^T w B, and the
  // neighbour's own blocks for its move.
  if (pt.has_prev && out.dist_prev > 0.0) {
    // The curvature part comes through U, and B^T w B zm is the change of b- with x. The
    // neighbour's part is negative because b- = q(x) - q(x-). At zero distance nothing is written,
    // which avoids 1/a.
    const double a = out.dist_prev;
    curvature(wk, pt, wk.sm, wk.k);
    times_x(wk, -1.0);
    mat_vec(wk.u, wk.hm, out.dprev_dx, n, n, mode_transposed, 1.0 / a, 0.0);
    btwb_times(wk, pt, wk.b, wk.zm, wk.t1);
    vec_axpy(out.dprev_dx, wk.t1, 1.0 / a, n);
    btwb_times(wk, pt, wk.bm_blocks, wk.zm, wk.t1);
    vec_copy(out.dprev_dxprev, wk.t1, n);
    vec_scale(out.dprev_dxprev, -1.0 / a, n);
  }
  if (pt.has_next && out.dist_next > 0.0) {
    const double a = out.dist_next;
    curvature(wk, pt, wk.sp, wk.g);
    times_x(wk, -1.0);
    mat_vec(wk.u, wk.hp, out.dnext_dx, n, n, mode_transposed, 1.0 / a, 0.0);
    btwb_times(wk, pt, wk.b, wk.zp, wk.t1);
    // The signs are opposite to those of the previous side, as b+ = q(x+) - q(x) falls when q(x)
    // grows.
    vec_axpy(out.dnext_dx, wk.t1, -1.0 / a, n);
    btwb_times(wk, pt, wk.bp_blocks, wk.zp, wk.t1);
    vec_copy(out.dnext_dxnext, wk.t1, n);
    vec_scale(out.dnext_dxnext, 1.0 / a, n);
  }
}

void path_coupling_test(const path_point& point) {
  const int n = point.nx;
  const i64 nn = static_cast<i64>(n) * n;
  constexpr double h = 0.001;
  std::printf("ka=%d,kb=%d,kp=%d\n", point.has_prev ? 1 : 0, point.has_next ? 1 : 0,
              point.held ? 1 : 0);

  // The displacements act on copies, so the caller's arrays stay untouched.
  std::vector<double> x(point.x, point.x + n), g(point.g, point.g + n);
  std::vector<double> xm(n, 0.0), xp(n, 0.0);
  if (point.has_prev) xm.assign(point.prev, point.prev + n);
  if (point.has_next) xp.assign(point.next, point.next + n);
  path_point pt = point;
  pt.x = x.data(), pt.g = g.data(), pt.prev = xm.data(), pt.next = xp.data();

  std::vector<double> grad(n), jac(nn), jm(nn), jp(nn), dm(n), dp(n), dmm(n), dpp(n);
  path_coupling all;
  all.gradient = grad.data(), all.jac_self = jac.data(), all.jac_prev = jm.data();
  all.jac_next = jp.data(), all.dprev_dx = dm.data(), all.dnext_dx = dp.data();
  all.dprev_dxprev = dmm.data(), all.dnext_dxnext = dpp.data();
  path_coupling_terms(all, pt);

  std::vector<double> plus(n), minus(n), column(n), hk(n), unit(n, 0.0);
  // Gradient block and distances with coordinate k of `moved` displaced by
  // sign h (and the gradient by sign h H e_k when the point itself moves).
  auto displaced = [&](std::vector<double>& moved, int k, double sign, double* block, double* am,
                       double* ap) {
    // The address decides: only when x itself moves does the gradient follow it, by H e_k, so
    // column_of_h has to be called for the same k beforehand.
    const bool self = &moved == &x;
    moved[k] += sign * h;
    if (self) vec_axpy(g.data(), hk.data(), sign * h, n);
    path_coupling only;
    only.gradient = block;
    path_coupling_terms(only, pt);
    *am = only.dist_prev;
    *ap = only.dist_next;
    moved[k] -= sign * h;
    if (self) vec_axpy(g.data(), hk.data(), -sign * h, n);
  };
  auto column_of_h = [&](int k) {
    vec_fill(unit.data(), 0.0, n);
    unit[k] = 1.0;
    mat_vec(point.h, unit.data(), hk.data(), n, n, mode_packed, 1.0, 0.0);
  };
  auto compare = [&](std::vector<double>& moved, const double* analytic, const char* label) {
    for (int k = 0; k < n; ++k) {
      column_of_h(k);
      double am = 0.0, ap = 0.0;
      displaced(moved, k, 1.0, plus.data(), &am, &ap);
      displaced(moved, k, -1.0, minus.data(), &am, &ap);
      double worst = 0.0;
      for (int r = 0; r < n; ++r) {
        // The two-sided quotient cancels the terms even in h: x * x at 3 gives (9.006001 -
        // 8.994001) / 0.002 = 6.
        column[r] = (plus[r] - minus[r]) / (2.0 * h);
        worst = std::fmax(worst, std::fabs(column[r] - analytic[static_cast<i64>(k) * n + r]));
      }
      std::printf("k=%2d:\n", k);
      print_matrix(column.data(), 1, n);
      print_matrix(analytic + static_cast<i64>(k) * n, 1, n);
      std::printf(" max(%s)=%5.0e\n", label, worst);
    }
  };
  compare(x, jac.data(), "fx");
  if (point.has_prev) compare(xm, jm.data(), "fxa");
  if (point.has_next) compare(xp, jp.data(), "fxb");

  for (int i = 0; i < n; ++i) {
    // The last letter is the sign of the displacement, the first two name the distance: am to the
    // previous point, ap to the next. A neighbour's move changes only the distance to itself, so
    // just that one is differenced.
    double amp = 0, app = 0, amm = 0, apm = 0;
    column_of_h(i);
    displaced(x, i, 1.0, plus.data(), &amp, &app);
    displaced(x, i, -1.0, minus.data(), &amm, &apm);
    if (point.has_prev) {
      const double num = (amp - amm) / (2.0 * h);
      std::printf(" sax(%2d)=%10.7lf %10.7lf (%6.0e)\n", i, dm[i], num, dm[i] - num);
    }
    if (point.has_next) {
      const double num = (app - apm) / (2.0 * h);
      std::printf(" sbx(%2d)=%10.7lf %10.7lf (%6.0e)\n", i, dp[i], num, dp[i] - num);
    }
    if (point.has_prev) {
      displaced(xm, i, 1.0, plus.data(), &amp, &app);
      displaced(xm, i, -1.0, minus.data(), &amm, &apm);
      const double num = (amp - amm) / (2.0 * h);
      std::printf(" sxa(%2d)=%10.7lf %10.7lf (%6.0e)\n", i, dmm[i], num, dmm[i] - num);
    }
    if (point.has_next) {
      displaced(xp, i, 1.0, plus.data(), &amp, &app);
      displaced(xp, i, -1.0, minus.data(), &amm, &apm);
      const double num = (app - apm) / (2.0 * h);
      std::printf(" sxb(%2d)=%10.7lf %10.7lf (%6.0e)\n", i, dpp[i], num, dpp[i] - num);
    }
  }
  std::fflush(stdout);
}

} // namespace molvane
