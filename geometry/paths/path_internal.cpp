/*
 * Optimises a whole chain of structures at once in internal coordinates. Each cycle runs
 * prepare_metrics, path_chain_evaluate and internal_cycle in this order; the last updates the
 * Hessians, builds the gradient and spacing equations through path_coupling_terms, takes one
 * Gauss-Newton step and stores the moved chain. The stages hand data on through the rec::path_*
 * records, while internal_state keeps flags, trust radius and reference spacing between cycles.
 * Node 0 does the algebra; the other nodes join in the evaluation and learn the outcome by
 * broadcast.
 */
#include "geometry/paths/path_internal.h"

#include "chem/records.h"
#include "coordinates/ic_bmatrix.h"
#include "coordinates/ic_generate.h"
#include "coordinates/ic_list.h"
#include "coordinates/ic_model_hessian.h"
#include "geometry/optimizer/opt_common.h"
#include "geometry/paths/path_chain.h"
#include "geometry/paths/path_coupling.h"
#include "linalg/eigen.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// What node 0 keeps from cycle to cycle.
struct internal_state {
  std::vector<int> held; // 1: spacing condition, projected gradient
  // s0 is the mean segment length of cycle 0, the target for a held end. tolerance bounds both the
  // gradient norm and the displacement norm of the whole chain.
  double radius = 0.0, s0 = 0.0, tolerance = 0.0;
  // Largest radius allowed, smallest radius allowed, and the radius to start with.
  double trust[3] = {0, 0, 0};
  // Nonzero frees the point of highest energy from its spacing condition in cycle 0; the choice
  // then stays for the run.
  int maximize = 0;
};

double norm(const double* x, i64 n) {
  return std::sqrt(vec_dot(x, x, n));
}

// The coordinate lists of all structures (node 0): records P x (64 n + 1)
// and their counts.
struct chain_lists {
  i64 stride = 0;
  std::vector<ic_record> records;
  std::vector<std::int32_t> count;
  // Structure i owns the entries from offset[i] up to offset[i + 1] in the flat arrays: counts 3,
  // 4, 3 give offsets 0, 3, 7, 10. Block arrays use the same offsets times their block size.
  std::vector<i64> offset; // running sum of the counts
  const ic_record* list(int i) const { return records.data() + i * stride; }
};

void read_lists(chain_lists& lists, int p, i64 n) {
  // Has to match the stride with which the records were written, one more than the limit of 64 n
  // given to ic_build_coordinates.
  lists.stride = 64 * n + 1;
  lists.records.resize(p * lists.stride);
  lists.count.resize(p);
  dic_get_array(rec::path_k, std::span<ic_record>(lists.records));
  dic_get_array(rec::path_nk, std::span<std::int32_t>(lists.count));
  lists.offset.assign(p + 1, 0);
  for (int i = 0; i < p; ++i) lists.offset[i + 1] = lists.offset[i] + lists.count[i];
}

// Step 7: lists (built at cycle 0), metric of every structure, its scaled
// eigenvectors and generalised inverse, and the model Hessians at cycle 0.
void prepare_metrics(path_task& task, int t) {
  const int p = task.points, nxi = task.nx;
  const i64 n = nxi, d = packed_size(n);
  std::vector<double> x(p * n);
  dic_get_array(rec::path_x, std::span<double>(x));
  chain_lists lists;
  // The lists are built once and kept, because later cycles subtract coordinates and gradients of
  // earlier geometries entry by entry, which needs the same coordinates in the same order.
  if (t == 0) {
    lists.stride = 64 * n + 1;
    lists.records.assign(p * lists.stride, ic_record{});
    lists.count.resize(p);
    for (int i = 0; i < p; ++i)
      lists.count[i] =
          ic_build_coordinates(lists.records.data() + i * lists.stride, x.data() + i * n,
                               task.mol->z, task.atoms, static_cast<int>(64 * n));
    dic_put_array(rec::path_k, std::span<const ic_record>(lists.records));
    dic_put_array(rec::path_nk, std::span<const std::int32_t>(lists.count));
  }
  read_lists(lists, p, n);

  for (int i = 0; i < p; ++i) {
    const int c = lists.count[i];
    const ic_record* list = lists.list(i);
    const double* xi = x.data() + i * n;
    mem_array<double> work(static_cast<i64>(c) * (2 + ic_block_size) + 2 * d + n * n + n);
    double* q = work.data();
    double* w = q + c;
    double* blocks = w + c;
    double* metric = blocks + ic_block_size * static_cast<i64>(c);
    double* inverse = metric + d;
    double* vectors = inverse + d;
    double* values = vectors + n * n;
    ic_evaluate(list, xi, q, blocks, nullptr);
    // internal_cycle uses the same three weights. The inverse stored here and the matrix T formed
    // there fit together only while they agree.
    ic_fill_by_type(list, w, 1.0, 0.25, 0.125);
    vec_fill(metric, 0.0, d);
    ic_btwb_matrix(metric, blocks, blocks, w, list, nxi, c, 0);
    eigen_serial(metric, vectors, values, nxi);
    int r = 0;
    // Rigid motions give eigenvalues near zero, which the threshold drops. A bent triatomic has n
    // = 9 and r = 3. Below n - 6 the list misses an internal motion and the run stops.
    for (int k = 0; k < nxi; ++k)
      if (values[k] > 1e-7) ++r;
    std::printf(" %4d internal coordinates, %3d variables for structure %2d\n", c, r, i);
    std::fflush(stdout);
    if (r < nxi - 6)
      mp_fatal("\n the internal coordinates of structure %d span only %d of its %d internal "
               "motions\n",
               i, r, nxi - 6);
    // The r largest, scaled by 1/sqrt(lambda), then zero vectors.
    const int low = nxi - r;
    // The eigenvalues ascend, so the wanted vectors are the last r. The loop has to run forwards
    // as the ranges can overlap: with n = 15, r = 9 and low = 6, vector 6 moves to place 0 before
    // place 6 is overwritten.
    for (int k = 0; k < r; ++k) {
      double* v = vectors + static_cast<i64>(k) * n;
      vec_copy(v, vectors + static_cast<i64>(low + k) * n, n);
      vec_scale(v, 1.0 / std::sqrt(values[low + k]), n);
    }
    // internal_cycle counts the variables of a structure up to its first zero vector, so these
    // must be exactly zero.
    vec_fill(vectors + static_cast<i64>(r) * n, 0.0, static_cast<i64>(low) * n);
    vec_fill(inverse, 0.0, d);
    // The sum of v v^T over the kept vectors is zero on rigid motions, unlike X in
    // path_coupling_terms, where external motions are added before inverting.
    for (int k = 0; k < r; ++k) {
      const double* v = vectors + static_cast<i64>(k) * n;
      sym_rank2_update(inverse, v, v, nxi, nxi, mode_packed, 1.0, 1.0);
    }
    dic_write_at(rec::path_w, i * d, std::span<const double>(inverse, d));
    dic_write_at(rec::path_v, i * n * n, std::span<const double>(vectors, n * n));
    if (t == 0) {
      // w and metric are overwritten here, which is possible only because the inverse and the
      // vectors are already stored. With exact second derivatives the evaluation that follows puts
      // its own Hessians into this record.
      ic_model_force_constants(list, xi, task.mol->z, w);
      vec_fill(metric, 0.0, d);
      ic_btwb_matrix(metric, blocks, blocks, w, list, nxi, c, 0);
      dic_write_at(rec::path_h, i * d, std::span<const double>(metric, d));
    }
  }
}

// The internal coordinates of structure i's list at geometry y, with the
// internal gradient of the Cartesian gradient gx there (blocks in `blocks`,
// values in `q`, gradient in `gq`).
void internal_at(const ic_record* list, int c, const double* w, const double* y, const double* gx,
                 int nx, double* q, double* blocks, double* gq) {
  // y may be a neighbour or an earlier geometry; using one list for both makes the values
  // comparable. blocks is overwritten, so it must not be the array of the current geometry.
  ic_evaluate(list, y, q, blocks, nullptr);
  ic_gradient_to_internal(gq, gx, y, blocks, w, list, nx, c);
}

// One cycle's algebra on node 0 after the evaluations; returns 1 when the
// chain has converged.
int internal_cycle(path_task& task, internal_state& st, int t) {
  const int p = task.points, atoms = task.atoms, nxi = task.nx;
  // f counts the Cartesian unknowns of the chain and m the equations: f gradient rows, then one
  // spacing row per point.
  const i64 n = nxi, f = p * n, d = packed_size(n), m = f + p;
  std::printf("\n\n Optimization Cycle %2d:\n", t);

  std::vector<double> wx(n), x(f), g(f), xo(f), go(f), e(p), h(p * d), wmat(p * d), vmat(p * n * n);
  dic_get_array(rec::path_wx, std::span<double>(wx));
  dic_get_array(rec::path_x, std::span<double>(x));
  dic_get_array(rec::path_g, std::span<double>(g));
  dic_get_array(rec::path_xo, std::span<double>(xo));
  dic_get_array(rec::path_go, std::span<double>(go));
  dic_get_array(rec::path_e, std::span<double>(e));
  dic_get_array(rec::path_h, std::span<double>(h));
  dic_get_array(rec::path_w, std::span<double>(wmat));
  dic_get_array(rec::path_v, std::span<double>(vmat));
  // xo and go already hold the last cycle's values, so the records can take the current ones. In
  // cycle 0 what was read is not used, as the pass over the last step is left out.
  dic_put_array(rec::path_xo, std::span<const double>(x));
  dic_put_array(rec::path_go, std::span<const double>(g));
  chain_lists lists;
  read_lists(lists, p, n);

  if (t == 0 && st.maximize) {
    // The freed point keeps its full gradient, and the inner spacing is then equalised on each
    // side of it separately: with 5 points and k = 2 the inner rows ask for seg[2] = seg[1] and
    // seg[4] = seg[3]. A maximum at an end stops the run.
    const int k = static_cast<int>(vec_argmax(e.data(), p));
    st.held[k] = 0;
    std::printf(" point %2d is chosen for maximization\n", k);
    if (k == 0 || k == p - 1) mp_fatal("\n nmax=%d!\n", k);
  }

  // Coordinates, blocks, weights and internal gradients of every structure
  // at its own geometry, in flat arrays by the running sum of the counts.
  const i64 total = lists.offset[p];
  i64 cmax = 0;
  for (int i = 0; i < p; ++i) cmax = std::max<i64>(cmax, lists.count[i]);
  std::vector<double> q(total), w(total), gq(total), blocks(ic_block_size * total),
      second(ic_second_block_size * total);
  for (int i = 0; i < p; ++i) {
    const i64 o = lists.offset[i];
    const int c = lists.count[i];
    const ic_record* list = lists.list(i);
    ic_evaluate(list, x.data() + i * n, q.data() + o, blocks.data() + ic_block_size * o,
                second.data() + ic_second_block_size * o);
    ic_fill_by_type(list, w.data() + o, 1.0, 0.25, 0.125);
    ic_gradient_to_internal(gq.data() + o, g.data() + i * n, x.data() + i * n,
                            blocks.data() + ic_block_size * o, w.data() + o, list, nxi, c);
    if (task.exact) {
      // A Cartesian Hessian holds the sum of gq_k d2q_k besides the force constants along the
      // coordinates. Adding it with the gradient negated takes it out, and what remains can be
      // carried to new blocks by B alone.
      std::vector<double> minus(gq.begin() + o, gq.begin() + o + c);
      vec_scale(minus.data(), -1.0, c);
      ic_curvature_matrix(h.data() + i * d, second.data() + ic_second_block_size * o, minus.data(),
                          list, nxi, c, 0);
    }
  }

  // Hessian updates: from the neighbours every cycle, from the last step
  // after cycle 0.
  const double tol2 = st.tolerance * st.tolerance;
  std::vector<double> qa(cmax), qb(cmax), ga(cmax), gb(cmax), ba(ic_block_size * cmax), dq(cmax),
      dg(cmax), zq(cmax), dx(n), pv(n), yv(n);
  double dev = 0.0;
  // The last step comes second, so that the final Hessian reproduces this secant; a neighbour
  // update afterwards would disturb it.
  for (int pass = 0; pass < (t > 0 ? 2 : 1); ++pass) {
    for (int i = 0; i < p; ++i) {
      const i64 o = lists.offset[i];
      const int c = lists.count[i];
      const ic_record* list = lists.list(i);
      const double* wi = w.data() + o;
      const double* xi = x.data() + i * n;
      const double* bi = blocks.data() + ic_block_size * o;
      double* hi = h.data() + i * d;
      if (pass == 0) { // the neighbours' secant
        // An inner point takes the difference from i - 1 to i + 1. The clamping pairs an end with
        // itself and its one neighbour: i = 0 gives 0 and 1.
        const int lo = std::max(i - 1, 0), hi_ = std::min(i + 1, p - 1);
        internal_at(list, c, wi, x.data() + lo * n, g.data() + lo * n, nxi, qa.data(), ba.data(),
                    ga.data());
        internal_at(list, c, wi, x.data() + hi_ * n, g.data() + hi_ * n, nxi, qb.data(), ba.data(),
                    gb.data());
      } else { // the last step
        vec_copy(qb.data(), q.data() + o, c);
        vec_copy(gb.data(), gq.data() + o, c);
        internal_at(list, c, wi, xo.data() + i * n, go.data() + i * n, nxi, qa.data(), ba.data(),
                    ga.data());
      }
      for (int k = 0; k < c; ++k) {
        dq[k] = qb[k] - qa[k];
        dg[k] = gb[k] - ga[k];
      }
      ic_wrap_torsions(list, dq.data());
      // The difference is taken in internal coordinates and brought back with the point's own
      // blocks, so a shift or turn between the two geometries does not enter dx or yv.
      ic_cartesian_step(dx.data(), dq.data(), xi, bi, wi, list, nxi, c);
      mat_vec(hi, dx.data(), pv.data(), nxi, nxi, mode_packed, 1.0, 0.0);
      ic_gradient_to_internal(zq.data(), pv.data(), xi, bi, wi, list, nxi, c);
      vec_fill(yv.data(), 0.0, n);
      ic_bt_times(list, bi, dg.data(), yv.data(), c);
      // The ratio sets the observed gradient change against the predicted one, 1 meaning a perfect
      // prediction: dg = (3, 0) and zq = (2, 0) give 6 / 4 = 1.5. With zz = 0 it is not finite,
      // and the zz > 0.0 tests below keep it from being used.
      const double zz = vec_dot(zq.data(), zq.data(), c),
                   ratio = vec_dot(dg.data(), zq.data(), c) / zz;
      const double dxdx = vec_dot(dx.data(), dx.data(), n);
      if (pass == 0) {
        if (zz > 0.0 && zz >= tol2) std::printf(" pt. %2d:     ratio    = %9.6lf\n", i, ratio);
        // Exact Hessians stay as evaluated, and a step shorter than the tolerance brings no
        // update.
        if (!task.exact && dxdx >= tol2)
          path_hessian_update(hi, yv.data(), pv.data(), dx.data(), nxi);
        continue;
      }
      if (zz > 0.0 && zz > tol2) {
        std::printf(" pt. %2d: trust test   = %9.6lf\n", i, ratio);
        // Only the last step feeds the trust radius; the neighbours' ratio of the first pass is
        // just printed. The worst structure decides for the whole chain.
        dev = std::max(dev, std::fabs(ratio - 1.0));
      }
      if (!task.exact) {
        std::printf("dx:\n");
        print_matrix(dx.data(), 3, atoms);
        std::printf("yx:\n");
        print_matrix(yv.data(), 3, atoms);
        std::printf("zx:\n");
        print_matrix(pv.data(), 3, atoms);
        if (dxdx >= tol2) {
          std::printf(" update H\n");
          path_hessian_update(hi, yv.data(), pv.data(), dx.data(), nxi);
        }
      }
    }
  }
  if (t > 0) {
    // dev = 0.1 doubles the radius, 0.5 halves it and 0.3 leaves it. When no step was long enough
    // to test, dev is still 0 and the radius doubles as well, up to trust[0].
    if (dev < 0.2) st.radius *= 2.0;
    if (dev > 0.4) st.radius *= 0.5;
    st.radius = std::min(std::max(st.radius, st.trust[1]), st.trust[0]);
  }
  std::printf(" trust radius = %9.6lf\n", st.radius);
  std::fflush(stdout);

  // The chain system: residual F (m) and Jacobian J (m x f, by columns).
  mem_array<double> system(m + m * f + 2 * f + 4 * p * n + 3 * n * n);
  double* fr = system.data();
  double* jac = fr + m;
  double* cols = jac + m * f;  // two segment gradients c_i (f each)
  double* dam = cols + 2 * f;  // da-/dx of every point (P x n)
  double* dap = dam + p * n;   // da+/dx
  double* damm = dap + p * n;  // da-/dx-
  double* dapp = damm + p * n; // da+/dx+
  double* jself = dapp + p * n;
  double* jprev = jself + n * n;
  double* jnext = jprev + n * n;
  vec_fill(fr, 0.0, m);
  vec_fill(jac, 0.0, m * f);
  std::vector<double> am(p, 0.0), ap(p, 0.0);
  for (int i = 0; i < p; ++i) {
    const i64 o = lists.offset[i];
    path_point pt;
    pt.x = x.data() + i * n;
    pt.g = g.data() + i * n;
    pt.h = h.data() + i * d;
    pt.prev = i > 0 ? x.data() + (i - 1) * n : nullptr;
    pt.next = i < p - 1 ? x.data() + (i + 1) * n : nullptr;
    pt.wx = wx.data();
    pt.w = w.data() + o;
    pt.list = lists.list(i);
    pt.nx = nxi;
    pt.nq = lists.count[i];
    pt.has_prev = i > 0;
    pt.has_next = i < p - 1;
    pt.held = st.held[i] != 0;
    path_coupling out;
    // The gradient block goes straight into its rows of F, while jself, jprev and jnext are reused
    // by the next point and so have to be added to jac within this turn.
    out.gradient = fr + i * n;
    out.jac_self = jself;
    out.jac_prev = jprev;
    out.jac_next = jnext;
    out.dprev_dx = dam + i * n;
    out.dnext_dx = dap + i * n;
    out.dprev_dxprev = damm + i * n;
    out.dnext_dxnext = dapp + i * n;
    path_coupling_terms(out, pt);
    am[i] = out.dist_prev;
    ap[i] = out.dist_next;
    mat_add_block(jac, jself, 1.0, static_cast<int>(m), static_cast<int>(i * n),
                  static_cast<int>(i * n), nxi, nxi);
    if (i > 0)
      mat_add_block(jac, jprev, 1.0, static_cast<int>(m), static_cast<int>(i * n),
                    static_cast<int>((i - 1) * n), nxi, nxi);
    if (i < p - 1)
      mat_add_block(jac, jnext, 1.0, static_cast<int>(m), static_cast<int>(i * n),
                    static_cast<int>((i + 1) * n), nxi, nxi);
  }

  // Segment lengths as both ends see them, and their gradients c_i.
  std::vector<double> seg(p, 0.0);
  // Each end measures with its own list and metric, so the two lengths can differ: 1.00 and 1.04
  // give 1.02. seg[0] stays 0, as segment i joins points i - 1 and i.
  for (int i = 1; i < p; ++i) seg[i] = 0.5 * am[i] + 0.5 * ap[i - 1];
  if (t == 0) {
    double sum = 0.0;
    for (int i = 1; i < p; ++i) sum += seg[i];
    // Set once and kept, so a held end is drawn to the starting spacing even when the chain grows
    // longer.
    st.s0 = sum / (p - 1);
    std::printf(" s0=%12.8lf\n", st.s0);
  }
  auto segment_gradient = [&](int i, double* col) {
    vec_fill(col, 0.0, f);
    for (i64 j = 0; j < n; ++j) {
      // The indices cross because dapp of point i - 1 is a derivative with respect to structure i,
      // and damm of point i one with respect to structure i - 1. i has to be at least 1.
      col[i * n + j] = 0.5 * dam[i * n + j] + 0.5 * dapp[(i - 1) * n + j];
      col[(i - 1) * n + j] = 0.5 * damm[i * n + j] + 0.5 * dap[(i - 1) * n + j];
    }
  };
  double* ci = cols;
  double* cj = cols + f;
  auto row_add = [&](i64 row, const double* col, double a) {
    for (i64 k = 0; k < f; ++k) jac[k * m + row] += a * col[k];
  };
  for (int i = 0; i < p; ++i) {
    // A free point leaves its row zero in both F and J, which adds nothing to the normal
    // equations.
    if (!st.held[i]) continue;
    const i64 row = f + i;
    if (i == 0) {
      fr[row] = seg[1] - st.s0;
      segment_gradient(1, ci);
      row_add(row, ci, 1.0);
    } else if (i == p - 1) {
      fr[row] = st.s0 - seg[p - 1];
      segment_gradient(p - 1, ci);
      row_add(row, ci, -1.0);
    } else {
      // With every point held the rows add up to zero: lengths 1.0 and 1.2 with s0 = 1.1 give
      // -0.1, 0.2 and -0.1. One condition is then redundant.
      fr[row] = seg[i + 1] - seg[i];
      segment_gradient(i + 1, ci);
      segment_gradient(i, cj);
      row_add(row, ci, 1.0);
      row_add(row, cj, -1.0);
    }
  }
  // A free end moves on its own gradient and Hessian alone.
  auto decouple = [&](int end) {
    // Clears the end's columns in the rows of all other points and in the spacing rows, so that
    // their residuals cannot pull on it. This has to follow the filling of those rows; the end's
    // own diagonal block stays.
    for (int k = 0; k < p; ++k) {
      if (k == end) continue;
      for (i64 c = end * n; c < (end + 1) * n; ++c)
        for (i64 r = k * n; r < (k + 1) * n; ++r) jac[c * m + r] = 0.0;
    }
    for (i64 c = end * n; c < (end + 1) * n; ++c)
      for (i64 r = f; r < m; ++r) jac[c * m + r] = 0.0;
  };
  if (!st.held[0]) decouple(0);
  if (!st.held[p - 1]) decouple(p - 1);
  double gnorm2 = 0.0;
  for (int i = 0; i < p; ++i) {
    // Only the gradient rows enter this norm. The spacing residuals act on convergence through the
    // displacement they cause.
    const double gi = norm(fr + i * n, n);
    gnorm2 += gi * gi;
    std::printf(" pt. %2d: s = %12.8lf, E = %14.9lf, g = %12.9lf\n", i, seg[i], e[i], gi);
  }
  std::fflush(stdout);

  // Gauss-Newton step in the space of the scaled eigenvectors V_i.
  const int fi = static_cast<int>(f), mi = static_cast<int>(m);
  int v = 0;
  for (int i = 0; i < p; ++i) {
    const double* vi = vmat.data() + i * n * n;
    int r = 0;
    while (r < nxi && vec_max_abs(vi + static_cast<i64>(r) * n, n) > 0.0) ++r;
    v += r;
  }
  mem_array<double> gauss(2 * packed_size(f) + f * f + 5 * f + 3 * n * n);
  double* a = gauss.data();
  double* at = a + packed_size(f);
  double* u = at + packed_size(f);
  double* lambda = u + f * f;
  double* b = lambda + f;
  double* gt = b + f;
  double* dstep = gt + f;
  double* step = dstep + f;
  double* blk = step + f;
  double* tmp = blk + n * n;
  double* res = tmp + n * n;
  // J has more rows than columns, so the step is taken from J^T J and J^T F.
  mat_mult_serial(jac, jac, a, fi, mi, fi, mode_transposed, mode_dense, mode_packed, 1.0, 0.0);
  mat_vec(jac, fr, b, fi, mi, mode_transposed, 1.0, 0.0);
  // A is symmetric and packed, so the blocks with j <= k are enough. The scaled vectors turn the
  // metric into a unit matrix, so a length in this space is the weighted length of the internal
  // change, and st.radius is measured in it.
  for (int j = 0; j < p; ++j)
    for (int k = j; k < p; ++k) {
      const double* vj = vmat.data() + j * n * n;
      const double* vk = vmat.data() + k * n * n;
      block_get_put(a, blk, fi, fi, mode_packed, static_cast<int>(j * n), static_cast<int>(k * n),
                    nxi, nxi, 1);
      mat_mult_serial(vj, blk, tmp, nxi, nxi, nxi, mode_transposed, mode_dense, mode_dense, 1.0,
                      0.0);
      mat_mult_serial(tmp, vk, res, nxi, nxi, nxi, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
      block_get_put(at, res, fi, fi, mode_packed, static_cast<int>(j * n), static_cast<int>(k * n),
                    nxi, nxi, 0);
    }
  eigen_serial(at, u, lambda, fi);
  // Back to Cartesian: u := V~ u, block by block.
  for (int k = 0; k < fi; ++k) {
    // V~ is block diagonal, so each structure's part is replaced on its own, by way of tmp since
    // the product reads the vector it is to replace.
    double* uk = u + static_cast<i64>(k) * f;
    for (int i = 0; i < p; ++i) {
      mat_vec(vmat.data() + i * n * n, uk + i * n, tmp, nxi, nxi, mode_dense, 1.0, 0.0);
      vec_copy(uk + i * n, tmp, n);
    }
  }
  // The zero vectors give as many zero eigenvalues, which come first because J^T J has no negative
  // ones. Five structures with six rigid motions each give low = 30; the step leaves these
  // directions out.
  const int low = fi - v;
  if (low / 6 > 0) {
    std::printf("h0:\n");
    print_matrix(lambda, 6, low / 6);
  }
  // u already contains V~, so the Cartesian b can be projected on it directly.
  for (int k = 0; k < v; ++k) gt[k] = vec_dot(u + static_cast<i64>(low + k) * f, b, f);
  double shift = 0.0;
  vec_fill(dstep, 0.0, f);
  level_shift_step(dstep, gt, lambda + low, &shift, nullptr, st.radius, v);
  std::printf("h:\n");
  print_matrix(lambda + low, v, 1);
  std::printf("g:\n");
  print_matrix(gt, v, 1);
  std::printf("d:\n");
  print_matrix(dstep, v, 1);
  vec_fill(step, 0.0, f);
  for (int k = 0; k < v; ++k) vec_axpy(step, u + static_cast<i64>(low + k) * f, dstep[k], f);
  std::printf("dx:\n");
  print_matrix(step, 3, fi / 3);

  // Each structure moves to its internal targets q_i + B_i dx_i.
  std::vector<double> xnew(x), target(cmax);
  for (int i = 0; i < p; ++i) {
    const i64 o = lists.offset[i];
    const int c = lists.count[i];
    vec_copy(target.data(), q.data() + o, c);
    // ic_b_times adds to target, which therefore has to hold q beforehand.
    ic_b_times(lists.list(i), blocks.data() + ic_block_size * o, step + i * n, target.data(), c);
    ic_to_cartesian(xnew.data() + i * n, target.data(), w.data() + o, lists.list(i), nxi, c, 1);
  }
  // From here on step is the displacement reached after the curved conversion, not the linear one;
  // convergence is tested on it.
  for (i64 j = 0; j < f; ++j) step[j] = xnew[j] - x[j];
  std::printf("dx:\n");
  print_matrix(step, 3, fi / 3);

  const double gnorm = std::sqrt(gnorm2), disp = norm(step, f);
  // A residual or step that is not finite would pass for converged or move
  // nothing for the rest of the run.
  if (!std::isfinite(gnorm) || !std::isfinite(disp))
    mp_fatal("\n chain residual or step not finite in cycle %d: the structures are left "
             "unchanged\n",
             t);
  const bool gconv = st.tolerance >= gnorm, dconv = st.tolerance >= disp;
  std::printf(" gradient = %10.8lf%s displacement = %10.8lf%s\n", gnorm,
              gconv ? " (converged)" : "            ", disp,
              dconv ? " (converged)" : "            ");
  // Returning before the records are written leaves Path.X at the evaluated structures, to which
  // the energies and gradients belong.
  if (gconv && dconv) {
    std::printf("\n OPTIMIZATION CONVERGED!\n");
    return 1;
  }
  opt_check_finite(xnew.data(), f);

  // Hessians carried to the new structures: T^T (W H W) T, T = B(old)^T w B(new).
  std::vector<double> newblocks(ic_block_size * cmax), qnew(cmax), tmat(n * n), whw(n * n);
  for (int i = 0; i < p; ++i) {
    const i64 o = lists.offset[i];
    const int c = lists.count[i];
    const ic_record* list = lists.list(i);
    double* hi = h.data() + i * d;
    const double* wi = wmat.data() + i * d;
    std::printf("H(%2d):\n", i);
    print_matrix(hi, nxi, 0);
    ic_evaluate(list, xnew.data() + i * n, qnew.data(), newblocks.data(), nullptr);
    // W B(old)^T w is the generalised inverse of B(old), so the product takes H to force constants
    // along the coordinates and back with the new blocks. For an unmoved structure T is the metric
    // itself and H returns unchanged, save for parts along rigid motions. W has to be that of the
    // old geometry.
    vec_fill(tmat.data(), 0.0, n * n);
    ic_btwb_matrix(tmat.data(), blocks.data() + ic_block_size * o, newblocks.data(), w.data() + o,
                   list, nxi, c, 1);
    // tmp and whw alternate, so no product writes over a matrix it reads.
    mat_mult_serial(wi, hi, tmp, nxi, nxi, nxi, mode_packed, mode_packed, mode_dense, 1.0, 0.0);
    mat_mult_serial(tmp, wi, whw.data(), nxi, nxi, nxi, mode_dense, mode_packed, mode_dense, 1.0,
                    0.0);
    mat_mult_serial(whw.data(), tmat.data(), tmp, nxi, nxi, nxi, mode_dense, mode_dense, mode_dense,
                    1.0, 0.0);
    mat_mult_serial(tmat.data(), tmp, hi, nxi, nxi, nxi, mode_transposed, mode_dense, mode_packed,
                    1.0, 0.0);
    print_matrix(hi, nxi, 0);
  }
  dic_put_array(rec::path_x, std::span<const double>(xnew));
  dic_put_array(rec::path_h, std::span<const double>(h));
  std::printf("\nmol> New Set of Structures:\n");
  path_chain_print(task, xnew.data(), true);
  return 0;
}

} // namespace

void path_mep_optimize() {
  path_task task = path_chain_begin();
  internal_state st;
  if (mp_master()) {
    const int p = task.points;
    const i64 n = task.nx, d = packed_size(n);
    std::int32_t minimize[2] = {1, 1};
    dic_get_array(rec::opt_minimize, std::span<std::int32_t>(minimize));
    // Every point starts with a spacing condition; a nonzero flag frees that end to relax on its
    // own gradient.
    st.held.assign(p, 1);
    if (minimize[0] != 0) st.held[0] = 0;
    if (minimize[1] != 0) st.held[p - 1] = 0;
    // Fills task.weights and task.chain, so it has to come before they are stored below.
    path_chain_start(task);
    // prepare_metrics writes the inverses and vectors one structure at a time, so these records
    // need their full size beforehand.
    dic_alloc(rec::path_w, p * d);
    dic_alloc(rec::path_v, p * n * n);
    dic_alloc(rec::path_k, p * (64 * n + 1));
    dic_alloc(rec::path_nk, p);
    dic_put_array(rec::path_wx, std::span<const double>(task.weights));
    dic_put_array(rec::path_x, std::span<const double>(task.chain));
    std::printf("\n Initial Set of Structures:\n");
    path_chain_print(task, task.chain.data(), false);
    dic_get_array(rec::opt_trust, std::span<double>(st.trust));
    st.radius = st.trust[2];
    st.tolerance = dic_get_first(rec::opt_tolerance);
    st.maximize = dic_get(rec::opt_maximize);
  }

  const int grid = mp_master() ? dic_get(rec::grid) : 0;
  int converged = 0;
  for (int t = 0; t < task.max_steps; ++t) {
    // Runs before the evaluation because cycle 0 puts the model Hessians in place, which exact
    // ones then replace.
    if (mp_master()) prepare_metrics(task, t);
    path_chain_evaluate(task, t, t == 0 && grid != 0 ? 1 : 0);
    if (mp_master()) converged = internal_cycle(task, st, t);
    // All nodes have to leave the loop in the same cycle; otherwise the others would wait in the
    // next collective evaluation.
    mp_bcast(&converged, 1);
    if (converged) break;
  }
  if (!mp_master() || converged) return;
  std::printf("\n OPTIMIZATION NOT CONVERGED!\n");
  // The last cycle has already moved Path.X to structures without energies, so the listing takes
  // the evaluated ones. With no steps nothing was evaluated and there is nothing to list.
  if (task.max_steps > 0) path_chain_listing(task, true);
  std::fflush(stdout);
}

} // namespace molvane
