#include "geometry/paths/extremal.h"

#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "engine/engine.h"
#include "geometry/optimizer/opt_cartesian_step.h"
#include "linalg/eigen.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/ortho.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using dvec = std::vector<double>;

constexpr double rigid_value = 1000.0; // eigenvalue of the projected rigid motions
constexpr double displacement = 0.002; // along the gradient, for the third derivatives
constexpr double max_step = 0.05;      // of a Newton step in the internal directions

// The rigid motions of x: basis (6 n doubles) and their count.
int rigid_motions(const double* x, double* basis, int n) {
  return opt_external_motions(x, basis, n);
}

// g := g - E (E^T g).
void project_gradient(double* g, const double* basis, int k, int n) {
  for (int j = 0; j < k; ++j) {
    const double* e = basis + static_cast<i64>(j) * n;
    vec_axpy(g, e, -vec_dot(e, g, n), n);
  }
}

// Packed h := (1 - E E^T) h (1 - E E^T).
void project_hessian(double* h, const double* basis, int k, int n) {
  dvec copy(basis, basis + static_cast<std::size_t>(k) * n);
  orthogonalize_projected(h, copy.data(), 0.0, n, k);
}

// Eigenpairs of the packed h (consumed), eigenvalues below 1e-10 in
// magnitude moved to the end as rigid motions, ascending.
void sorted_eigen(double* h, double* v, double* e, int n) {
  eigen_serial(h, v, e, n);
  for (int i = 0; i < n; ++i)
    if (std::fabs(e[i]) < 1e-10) e[i] = rigid_value;
  eigen_sort(v, e, n, n, 1);
}

// The vector of largest |a_i| among the first nv to place 0, with its
// eigenvalue and component; then v_0 turned along `along`.
void lead_vector(double* v, double* e, double* a, const double* along, int nv, int n) {
  const int k = static_cast<int>(vec_argmax_abs(a, nv));
  if (k != 0) {
    vec_swap(v, v + static_cast<i64>(k) * n, n);
    std::swap(e[0], e[k]);
    std::swap(a[0], a[k]);
  }
  if (vec_dot(v, along, n) < 0.0) {
    vec_scale(v, -1.0, n);
    a[0] = -a[0];
  }
}

// Packed T = V^T S V over `count` vectors of n.
void project_packed(const double* s, const double* v, double* t, int n, int count) {
  dvec sv(static_cast<std::size_t>(n) * count);
  mat_mult_serial(s, v, sv.data(), n, n, count, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult_serial(v, sv.data(), t, count, n, count, mode_transposed, mode_dense, mode_packed, 1.0,
                  0.0);
}

void label(const char* text) {
  std::printf("%s\n", text);
}

struct extremal_settings {
  int points = 0, back = 0, follow = 0, max_steps = 0;
  double radius = 0.0, tolerance = 0.0;
};

// Node 0: the path arrays and the work arrays of the point being located:
// the packed Hessian of |g|^2/2 (ws), three packed Hessians (wh: at the
// point, projected after the Newton step, and at the points displaced by
// +- the displacement along the gradient) and their gradients (wg). They
// live in the pool, not in the record store, so that they go with the
// task: records that the engine creates during the task would hold them
// in the store, which frees in reverse order only.
struct extremal_path {
  int n = 0;
  dvec x, dir, e;
  dvec ws, wh, wg;
  double* point(int p) { return x.data() + static_cast<std::size_t>(p) * n; }
  double* direction(int p) { return dir.data() + static_cast<std::size_t>(p) * n; }
};

// Node 0: the start analysis and the first direction.
void start(const molecule& mol, const extremal_settings& set, extremal_path& path) {
  const int n = path.n;
  const i64 d = packed_size(n);
  vec_copy(path.point(0), mol.xyz, n);
  path.e[0] = dic_get(rec::energy);
  dvec h(d), v(static_cast<std::size_t>(n) * n), e(n), basis(6 * static_cast<std::size_t>(n));
  dic_read(rec::hessian.name, 0, h.data(), 8 * d);
  const int k = rigid_motions(mol.xyz, basis.data(), n);
  project_hessian(h.data(), basis.data(), k, n);
  sorted_eigen(h.data(), v.data(), e.data(), n);
  label(" eigenvalues of H:");
  print_matrix(e.data(), 1, n);
  label(" eigenvectors of H:");
  print_matrix(v.data(), n, n);
  if (set.follow >= n - k)
    mp_fatal("*** error in '$optimize' : follow %d, but the structure has %d internal modes\n",
             set.follow + 1, n - k);
  vec_copy(path.direction(0), v.data() + static_cast<i64>(set.follow) * n, n);
  if (set.back) vec_scale(path.direction(0), -1.0, n);
}

// Node 0: reads `Gradient` and `Hessian` of the last evaluation into slot
// `slot` of the work arrays, the gradient projected with the rigid motions
// of x.
void store_slot(const double* x, double* g, int slot, extremal_path& path) {
  const int n = path.n;
  const i64 d = packed_size(n);
  dvec basis(6 * static_cast<std::size_t>(n));
  dic_read(rec::gradient.name, 0, g, 8 * static_cast<i64>(n));
  dic_read(rec::hessian.name, 0, path.wh.data() + slot * d, 8 * d);
  project_gradient(g, basis.data(), rigid_motions(x, basis.data(), n), n);
  vec_copy(path.wg.data() + static_cast<i64>(slot) * n, g, n);
}

// Node 0: the Newton step of iteration j at point p. Returns 1 when the
// point has converged (the step is then not applied).
int newton_step(molecule& mol, const extremal_settings& set, extremal_path& path, int p, int j) {
  const int n = path.n;
  const i64 d = packed_size(n);
  std::printf("\n --- Iteration %2d ---\n", j + 1);
  dvec g(path.wg.begin(), path.wg.begin() + n), s(d);
  const dvec& h3 = path.wh;
  const double* h0 = h3.data();
  const double gn = std::sqrt(vec_dot(g.data(), g.data(), n));
  mat_mult_serial(h0, h0, s.data(), n, n, n, mode_packed, mode_packed, mode_packed, 1.0, 0.0);
  for (i64 i = 0; i < d; ++i) s[i] += (h3[d + i] - h3[2 * d + i]) * gn / (2.0 * displacement);
  path.ws = s;

  double* x = path.point(p);
  dvec basis(6 * static_cast<std::size_t>(n));
  const int k = rigid_motions(x, basis.data(), n);
  const int nv = n - k;
  double c = gn;
  if (vec_dot(path.direction(p - 1), g.data(), n) < 0.0) c = -c;
  dvec t(n), hp(h0, h0 + d);
  for (int i = 0; i < n; ++i) t[i] = g[i] / c;
  vec_copy(path.direction(p), t.data(), n);
  project_hessian(hp.data(), basis.data(), k, n);
  vec_copy(path.wh.data(), hp.data(), d);

  // The gradient direction split off the projected Hessian.
  dvec q(n), jm(hp), w(static_cast<std::size_t>(n) * n), lam(n), a(n), m(n);
  mat_vec(hp.data(), t.data(), q.data(), n, n, mode_packed, 1.0, 0.0);
  const double tau = vec_dot(t.data(), q.data(), n);
  sym_rank2_update(jm.data(), t.data(), q.data(), n, n, mode_packed, -2.0, 1.0);
  sym_rank2_update(jm.data(), t.data(), t.data(), n, n, mode_packed, 2.0 * tau, 1.0);
  sorted_eigen(jm.data(), w.data(), lam.data(), n);
  mat_vec(w.data(), g.data(), a.data(), n, n, mode_transposed, 1.0, 0.0);
  lead_vector(w.data(), lam.data(), a.data(), t.data(), nv, n);
  const double u = a[0], lambda0 = lam[0];
  mat_vec(w.data(), q.data(), m.data(), n, n, mode_transposed, 1.0, 0.0);
  label(" H(i,i):");
  print_matrix(lam.data(), 1, nv);
  label(" H(1,i):");
  print_matrix(m.data(), 1, nv);
  label(" g(i):");
  print_matrix(a.data(), 1, nv);
  label(" V(i):");
  print_matrix(w.data(), n, nv);

  // Residual and the reduced Lagrangian Hessian over w_1 .. w_{nv-1}.
  const int nr = nv - 1;
  double* uvec = w.data() + n;
  dvec b(nr), kmat(packed_size(nr)), z(static_cast<std::size_t>(nr) * nr), mu(nr), bt(nr),
      rotated(static_cast<std::size_t>(n) * nr);
  for (int i = 0; i < nr; ++i) b[i] = u * m[i + 1];
  project_packed(s.data(), uvec, kmat.data(), n, nr);
  for (int i = 0; i < nr; ++i) kmat[packed_slot(i, i)] -= lambda0 * lam[i + 1];
  label("\n\ng:");
  print_matrix(b.data(), 1, nr);
  label("H:");
  print_matrix(kmat.data(), nr, 0);
  eigen_serial(kmat.data(), z.data(), mu.data(), nr);
  mat_mult_serial(uvec, z.data(), rotated.data(), n, nr, nr, mode_dense, mode_dense, mode_dense,
                  1.0, 0.0);
  vec_copy(uvec, rotated.data(), static_cast<i64>(n) * nr);
  mat_vec(z.data(), b.data(), bt.data(), nr, nr, mode_transposed, 1.0, 0.0);
  label("V:");
  print_matrix(uvec, n, nr);
  label("g:");
  print_matrix(bt.data(), 1, nr);
  label("h:");
  print_matrix(mu.data(), 1, nr);

  const double residual = std::sqrt(vec_dot(bt.data(), bt.data(), nr));
  const int converged = residual <= set.tolerance ? 1 : 0;
  std::printf(" function=%12.10lf, gradient=%10.8lf\n", 0.5 * gn * gn, residual);
  if (converged) std::printf("\n Converged in %d cycles!\n\n", j);
  std::fflush(stdout);

  // Newton step in the directions perpendicular to g, then the correction
  // along g that keeps the energy to second order.
  dvec o(nr), step(n, 0.0), hs(n);
  for (int i = 0; i < nr; ++i) o[i] = mu[i] != 0.0 ? -bt[i] / mu[i] : 0.0;
  const double on = std::sqrt(vec_dot(o.data(), o.data(), nr));
  if (on >= max_step) vec_scale(o.data(), max_step / on, nr);
  label("d:");
  print_matrix(o.data(), 1, nr);
  mat_vec(uvec, o.data(), step.data(), n, nr, mode_dense, 1.0, 0.0);
  mat_vec(hp.data(), step.data(), hs.data(), n, n, mode_packed, 1.0, 0.0);
  const double d0 = u != 0.0 ? -0.5 * vec_dot(step.data(), hs.data(), n) / u : 0.0;
  std::printf("d0=%12.9lf\n", d0);
  vec_axpy(step.data(), w.data(), d0, n);

  if (!converged) {
    vec_axpy(x, step.data(), 1.0, n);
    vec_copy(mol.xyz, x, n);
    mol_save(rec::molecule.name, mol);
  }
  mol_write_group(mol, converged ? "path>" : "mol>", false);
  mol_print_coordinates(mol.z, mol.xyz, mol.atoms, false);
  return converged;
}

// Node 0: the tangent of the curve at point p, from the records of its
// last iteration.
void tangent(extremal_path& path, int p) {
  const int n = path.n;
  const i64 d = packed_size(n);
  dvec g(path.wg.begin(), path.wg.begin() + n), hp(path.wh.begin(), path.wh.begin() + d),
      s(path.ws), basis(6 * static_cast<std::size_t>(n));
  const int nv = n - rigid_motions(path.point(p), basis.data(), n);
  const double gn = std::sqrt(vec_dot(g.data(), g.data(), n));

  dvec v(static_cast<std::size_t>(n) * n), lam(n), a(n);
  sorted_eigen(hp.data(), v.data(), lam.data(), n);
  mat_vec(v.data(), g.data(), a.data(), n, n, mode_transposed, 1.0, 0.0);
  lead_vector(v.data(), lam.data(), a.data(), g.data(), nv, n);
  std::printf("g*v=%12.9lf\n", a[0] / gn);
  label("h:");
  print_matrix(lam.data(), 1, nv);
  label("g:");
  print_matrix(a.data(), 1, nv);
  std::printf(" estimated distance to a stationary point = %12.8lf\n", -a[0] / lam[0]);

  dvec t(packed_size(nv));
  project_packed(s.data(), v.data(), t.data(), n, nv);
  for (int i = 0; i < nv; ++i) t[packed_slot(i, i)] -= lam[0] * lam[i];
  label("S:");
  print_matrix(t.data(), nv, 0);
  const int nr = nv - 1;
  dvec s1m(nr), smn(packed_size(nr)), z(static_cast<std::size_t>(nr) * nr), sigma(nr), s1(nr),
      rotated(static_cast<std::size_t>(n) * nr);
  for (int i = 1; i < nv; ++i) {
    s1m[i - 1] = t[packed_slot(i, 0)];
    for (int jj = 1; jj <= i; ++jj) smn[packed_slot(i - 1, jj - 1)] = t[packed_slot(i, jj)];
  }
  label("s1m:");
  print_matrix(s1m.data(), 1, nr);
  label("Smn:");
  print_matrix(smn.data(), nr, 0);
  eigen_serial(smn.data(), z.data(), sigma.data(), nr);
  double* rest = v.data() + n;
  mat_mult_serial(rest, z.data(), rotated.data(), n, nr, nr, mode_dense, mode_dense, mode_dense,
                  1.0, 0.0);
  vec_copy(rest, rotated.data(), static_cast<i64>(n) * nr);
  mat_vec(z.data(), s1m.data(), s1.data(), nr, nr, mode_transposed, 1.0, 0.0);
  label("V:");
  print_matrix(rest, n, nr);
  label("s:");
  print_matrix(sigma.data(), 1, nr);
  label("s1:");
  print_matrix(s1.data(), 1, nr);

  dvec e(nr);
  for (int i = 0; i < nr; ++i) e[i] = sigma[i] != 0.0 ? s1[i] / sigma[i] : 0.0;
  label("d:");
  print_matrix(e.data(), 1, nr);
  double* dp = path.direction(p);
  vec_copy(dp, v.data(), n);
  vec_scale(dp, -1.0, n);
  mat_vec(rest, e.data(), dp, n, nr, mode_dense, 1.0, 1.0);
  vec_scale(dp, 1.0 / std::sqrt(vec_dot(dp, dp, n)), n);
  const double overlap = vec_dot(path.direction(p - 1), dp, n);
  if (overlap < 0.0) vec_scale(dp, -1.0, n);
  std::printf("d*g=%12.9lf\n", vec_dot(dp, g.data(), n) / gn);
  std::printf("d*d=%12.9lf\n", std::fabs(overlap));
}

// Collective evaluation of order 2 (node 0 has written the structure).
void evaluate() {
  if (mp_master()) std::fflush(stdout);
  engine_evaluate(2);
}

} // namespace

void path_gradient_extremal() {
  const bool master = mp_master();
  pool_ptr<molecule> mol;
  extremal_settings set;
  extremal_path path;
  if (master) {
    mol.reset(mol_load(false, rec::molecule.name));
    set.points = dic_get(rec::opt_points);
    set.back = dic_get(rec::opt_back);
    set.follow = dic_get(rec::opt_follow);
    set.radius = dic_get_first(rec::opt_radius);
    set.tolerance = dic_get_first(rec::opt_tolerance);
    set.max_steps = dic_get(rec::opt_max_steps);
    std::printf("\n\n =====================================\n Calculation of Gradient Extremal "
                "Path\n =====================================\n");
    std::fflush(stdout);
    std::int32_t have[3];
    dic_get_array(rec::have_e, have);
    if (have[2] == 0)
      mp_fatal(" EXTREMAL needs the energy and the Hessian of the start structure: give them as "
               "e= and h= of the $energy group\n");
    if (set.max_steps < 1)
      mp_fatal("*** error in '$optimize' : steps %d: every path point needs at least one "
               "iteration\n",
               set.max_steps);
    const int n = 3 * mol->atoms;
    const int count = std::max(set.points, 1);
    path.n = n;
    path.x.assign(static_cast<std::size_t>(count) * n, 0.0);
    path.dir.assign(static_cast<std::size_t>(count) * n, 0.0);
    path.e.assign(count, 0.0);
    start(*mol, set, path);
    const i64 d = packed_size(n);
    dic_put(rec::grid_adapt, 1);
    path.ws.assign(d, 0.0);
    path.wh.assign(3 * d, 0.0);
    path.wg.assign(3 * static_cast<std::size_t>(n), 0.0);
  }
  mp_bcast(&set.points, 1);
  mp_bcast(&set.max_steps, 1);

  const int n = path.n;
  dvec g(n), gh(n);
  for (int p = 1; p < set.points; ++p) {
    if (master) {
      double* x = path.point(p);
      for (int i = 0; i < n; ++i)
        x[i] = path.point(p - 1)[i] + set.radius * path.direction(p - 1)[i];
      vec_copy(mol->xyz, x, n);
      std::printf("\n --------------------------------\n Optimization of Path Point #%3d:\n"
                  " --------------------------------\n",
                  p);
      mol_save(rec::molecule.name, *mol);
      mol_write_group(*mol, "mol>", false);
      mol_print_coordinates(mol->z, mol->xyz, mol->atoms, false);
      dic_put(rec::grid_adapt, 1);
    }
    int converged = 0, j = 0;
    for (; !converged && j < set.max_steps; ++j) {
      evaluate();
      if (master) {
        const double* x = path.point(p);
        if (j == 0) path.e[p] = dic_get(rec::energy);
        store_slot(x, g.data(), 0, path);
        const double gn = std::sqrt(vec_dot(g.data(), g.data(), n));
        if (gn == 0.0)
          mp_fatal(" zero gradient at path point %d: a stationary point, where the path has no "
                   "direction\n",
                   p);
        for (int i = 0; i < n; ++i) gh[i] = g[i] / gn;
        for (int i = 0; i < n; ++i) mol->xyz[i] = x[i] + displacement * gh[i];
        mol_save(rec::molecule.name, *mol);
        dic_put(rec::grid_adapt, 0);
      }
      evaluate();
      if (master) {
        dvec g1(n);
        store_slot(mol->xyz, g1.data(), 1, path);
        const double* x = path.point(p);
        for (int i = 0; i < n; ++i) mol->xyz[i] = x[i] - displacement * gh[i];
        mol_save(rec::molecule.name, *mol);
      }
      evaluate();
      if (master) {
        const double* x = path.point(p);
        dvec g2(n);
        vec_copy(mol->xyz, x, n);
        store_slot(x, g2.data(), 2, path);
        mol_save(rec::molecule.name, *mol);
        converged = newton_step(*mol, set, path, p, j);
      }
      mp_bcast(&converged, 1);
    }
    if (master) {
      if (!converged) std::printf("\n NOT CONVERGED in %d cycles!\n\n", set.max_steps);
      tangent(path, p);
      std::fflush(stdout);
    }
  }

  if (!master) return;
  std::printf("\n GRADIENT EXTREMAL PATH:\n");
  for (int p = 1; p < set.points; ++p) {
    vec_copy(mol->xyz, path.point(p), n);
    std::printf("PATH> n=%2d, E=%15.8lf\n", p, path.e[p]);
    mol_write_group(*mol, "PATH>", false);
    mol_print_coordinates(mol->z, mol->xyz, mol->atoms, false);
  }
  std::fflush(stdout);
}

} // namespace molvane
