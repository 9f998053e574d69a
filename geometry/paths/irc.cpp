#include "geometry/paths/irc.h"

#include "chem/elements.h"
#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "coordinates/ic_model_hessian.h"
#include "engine/engine.h"
#include "geometry/paths/path_plot_table.h"
#include "linalg/eigen.h"
#include "linalg/matvec.h"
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
#include <utility>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr double pi = 3.141592653589793;
// Added to the radial direction of the sphere so that it sorts last.
constexpr double radial_shift = 100.0;

struct irc_settings {
  int saddle = 0, points = 0, back = 0, max_steps = 0, exact = 0, grid = 0;
  double tolerance[2] = {0, 0}, radius[2] = {0, 0}, trust[3] = {0, 0, 0};

  void read() {
    saddle = dic_get(rec::opt_saddle);
    points = dic_get(rec::opt_points);
    back = dic_get(rec::opt_back);
    max_steps = dic_get(rec::opt_max_steps);
    exact = dic_get(rec::opt_exact);
    grid = dic_get(rec::grid);
    dic_get_array(rec::opt_tolerance, tolerance);
    dic_get_array(rec::opt_radius, radius);
    dic_get_array(rec::opt_trust, trust);
  }
};

// Node 0's arrays of the whole task.
struct irc_path {
  int n = 0, count = 0; // 3N; points 0 .. count - 1 have room
  mem_array<double> block;
  double *x, *dir, *s, *e, *sm, *ism, *g, *c, *d, *t, *dx, *dg, *hdx;

  irc_path(int n_, int count_)
      : n(n_), count(count_), block(2 * static_cast<i64>(count_) * n_ +
                                    2 * static_cast<i64>(count_) + 9 * static_cast<i64>(n_)) {
    double* p = block.data();
    auto take = [&](i64 size) {
      double* r = p;
      p += size;
      return r;
    };
    x = take(static_cast<i64>(count) * n);
    dir = take(static_cast<i64>(count) * n);
    s = take(count);
    e = take(count);
    sm = take(n);
    ism = take(n);
    g = take(n);
    c = take(n);
    d = take(n);
    t = take(n);
    dx = take(n);
    dg = take(n);
    hdx = take(n);
    vec_fill(block.data(), 0.0, block.size());
  }
  double* point(int p) const { return x + static_cast<i64>(p) * n; }
  double* direction(int p) const { return dir + static_cast<i64>(p) * n; }
};

// H := H + y y^T/(y.s) - (Hs)(Hs)^T/(s.Hs), whatever the signs: the start
// Hessian of a saddle has a negative curvature that the update keeps
// tracking. A denominator that is zero relative to its factors (or not
// finite) skips the update with a line saying so.
void bfgs_update(double* h, const double* s, const double* y, const double* hs, int n) {
  const double sy = vec_dot(s, y, n), sp = vec_dot(s, hs, n);
  const double ns = std::sqrt(vec_dot(s, s, n));
  const bool usable = std::fabs(sy) > 1e-12 * ns * std::sqrt(vec_dot(y, y, n)) &&
                      std::fabs(sp) > 1e-12 * ns * std::sqrt(vec_dot(hs, hs, n)) &&
                      std::isfinite(sy) && std::isfinite(sp);
  if (!usable) {
    std::printf(" Hessian update skipped\n");
    return;
  }
  sym_rank2_update(h, y, y, n, n, mode_packed, 1.0 / sy, 1.0);
  sym_rank2_update(h, hs, hs, n, n, mode_packed, -1.0 / sp, 1.0);
}

// Node 0: the Cartesian structure of the mass-weighted q into the molecule.
void to_cartesian(molecule& mol, const irc_path& w, const double* q) {
  vec_mul(mol.xyz, q, w.ism, w.n);
}

void print_point(molecule& mol, const irc_path& w, int p) {
  to_cartesian(mol, w, w.point(p));
  std::printf("IRC> path point %2d: distance = %12.8lf Energy = %14.8lf\n", p, w.s[p], w.e[p]);
  mol_write_group(mol, "IRC>", true);
  if (mol_has_zmatrix(mol)) mol_write_group(mol, "irc>", false);
}

// Node 0, before any evaluation: trust limits, the mass weights, the start
// direction and the starting Hessian model.
void start(molecule& mol, const irc_settings& set, irc_path& w) {
  const int n = w.n;
  const i64 np = packed_size(n);
  for (int a = 0; a < mol.atoms; ++a)
    for (int k = 0; k < 3; ++k) {
      w.sm[3 * a + k] = std::sqrt(mol.mass[a]);
      w.ism[3 * a + k] = 1.0 / w.sm[3 * a + k];
    }
  vec_mul(w.point(0), mol.xyz, w.sm, n);

  mem_array<double> h(np), v(static_cast<i64>(n) * n), values(n);
  double* dir0 = w.direction(0);
  if (set.saddle) {
    dic_read(rec::hessian.name, 0, h.data(), 8 * np);
    dic_write(rec::opt_hx.name, 0, h.data(), 8 * np);
    mat_scale_outer(h.data(), w.ism, n);
    eigen_serial(h.data(), v.data(), values.data(), n);
    vec_copy(dir0, v.data(), n);
    if (dir0[vec_argmax_abs(dir0, n)] < 0.0) vec_scale(dir0, -1.0, n);
    const double e0 = values[0];
    if (!(e0 < -1e-6)) mp_fatal(" lowest eigenvalue = %8.1e: is it a saddle point?\n", e0);
    if (set.back) vec_scale(dir0, -1.0, n);
    std::printf(" frequency = %7.2lf%c cm^-1:\n",
                std::sqrt(std::fabs(e0 / elem_amu_in_electron_masses)) * 219474.6,
                e0 < 0 ? 'i' : ' ');
  } else {
    dic_read(rec::gradient.name, 0, dir0, 8 * static_cast<i64>(n));
    vec_mul(dir0, dir0, w.ism, n);
    if (vec_max_abs(dir0, n) == 0.0)
      mp_fatal(" the gradient of the start is zero: give it (key g of $energy) for a path "
               "downhill, or start at a saddle point\n");
    opt_model_hessian(h.data(), mol.xyz, mol.z, mol.atoms);
    dic_write(rec::opt_hx.name, 0, h.data(), 8 * np);
  }
  std::printf(" mode components:\n");
  for (int a = 0; a < mol.atoms; ++a)
    std::printf(" %10.6lf %10.6lf %10.6lf\n", dir0[3 * a], dir0[3 * a + 1], dir0[3 * a + 2]);
}

// State of the point being located (node 0).
struct point_state {
  int p = 0;
  double radius = 0.0; // R_p
  bool reset = false;  // the grid has been adapted at this point (or needs none)
  int adapted = 0;     // the evaluation of this cycle used a new grid
  double e_prev = 0.0; // energy of the previous evaluation
};

// Node 0, before the evaluation of cycle `it`: the iterate (the predictor
// in cycle 0), the molecule and the grid request.
void before_evaluation(molecule& mol, const irc_settings& set, irc_path& w, point_state& ps,
                       int it) {
  const int n = w.n, p = ps.p;
  double* xp = w.point(p);
  if (it == 0 && p >= 1) {
    const double* u = w.direction(p - 1);
    const double un = std::sqrt(vec_dot(u, u, n));
    if (un == 0.0) mp_fatal(" the path direction of point %d is zero: the path ends\n", p - 1);
    for (int i = 0; i < n; ++i) w.d[i] = -ps.radius * u[i] / un;
    const double* prev = w.point(p - 1);
    for (int i = 0; i < n; ++i) {
      w.c[i] = prev[i] + w.d[i];
      xp[i] = prev[i] + 2.0 * w.d[i];
      w.dx[i] = 2.0 * w.d[i];
    }
  }
  to_cartesian(mol, w, xp);
  mol_save(rec::molecule.name, mol);
  mol_write_group(mol, "mol>", false);
  mol_print_coordinates(mol.z, mol.xyz, mol.atoms, false);

  int adapt = 0;
  if (it == 0) {
    ps.reset = set.grid == 0;
    adapt = p == 0 ? set.grid : 0;
  } else if (!ps.reset && vec_max_abs(w.dx, n) < 10.0 * set.tolerance[1]) {
    std::printf("\n resetting the grid\n");
    ps.reset = true;
    adapt = set.grid;
  }
  ps.adapted = it >= 1 ? adapt : 0;
  dic_put(rec::grid_adapt, adapt);
}

// Node 0, after the evaluation of cycle `it` of a point p >= 1: update,
// trust test, the constrained step on the sphere, convergence and the stop
// test. Returns {converged, stop}.
std::pair<int, int> after_evaluation(const irc_settings& set, irc_path& w, point_state& ps, int it,
                                     double& trust, double tmin, double tmax) {
  const int n = w.n, p = ps.p;
  const i64 np = packed_size(n);
  const double energy = w.e[p];
  mem_array<double> h(np), v(static_cast<i64>(n) * n), values(n), gamma(n), y(n), hw(n);

  // Mass-weighted gradient and Hessian.
  if (set.exact)
    dic_read(rec::hessian.name, 0, h.data(), 8 * np);
  else
    dic_read(rec::opt_hx.name, 0, h.data(), 8 * np);
  mat_scale_outer(h.data(), w.ism, n);
  vec_copy(w.direction(p), w.g, n);
  double* g = w.g;

  std::printf("\n Optimization Cycle %2d:\n Energy = %14.8lf, change = %11.8lf\n", it, energy,
              energy - ps.e_prev);
  ps.e_prev = energy;

  vec_axpy(w.dg, g, 1.0, n);
  mat_vec(h.data(), w.dx, w.hdx, n, n, mode_packed, 1.0, 0.0);
  if (!set.exact && !(it >= 1 && ps.adapted)) {
    std::printf(" update H\n");
    bfgs_update(h.data(), w.dx, w.dg, w.hdx, n);
    mem_array<double> hx(np);
    vec_copy(hx.data(), h.data(), np);
    mat_scale_outer(hx.data(), w.sm, n);
    dic_write(rec::opt_hx.name, 0, hx.data(), 8 * np);
  }
  const double hh = vec_dot(w.hdx, w.hdx, n);
  const double r = hh > 0.0 ? vec_dot(w.dg, w.hdx, n) / hh : 1.0;
  // Cycle 0 judges the predictor, a step of 2R that the radius did not
  // bound: a good prediction over it lets the radius grow, a poor one says
  // nothing of the model within the radius and leaves it.
  if (std::fabs(r - 1.0) < 0.15)
    trust *= 2.0;
  else if (std::fabs(r - 1.0) > 0.3 && it > 0)
    trust *= 0.5;
  trust = std::clamp(trust, tmin, tmax);
  std::printf(" trust test = %8.5lf, trust radius = %7.5lf\n", r, trust);
  for (int i = 0; i < n; ++i) w.dg[i] = -g[i];

  // Position on the sphere about the pivot.
  double* xp = w.point(p);
  for (int i = 0; i < n; ++i) w.t[i] = xp[i] - w.c[i];
  const double rho = std::sqrt(vec_dot(w.t, w.t, n));
  vec_scale(w.t, 1.0 / rho, n);
  const double dn = std::sqrt(vec_dot(w.d, w.d, n));
  const double theta = std::acos(std::min(1.0, vec_dot(w.t, w.d, n) / dn));
  const double arc = theta > 1e-6
                         ? ps.radius * theta * std::cos(0.5 * theta) / std::sin(0.5 * theta)
                         : 2.0 * ps.radius;
  w.s[p] = set.back ? w.s[p - 1] - arc : w.s[p - 1] + arc;
  std::printf(" angle = %9.4lf (deg), arc length = %8.6lf\n", theta * 180.0 / pi, arc);

  // The Hessian with the radial direction split off (eigenvalue t.Ht + 100).
  mat_vec(h.data(), w.t, hw.data(), n, n, mode_packed, 1.0, 0.0);
  const double tw = vec_dot(w.t, hw.data(), n);
  sym_rank2_update(h.data(), hw.data(), w.t, n, n, mode_packed, -2.0, 1.0);
  sym_rank2_update(h.data(), w.t, w.t, n, n, mode_packed, 2.0 * tw + radial_shift, 1.0);
  eigen_serial(h.data(), v.data(), values.data(), n);
  mat_vec(v.data(), w.t, y.data(), n, n, mode_transposed, 1.0, 0.0);
  const int k = static_cast<int>(vec_argmax_abs(y.data(), n));
  const double overlap = y[k];
  double* last = v.data() + static_cast<i64>(n - 1) * n;
  if (k != n - 1) {
    vec_swap(v.data() + static_cast<i64>(k) * n, last, n);
    std::swap(values[k], values[n - 1]);
  }
  values[n - 1] -= radial_shift;
  if (overlap < 0.0) vec_scale(last, -1.0, n);

  // Tangential gradient, the multiplier of the sphere and the step.
  mat_vec(v.data(), g, gamma.data(), n, n, mode_transposed, 1.0, 0.0);
  const double gr = gamma[n - 1];
  double gperp2 = 0.0;
  for (int i = 0; i < n - 1; ++i) gperp2 += gamma[i] * gamma[i];
  const double mu = -gr / rho;
  for (int i = 0; i < n - 1; ++i) values[i] += mu;
  // The tangential step stays within half the radius, so that the radial
  // component below has a real value for every radius.
  vec_fill(y.data(), 0.0, n);
  level_shift_step(y.data(), gamma.data(), values.data(), nullptr, nullptr,
                   std::min(trust, 0.5 * rho), n - 1);
  const double yt2 = vec_dot(y.data(), y.data(), n - 1);
  y[n - 1] = std::sqrt(std::max(0.0, rho * rho - yt2)) - rho;
  mat_vec(v.data(), y.data(), w.dx, n, n, mode_dense, 1.0, 0.0);
  for (int i = 0; i < n; ++i)
    std::printf(" %3d g=%10.7lf h=%10.7lf d=%10.7lf\n", i, gamma[i], values[i], y[i]);

  const double dx2 = vec_dot(w.dx, w.dx, n);
  const bool gconv = gperp2 < set.tolerance[0] * set.tolerance[0];
  const bool xconv = dx2 < set.tolerance[1] * set.tolerance[1];
  const char* yes = " (converged)";
  const char* no = "            ";
  std::printf(" gradient = %10.8lf%s displacement = %10.8lf%s\n", std::sqrt(gperp2),
              gconv ? yes : no, std::sqrt(dx2), xconv ? yes : no);
  const int converged = gconv && xconv && ps.reset ? 1 : 0;
  if (converged) std::printf("\n OPTIMIZATION CONVERGED!\n");
  const int stop = (gr > 0.0 && theta > 0.25 * pi) || theta >= 0.5 * pi ? 1 : 0;
  if (stop) std::printf("\n Vicinity of a Stationary Point --- STOP.\n");
  const bool last_cycle = it == set.max_steps - 1;
  if (!converged && last_cycle)
    std::printf("\n OPTIMIZATION NOT CONVERGED in %d cycles!\n", set.max_steps);
  // The next iterate; a point that ends here keeps its evaluated structure.
  if (!converged && !stop && !last_cycle) vec_axpy(xp, w.dx, 1.0, n);
  return {converged, stop};
}

} // namespace

void irc_run() {
  const bool master = mp_master();
  pool_ptr<molecule> mol;
  irc_settings set;
  int n = 0;
  if (master) {
    std::printf("\n -----------------------------\n Intrinsic Reaction Coordinate\n"
                " -----------------------------\n");
    mol.reset(mol_load(false, rec::molecule.name));
    set.read();
    n = 3 * mol->atoms;
    std::int32_t have[3];
    dic_get_array(rec::have_e, have);
    if (set.saddle && have[2] <= 0)
      mp_fatal(" IRC needs the Hessian of the start structure: give it as h= of the $energy "
               "group, or start downhill with saddle=0\n");
    if (set.max_steps < 1)
      mp_fatal("*** error in '$optimize' : steps %d: every path point needs at least one cycle\n",
               set.max_steps);
  }
  irc_path w(master ? n : 0, master ? std::max(set.points + 1, 1) : 0);
  double trust = 0.0, tmin = 0.0, tmax = 0.0;
  if (master) {
    const double r0 = set.radius[0];
    tmax = std::min({set.trust[0], 0.5 * r0, r0});
    tmin = std::min(set.trust[1], tmax / 32.0);
    trust = 0.25 * tmax;
    start(*mol, set, w);
    std::fflush(stdout);
  }
  mp_bcast(&set.points, 1);
  mp_bcast(&set.max_steps, 1);
  mp_bcast(&set.exact, 1);

  int last = -1;
  for (int p = 0; p <= set.points; ++p) {
    point_state ps;
    ps.p = p;
    if (master) {
      ps.radius = p <= 1 ? set.radius[1] : set.radius[0];
      ps.e_prev = p >= 1 ? w.e[p - 1] : 0.0;
      if (p == 0)
        std::printf("\n Single Point Calculation:\n");
      else
        std::printf("\n Constrained Optimization for Path Point %2d:\n  radius=%10.8lf\n\n", p,
                    ps.radius);
    }
    int stop = 0;
    for (int it = 0; it < set.max_steps; ++it) {
      if (master) before_evaluation(*mol, set, w, ps, it);
      engine_evaluate(set.exact ? 2 : 1);
      if (master) {
        w.e[p] = dic_get(rec::energy);
        dic_read(rec::gradient.name, 0, w.g, 8 * static_cast<i64>(n));
        vec_mul(w.g, w.g, w.ism, n);
      }
      if (p == 0) {
        // The gradient change of the first constrained cycle is taken
        // against the start.
        if (master)
          for (int i = 0; i < n; ++i) w.dg[i] = -w.g[i];
        break;
      }
      int flags[2] = {0, 0};
      if (master) {
        const auto [converged, stopped] = after_evaluation(set, w, ps, it, trust, tmin, tmax);
        flags[0] = converged;
        flags[1] = stopped;
      }
      mp_bcast(flags, 2);
      stop = flags[1];
      if (flags[0] || flags[1]) break;
      if (master) std::fflush(stdout);
    }
    if (master) {
      print_point(*mol, w, p);
      std::fflush(stdout);
    }
    if (stop) break;
    last = p;
  }

  if (!master) return;
  std::printf("\n\n REACTION PATH:\n");
  for (int i = 0; i <= last; ++i) print_point(*mol, w, set.back ? last - i : i);
  path_plot_table(last + 1, w.s, w.e);
  std::fflush(stdout);
}

} // namespace molvane
