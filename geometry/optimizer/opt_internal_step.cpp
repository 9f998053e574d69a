#include "geometry/optimizer/opt_internal_step.h"

#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "coordinates/ic_bmatrix.h"
#include "coordinates/ic_generate.h"
#include "coordinates/ic_hessian.h"
#include "coordinates/ic_list.h"
#include "coordinates/ic_model_hessian.h"
#include "coordinates/ic_step_space.h"
#include "engine/energy_block.h"
#include "geometry/optimizer/opt_common.h"
#include "linalg/eigen.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_name = "Geomtery Optimization";
constexpr double constraint_weight = 100.0;
constexpr double pi = 3.141592653589793;

// The options and state of the running optimisation (node 0).
struct step_settings {
  int exact = 0, gterm = 0, saddle = 0, follow = 0, max_steps = 0, n = 0, nfix = 0, noise = 0;
  int grid = 0, newgrid = 0, print = 0;
  double tolerance[2] = {0, 0}, trust[3] = {0, 0, 0}, wr[3] = {0, 0, 0};

  void read() {
    exact = dic_get(rec::opt_exact);
    gterm = dic_get(rec::opt_gterm);
    saddle = dic_get(rec::opt_saddle);
    follow = dic_get(rec::opt_follow);
    dic_get_array(rec::opt_tolerance, tolerance);
    dic_get_array(rec::opt_trust, trust);
    dic_get_array(rec::opt_wr, wr);
    max_steps = dic_get(rec::opt_max_steps);
    n = dic_get(rec::opt_step);
    nfix = dic_get(rec::opt_nfix);
    noise = dic_get(rec::opt_noise);
    grid = dic_get(rec::grid);
    newgrid = dic_get(rec::opt_newgrid);
    print = dic_get(rec::opt_print);
  }
};

double wrap_angle(double d) {
  if (d >= pi) d -= 2 * pi;
  if (d <= -pi) d += 2 * pi;
  return d;
}

// The coordinate table with the given columns.
void print_table(const ic_record* list, int nq, std::initializer_list<ic_column> columns) {
  print_internal_coordinates(nq, reinterpret_cast<const std::int32_t*>(list),
                             std::span<const ic_column>(columns.begin(), columns.size()));
}

// Everything one call works with on node 0: the coordinate list at the
// current structure, its values and derivative blocks, the weights and the
// step space.
struct coordinate_state {
  int nx = 0, nq = 0, nv = 0, nc = 0;
  std::vector<ic_record> list;
  std::vector<int> fixed_at; // list position of each constrained coordinate
  std::vector<double> q, b, second, w, v;
};

void build_coordinates(coordinate_state& s, const molecule& mol, const step_settings& set) {
  const int atoms = mol.atoms;
  s.nx = 3 * atoms;
  s.nc = set.nfix;
  const int max_k = 3072 * atoms;
  s.list.assign(static_cast<std::size_t>(max_k) + set.nfix + 1, ic_record{0, -1, -1, -1, -1});
  const int nk = dic_get(rec::opt_nk);
  if (nk > 0) {
    dic_read_at(rec::opt_k, 0, std::span<ic_record>(s.list.data(), nk + 1));
  } else {
    ic_build_coordinates(s.list.data(), mol.xyz, mol.z, atoms, max_k);
  }
  std::vector<ic_record> kfix(set.nfix);
  dic_read_at(rec::opt_kfix, 0, std::span<ic_record>(kfix));
  s.fixed_at.resize(set.nfix);
  for (int j = 0; j < set.nfix; ++j) {
    const ic_record& r = kfix[j];
    s.fixed_at[j] = ic_find_coordinate(s.list.data(), r.type, r.i, r.j, r.k, r.l);
  }
  s.nq = ic_count(s.list.data());
  std::printf("  %4d cartesian, %4d internal coordinates\n", s.nx, s.nq);

  const int nq = s.nq, nx = s.nx;
  s.q.assign(nq, 0.0);
  s.b.assign(static_cast<std::size_t>(ic_block_size) * nq, 0.0);
  s.second.assign(static_cast<std::size_t>(ic_second_block_size) * nq, 0.0);
  ic_evaluate(s.list.data(), mol.xyz, s.q.data(), s.b.data(), s.second.data());
  s.w.assign(nq, 0.0);
  ic_fill_by_type(s.list.data(), s.w.data(), set.wr[0], set.wr[1], set.wr[2]);
  std::vector<double> directions(static_cast<std::size_t>(s.nc) * nq, 0.0);
  for (int j = 0; j < s.nc; ++j) {
    s.w[s.fixed_at[j]] = constraint_weight;
    directions[static_cast<std::size_t>(j) * nq + s.fixed_at[j]] = 1.0;
  }
  s.v.assign(static_cast<std::size_t>(nx) * nx, 0.0);
  ic_active_space(s.v.data(), s.b.data(), s.w.data(), directions.data(), s.list.data(), &s.nv, nx,
                  nq, s.nc);
  dic_write(rec::opt_vx.name, 0, s.v.data(), 8 * static_cast<i64>(s.nv) * nx);
  std::printf("  %4d independent variables\n", s.nv);
  if (s.nv < nx - 6) {
    print_table(s.list.data(), nq, {{"Value", s.q.data(), true}});
    mp_fatal("\n too few.\n");
  }
}

// q += B x and x += B^T q for the state's list.
void b_times(const coordinate_state& s, const double* x, double* q) {
  vec_fill(q, 0.0, s.nq);
  ic_b_times(s.list.data(), s.b.data(), x, q, s.nq);
}

// The followed mode of a saddle search: eigenvector number `follow` of the
// Hessian h (Cartesian, packed; with gterm the coordinate curvature of the
// gradient g taken out) in the step space, written to Opt.Tx.
void choose_followed_mode(const coordinate_state& s, const molecule& mol, std::vector<double> h,
                          const double* g, bool gterm, const step_settings& set) {
  const int nx = s.nx, nq = s.nq, nv = s.nv;
  std::vector<double> gq(nq);
  ic_gradient_to_internal(gq.data(), g, mol.xyz, s.b.data(), s.w.data(), s.list.data(), nx, nq);
  if (gterm) {
    std::printf(" include g\n");
    for (double& x : gq) x = -x;
    ic_curvature_matrix(h.data(), s.second.data(), gq.data(), s.list.data(), nx, nq, 0);
  }
  std::vector<double> hv(static_cast<std::size_t>(nx) * nv), a(packed_size(nv)),
      u(static_cast<std::size_t>(nv) * nv), lambda(nv), t(nx, 0.0);
  mat_mult_serial(h.data(), s.v.data(), hv.data(), nx, nx, nv, mode_packed, mode_dense, mode_dense,
                  1.0, 0.0);
  mat_mult_serial(s.v.data(), hv.data(), a.data(), nv, nx, nv, mode_transposed, mode_dense,
                  mode_packed, 1.0, 0.0);
  eigen_serial(a.data(), u.data(), lambda.data(), nv);
  const int f = set.follow;
  mat_vec(s.v.data(), u.data() + static_cast<i64>(f) * nv, t.data(), nx, nv, mode_dense, 1.0, 0.0);
  dic_write(rec::opt_tx.name, 0, t.data(), 8 * static_cast<i64>(nx));
  std::printf(" Lowest eigenvalues:");
  for (int i = 0; i <= std::min(f + 1, nv - 1); ++i) std::printf(" %8.5lf", lambda[i]);
  std::printf("\n chosen: %8.5lf\n", lambda[f]);
  if (set.print) {
    std::vector<double> bt(nq);
    b_times(s, t.data(), bt.data());
    print_table(s.list.data(), nq, {{"Value", s.q.data(), true}, {"Trans.Vec.", bt.data(), true}});
  }
}

// The set-up call: the starting Hessian and, for a saddle search, the
// followed mode.
void set_up(coordinate_state& s, const molecule& mol, step_settings& set) {
  const int nx = s.nx, nq = s.nq, nv = s.nv;
  const i64 np = packed_size(nx);
  std::int32_t have[3];
  dic_get_array(rec::have_e, have);
  const int flag = have[2];
  std::vector<double> h(np, 0.0), g(nx, 0.0);
  if (flag > 0) {
    dic_read(rec::hessian.name, 0, h.data(), 8 * np);
    dic_read(rec::gradient.name, 0, g.data(), 8 * static_cast<i64>(nx));
  } else if (flag < 0) {
    // The last optimisation's Cartesian Hessian holds the curvature of the
    // coordinates: the first step takes it out.
    dic_read(rec::opt_hx.name, 0, h.data(), 8 * np);
    dic_read(rec::opt_g.name, 0, g.data(), 8 * static_cast<i64>(nx));
    set.gterm = 1;
    dic_put(rec::opt_gterm, 1);
  } else if (!set.exact) {
    std::vector<double> k(nq);
    ic_model_force_constants(s.list.data(), mol.xyz, mol.z, k.data());
    ic_btwb_matrix(h.data(), s.b.data(), s.b.data(), k.data(), s.list.data(), nx, nq, 0);
    set.gterm = 0;
    dic_put(rec::opt_gterm, 0);
  }
  dic_write(rec::opt_hx.name, 0, h.data(), 8 * np);
  dic_write(rec::opt_g.name, 0, g.data(), 8 * static_cast<i64>(nx));

  if (set.saddle) {
    if (set.follow >= nv)
      mp_fatal("*** error in '$optimize' : follow %d, but there are %d independent variables\n",
               set.follow + 1, nv);
    if (flag == 0 && !set.exact) opt_saddle_needs_hessian();
    if (flag == 0)
      std::printf(" the followed mode is chosen from the Hessian of the first evaluation\n");
    else
      choose_followed_mode(s, mol, h, g.data(), set.gterm != 0, set);
  } else if (set.print) {
    ic_print_coordinates(s.list.data());
    print_table(s.list.data(), nq, {{"Value", s.q.data(), true}});
  }
  dic_put(rec::opt_newgrid, set.grid);
  dic_put(rec::grid_adapt, set.grid);
}

// Step coefficients s_k = -gamma_k / (mu + lambda_k) and the largest internal
// change of the step they make; dx and dq receive the step.
double shifted_step(const coordinate_state& s, const double* gamma, const double* lambda, double mu,
                    double* coef, double* dx, double* dq) {
  for (int k = 0; k < s.nv; ++k) coef[k] = gamma[k] == 0.0 ? 0.0 : -gamma[k] / (mu + lambda[k]);
  mat_vec(s.v.data(), coef, dx, s.nx, s.nv, mode_dense, 1.0, 0.0);
  b_times(s, dx, dq);
  return vec_max_abs(dq, s.nq);
}

// One block of the step space (vectors v_first .. v_first+count-1) turned
// into the eigenvectors of the Hessian h in it; eigenvalues into lambda.
void diagonalise_block(coordinate_state& s, const double* h, int first, int count, double* lambda) {
  if (count <= 0) return;
  const int nx = s.nx;
  double* vb = s.v.data() + static_cast<i64>(first) * nx;
  std::vector<double> hv(static_cast<std::size_t>(nx) * count), a(packed_size(count)),
      u(static_cast<std::size_t>(count) * count), rotated(static_cast<std::size_t>(nx) * count);
  mat_mult_serial(h, vb, hv.data(), nx, nx, count, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult_serial(vb, hv.data(), a.data(), count, nx, count, mode_transposed, mode_dense,
                  mode_packed, 1.0, 0.0);
  eigen_serial(a.data(), u.data(), lambda, count);
  mat_mult_serial(vb, u.data(), rotated.data(), nx, count, count, mode_dense, mode_dense,
                  mode_dense, 1.0, 0.0);
  vec_copy(vb, rotated.data(), static_cast<i64>(nx) * count);
}

// A regular step n >= 0; returns true when it converged.
bool regular_step(coordinate_state& s, molecule& mol, const step_settings& set, double e,
                  double de) {
  const int nx = s.nx, nq = s.nq, nv = s.nv, nc = s.nc, nf = nv - nc, n = set.n;
  const i64 np = packed_size(nx);
  const ic_record* list = s.list.data();
  double* x = mol.xyz;

  // Phase: history and grid segments.
  std::vector<std::int32_t> kgrid(n + 1);
  if (n > 0) dic_read_at(rec::opt_kgrid, 0, std::span<std::int32_t>(kgrid.data(), n));
  kgrid[n] = n == 0 ? 0 : kgrid[n - 1] + (set.noise && set.newgrid ? 1 : 0);
  dic_write_at(rec::opt_kgrid, n, std::span<const std::int32_t>(&kgrid[n], 1));
  int h_count = 0;
  for (int m = n - 1; m >= 0 && h_count < 2 && kgrid[m] == kgrid[m + 1]; --m) ++h_count;
  std::vector<double> gx(nx);
  dic_read(rec::gradient.name, 0, gx.data(), 8 * static_cast<i64>(nx));
  dic_write_at(rec::opt_x, static_cast<i64>(n) * nx, std::span<const double>(x, nx));
  dic_write_at(rec::opt_g, static_cast<i64>(n) * nx, std::span<const double>(gx));
  std::vector<double> h(np);
  int gterm = set.gterm;
  if (set.exact) {
    dic_read(rec::hessian.name, 0, h.data(), 8 * np);
    dic_write(rec::opt_hx.name, 0, h.data(), 8 * np);
    gterm = 1;
    // A saddle search without a given Hessian chooses its mode from the
    // first evaluated one.
    std::int32_t flag = 0;
    dic_read_at(rec::have_e, 2, std::span<std::int32_t>(&flag, 1));
    if (set.saddle && n == 0 && flag == 0) choose_followed_mode(s, mol, h, gx.data(), true, set);
  } else {
    dic_read(rec::opt_hx.name, 0, h.data(), 8 * np);
  }

  // Phase: trust-test quantity over the last step.
  double rho = 0.0;
  if (h_count > 0) {
    std::vector<double> xp(nx), gp(nx), qp(nq), bp(static_cast<std::size_t>(ic_block_size) * nq),
        dq(nq), gqp(nq), gq(nq), p(nq);
    dic_read_at(rec::opt_x, static_cast<i64>(n - 1) * nx, std::span<double>(xp));
    dic_read_at(rec::opt_g, static_cast<i64>(n - 1) * nx, std::span<double>(gp));
    ic_evaluate(list, xp.data(), qp.data(), bp.data(), nullptr);
    for (int k = 0; k < nq; ++k) dq[k] = s.q[k] - qp[k];
    ic_wrap_torsions(list, dq.data());
    ic_gradient_to_internal(gqp.data(), gp.data(), xp.data(), bp.data(), s.w.data(), list, nx, nq);
    ic_gradient_to_internal(gq.data(), gx.data(), x, s.b.data(), s.w.data(), list, nx, nq);
    ic_hessian_product(p.data(), dq.data(), h.data(), gx.data(), x, s.b.data(), s.second.data(),
                       s.w.data(), list, nx, nq);
    double dgp = 0.0, pp = 0.0;
    for (int k = 0; k < nq; ++k) {
      dgp += (gq[k] - gqp[k]) * p[k];
      pp += p[k] * p[k];
    }
    rho = pp > 0.0 ? dgp / pp - 1.0 : 0.0;
  }

  // Phase: Hessian update over the last steps on the same grid.
  if (!set.exact && h_count > 0) {
    std::vector<double> xs(static_cast<std::size_t>(h_count + 1) * nx),
        gs(static_cast<std::size_t>(h_count + 1) * nx);
    dic_read_at(rec::opt_x, static_cast<i64>(n - h_count) * nx, std::span<double>(xs));
    dic_read_at(rec::opt_g, static_cast<i64>(n - h_count) * nx, std::span<double>(gs));
    opt_hessian_update(h.data(), xs.data(), gs.data(), s.w.data(), list, nx, nq, h_count + 1,
                       set.saddle ? 1 : 0);
    dic_write(rec::opt_hx.name, 0, h.data(), 8 * np);
  }

  // Phase: Hessian and gradient in the step space.
  std::vector<double> ht(h);
  if (gterm || n > 0) {
    std::printf(" include g\n");
    std::vector<double> gq(nq);
    ic_gradient_to_internal(gq.data(), gx.data(), x, s.b.data(), s.w.data(), list, nx, nq);
    for (double& v : gq) v = -v;
    ic_curvature_matrix(ht.data(), s.second.data(), gq.data(), list, nx, nq, 0);
  }
  std::vector<double> lambda(nv), gamma(nv), coef(nv, 0.0), dx(nx), dq(nq), gint(nq), gcart(nx);
  diagonalise_block(s, ht.data(), 0, nf, lambda.data());
  diagonalise_block(s, ht.data(), nf, nc, lambda.data() + nf);
  mat_vec(s.v.data(), gx.data(), gamma.data(), nv, nx, mode_transposed, 1.0, 0.0);
  std::vector<double> gamma_kept(gamma.begin() + nf, gamma.end());
  std::fill(gamma.begin() + nf, gamma.end(), 0.0);
  mat_vec(s.v.data(), gamma.data(), dx.data(), nx, nv, mode_dense, 1.0, 0.0);
  b_times(s, dx.data(), gint.data());
  vec_mul(gint.data(), gint.data(), s.w.data(), nq);
  vec_fill(gcart.data(), 0.0, nx);
  ic_bt_times(list, s.b.data(), gint.data(), gcart.data(), nq);
  const double g_int = vec_max_abs(gint.data(), nq), g_cart = vec_max_abs(gcart.data(), nx);
  std::printf(" max. gradient     = %9.7lf (internal), %9.7lf (cartesian)\n", g_int, g_cart);

  // Phase: trust radius.
  double r = set.trust[2];
  if (h_count > 0) {
    // A step whose energy change the quadratic model predicted (within a
    // factor of two) was within the model's reach, however the change of
    // the internal gradient came out: for a group turning about a bond, the
    // redundant torsions' gradients are predicted poorly while the energy is
    // predicted to a few per cent, and the gradient test alone would keep
    // the radius at its minimum for the whole turn.
    const double predicted = dic_get(rec::opt_de);
    const bool energy_fits =
        de < 0.0 && predicted < 0.0 && de / predicted > 0.5 && de / predicted < 2.0;
    bool shrink = de > 0.0 || (std::fabs(rho) > 1.5 && !energy_fits);
    bool grow_first = de < 0.0 && (std::fabs(rho) < 1.0 || energy_fits);
    if (set.saddle) {
      // The energy says little at a saddle point: the rise of the largest
      // projected Cartesian gradient component since the last step stands
      // in for it.
      const double g_prev = dic_get(rec::opt_gprev);
      const double rise = g_cart - g_prev;
      shrink = (rise > 0.0 && std::fabs(rho) > 0.5) || std::fabs(rho) > 1.5;
      grow_first = rise < -0.25 * g_prev && std::fabs(rho) < 1.0;
    }
    if (shrink) r *= 0.5;
    if (grow_first || std::fabs(rho) < 0.25) r *= std::sqrt(2.0);
    r = std::min(std::max(r, set.trust[1]), set.trust[0]);
    std::printf(" trust test =%10.7lf, trust radius =%10.7lf\n", rho, r);
  }
  dic_put(rec::opt_gprev, g_cart);

  // Phase: the step.
  std::vector<double> t_int;
  if (set.saddle && nv > 0) {
    std::vector<double> t(nx), tw(nq), bt(nx), overlap(nv);
    dic_read(rec::opt_tx.name, 0, t.data(), 8 * static_cast<i64>(nx));
    b_times(s, t.data(), tw.data());
    // The carried mode keeps the length its internal image had at the last
    // structure; measured in the metric of this one it is divided out, so
    // that the overlap with the unit vectors of the step space is a cosine.
    double tt = 0.0;
    for (int i = 0; i < nq; ++i) tt += s.w[i] * tw[i] * tw[i];
    vec_mul(tw.data(), tw.data(), s.w.data(), nq);
    vec_fill(bt.data(), 0.0, nx);
    ic_bt_times(list, s.b.data(), tw.data(), bt.data(), nq);
    mat_vec(s.v.data(), bt.data(), overlap.data(), nv, nx, mode_transposed, 1.0, 0.0);
    if (tt > 0.0) vec_scale(overlap.data(), 1.0 / std::sqrt(tt), nv);
    const int k = static_cast<int>(vec_argmax_abs(overlap.data(), nv));
    if (k != 0) {
      std::swap(lambda[0], lambda[k]);
      std::swap(gamma[0], gamma[k]);
      vec_swap(s.v.data(), s.v.data() + static_cast<i64>(k) * nx, nx);
    }
    t_int.assign(nq, 0.0);
    b_times(s, s.v.data(), t_int.data());
    std::printf(" curvature = %8.5lf, overlap = %6.4lf\n", lambda[0], std::fabs(overlap[k]));
    lambda[0] = -lambda[0];
    gamma[0] = -gamma[0];
  }
  // Components far below the largest are rounding noise of the
  // eigenvectors (a symmetric structure has exact zeros there); a level
  // shift just above a negative eigenvalue would blow them up into a step
  // that breaks the symmetry.
  const double gamma_max = nv > 0 ? vec_max_abs(gamma.data(), nv) : 0.0;
  for (double& g : gamma)
    if (std::fabs(g) <= 1e-10 * gamma_max) g = 0.0;
  const double lambda_min = nv > 0 ? lambda[vec_argmin(lambda.data(), nv)] : 0.0;
  const double newton =
      shifted_step(s, gamma.data(), lambda.data(), 0.0, coef.data(), dx.data(), dq.data());
  if (lambda_min >= 0.0 && newton <= r) {
    r = newton;
  } else {
    double a = lambda_min < 0.0 ? -1.0000000001 * lambda_min : 0.0;
    double b = a + 1e10, mu = a, m = 0.0;
    for (int it = 0; it < 128; ++it) {
      mu = (a + b) / 2;
      m = shifted_step(s, gamma.data(), lambda.data(), mu, coef.data(), dx.data(), dq.data());
      if (m > r) {
        a = mu;
        if (b - mu <= 1e-10 * b) break;
      } else {
        b = mu;
        if (mu - a <= 1e-10 * mu) break;
      }
    }
    std::printf(" Lagrangian multiplier = %10.6lf\n", mu);
    r = m;
  }
  dic_write_at(rec::opt_trust, 2, std::span<const double>(&r, 1));
  if (set.saddle && nv > 0) {
    lambda[0] = -lambda[0];
    gamma[0] = -gamma[0];
  }
  double predicted = 0.0;
  for (int k = 0; k < nv; ++k)
    predicted += coef[k] * gamma[k] + 0.5 * lambda[k] * coef[k] * coef[k];
  dic_put(rec::opt_de, predicted);

  // Constraint components: to first order they bring every constrained
  // coordinate to its target.
  if (nc > 0) {
    std::vector<double> rfix(nc), d(nc), a(static_cast<std::size_t>(nc) * nc), col(nq);
    dic_read_at(rec::opt_rfix, 0, std::span<double>(rfix));
    for (int j = 0; j < nc; ++j) {
      const int c = s.fixed_at[j];
      d[j] = s.q[c] - rfix[j];
      if (list[c].type == ic_torsion_type) d[j] = wrap_angle(d[j]);
    }
    // a[k][j]: change of constrained coordinate j per unit step along v_{nf+k}.
    for (int k = 0; k < nc; ++k) {
      b_times(s, s.v.data() + static_cast<i64>(nf + k) * nx, col.data());
      for (int j = 0; j < nc; ++j) a[static_cast<std::size_t>(k) * nc + j] = col[s.fixed_at[j]];
    }
    std::vector<double> sm(packed_size(nc)), u(static_cast<std::size_t>(nc) * nc), sigma(nc);
    for (int i = 0; i < nc; ++i)
      for (int k = 0; k <= i; ++k) {
        double sum = 0.0;
        for (int j = 0; j < nc; ++j)
          sum += a[static_cast<std::size_t>(i) * nc + j] * a[static_cast<std::size_t>(k) * nc + j];
        sm[packed_slot(i, k)] = sum;
      }
    eigen_serial(sm.data(), u.data(), sigma.data(), nc);
    if (sigma[0] <= 1e-8) {
      // A^T U, column k for eigenvector k.
      std::vector<double> atu(static_cast<std::size_t>(nc) * nc, 0.0);
      for (int k = 0; k < nc; ++k)
        for (int j = 0; j < nc; ++j)
          for (int i = 0; i < nc; ++i)
            atu[static_cast<std::size_t>(k) * nc + j] +=
                a[static_cast<std::size_t>(i) * nc + j] * u[static_cast<std::size_t>(k) * nc + i];
      std::printf("s:\n");
      print_matrix(sigma.data(), 1, nc);
      std::printf("v:\n");
      print_matrix(atu.data(), nc, nc);
      mp_fatal("\n Constraints are not independent!\n");
    }
    // s_c = -U diag(1/sigma) U^T A d.
    std::vector<double> ad(nc, 0.0), y(nc, 0.0);
    for (int i = 0; i < nc; ++i)
      for (int j = 0; j < nc; ++j) ad[i] += a[static_cast<std::size_t>(i) * nc + j] * d[j];
    for (int k = 0; k < nc; ++k) {
      const double* uk = u.data() + static_cast<i64>(k) * nc;
      const double f = vec_dot(uk, ad.data(), nc) / sigma[k];
      vec_axpy(y.data(), uk, f, nc);
    }
    for (int k = 0; k < nc; ++k) {
      coef[nf + k] = -y[k];
      gamma[nf + k] = gamma_kept[k];
    }
  }
  mat_vec(s.v.data(), coef.data(), dx.data(), nx, nv, mode_dense, 1.0, 0.0);
  b_times(s, dx.data(), dq.data());
  std::printf(" max. displacement = %9.7lf (internal), %9.7lf (cartesian)\n",
              vec_max_abs(dq.data(), nq), vec_max_abs(dx.data(), nx));
  if (set.print) {
    std::printf("    i     g(i)       h(i)       d(i)   \n");
    for (int k = 0; k < nv; ++k)
      std::printf("%5d %10.6lf %10.6lf %10.6lf \n", k + 1, gamma[k], lambda[k], coef[k]);
  }

  // Phase: the new structure.
  std::vector<double> x_old(x, x + nx), q_old(s.q), target(nq), change(nq);
  for (int k = 0; k < nq; ++k) target[k] = s.q[k] + dq[k];
  ic_to_cartesian(x, target.data(), s.w.data(), list, nx, nq, 1);
  for (int k = 0; k < nq; ++k) change[k] = target[k] - q_old[k];
  ic_wrap_torsions(list, change.data());
  const double d_int = vec_max_abs(change.data(), nq);
  double d_cart = 0.0;
  for (int i = 0; i < nx; ++i) d_cart = std::max(d_cart, std::fabs(x[i] - x_old[i]));
  std::printf(" max. displacement = %9.7lf (internal), %9.7lf (cartesian)\n", d_int, d_cart);
  if (set.print)
    print_table(list, nq,
                {{"Old value", q_old.data(), true},
                 {"Gradient", gint.data(), false},
                 {"Change", change.data(), true},
                 {"New value", target.data(), true}});

  const bool converged = g_int < set.tolerance[0] && d_int < set.tolerance[1];
  if (converged) {
    std::printf(" OPTIMIZATION CONVERGED in %d steps!\n", n);
    vec_copy(x, x_old.data(), nx);
  } else if (n + 1 == set.max_steps) {
    // Out of steps: the structure stays the last one evaluated, whose
    // energy, gradient and Hessian the records hold.
    std::printf(" OPTIMIZATION NOT CONVERGED in %d steps!\n", set.max_steps);
    vec_copy(x, x_old.data(), nx);
  } else {
    opt_check_finite(x, nx);
    std::vector<double> qn(nq), bn(static_cast<std::size_t>(ic_block_size) * nq),
        sn(static_cast<std::size_t>(ic_second_block_size) * nq),
        vp(static_cast<std::size_t>(nx) * nx), p(np), hn(np);
    ic_evaluate(list, x, qn.data(), bn.data(), sn.data());
    if (n == 0 && !gterm) {
      // The starting Hessian served as it stands, without the curvature of
      // the coordinates (a model Hessian is one in internal coordinates):
      // the Cartesian Hessian carried to the new structure has it.
      std::vector<double> gq(nq);
      ic_gradient_to_internal(gq.data(), gx.data(), x_old.data(), s.b.data(), s.w.data(), list, nx,
                              nq);
      ic_curvature_matrix(h.data(), s.second.data(), gq.data(), list, nx, nq, 0);
    }
    int np_old = 0;
    ic_active_space(vp.data(), s.b.data(), s.w.data(), nullptr, list, &np_old, nx, nq, 0);
    mat_mult_serial(vp.data(), vp.data(), p.data(), nx, np_old, nx, mode_dense, mode_transposed,
                    mode_packed, 1.0, 0.0);
    ic_hessian_transfer(hn.data(), h.data(), gx.data(), p.data(), q_old.data(), s.b.data(),
                        s.second.data(), qn.data(), bn.data(), sn.data(), s.w.data(), list, nx, nq);
    dic_write(rec::opt_hx.name, 0, hn.data(), 8 * np);
    if (set.saddle) {
      std::vector<double> t(nx);
      ic_cartesian_step(t.data(), t_int.data(), x, bn.data(), s.w.data(), list, nx, nq);
      dic_write(rec::opt_tx.name, 0, t.data(), 8 * static_cast<i64>(nx));
    }
    opt_grid_rule(g_int, n);
    mol_save(rec::molecule.name, mol);
  }

  if (converged) {
    mol_write_group(mol, "MOL>", false);
    std::printf("MOL> Energy = %15.8lf\n", e);
  } else {
    mol_write_group(mol, "mol>", false);
  }
  mol_print_coordinates(mol.z, mol.xyz, mol.atoms, false);
  if (set.print)
    print_energy_block("", "", rec::opt_hx.name, "", "", "", "", mol.atoms, "opt>", -1);
  return converged;
}

void node0_step(molecule& mol) {
  step_settings set;
  set.read();
  const int n = set.n;
  std::printf("\n Geometry Optimization Step %d:\n", n + 1);
  double e = 0.0, de = 0.0;
  if (n >= 0) {
    e = dic_get(rec::energy);
    dic_write_at(rec::opt_e, n, std::span<const double>(&e, 1));
    std::printf(" Energy:        %15.8lf\n", e);
    if (n > 0) {
      double e_prev = 0.0;
      dic_read_at(rec::opt_e, n - 1, std::span<double>(&e_prev, 1));
      de = e - e_prev;
      std::printf(" Energy change:     %11.8lf (actual)\n                    %11.8lf (predicted)\n",
                  de, dic_get(rec::opt_de));
    }
  }
  coordinate_state s;
  build_coordinates(s, mol, set);
  bool converged = false;
  if (n < 0)
    set_up(s, mol, set);
  else
    converged = regular_step(s, mol, set, e, de);
  const int next = n + 1;
  const int exits = converged || next == set.max_steps ? 1 : 0;
  if (n < 0 && exits) std::printf(" OPTIMIZATION NOT CONVERGED in %d steps!\n", 0);
  dic_put(rec::opt_exits, exits);
  dic_put(rec::opt_step, next);
  std::fflush(stdout);
}

} // namespace

int ic_find_coordinate(ic_record* list, int type, int i, int j, int k, int l) {
  const int kind = std::abs(type);
  if (kind == 0 || kind > 5) return -1;
  int count = 0;
  int found = -1;
  for (; list[count].type != 0; ++count) {
    const ic_record& r = list[count];
    if (found >= 0 || r.type != kind) continue;
    bool same = false;
    switch (kind) {
    case ic_stretch_type:
      same = (r.i == i && r.j == j) || (r.i == j && r.j == i);
      break;
    case ic_bend_type:
      same = r.j == j && ((r.i == i && r.k == k) || (r.i == k && r.k == i));
      break;
    case ic_torsion_type:
      same = (r.i == i && r.j == j && r.k == k && r.l == l) ||
             (r.i == l && r.j == k && r.k == j && r.l == i);
      break;
    default:
      same = r.i == i && r.j == j && r.k == k && r.l == l;
    }
    if (same) found = count;
  }
  if (found >= 0) {
    if (type < 0)
      for (int m = found; m < count; ++m) list[m] = list[m + 1];
    return found;
  }
  if (type < 0) return count;
  list[count] = ic_record{type, i, j, k, l};
  list[count + 1] = ic_record{0, -1, -1, -1, -1};
  return count;
}

void opt_internal_step() {
  timer(timer_name, '-');
  {
    pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
    if (mp_master()) node0_step(*mol);
  }
  timer(timer_name, '+');
  timer(timer_name, 'r');
}

} // namespace molvane
