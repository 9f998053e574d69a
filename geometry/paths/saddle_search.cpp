/*
 * Climbs to the energy maximum on a line between two structures, one evaluation per cycle, and
 * then reports that point and the path direction there. Node 0 builds the coordinate frame once
 * and holds the growing table of points; a cycle turns the energy and gradient left in the records
 * into a slope along the line, picks the next parameter and builds its geometry. The highest point
 * so far travels through the saddle records, from which the second stage and the closing report
 * read it. The other nodes hold empty tables and just join the evaluations and broadcasts, so the
 * loop control must stay the same on every node.
 */
#include "geometry/paths/saddle_search.h"

#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "coordinates/ic_bmatrix.h"
#include "coordinates/ic_list.h"
#include "engine/engine.h"
#include "geometry/optimizer/opt_cartesian_step.h"
#include "geometry/paths/two_structures.h"
#include "linalg/eigen.h"
#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Used both in B^T W B and in the back-transformation: where the coordinates cannot all reach
// their targets, the stretches are met most closely.
constexpr double weight_stretch = 1.0, weight_bend = 0.125, weight_other = 0.0625;
// In units of s, where the whole path has length 1.
constexpr double first_increment = 0.05;

// The coordinates of the search and their values at the two structures.
struct search_frame {
  std::vector<ic_record> list;
  int nq = 0, nx = 0;
  // d is the wrapped difference rb - ra, and rb is stored as ra + d, so ra + s d runs straight
  // from one structure to the other as s goes from 0 to 1.
  std::vector<double> w, ra, rb, d;
};

// Packed out := M+ of the packed M (consumed), from the eigenpairs with
// eigenvalue >= 1e-7; fewer than nx - 6 of them stop the run.
void pseudo_inverse(double* m, double* out, int nx) {
  mem_array<double> v(static_cast<i64>(nx) * nx), e(nx);
  eigen_serial(m, v.data(), e.data(), nx);
  // The eigenvalues have to be in ascending order: the c accepted ones are then the last c
  // columns. Six may be missing because translations and rotations of the whole molecule leave
  // internal coordinates unchanged.
  const int c = static_cast<int>(vec_count_ge(e.data(), 1e-7, nx));
  if (c < nx - 6) mp_fatal(" Nx-Nv=%d\n", nx - c);
  vec_fill(out, 0.0, packed_size(nx));
  for (int k = nx - c; k < nx; ++k) {
    double* vk = v.data() + static_cast<i64>(k) * nx;
    // Dividing each vector by the root of its eigenvalue makes the products add up to the sum of v
    // v^T / e; an eigenvalue of 4 halves the vector and so enters with 1/4.
    vec_scale(vk, 1.0 / std::sqrt(std::fabs(e[k])), nx);
    sym_rank2_update(out, vk, vk, nx, nx, mode_packed, 1.0, 1.0);
  }
}

// g(r) = W B (M+ g).
void internal_gradient(const search_frame& f, const double* b, const double* mp, const double* g,
                       double* gr) {
  // A small change dq of the targets moves the weighted least-squares structure by M+ B^T W dq,
  // and the energy by g . M+ B^T W dq. Read from the other side, that product is the internal
  // gradient, which costs one product with M+ and one with B.
  std::vector<double> y(f.nx);
  mat_vec(mp, g, y.data(), f.nx, f.nx, mode_packed, 1.0, 0.0);
  vec_fill(gr, 0.0, f.nq);
  ic_b_times(f.list.data(), b, y.data(), gr, f.nq);
  vec_mul(gr, gr, f.w.data(), f.nq);
}

// Node 0: the set-up. Returns the first structure of the search in x0.
search_frame set_up(const molecule& mol, int max_steps, std::vector<double>& x0) {
  const int nx = 3 * mol.atoms;
  search_frame f;
  f.nx = nx;
  std::vector<double> xa(nx), xb(nx);
  path_input_structure(xa.data(), 0, nx, "SADDLE");
  path_input_structure(xb.data(), 1, nx, "SADDLE");
  f.list = path_pair_coordinates(xa.data(), xb.data(), mol.z, mol.atoms, 64 * nx);
  f.nq = ic_count(f.list.data());
  const int nq = f.nq;
  f.w.assign(nq, 0.0);
  ic_fill_by_type(f.list.data(), f.w.data(), weight_stretch, weight_bend, weight_other);
  f.ra.assign(nq, 0.0);
  f.rb.assign(nq, 0.0);
  f.d.assign(nq, 0.0);
  ic_evaluate(f.list.data(), xa.data(), f.ra.data(), nullptr, nullptr);
  ic_evaluate(f.list.data(), xb.data(), f.rb.data(), nullptr, nullptr);
  path_difference(f.list, f.rb.data(), f.ra.data(), f.d.data());
  // With d zero every s would give the same structure and the slope along the path would vanish
  // everywhere.
  if (vec_max_abs(f.d.data(), nq) < 1e-10)
    mp_fatal(" the two structures have the same internal coordinates: there is no path between "
             "them\n");
  // Puts both ends on the same branch of a torsion: 170 and -170 degrees give d = 20, and rb
  // becomes 190, so the midpoint is 180 and not 0.
  for (int k = 0; k < nq; ++k) f.rb[k] = f.ra[k] + f.d[k];

  std::vector<double> rs(nq), r(nq), dr(nq);
  for (int k = 0; k < nq; ++k) rs[k] = f.ra[k] + 0.5 * f.d[k];
  // The back-transformation works from the structure passed in, here the first input structure.
  x0 = xa;
  ic_to_cartesian(x0.data(), rs.data(), f.w.data(), f.list.data(), nx, nq, 1);
  ic_evaluate(f.list.data(), x0.data(), r.data(), nullptr, nullptr);
  // Coordinates that depend on one another cannot in general all take their midpoint values; the
  // r-rs column shows what is left over.
  path_difference(f.list, r.data(), rs.data(), dr.data());
  path_print_coordinates(f.list, {{"ra", f.ra.data(), true},
                                  {"r", r.data(), true},
                                  {"rb", f.rb.data(), true},
                                  {"rb-ra", f.d.data(), true},
                                  {"r-rs", dr.data(), true}});

  const i64 m = max_steps;
  // The extra entry leaves room for the next parameter, which is written behind those already
  // evaluated.
  dic_alloc(rec::saddle_s, 2 * m + 1);
  dic_alloc(rec::saddle_gs, 2 * m);
  dic_alloc(rec::saddle_xc, nx);
  dic_alloc(rec::saddle_gc, nx);
  dic_alloc(rec::saddle_ec, 1);
  const double s0 = 0.5;
  dic_write_at(rec::saddle_s, 0, std::span<const double>(&s0, 1));
  dic_write_at(rec::opt_x, 0, std::span<const double>(x0));
  dic_put_array(rec::saddle_ra, std::span<const double>(f.ra));
  dic_put_array(rec::saddle_rb, std::span<const double>(f.rb));
  std::printf("\n\n Stage 1: One-Dimensional Maximization:\n\n");
  return f;
}

// Node 0's history of the points, kept in ascending s (the next parameter
// and geometry one behind the last point).
struct search_points {
  int nx;
  // Entry i of s, gs and e and row i of x and g describe the same point. s and x have room for one
  // point more than the m evaluations, the one still waiting for its energy.
  std::vector<double> s, gs, e, x, g;
  search_points(int nx_, int m)
      : nx(nx_), s(2 * static_cast<std::size_t>(m) + 1), gs(2 * static_cast<std::size_t>(m)), e(m),
        x((static_cast<std::size_t>(m) + 1) * nx_), g((static_cast<std::size_t>(m) + 1) * nx_) {}
  double* xr(int i) { return x.data() + static_cast<std::size_t>(i) * nx; }
  double* gr(int i) { return g.data() + static_cast<std::size_t>(i) * nx; }
  // All five arrays move together; an array left out would pair a point with another point's
  // energy or gradient.
  void exchange(int i, int j) {
    std::swap(s[i], s[j]);
    std::swap(gs[i], gs[j]);
    std::swap(e[i], e[j]);
    vec_swap(xr(i), xr(j), nx);
    vec_swap(gr(i), gr(j), nx);
  }
};

// Node 0: cycle k after its evaluation. Returns 1 when the search has
// converged.
int cycle(const search_frame& f, search_points& pts, int k, double tolerance, int max_steps) {
  const int nx = f.nx, nq = f.nq;
  const ic_record* list = f.list.data();
  std::printf("\n Cycle %d:\n", k);
  pts.e[k] = dic_get(rec::energy);
  dic_read(rec::gradient.name, 0, pts.gr(k), 8 * static_cast<i64>(nx));

  std::vector<double> r(nq), b(static_cast<std::size_t>(ic_block_size) * nq),
      second(static_cast<std::size_t>(ic_second_block_size) * nq), rs(nq), e(nq), gr(nq);
  ic_evaluate(list, pts.xr(k), r.data(), b.data(), second.data());
  // The structure meets its targets only in the least-squares sense, so the residual r - rs is
  // generally not zero. Weighted, it multiplies the second derivatives of the coordinates in M;
  // without that term the slope would be off wherever the residual is large.
  for (int j = 0; j < nq; ++j) rs[j] = f.ra[j] + pts.s[k] * f.d[j];
  path_difference(f.list, r.data(), rs.data(), e.data());
  vec_mul(e.data(), e.data(), f.w.data(), nq);
  const i64 np = packed_size(nx);
  mem_array<double> m(np), mp(np);
  vec_fill(m.data(), 0.0, np);
  ic_btwb_matrix(m.data(), b.data(), b.data(), f.w.data(), list, nx, nq, 0);
  ic_curvature_matrix(m.data(), second.data(), e.data(), list, nx, nq, 0);
  pseudo_inverse(m.data(), mp.data(), nx);
  internal_gradient(f, b.data(), mp.data(), pts.gr(k), gr.data());
  // Raising s by ds shifts the targets by d ds, so dE/ds is the internal gradient dotted with d.
  pts.gs[k] = vec_dot(gr.data(), f.d.data(), nq);
  // Kept apart because the sort below may move the new point away from index k.
  const double gs_new = pts.gs[k];

  // Has to come before the sort, while index k still means the point just evaluated.
  if (vec_argmax(pts.e.data(), k + 1) == k) {
    dic_put_array(rec::saddle_xc, std::span<const double>(pts.xr(k), nx));
    dic_put_array(rec::saddle_gc, std::span<const double>(pts.gr(k), nx));
    dic_put_array(rec::saddle_ec, std::span<const double>(&pts.e[k], 1));
  }
  // Selection sort on s. With s = 0.50, 0.55 and a new 0.52, the pass i = 1 finds the minimum at
  // index 2 and swaps, giving 0.50, 0.52, 0.55. The neighbour choice below relies on this order.
  if (k > 0)
    for (int i = 0; i < k; ++i) {
      const int j = i + static_cast<int>(vec_argmin(pts.s.data() + i, k + 1 - i));
      if (j != i) pts.exchange(i, j);
    }
  // Looked up after the sort; the fit, the next parameter and the starting geometry all refer to
  // this index.
  const int top = static_cast<int>(vec_argmax(pts.e.data(), k + 1));
  for (int i = 0; i <= k; ++i)
    std::printf(" %2s s = %11.8lf: E = %11.8lf, g = %11.8lf\n", i == top ? "->" : "", pts.s[i],
                pts.e[i] - pts.e[top], pts.gs[i]);
  std::printf("  p*g = %11.8lf\n", gs_new);

  double x = 0.0;
  // One point allows no fit, so the step goes uphill by the fixed increment: a positive slope
  // leads to s = 0.55, a negative or zero one to 0.45.
  if (k == 0) {
    x = pts.gs[0] > 0.0 ? first_increment : -first_increment;
  } else {
    // At least two points exist here, so an end point has its one neighbour. For an inner highest
    // point the slope decides: with top = 1 of three points and a negative slope the energy rises
    // towards smaller s, so j = 0.
    const int j = top == 0 ? 1 : top == k ? k - 1 : pts.gs[top] > 0.0 ? top + 1 : top - 1;
    double change = 0.0;
    // The fit is handed -E and its slopes, counted from the highest point, so the maximum sought
    // becomes a minimum. x is thus an offset from s[top], and -change the expected gain over
    // e[top].
    opt_cubic_fit(&x, &change, pts.s[j] - pts.s[top], pts.e[top] - pts.e[j], -pts.gs[top],
                  -pts.gs[j]);
    // A cubic without a maximum, or one whose maximum lies further away
    // than the whole path between the structures (a nearly straight or
    // convex profile), has nothing to offer the search.
    if (change == 0.0 || !std::isfinite(x) || std::fabs(x) > 1.0)
      mp_fatal(" cubic fit between s = %10.8lf and s = %10.8lf: the energy has no maximum "
               "within one path length; the search stops\n",
               pts.s[top], pts.s[j]);
    std::printf(" cubic fit: ds = %10.8lf, E = %11.8lf\n", x, -change);
  }
  pts.s[k + 1] = pts.s[top] + x;
  path_print_coordinates(
      f.list, {{"r", r.data(), true}, {"rb-ra", f.d.data(), true}, {"g(r)", gr.data(), false}});

  // The first cycle has no fitted step to judge.
  const int converged = k > 0 && std::fabs(pts.gs[top]) < tolerance && std::fabs(x) < tolerance;
  // Counts the geometries that are filled in. On convergence none is built for s[k + 1], although
  // that parameter is still written below.
  int rows = k + 1;
  if (converged) {
    std::printf("\n CONVERGED!\n");
  } else {
    std::vector<double> target(nq);
    for (int j = 0; j < nq; ++j) target[j] = f.ra[j] + pts.s[k + 1] * f.d[j];
    // Starting from the highest point keeps the move short: the new target lies just x d from that
    // point's own target.
    vec_copy(pts.xr(k + 1), pts.xr(top), nx);
    ic_to_cartesian(pts.xr(k + 1), target.data(), f.w.data(), list, nx, nq, 1);
    rows = k + 2;
    if (k + 1 == max_steps) std::printf("\n NOT CONVERGED in %d cycles!\n", max_steps);
  }
  // Rewritten from entry 0, because the sort may have moved earlier points.
  dic_write_at(rec::saddle_s, 0, std::span<const double>(pts.s.data(), k + 2));
  dic_write_at(rec::saddle_gs, 0, std::span<const double>(pts.gs.data(), k + 1));
  dic_write_at(rec::opt_e, 0, std::span<const double>(pts.e.data(), k + 1));
  dic_write_at(rec::opt_x, 0,
               std::span<const double>(pts.x.data(), static_cast<std::size_t>(rows) * nx));
  dic_write_at(rec::opt_g, 0,
               std::span<const double>(pts.g.data(), static_cast<std::size_t>(k + 1) * nx));
  return converged;
}

// Node 0: the path direction at the highest point.
void stage2(const search_frame& f) {
  const int nx = f.nx, nq = f.nq;
  const ic_record* list = f.list.data();
  std::printf("\n\n Stage 2: Two-Dimensional Saddle Point Search:\n\n");
  std::vector<double> xc(nx), gc(nx), r(nq), b(static_cast<std::size_t>(ic_block_size) * nq),
      gr(nq), wd(nq), p(nx), y(nx), pr(nq);
  dic_get_array(rec::saddle_xc, std::span<double>(xc));
  dic_get_array(rec::saddle_gc, std::span<double>(gc));
  // No second derivatives are asked for, so M is plain B^T W B here, without the residual term of
  // the cycles.
  ic_evaluate(list, xc.data(), r.data(), b.data(), nullptr);
  const i64 np = packed_size(nx);
  mem_array<double> m(np), mp(np);
  vec_fill(m.data(), 0.0, np);
  ic_btwb_matrix(m.data(), b.data(), b.data(), f.w.data(), list, nx, nq, 0);
  pseudo_inverse(m.data(), mp.data(), nx);
  internal_gradient(f, b.data(), mp.data(), gc.data(), gr.data());
  // p = M+ B^T W d is the Cartesian displacement whose internal image B p comes closest to d in
  // the weighted sense.
  vec_mul(wd.data(), f.w.data(), f.d.data(), nq);
  vec_fill(y.data(), 0.0, nx);
  ic_bt_times(list, b.data(), wd.data(), y.data(), nq);
  mat_vec(mp.data(), y.data(), p.data(), nx, nx, mode_packed, 1.0, 0.0);
  const double pn = std::sqrt(vec_dot(p.data(), p.data(), nx));
  if (pn > 0.0) vec_scale(p.data(), 1.0 / pn, nx);
  std::printf(" g*p = %11.8lf\n", vec_dot(p.data(), gc.data(), nx));
  vec_fill(pr.data(), 0.0, nq);
  ic_b_times(list, b.data(), p.data(), pr.data(), nq);
  // p lies in the space kept by M+, so (B p) . (W B M+ g) reduces to p . g: the two printed values
  // should agree up to rounding, which checks B, M+ and the gradient against one another.
  std::printf(" g*p = %11.8lf\n", vec_dot(pr.data(), gr.data(), nq));
  path_print_coordinates(
      f.list, {{"r", r.data(), true}, {"p(r)", pr.data(), true}, {"g(r)", gr.data(), false}});
}

// Node 0: what the search found, as a labelled structure that reads back as
// input, and how to go on from it.
void result(molecule& mol, const search_points& pts, int evaluated, bool converged) {
  if (evaluated < 1) return;
  const int top = static_cast<int>(vec_argmax(pts.e.data(), evaluated));
  dic_get_array(rec::saddle_xc,
                std::span<double>(mol.xyz, 3 * static_cast<std::size_t>(mol.atoms)));
  std::printf("\n Saddle point estimate: the highest point of the path, s = %10.8lf, "
              "E = %15.8lf\n",
              pts.s[top], pts.e[top]);
  if (converged)
    std::printf(" (the maximum along the path converged)\n");
  else
    std::printf(" (the maximum along the path did not converge in %d evaluations)\n", evaluated);
  mol_write_group(mol, "MOL>", false);
  std::printf("MOL> Energy = %15.8lf\n", pts.e[top]);
  mol_print_coordinates(mol.z, mol.xyz, mol.atoms, false);
  std::printf("\n This is the energy maximum along the path between the two structures, not a "
              "converged saddle point.\n Refine it with task=optimize and $optimize saddle=1 "
              "exact=1 $end from the MOL> structure\n (or saddle=1 with its Hessian from a "
              "task=hessian run given as h= of $energy), then confirm it\n with task=hessian "
              "(one imaginary frequency) and follow it down with task=irc.\n");
}

} // namespace

void path_saddle_search() {
  const bool master = mp_master();
  pool_ptr<molecule> mol;
  int max_steps = 0, grid = 0;
  double tolerance = 0.0;
  search_frame frame;
  std::vector<double> x0;
  if (master) {
    std::printf("\n\n Approximate Saddle Point Search\n");
    tolerance = dic_get_first(rec::opt_tolerance);
    max_steps = dic_get(rec::opt_max_steps);
    grid = dic_get(rec::grid);
    mol.reset(mol_load(false, rec::molecule.name));
    // Checked before the set-up, which sizes the records and the table by this number.
    if (max_steps < 1)
      mp_fatal("*** error in '$optimize' : steps %d: the saddle search needs at least one "
               "evaluation\n",
               max_steps);
  }
  // The other nodes still hold 0; without the broadcast they would skip the loop and leave node 0
  // alone in the evaluation.
  mp_bcast(&max_steps, 1);
  if (master) frame = set_up(*mol, max_steps, x0);
  search_points pts(master ? frame.nx : 0, master ? max_steps : 0);
  if (master) vec_copy(pts.xr(0), x0.data(), frame.nx);
  // Has to match the midpoint for which the set-up built x0.
  if (master) pts.s[0] = 0.5;

  int evaluated = 0, converged = 0;
  for (int k = 0; k < max_steps; ++k) {
    if (master) {
      vec_copy(mol->xyz, pts.xr(k), frame.nx);
      mol_write_group(*mol, "mol>", false);
      mol_print_coordinates(mol->z, mol->xyz, mol->atoms, false);
      mol_save(rec::molecule.name, *mol);
      // Raised for the first point alone, and only when the theory has a grid; later cycles clear
      // it.
      dic_put(rec::grid_adapt, k == 0 && grid ? 1 : 0);
      std::fflush(stdout);
    }
    engine_evaluate(1);
    int exits = 0;
    if (master) {
      exits = cycle(frame, pts, k, tolerance, max_steps);
      std::fflush(stdout);
    }
    // Node 0 alone knows the outcome, and all nodes have to leave the loop in the same pass.
    mp_bcast(&exits, 1);
    evaluated = k + 1;
    converged = exits;
    if (exits) break;
  }
  if (!master) return;
  stage2(frame);
  result(*mol, pts, evaluated, converged != 0);
  std::fflush(stdout);
}

} // namespace molvane
