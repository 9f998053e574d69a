/*
 * Walks a row of points from one structure to another and relaxes each inner point while its
 * fraction of the way, a ratio of distances to the two ends in internal coordinates, is held
 * fixed. The end points are evaluated once and left as they are; an inner point starts from the
 * finished structure of its predecessor, is moved onto its fraction and then takes constrained
 * Newton steps. Node 0 carries the state from cycle to cycle, with the Hessian and the history of
 * the current point in records, while the other nodes follow the broadcast flags. The points
 * therefore have to run in order, since trust radius and Hessian pass from each to the next.
 */
#include "geometry/paths/transit.h"

#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "engine/engine.h"
#include "coordinates/ic_bmatrix.h"
#include "coordinates/ic_generate.h"
#include "coordinates/ic_hessian.h"
#include "coordinates/ic_list.h"
#include "coordinates/ic_model_hessian.h"
#include "coordinates/ic_step_space.h"
#include "geometry/paths/path_plot_table.h"
#include "geometry/paths/two_structures.h"
#include "linalg/eigen.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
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
using dvec = std::vector<double>;

constexpr double weight_stretch = 1.0, weight_bend = 0.25, weight_other = 0.125;
// Bounds both the placement of a new point and the return to the surface within a cycle.
constexpr int correction_passes = 16;

struct transit_settings {
  int points = 0, exact = 0, max_steps = 0, grid = 0;
  // trust[0] is the upper limit, trust[1] the lower limit and trust[2] the starting value of the
  // trust radius.
  double tolerance = 0.0, trust[3] = {0, 0, 0};
};

// Node 0's state of the whole task.
struct transit_state {
  transit_settings set;
  int nx = 0, nq = 0;
  std::vector<ic_record> list;
  // w, r0 and r1 run over the nq internal coordinates; s holds the target fraction of each point.
  dvec w, r0, r1, s;
  // e_prev and predicted come from the previous cycle of the same point, and are compared with the
  // new energy to adjust trust.
  double trust = 0.0, e_prev = 0.0, predicted = 0.0;
  // ga is the grid request for the coming evaluation; during the next cycle it still tells whether
  // that evaluation had a new grid. lmin is the lowest decade of the gradient so far.
  int ga = 0, lmin = 0;
  // A running number of the grid for each evaluation of the current point; energies and gradients
  // with equal numbers can be compared.
  std::vector<std::int32_t> kgrid;
  dvec x_old; // structure of the last evaluation of the current point

  double* row(dvec& v, int r) const { return v.data() + static_cast<std::size_t>(r) * nx; }
};

// P0, P1 of the values q (wrapped), and the fraction with its derivatives.
double fraction(const transit_state& st, const double* q, double* p0, double* p1, double* d,
                double* d2, double* c) {
  // p0 and p1 are the displacements of q from the two ends; c receives the three coefficients of
  // the fraction's second derivative.
  path_difference(st.list, q, st.r0.data(), p0);
  path_difference(st.list, q, st.r1.data(), p1);
  return path_transit_coordinate(p0, p1, d, d2, c, c + 1, c + 2, st.nq);
}

void no_root_warning(double t) {
  std::printf(" no structure on this line has the fraction %10.6lf: the correction stops here\n",
              t);
}

// Node 0, cycle -1: the point's structure before its first evaluation.
void place_point(transit_state& st, dvec& px, int r) {
  const int nx = st.nx, nq = st.nq, np = st.set.points;
  double* x = st.row(px, r);
  // The two end points skip this and keep the input structures.
  if (r > 0 && r < np - 1) {
    // The predecessor's row is final by now, so the search starts from a relaxed structure close
    // by.
    vec_copy(x, st.row(px, r - 1), nx);
    dvec q(nq), p0(nq), p1(nq), d(nq), d2(nq), c(3);
    for (int pass = 0; pass < correction_passes; ++pass) {
      ic_evaluate(st.list.data(), x, q.data(), nullptr, nullptr);
      fraction(st, q.data(), p0.data(), p1.data(), d.data(), d2.data(), c.data());
      path_print_coordinates(st.list, {{"R0", st.r0.data(), true},
                                       {"R", q.data(), true},
                                       {"R1", st.r1.data(), true},
                                       {"P0", p0.data(), true},
                                       {"P1", p1.data(), true},
                                       {"Pr", d.data(), false}});
      double step = 0.0;
      if (!path_transit_correction(p0.data(), p1.data(), d.data(), &step, st.s[r], nq)) {
        no_root_warning(st.s[r]);
        break;
      }
      std::printf(" s=%10.6lf, ds=%10.6lf\n", st.s[r], step);
      // The step is tested before it is applied: a structure already on its fraction stays
      // untouched.
      if (std::fabs(step) < st.set.tolerance) break;
      // Moves along d, the gradient of the fraction, which changes the fraction fastest for a
      // given displacement.
      vec_axpy(q.data(), d.data(), step, nq);
      ic_to_cartesian(x, q.data(), st.w.data(), st.list.data(), nx, nq, 1);
    }
  }
  dic_write_at(rec::path_x, static_cast<i64>(r) * nx, std::span<const double>(x, nx));
  // Each point asks for a new grid at its first evaluation, if the theory has one.
  st.ga = st.set.grid;
}

// Node 0, cycle i >= 0 of the inner point r after its evaluation. Returns 1
// when the point has converged; the next structure is left in row r of px.
int optimize_cycle(transit_state& st, dvec& px, dvec& pg, const dvec& pe, int r, int i) {
  const int nx = st.nx, nq = st.nq;
  const ic_record* list = st.list.data();
  const transit_settings& set = st.set;
  double* x = st.row(px, r);
  const double e = pe[r];
  dvec g(st.row(pg, r), st.row(pg, r) + nx);

  // Trust radius from the last predicted change.
  double de = 0.0, p = 0.0;
  // The radius is not reset at i = 0, so a new point inherits that of its predecessor. After a new
  // grid the energy change also contains the change of grid and says nothing about the model, so
  // the radius is left alone.
  if (i > 0) {
    de = e - st.e_prev;
    p = st.predicted;
    if (st.ga == 0) {
      // Both changes are normally negative. With a predicted -0.010, an actual -0.002 lies above
      // -0.0025 and halves the radius, -0.0098 lies below -0.0095 and widens it by half, and
      // values between keep it.
      if (de > 0.25 * p) st.trust *= 0.5;
      if (de < 0.95 * p) st.trust *= 1.5;
    }
    st.trust = std::clamp(st.trust, set.trust[1], set.trust[0]);
  }
  std::printf("\n\n Optimization Cycle %2d for Point %2d:\n Energy = %16.8lf, Change = "
              "%12.8lf/%12.8lf\n Trust Radius = %10.8lf\n",
              i, r, e, de, p, st.trust);
  st.e_prev = e;

  // Update from the evaluations of this point since the last new grid.
  const i64 np = packed_size(nx);
  mem_array<double> hx(np);
  dic_read(rec::opt_hx.name, 0, hx.data(), 8 * np);
  int u = 0;
  if (i == 0) {
    st.kgrid.assign(1, 0);
  } else {
    // ga still holds the request made for the evaluation just finished, so a new grid starts a new
    // number here.
    st.kgrid.push_back(st.kgrid[i - 1] + (st.ga ? 1 : 0));
    // Counts back over at most four evaluations on the same grid. With the numbers 0, 0, 1, 1 at i
    // = 3, j = 2 counts and j = 1 ends the loop, so u = 1 and two structures enter the update.
    for (int j = i - 1; j >= 0 && u < 4 && st.kgrid[j] == st.kgrid[i]; --j) ++u;
  }
  dic_write_at(rec::opt_kgrid, 0, std::span<const std::int32_t>(st.kgrid));
  if (!set.exact && u > 0) {
    dvec xs(static_cast<std::size_t>(u + 1) * nx), gs(static_cast<std::size_t>(u + 1) * nx);
    dic_read_at(rec::opt_x, static_cast<i64>(i - u) * nx, std::span<double>(xs));
    dic_read_at(rec::opt_g, static_cast<i64>(i - u) * nx, std::span<double>(gs));
    opt_hessian_update(hx.data(), xs.data(), gs.data(), st.w.data(), list, nx, nq, u + 1, 0);
    // Stored before the constraint terms are added below, so the record holds the Hessian of the
    // energy alone, from which the next cycle and the next point continue.
    dic_write(rec::opt_hx.name, 0, hx.data(), 8 * np);
  }

  // The constraint and its Cartesian images.
  dvec q(nq), b(static_cast<std::size_t>(ic_block_size) * nq), p0(nq), p1(nq), d(nq), d2(nq),
      c(3, 0.0), dc(nx, 0.0), dc2(nx, 0.0);
  ic_evaluate(list, x, q.data(), b.data(), nullptr);
  fraction(st, q.data(), p0.data(), p1.data(), d.data(), d2.data(), c.data());
  // The chain rule through B: dc is the Cartesian gradient of the fraction, dc2 the image of the
  // companion vector d2.
  ic_bt_times(list, b.data(), d.data(), dc.data(), nq);
  ic_bt_times(list, b.data(), d2.data(), dc2.data(), nq);

  // Step space with the constraint direction last.
  mem_array<double> v(static_cast<i64>(nx) * nx);
  int m = 0;
  ic_active_space(v.data(), b.data(), st.w.data(), d.data(), list, &m, nx, nq, 1);
  std::printf("  %3d independent variables\n", m);
  dic_write(rec::opt_vx.name, 0, v.data(), 8 * static_cast<i64>(m) * nx);
  auto vk = [&](int k) { return v.data() + static_cast<i64>(k) * nx; };
  const double* vc = vk(m - 1);
  // Makes the gradient of E + lambda s vanish along the constraint direction, so just the free
  // directions are left to relax.
  const double lambda = -vec_dot(vc, g.data(), nx) / vec_dot(vc, dc.data(), nx);

  // Hessian of the Lagrangian, projected on the step space.
  dvec wc(nq, lambda * c[0]);
  ic_btwb_matrix(hx.data(), b.data(), b.data(), wc.data(), list, nx, nq, 0);
  sym_rank2_update(hx.data(), dc.data(), dc.data(), nx, nx, mode_packed, lambda * c[1], 1.0);
  sym_rank2_update(hx.data(), dc.data(), dc2.data(), nx, nx, mode_packed, 2.0 * lambda * c[2], 1.0);
  mem_array<double> hv(static_cast<i64>(nx) * m), hl(packed_size(m));
  mat_mult_serial(hx.data(), v.data(), hv.data(), nx, nx, m, mode_packed, mode_dense, mode_dense,
                  1.0, 0.0);
  mat_mult_serial(v.data(), hv.data(), hl.data(), m, nx, m, mode_transposed, mode_dense,
                  mode_packed, 1.0, 0.0);
  const int mf = m - 1; // free directions
  dvec ev(m), gamma(m), t(m, 0.0);
  // Read before the diagonalisation, which works on hl. The constraint direction is the last row,
  // so the leading mf x mf block holds the free directions alone.
  ev[mf] = hl[packed_slot(mf, mf)];
  {
    mem_array<double> uvec(static_cast<i64>(std::max(mf, 1)) * std::max(mf, 1)),
        rotated(static_cast<i64>(nx) * std::max(mf, 1));
    eigen_serial(hl.data(), uvec.data(), ev.data(), mf);
    if (mf > 0) {
      mat_mult_serial(v.data(), uvec.data(), rotated.data(), nx, mf, mf, mode_dense, mode_dense,
                      mode_dense, 1.0, 0.0);
      // Replaces the free directions by the eigenvectors of their block; column mf, the constraint
      // direction, stays. gamma below must be formed after this to match the eigenvalues.
      vec_copy(v.data(), rotated.data(), static_cast<i64>(nx) * mf);
    }
  }
  mat_vec(v.data(), g.data(), gamma.data(), m, nx, mode_transposed, 1.0, 0.0);

  // Gradient in the free directions.
  dvec gp(nx, 0.0), gint(nq, 0.0), gcart(nx, 0.0);
  // Leaves out k = mf: the pull along the constraint direction is balanced by lambda and must not
  // count in the convergence test.
  for (int k = 0; k < mf; ++k) vec_axpy(gp.data(), vk(k), gamma[k], nx);
  ic_b_times(list, b.data(), gp.data(), gint.data(), nq);
  vec_mul(gint.data(), gint.data(), st.w.data(), nq);
  ic_bt_times(list, b.data(), gint.data(), gcart.data(), nq);
  const double gmax = vec_max_abs(gint.data(), nq);
  std::printf(" Gradient     = %9.7lf, %9.7lf (cart)\n", gmax, vec_max_abs(gcart.data(), nx));

  // Newton step in the free space, level-shifted into the trust radius.
  dvec dx(nx), dq(nq);
  // Builds the Cartesian step from the first count directions and its internal image dq. The
  // returned length is the largest internal component, the measure that the trust radius limits.
  auto form_step = [&](int count) {
    vec_fill(dx.data(), 0.0, nx);
    for (int k = 0; k < count; ++k) vec_axpy(dx.data(), vk(k), t[k], nx);
    vec_fill(dq.data(), 0.0, nq);
    ic_b_times(list, b.data(), dx.data(), dq.data(), nq);
    return vec_max_abs(dq.data(), nq);
  };
  auto shifted = [&](double mu) {
    // A denominator of exactly zero gives no step along that direction instead of a division by
    // zero.
    for (int k = 0; k < mf; ++k) t[k] = ev[k] + mu != 0.0 ? -gamma[k] / (ev[k] + mu) : 0.0;
    return form_step(mf);
  };
  double dqmax = shifted(0.0);
  std::printf(" Displacement = %9.7lf, %9.7lf (cart)\n", dqmax, vec_max_abs(dx.data(), nx));
  const double emin = mf > 0 ? ev[0] : 0.0;
  // A negative eigenvalue calls for a shift even when the step is short, since the plain Newton
  // step would climb along that direction.
  if (emin < 0.0 || dqmax > st.trust) {
    // lo lies just beyond -emin, so the shifted eigenvalues are positive and each component runs
    // downhill: emin = -0.2 gives lo = 0.20000002. The width of 1e7 makes the step at hi very
    // short.
    double lo = emin < 0.0 ? -1.0000001 * emin : 0.0, hi = lo + 1e7, mu = lo;
    for (;;) {
      mu = 0.5 * (lo + hi);
      dqmax = shifted(mu);
      // Bisection: a step that is too long asks for a larger shift, any other for a smaller one,
      // until the bracket is about 1e-7 of its size. The t of the last trial stays in use.
      if (dqmax > st.trust) {
        lo = mu;
        if (hi - mu <= 1e-7 * hi) break;
      } else {
        hi = mu;
        if (mu - lo <= 1e-7 * mu) break;
      }
    }
    std::printf(" Lagrangian = %10.6lf\n", mu);
  }

  // Back onto the surface along the constraint direction.
  dvec cdir(nq, 0.0), q_old(q), target(nq), qc(nq);
  ic_b_times(list, b.data(), vc, cdir.data(), nq);
  // Saved here because the loop and the final step overwrite x, while the energy and gradient
  // belong to this structure.
  st.x_old.assign(x, x + nx);
  for (int pass = 0; pass < correction_passes; ++pass) {
    ic_evaluate(list, x, qc.data(), nullptr, nullptr);
    path_difference(st.list, qc.data(), st.r0.data(), p0.data());
    path_difference(st.list, qc.data(), st.r1.data(), p1.data());
    double step = 0.0;
    if (!path_transit_correction(p0.data(), p1.data(), cdir.data(), &step, st.s[r], nq)) {
      no_root_warning(st.s[r]);
      break;
    }
    std::printf(" s=%10.6lf, ds=%10.6lf\n", st.s[r], step);
    if (std::fabs(step) < set.tolerance) break;
    // The corrections add up in t[mf], and each target is rebuilt from q_old with the whole step,
    // so errors of earlier back-transformations do not pile up in it.
    t[mf] += step;
    form_step(m);
    for (int j = 0; j < nq; ++j) target[j] = q_old[j] + dq[j];
    ic_to_cartesian(x, target.data(), st.w.data(), list, nx, nq, 1);
  }

  st.predicted = 0.0;
  // Second-order energy change along the m directions, judged against the real one in the next
  // cycle. gamma = 0.02, h = 0.5 and t = -0.04 give -0.0008 + 0.0004 = -0.0004.
  for (int k = 0; k < m; ++k) st.predicted += gamma[k] * t[k] + 0.5 * ev[k] * t[k] * t[k];
  std::printf("    i     g(i)       h(i)       d(i)   \n");
  for (int k = 1; k <= m; ++k)
    std::printf("%5d %10.6lf %10.6lf %10.6lf \n", k, gamma[k - 1], ev[k - 1], t[k - 1]);

  // Formed again because the trust search leaves a dq without the constraint part.
  dqmax = form_step(m);
  std::printf(" Displacement = %9.7lf, %9.7lf (cart)\n", dqmax, vec_max_abs(dx.data(), nx));
  for (int j = 0; j < nq; ++j) target[j] = q_old[j] + dq[j];
  ic_to_cartesian(x, target.data(), st.w.data(), list, nx, nq, 1);
  // From here dq is the wrapped change, so a torsion that passes the cut is listed with its short
  // way round.
  path_difference(st.list, target.data(), q_old.data(), dq.data());
  for (int k = 0; k < nx; ++k) dx[k] = x[k] - st.x_old[k];
  std::printf(" Displacement = %9.7lf, %9.7lf (cart)\n", vec_max_abs(dq.data(), nq),
              vec_max_abs(dx.data(), nx));
  dvec q_new(nq);
  for (int j = 0; j < nq; ++j) q_new[j] = q_old[j] + dq[j];
  path_print_coordinates(st.list, {{"Old value", q_old.data(), true},
                                   {"Gradient", gint.data(), false},
                                   {"Change", dq.data(), true},
                                   {"New value", q_new.data(), true}});

  const int converged = gmax < set.tolerance ? 1 : 0;
  if (converged) {
    std::printf(" CONVERGED in %d steps!\n", i);
    // The test concerns the structure just evaluated, so the step made above is taken back;
    // otherwise the point would pair its energy with a geometry never evaluated.
    vec_copy(x, st.x_old.data(), nx);
  }
  dic_write_at(rec::path_x, static_cast<i64>(r) * nx, std::span<const double>(x, nx));

  // The grid rule: a new lowest decade of the gradient asks for a new grid
  // (a theory without a grid never does).
  const int level = static_cast<int>(std::log10(gmax + 1e-10));
  if (i == 0) st.lmin = level;
  st.ga = level < st.lmin ? set.grid : 0;
  st.lmin = std::min(st.lmin, level);
  // A gradient risen by more than one decade resets the mark: with lmin = -4 and level = -2 it
  // becomes -2, and the next drop to -3 asks for a new grid again.
  if (level > st.lmin + 1) st.lmin = level;
  return converged;
}

// Node 0: the structure of the cycle's end into `Molecule` and the report.
void end_of_cycle(molecule& mol, const transit_state& st, const double* x, int converged,
                  double energy) {
  if (!converged) {
    vec_copy(mol.xyz, x, st.nx);
    mol_save(rec::molecule.name, mol);
  } else {
    // Nothing is saved here: the structure shown is the one evaluated last, which the previous
    // cycle already put into the record.
    vec_copy(mol.xyz, st.x_old.data(), st.nx);
  }
  mol_write_group(mol, converged ? "MOL>" : "mol>", false);
  if (converged) std::printf("MOL> Energy = %15.8lf\n", energy);
  mol_print_coordinates(mol.z, mol.xyz, mol.atoms, false);
  std::fflush(stdout);
}

// Node 0: everything before the first evaluation.
void start(transit_state& st, const molecule& mol, dvec& px) {
  transit_settings& set = st.set;
  set.points = dic_get(rec::opt_points);
  set.tolerance = dic_get_first(rec::opt_tolerance);
  dic_get_array(rec::opt_trust, set.trust);
  set.exact = dic_get(rec::opt_exact);
  set.max_steps = dic_get(rec::opt_max_steps);
  set.grid = dic_get(rec::grid);
  st.trust = set.trust[2];
  const int nx = 3 * mol.atoms, np = set.points;
  st.nx = nx;
  if (np < 1)
    mp_fatal("*** error in '$optimize' : points %d: the transit needs at least one\n", np);

  const int last = dic_get(rec::path_nguess) - 1;
  dvec x1(nx), x2(nx);
  path_input_structure(x1.data(), 0, nx, "TRANSIT");
  // With a single input structure last is 0, and both ends are read from it.
  path_input_structure(x2.data(), std::max(last, 0), nx, "TRANSIT");
  px.assign(static_cast<std::size_t>(np) * nx, 0.0);
  vec_copy(st.row(px, 0), x1.data(), nx);
  vec_copy(st.row(px, np - 1), x2.data(), nx);
  dic_alloc(rec::path_x, static_cast<i64>(np) * nx);
  dic_alloc(rec::path_e, np);
  dic_alloc(rec::path_g, static_cast<i64>(np) * nx);
  dic_write_at(rec::path_x, 0, std::span<const double>(px));

  st.list = path_pair_coordinates(x1.data(), x2.data(), mol.z, mol.atoms, 192 * mol.atoms);
  st.nq = ic_count(st.list.data());
  const int nq = st.nq;
  ic_print_coordinates(st.list.data());
  st.w.assign(nq, 0.0);
  ic_fill_by_type(st.list.data(), st.w.data(), weight_stretch, weight_bend, weight_other);

  st.r0.assign(nq, 0.0);
  st.r1.assign(nq, 0.0);
  dvec delta(nq);
  ic_evaluate(st.list.data(), x1.data(), st.r0.data(), nullptr, nullptr);
  ic_evaluate(st.list.data(), x2.data(), st.r1.data(), nullptr, nullptr);
  path_difference(st.list, st.r1.data(), st.r0.data(), delta.data());
  // Stores the far end on the branch of the first, so the listed columns differ by delta exactly.
  for (int k = 0; k < nq; ++k) st.r1[k] = st.r0[k] + delta[k];
  path_print_coordinates(st.list, {{"Mol. 1", st.r0.data(), true},
                                   {"Mol. 2", st.r1.data(), true},
                                   {"delta", delta.data(), true}});
  // Fewer than three points have no inner point, and just those need a distinct direction between
  // the ends.
  if (np >= 3 && vec_max_abs(delta.data(), nq) < 1e-10)
    mp_fatal(" the two structures have the same internal coordinates: there is no path between "
             "them\n");

  st.s.assign(np, 0.0);
  // Five points give 0, 0.25, 0.5, 0.75 and 1; a single point gets 0, which avoids dividing by
  // zero.
  for (int j = 0; j < np; ++j) st.s[j] = np > 1 ? static_cast<double>(j) / (np - 1) : 0.0;
  dic_put_array(rec::transit_r0, std::span<const double>(st.r0));
  dic_put_array(rec::transit_r1, std::span<const double>(st.r1));
  dic_put_array(rec::transit_s, std::span<const double>(st.s));

  // The model Hessian at the first structure.
  const i64 nph = packed_size(nx);
  dvec k(nq), b(static_cast<std::size_t>(ic_block_size) * nq), q(nq);
  mem_array<double> h(nph);
  vec_fill(h.data(), 0.0, nph);
  ic_evaluate(st.list.data(), x1.data(), q.data(), b.data(), nullptr);
  ic_model_force_constants(st.list.data(), x1.data(), mol.z, k.data());
  // B^T K B with the model force constants; the inner points start from this Hessian unless an
  // evaluated one replaces it.
  ic_btwb_matrix(h.data(), b.data(), b.data(), k.data(), st.list.data(), nx, nq, 0);
  dic_write(rec::opt_hx.name, 0, h.data(), 8 * nph);
  std::fflush(stdout);
}

} // namespace

double path_transit_coordinate(const double* p0, const double* p1, double* d, double* d2,
                               double* c1, double* c2, double* c3, int n) {
  const double n0 = vec_dot(p0, p0, n), n1 = vec_dot(p1, p1, n);
  const double a = std::sqrt(n0), b = std::sqrt(n1);
  // Distances of 0.3 and 0.1 from the two ends give 0.75. When both are zero the fraction is set
  // to 0.
  const double s = a + b > 0.0 ? a / (a + b) : 0.0;
  const double f = s * (1.0 - s);
  // Close to an end one of the divisions below would break down, so d becomes the direction that
  // raises s, away from the first end or towards the second. d2 and the coefficients are not
  // written in this branch; the caller has to set them beforehand.
  if (f <= 1e-9) {
    vec_fill(d, 0.0, n);
    if (n1 > n0)
      vec_axpy(d, p1, -1.0 / n1, n);
    else if (n0 > 0.0)
      vec_axpy(d, p0, 1.0 / n0, n);
    return s;
  }
  for (int k = 0; k < n; ++k) {
    // In one dimension p0 = 0.3 and p1 = -0.1 give s = 0.75, f = 0.1875 and d = 2.5, which is 1 /
    // 0.4, the inverse of the distance between the ends.
    d[k] = f * (p0[k] / n0 - p1[k] / n1);
    d2[k] = f * (p0[k] / n0 + p1[k] / n1);
  }
  *c1 = f * (1.0 / n0 - 1.0 / n1);
  *c2 = (1.0 - 2.0 * s) / f;
  *c3 = -1.0 / f;
  return s;
}

bool path_transit_correction(const double* p0, const double* p1, const double* d, double* x,
                             double t, int n) {
  // The fraction is t when (1 - t)^2 |p0 + x d|^2 = t^2 |p1 + x d|^2, which is the quadratic a x^2
  // + 2 r x + c = 0 in the step x.
  const double u = (1.0 - t) * (1.0 - t), v = t * t;
  const double c = u * vec_dot(p0, p0, n) - v * vec_dot(p1, p1, n);
  const double r = u * vec_dot(p0, d, n) - v * vec_dot(p1, d, n);
  const double a = (u - v) * vec_dot(d, d, n);
  std::printf(" c=%16.10lf,%16.10lf,%16.10lf\n", c, r, a);
  // At t = 0.5 the two weights are equal and a vanishes, leaving a linear equation. For p0 = 0.3,
  // p1 = -0.1, d = 2.5: c = 0.02, r = 0.25, x = -0.04, which moves q by -0.1 to the middle, 0.2
  // from either end.
  if (a * a <= 1e-9) {
    if (r == 0.0) return false;
    *x = -c / (2.0 * r);
    return true;
  }
  // A negative value means that no step along d reaches the fraction; x is then left unset and the
  // caller must stop. Of two real roots the one nearer zero is taken, the shorter move.
  const double disc = r * r - a * c;
  if (disc < 0.0) return false;
  *x = r > 0.0 ? (-r + std::sqrt(disc)) / a : (-r - std::sqrt(disc)) / a;
  return true;
}

void path_synchronous_transit() {
  const bool master = mp_master();
  pool_ptr<molecule> mol;
  transit_state st;
  dvec px, pg, pe;
  if (master) {
    std::printf("\n -------------------------------------------\n Synchronous Transit in Internal "
                "Coordinates\n -------------------------------------------\n");
    mol.reset(mol_load(false, rec::molecule.name));
    start(st, *mol, px);
    pg.assign(px.size(), 0.0);
    pe.assign(st.set.points, 0.0);
  }
  // The nodes other than 0 hold zeros here until the broadcasts; exact follows in the loop, ahead
  // of its use.
  int np = st.set.points, max_steps = st.set.max_steps, exact = st.set.exact;
  mp_bcast(&np, 1);
  mp_bcast(&max_steps, 1);

  for (int r = 0; r < np; ++r) {
    const bool end_point = r == 0 || r == np - 1;
    // Pass i = -1 places the point, and the increment further down comes before each evaluation.
    // With max_steps = 2 an inner point is evaluated at i = 0 and 1, and the loop ends at i = 2.
    for (int i = -1;;) {
      int converged = 0;
      if (master) {
        if (i < 0) {
          place_point(st, px, r);
          st.x_old.assign(st.row(px, r), st.row(px, r) + st.nx);
        } else {
          converged = optimize_cycle(st, px, pg, pe, r, i);
        }
        end_of_cycle(*mol, st, st.row(px, r), converged, i >= 0 ? pe[r] : 0.0);
      }
      // The nodes have to leave the loop together, or one side would wait in the next collective
      // call.
      mp_bcast(&converged, 1);
      if (converged) break;
      if (++i >= max_steps) {
        // Out of evaluations: the point keeps its last evaluated structure,
        // whose energy the listing shows.
        if (master && !end_point && i > 0) {
          std::printf("\n Point %2d NOT CONVERGED in %d steps!\n", r, max_steps);
          vec_copy(st.row(px, r), st.x_old.data(), st.nx);
          dic_write_at(rec::path_x, static_cast<i64>(r) * st.nx, std::span<const double>(st.x_old));
        }
        break;
      }
      if (master) dic_put(rec::grid_adapt, st.ga);
      mp_bcast(&exact, 1);
      // The exact setting asks for 2, after which the Hessian record is read below; otherwise the
      // gradient suffices.
      engine_evaluate(exact ? 2 : 1);
      if (master) {
        const int nx = st.nx;
        double* x = st.row(px, r);
        double* g = st.row(pg, r);
        pe[r] = dic_get(rec::energy);
        dic_read(rec::gradient.name, 0, g, 8 * static_cast<i64>(nx));
        dic_write_at(rec::path_e, r, std::span<const double>(&pe[r], 1));
        dic_write_at(rec::path_g, static_cast<i64>(r) * nx, std::span<const double>(g, nx));
        // The path records are indexed by the point r, the optimisation records by the cycle i.
        // The latter start again from row 0 at each point, so the Hessian update does not mix the
        // histories of two points.
        dic_write_at(rec::opt_x, static_cast<i64>(i) * nx, std::span<const double>(x, nx));
        dic_write_at(rec::opt_g, static_cast<i64>(i) * nx, std::span<const double>(g, nx));
        if (exact) {
          const i64 nph = packed_size(nx);
          mem_array<double> h(nph);
          dic_read(rec::hessian.name, 0, h.data(), 8 * nph);
          // Takes the place of the updated Hessian, which is why the update in the cycle is
          // skipped in this mode.
          dic_write(rec::opt_hx.name, 0, h.data(), 8 * nph);
        }
        if (end_point)
          std::printf("\n\n Point %2d:\n Energy = %16.8lf, no optimization\n\n", r, pe[r]);
        std::fflush(stdout);
      }
      if (end_point) break;
    }
  }

  if (!master) return;
  for (int r = 0; r < np; ++r) {
    vec_copy(mol->xyz, st.row(px, r), st.nx);
    mol_write_group(*mol, "PATH>", true);
  }
  for (int r = 0; r < np; ++r) mol_print_coordinates(mol->z, st.row(px, r), mol->atoms, false);
  // Without evaluations there are no energies to tabulate.
  if (max_steps > 0) path_plot_table(np, st.s.data(), pe.data());
  std::fflush(stdout);
}

} // namespace molvane
