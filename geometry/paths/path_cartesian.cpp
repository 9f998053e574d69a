/*
 * Relaxes a chain of structures to a minimum energy path by solving for all of them at once as a
 * nonlinear least-squares problem. path_mep_optimize_cartesian fills the store, then alternates
 * the collective evaluation with cartesian_cycle on node 0, which reads chain, gradients and
 * Hessians, builds residual and Jacobian, and writes the moved chain back for the next evaluation.
 * The store holds unweighted quantities, so each cycle applies the weights anew and removes them
 * before writing. Trust radius, reference spacing and climbing point persist in cartesian_state,
 * and the broadcast result lets all nodes stop together.
 */
#include "geometry/paths/path_cartesian.h"

#include "chem/records.h"
#include "coordinates/ic_model_hessian.h"
#include "geometry/optimizer/opt_cartesian_step.h"
#include "geometry/optimizer/opt_common.h"
#include "geometry/paths/path_chain.h"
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

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr double degree_per_radian = 57.29577951308232;

// What node 0 keeps from cycle to cycle.
struct cartesian_state {
  // s0 is the mean segment length of cycle 0 in weighted coordinates. tolerance serves the
  // residual, the step and the shortest step that updates a Hessian.
  double radius = 0.0, s0 = 0.0, tolerance = 0.0;
  // In order: upper limit, lower limit and starting value of the radius.
  double trust[3] = {0, 0, 0};
  // climbing = -1 matches no index, so without `maximize` no point climbs.
  int climbing = -1, maximize = 0;
  int minimize[2] = {1, 1};
};

double norm(const double* x, i64 n) {
  return std::sqrt(vec_dot(x, x, n));
}

// Rounding can push a cosine just past 1, where acos would return NaN.
double clamped_degrees(double c) {
  return std::acos(std::clamp(c, -1.0, 1.0)) * degree_per_radian;
}

// One cycle's algebra on node 0 after the evaluations; returns 1 when the
// chain has converged.
int cartesian_cycle(path_task& task, cartesian_state& st, int t) {
  const int p = task.points, atoms = task.atoms, nxi = task.nx;
  // The rows are f gradient components, p spacings and 6 p conditions on position and orientation.
  // Three atoms and five points give n = 9, d = 45, f = 45 and 80 rows.
  const i64 n = nxi, f = p * n, d = packed_size(n), rows = f + 7 * static_cast<i64>(p);
  std::printf("\n\n Optimization Cycle %2d:\n", t);

  mem_array<double> base(17 * n + p * (d + 7 * n + 5));
  double* wx = base.data();
  double* iw = wx + n;
  double* tr = iw + n;         // T_1, T_2, T_3
  double* rot = tr + 3 * n;    // rotation rows of one structure
  double* basis = rot + 3 * n; // rigid motions of one structure
  double* dq = basis + 6 * n;
  double* dg = dq + n;
  double* pv = dg + n;
  double* x = pv + n; // P x n each from here
  double* g = x + f;
  double* h = g + f;
  double* xo = h + p * d;
  double* go = xo + f;
  double* tan = go + f;
  double* u = tan + f;
  double* e = u + f;
  double* seg = e + p;
  double* len = seg + p;
  double* gam = len + p;
  double* spare = gam + p;
  (void)spare;

  dic_get_array(rec::path_wx, std::span<double>(wx, n));
  dic_get_array(rec::path_x, std::span<double>(x, f));
  dic_get_array(rec::path_e, std::span<double>(e, p));
  dic_get_array(rec::path_g, std::span<double>(g, f));
  dic_get_array(rec::path_h, std::span<double>(h, p * d));
  if (t > 0) {
    // Cycle 0 has no predecessor, so xo and go stay unread and may be used only for t > 0.
    dic_get_array(rec::path_xo, std::span<double>(xo, f));
    dic_get_array(rec::path_go, std::span<double>(go, f));
  }

  // Gradients without rigid motions; kept with the structures for the next
  // cycle's trust test.
  for (int i = 0; i < p; ++i) {
    double* gi = g + i * n;
    // The rigid motions are built from unweighted coordinates, so this has to precede the
    // weighting below.
    const int k = opt_external_motions(x + i * n, basis, nxi);
    for (int j = 0; j < k; ++j) vec_axpy(gi, basis + j * n, -vec_dot(basis + j * n, gi, n), n);
  }
  // Must follow the read of xo and go above, or the trust test would compare each structure with
  // itself. These records also hold the last evaluated structures that the final listing needs
  // when the run does not converge.
  dic_put_array(rec::path_xo, std::span<const double>(x, f));
  dic_put_array(rec::path_go, std::span<const double>(g, f));

  // Weighted coordinates: q = x wx, g / wx, H / (wx wx).
  for (i64 j = 0; j < n; ++j) iw[j] = 1.0 / wx[j];
  for (int i = 0; i < p; ++i) {
    vec_mul(x + i * n, x + i * n, wx, n);
    vec_mul(g + i * n, g + i * n, iw, n);
    mat_scale_outer(h + i * d, iw, nxi);
    if (t > 0) {
      vec_mul(xo + i * n, xo + i * n, wx, n);
      vec_mul(go + i * n, go + i * n, iw, n);
    }
  }
  double* q = x;
  vec_fill(tr, 0.0, 3 * n);
  // The product of T_c with q is the sum of weight times coordinate c over the atoms, which
  // vanishes when the weighted centre lies at the origin.
  for (int a = 0; a < atoms; ++a)
    for (int c = 0; c < 3; ++c) tr[c * n + 3 * a + c] = wx[3 * a + c];

  if (t == 0 && st.maximize) {
    // Chosen once and kept for the run. A maximum at either end is refused, since the chain then
    // has no interior top to climb.
    st.climbing = static_cast<int>(vec_argmax(e, p));
    std::printf(" point %2d is chosen for maximization\n", st.climbing);
    if (st.climbing == 0 || st.climbing == p - 1) mp_fatal("\n nmax=%d!\n", st.climbing);
  }

  // Hessians: the neighbours' differences at cycle 0, the last step after.
  // The structures whose difference gives structure i's tangent.
  auto neighbours = [&](int i, int& a, int& b) {
    a = std::max(i - 1, 0);
    b = std::min(i + 1, p - 1);
  };
  if (t == 0 && !task.exact) {
    for (int i = 0; i < p; ++i) {
      int a = 0, b = 0;
      neighbours(i, a, b);
      for (i64 j = 0; j < n; ++j) { // q_{i-1} - q_{i+1}, one-sided at the ends
        dq[j] = q[a * n + j] - q[b * n + j];
        dg[j] = g[a * n + j] - g[b * n + j];
      }
      double* hi = h + i * d;
      // pv has to be the product with the Hessian as it stands before the update, because
      // path_hessian_update takes it as H s.
      mat_vec(hi, dq, pv, nxi, nxi, mode_packed, 1.0, 0.0);
      const double pp = vec_dot(pv, pv, n);
      if (pp > 0.0) std::printf(" ratio = %9.6lf\n", vec_dot(dg, pv, n) / pp);
      path_hessian_update(hi, dg, pv, dq, nxi);
    }
  }
  if (t > 0) {
    double dev = 0.0;
    for (int i = 0; i < p; ++i) {
      for (i64 j = 0; j < n; ++j) {
        dq[j] = q[i * n + j] - xo[i * n + j];
        dg[j] = g[i * n + j] - go[i * n + j];
      }
      double* hi = h + i * d;
      mat_vec(hi, dq, pv, nxi, nxi, mode_packed, 1.0, 0.0);
      const double pp = vec_dot(pv, pv, n);
      // rho compares the observed gradient change with H dx; 1 is a perfect prediction. pv
      // predates the update below, so the test judges the Hessian that has not yet seen this step.
      const double rho = vec_dot(dg, pv, n) / pp;
      if (!task.exact && vec_dot(dq, dq, n) > st.tolerance * st.tolerance)
        path_hessian_update(hi, dg, pv, dq, nxi);
      if (!(pp > 0.0) || !std::isfinite(rho)) continue; // no step, no test
      dev = std::max(dev, std::fabs(rho - 1.0));
      if (std::fabs(rho - 1.0) > 0.3) {
        const double s = norm(dq, n);
        std::printf(" dx=%12.8lf, dxdg/dx=%12.8lf, dxdy/dx=%12.8lf\n", s, vec_dot(dq, dg, n) / s,
                    vec_dot(dq, pv, n) / s);
        std::printf("dx:\n");
        print_matrix(dq, 3, atoms);
        std::printf("dg:\n");
        print_matrix(dg, 3, atoms);
        std::printf("Hdx:\n");
        print_matrix(pv, 3, atoms);
      }
      std::printf(" trust test   = %9.6lf\n", rho);
    }
    // The worst structure decides for the whole chain. Ratios of 0.9 and 1.5 give dev = 0.5, so a
    // radius of 0.3 drops to 0.15; between 0.2 and 0.4 it stays, and the limits apply last.
    if (dev < 0.2) st.radius *= 2.0;
    if (dev > 0.4) st.radius *= 0.5;
    st.radius = std::min(std::max(st.radius, st.trust[1]), st.trust[0]);
  }
  std::printf(" trust radius = %9.6lf\n", st.radius);

  // Segments, their directions and the tangents.
  seg[0] = 0.0;
  // u_i points from structure i - 1 to i. Index 0 has no segment and its direction is left unset,
  // so later code reads u from index 1 on.
  for (int i = 1; i < p; ++i) {
    double* ui = u + i * n;
    for (i64 j = 0; j < n; ++j) ui[j] = q[i * n + j] - q[(i - 1) * n + j];
    seg[i] = norm(ui, n);
    vec_scale(ui, 1.0 / seg[i], n);
  }
  if (t == 0) {
    st.s0 = vec_sum(seg + 1, p - 1) / (p - 1);
    std::printf(" s0 = %12.8lf\n", st.s0);
  }
  for (int i = 2; i < p; ++i) {
    const double c1 = vec_dot(u + (i - 1) * n, u + i * n, n);
    std::printf(" angle = %10.5lf\n", clamped_degrees(c1));
    if (i < p - 1) {
      const double c2 = vec_dot(u + i * n, u + (i + 1) * n, n);
      const double c3 = vec_dot(u + (i - 1) * n, u + (i + 1) * n, n);
      // The sines of the two bends normalise the torsion's cosine. A zigzag whose third segment
      // parallels the first has c3 = 1 and gives 180 degrees; two right-angle turns that double
      // back have c1 = c2 = 0, c3 = -1 and give 0.
      const double sines =
          std::sqrt(std::max(0.0, 1.0 - c1 * c1)) * std::sqrt(std::max(0.0, 1.0 - c2 * c2));
      // A straight pair of segments has no torsion.
      const double torsion = sines > 1e-12 ? clamped_degrees((c1 * c2 - c3) / sines) : 0.0;
      std::printf("                          torsion = %10.5lf\n", torsion);
    }
  }
  for (int i = 0; i < p; ++i) {
    int a = 0, b = 0;
    neighbours(i, a, b);
    double* ti = tan + i * n;
    // At an end one of the two neighbours is the structure itself, so the tangent is the single
    // adjoining segment.
    for (i64 j = 0; j < n; ++j) ti[j] = q[b * n + j] - q[a * n + j];
    len[i] = norm(ti, n);
    vec_scale(ti, 1.0 / len[i], n);
    gam[i] = vec_dot(g + i * n, ti, n);
  }
  // A held structure gives up the gradient along its tangent in exchange for a spacing condition.
  // The climbing point and minimised ends keep the full gradient and have no such condition.
  auto held = [&](int i) {
    if (i == st.climbing) return false;
    if (i == 0 && st.minimize[0] != 0) return false;
    if (i == p - 1 && st.minimize[1] != 0) return false;
    return true;
  };

  // Residuals.
  mem_array<double> residual(rows);
  // Order: the gradients, one spacing per structure, then six rows per structure, three for the
  // centre and three for the rotation. Rows that do not apply stay zero.
  double* r = residual.data();
  vec_fill(r, 0.0, rows);
  for (int i = 0; i < p; ++i) {
    double* ri = r + i * n;
    vec_copy(ri, g + i * n, n);
    if (held(i)) vec_axpy(ri, tan + i * n, -gam[i], n);
    if (held(i)) {
      double& spacing = r[f + i];
      // Inside the chain, segments of 0.5 and 0.7 on either side give a residual of 0.2, which
      // pulls the structure towards the middle.
      spacing = i == 0 ? seg[1] - st.s0 : i == p - 1 ? st.s0 - seg[p - 1] : seg[i + 1] - seg[i];
    }
    const double* qi = q + i * n;
    for (int j = 0; j < 3; ++j) r[f + p + 6 * i + j] = vec_dot(tr + j * n, qi, n);
    if (i >= 1) {
      // These products are the summed cross products of the previous and the present coordinates,
      // zero when there is no net rotation between them. Point 0 has no predecessor, so the
      // orientation of the chain as a whole stays open.
      path_rotation_vectors(rot, qi, nxi);
      for (int j = 0; j < 3; ++j)
        r[f + p + 6 * i + 3 + j] = vec_dot(rot + j * n, q + (i - 1) * n, n);
    }
  }
  for (int i = 0; i < p; ++i)
    std::printf(" pt. %2d: s = %12.8lf, E = %14.9lf, g(t) = %9.6lf, g = %12.9lf\n", i, seg[i], e[i],
                gam[i], norm(r + i * n, n));

  // Jacobian, column-major rows x f.
  mem_array<double> jacobian(rows * f);
  double* jac = jacobian.data();
  vec_fill(jac, 0.0, rows * f);
  auto at = [&](i64 row, i64 col) -> double& { return jac[col * rows + row]; };
  mem_array<double> hdense(n * n);
  for (int i = 0; i < p; ++i) {
    double* hi = h + i * d;
    block_get_put(hi, hdense.data(), nxi, nxi, mode_packed, 0, 0, nxi, nxi, 1);
    const double* gi = g + i * n;
    const double* ti = tan + i * n;
    // Here the residual is the plain gradient, so its derivative is just the Hessian.
    if (!held(i)) {
      for (i64 c = 0; c < n; ++c)
        for (i64 a = 0; a < n; ++a) at(i * n + a, i * n + c) = hdense[c * n + a];
    } else {
      mat_vec(hi, ti, pv, nxi, nxi, mode_packed, 1.0, 0.0); // H t
      const double gm = gam[i], l = len[i];
      // The tangent's derivative, M = (gamma I + t g^T - 2 gamma t t^T)/l;
      // an end's one-sided tangent depends on the end itself too.
      const double self = i == 0 ? 1.0 : i == p - 1 ? -1.0 : 0.0;
      for (i64 c = 0; c < n; ++c)
        for (i64 a = 0; a < n; ++a) {
          const double m = ((a == c ? gm : 0.0) + ti[a] * gi[c] - 2.0 * gm * ti[a] * ti[c]) / l;
          at(i * n + a, i * n + c) = hdense[c * n + a] - ti[a] * pv[c] + self * m;
          if (i > 0) at(i * n + a, (i - 1) * n + c) = m;
          if (i < p - 1) at(i * n + a, (i + 1) * n + c) = -m;
        }
      // A segment grows along u when its upper structure moves and along -u when its lower one
      // does. An inner structure belongs to both segments, so its own columns take both
      // directions.
      const i64 row = f + i;
      if (i == 0) {
        for (i64 c = 0; c < n; ++c) {
          at(row, n + c) += u[n + c];
          at(row, c) -= u[n + c];
        }
      } else if (i == p - 1) {
        for (i64 c = 0; c < n; ++c) {
          at(row, (p - 2) * n + c) += u[(p - 1) * n + c];
          at(row, (p - 1) * n + c) -= u[(p - 1) * n + c];
        }
      } else {
        for (i64 c = 0; c < n; ++c) {
          at(row, (i - 1) * n + c) += u[i * n + c];
          at(row, i * n + c) -= u[i * n + c] + u[(i + 1) * n + c];
          at(row, (i + 1) * n + c) += u[(i + 1) * n + c];
        }
      }
    }
    for (int j = 0; j < 3; ++j)
      for (i64 c = 0; c < n; ++c) at(f + p + 6 * i + j, i * n + c) = tr[j * n + c];
    if (i >= 1) {
      // The rotation condition is linear in each structure. Its derivative by q_{i-1} is the
      // rotation of q_i, and by q_i minus that of q_{i-1}, because the generators are
      // antisymmetric. basis serves only as scratch here.
      path_rotation_vectors(rot, q + i * n, nxi);
      path_rotation_vectors(basis, q + (i - 1) * n, nxi);
      for (int j = 0; j < 3; ++j)
        for (i64 c = 0; c < n; ++c) {
          at(f + p + 6 * i + 3 + j, (i - 1) * n + c) = rot[j * n + c];
          at(f + p + 6 * i + 3 + j, i * n + c) = -basis[j * n + c];
        }
    }
  }

  // Gauss-Newton step in the eigenbasis of J^T J within the radius.
  const int fi = static_cast<int>(f);
  mem_array<double> vectors_f(5 * f + packed_size(f));
  double* b = vectors_f.data();
  double* lambda = b + f;
  double* bt = lambda + f;
  double* step = bt + f;
  double* dstep = step + f;
  double* a = dstep + f;
  // b = J^T r and a = J^T J must both exist before the eigenvectors overwrite the Jacobian. Its
  // rows x f elements are enough for them, as rows exceeds f.
  mat_vec(jac, r, b, fi, static_cast<int>(rows), mode_transposed, 1.0, 0.0);
  mat_mult_serial(jac, jac, a, fi, static_cast<int>(rows), fi, mode_transposed, mode_dense,
                  mode_packed, 1.0, 0.0);
  double* v = jac; // the eigenvectors take the Jacobian's place
  eigen_serial(a, v, lambda, fi);
  std::printf(" hmin=%8.1e\n", lambda[0]);
  // Directions the residual hardly depends on would give huge steps when divided by their
  // eigenvalue. The count relies on the ascending order of lambda.
  int dropped = 0;
  while (dropped < fi && lambda[dropped] <= 1e-9) ++dropped;
  std::printf(" N-Nv=%3d\n", dropped);
  const int kept = fi - dropped;
  for (int k = 0; k < kept; ++k) bt[k] = vec_dot(v + (dropped + k) * f, b, f);
  double shift = 0.0;
  vec_fill(dstep, 0.0, f);
  level_shift_step(dstep, bt, lambda + dropped, &shift, nullptr, st.radius, kept);
  for (int k = 0; k < kept; ++k)
    std::printf(" %3d: h=%13.8lf, g=%11.8lf, d=%11.8lf\n", k, lambda[dropped + k], bt[k], dstep[k]);
  vec_fill(step, 0.0, f);
  for (int k = 0; k < kept; ++k) vec_axpy(step, v + (dropped + k) * f, dstep[k], f);
  for (int i = 0; i < p; ++i) std::printf(" pt. %2d: dx = %10.8lf\n", i, norm(step + i * n, n));

  // The norm covers all rows, so the printed gradient includes spacing, centre and rotation
  // errors, and both norms are in weighted coordinates.
  const double gnorm = norm(r, rows), disp = norm(step, f);
  // A residual or step that is not finite would pass for converged or move
  // nothing for the rest of the run.
  if (!std::isfinite(gnorm) || !std::isfinite(disp))
    mp_fatal("\n chain residual or step not finite in cycle %d: the structures are left "
             "unchanged\n",
             t);
  const bool gconv = gnorm <= st.tolerance, dconv = disp <= st.tolerance;
  std::printf(" gradient = %10.8lf%s displacement = %10.8lf%s\n", gnorm,
              gconv ? " (converged)" : "            ", disp,
              dconv ? " (converged)" : "            ");
  // Returns before path_x is rewritten, so the stored structures are still those whose energies
  // are in path_e.
  if (gconv && dconv) {
    std::printf("\n OPTIMIZATION CONVERGED!\n");
    return 1;
  }

  vec_axpy(q, step, 1.0, f);
  // q and x are the same array; from here on it holds plain coordinates again.
  for (int i = 0; i < p; ++i) vec_mul(x + i * n, q + i * n, iw, n);
  opt_check_finite(x, f);
  dic_put_array(rec::path_x, std::span<const double>(x, f));
  // Updated Hessians go back unweighted for the next cycle. With exact ones the evaluation writes
  // path_h itself.
  if (!task.exact) {
    for (int i = 0; i < p; ++i) mat_scale_outer(h + i * d, wx, nxi);
    dic_put_array(rec::path_h, std::span<const double>(h, p * d));
  }
  std::printf("\nmol> New Set of Structures:\n");
  path_chain_print(task, x, true);
  return 0;
}

} // namespace

// out needs 3 n doubles and must not overlap q. An atom at (1, 0, 0) gets (0, 0, 0), (0, 0, 1) and
// (0, -1, 0).
void path_rotation_vectors(double* out, const double* q, int n) {
  double* r1 = out;
  double* r2 = out + n;
  double* r3 = out + 2 * static_cast<i64>(n);
  for (int a = 0; a < n / 3; ++a) {
    const double x = q[3 * a], y = q[3 * a + 1], z = q[3 * a + 2];
    r1[3 * a] = 0.0, r1[3 * a + 1] = z, r1[3 * a + 2] = -y;
    r2[3 * a] = -z, r2[3 * a + 1] = 0.0, r2[3 * a + 2] = x;
    r3[3 * a] = y, r3[3 * a + 1] = -x, r3[3 * a + 2] = 0.0;
  }
}

void path_mep_optimize_cartesian() {
  path_task task = path_chain_begin();
  cartesian_state st;
  if (mp_master()) {
    // Allocates the path records and sets weights and chain, so it has to run before the writes
    // below.
    path_chain_start(task);
    const i64 n = task.nx, f = task.points * n, d = packed_size(n);
    std::vector<double> wx(n);
    for (i64 j = 0; j < n; ++j) wx[j] = std::sqrt(task.weights[j]);
    dic_put_array(rec::path_wx, std::span<const double>(wx));
    dic_put_array(rec::path_x, std::span<const double>(task.chain.data(), f));
    std::printf("\n Initial Set of Structures:\n");
    path_chain_print(task, task.chain.data(), false);
    // Updating needs a first Hessian for every structure; the exact mode gets its own from the
    // engine at each evaluation.
    if (!task.exact) {
      std::vector<double> h(d);
      for (int i = 0; i < task.points; ++i) {
        opt_model_hessian(h.data(), task.chain.data() + i * n, task.mol->z, task.atoms);
        dic_write_at(rec::path_h, i * d, std::span<const double>(h));
      }
    }
    dic_get_array(rec::opt_trust, std::span<double>(st.trust));
    st.radius = st.trust[2];
    st.tolerance = dic_get_first(rec::opt_tolerance);
    st.maximize = dic_get(rec::opt_maximize);
    dic_get_array(rec::opt_minimize, std::span<std::int32_t>(st.minimize));
  }

  const int grid = mp_master() ? dic_get(rec::grid) : 0;
  int converged = 0;
  for (int t = 0; t < task.max_steps; ++t) {
    path_chain_evaluate(task, t, grid);
    if (mp_master()) converged = cartesian_cycle(task, st, t);
    // Without this the other nodes would enter another collective evaluation after node 0 has
    // stopped.
    mp_bcast(&converged, 1);
    if (converged) break;
  }
  if (!mp_master()) return;
  if (!converged) std::printf("\n OPTIMIZATION NOT CONVERGED!\n");
  // With no cycles there are no energies to list. Unconverged, path_x already holds a moved chain
  // that was not evaluated, so the flag selects path_xo, which matches the energies.
  if (task.max_steps > 0) path_chain_listing(task, !converged);
  std::fflush(stdout);
}

} // namespace molvane
