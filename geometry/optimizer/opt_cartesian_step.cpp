/*
 * Advances a Cartesian geometry optimisation, to a minimum or a saddle point, by one stage per
 * call. Everything that must survive between calls (Hessian, last step, last gradient, energy,
 * followed mode, step counter) is kept in records. A negative counter leads to the set-up, which
 * stores a starting Hessian and sets the counter to 0. Later calls expect the energy and gradient
 * of the current structure, improve the Hessian, take a step limited by the trust radius in the
 * internal modes, and save the new structure or set the exit flag.
 */
#include "geometry/optimizer/opt_cartesian_step.h"

#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "coordinates/ic_bmatrix.h"
#include "coordinates/ic_model_hessian.h"
#include "geometry/optimizer/opt_common.h"
#include "linalg/eigen.h"
#include "linalg/matvec.h"
#include "linalg/ortho.h"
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

namespace molvane {
namespace {

using i64 = std::int64_t;

// Shift given to the rigid motions when they are projected out of the
// Hessian: above every internal eigenvalue, so they sort last.
constexpr double rigid_shift = 100.0;
// The same for the mode analysis of a saddle search at set-up.
constexpr double rigid_shift_setup = 1000.0;

void print_not_converged(int steps) {
  std::printf(" OPTIMIZATION NOT CONVERGED in %d steps!\n", steps);
}

// The internal modes of the Hessian h (packed, consumed): eigenvectors and
// ascending eigenvalues of h with the rigid motions of x shifted to `shift`.
// Returns the number of internal modes.
int internal_modes(double* h, const double* x, double* vectors, double* values, double shift,
                   int nx) {
  // Room for at most six rigid motions. Because they are shifted above the internal eigenvalues
  // and the order is ascending, the first nx - next modes are the internal ones: a bent triatomic
  // has 9 - 6 = 3, a linear one 9 - 5 = 4.
  mem_array<double> basis(6 * static_cast<i64>(nx));
  const int next = opt_external_motions(x, basis.data(), nx);
  orthogonalize_projected(h, basis.data(), shift, nx, next);
  eigen_serial(h, vectors, values, nx);
  return nx - next;
}

void set_up(const molecule& mol) {
  const int nx = 3 * mol.atoms;
  const i64 np = packed_size(nx);
  std::printf("\n Geometry Optimization Step %d:\n", 0);
  const int exact = dic_get(rec::opt_exact);
  const int saddle = dic_get(rec::opt_saddle);
  const int follow = dic_get(rec::opt_follow);
  std::int32_t have[3];
  dic_get_array(rec::have_e, have);
  // Positive means a Hessian record exists, negative means the one of the last optimisation is
  // reused, and zero means there is none, so that a model is built below unless exact Hessians are
  // in use.
  const int flag = have[2];

  mem_array<double> h(np);
  if (flag > 0)
    dic_read(rec::hessian.name, 0, h.data(), 8 * np);
  else if (flag < 0) // a relaxed scan goes on from the last optimisation's Hessian
    dic_read(rec::opt_hx.name, 0, h.data(), 8 * np);
  else
    vec_fill(h.data(), 0.0, np);
  if (!exact && flag == 0) {
    if (saddle) opt_saddle_needs_hessian();
    opt_model_hessian(h.data(), mol.xyz, mol.z, mol.atoms);
  }
  // Has to be stored before the mode analysis below, which consumes h.
  dic_write(rec::opt_hx.name, 0, h.data(), 8 * np);
  dic_put(rec::opt_fitted, 0);

  if (saddle) {
    mem_array<double> vectors(static_cast<i64>(nx) * nx), values(nx),
        basis(6 * static_cast<i64>(nx));
    const int nfree = nx - opt_external_motions(mol.xyz, basis.data(), nx);
    // follow counts from 0 and the messages from 1. An index of nfree or more would select a rigid
    // motion.
    if (follow >= nfree)
      mp_fatal("*** error in '$optimize' : follow %d, but the structure has %d internal modes\n",
               follow + 1, nfree);
    if (!exact) {
      internal_modes(h.data(), mol.xyz, vectors.data(), values.data(), rigid_shift_setup, nx);
      std::printf(" Lowest eigenvalues:");
      for (int i = 0; i < std::min(4, nfree); ++i) std::printf("%10.6lf", values[i]);
      std::printf("\n following eigenvector %d with eigenvalue %10.6lf\n", follow + 1,
                  values[follow]);
      // Eigenvectors lie one after another in blocks of nx: with nx = 9, follow = 1 starts at
      // element 9.
      const double* t = vectors.data() + static_cast<i64>(follow) * nx;
      for (int a = 0; a < mol.atoms; ++a)
        std::printf(" %4d %10.6lf%10.6lf%10.6lf\n", a + 1, t[3 * a], t[3 * a + 1], t[3 * a + 2]);
      dic_write(rec::opt_tx.name, 0, t, 8 * static_cast<i64>(nx));
    }
  }
  const int grid = dic_get(rec::grid);
  dic_put(rec::opt_newgrid, grid);
  dic_put(rec::grid_adapt, grid);
  const int max_steps = dic_get(rec::opt_max_steps);
  // The counter leaves its negative start value here, so the next call goes to regular_step.
  dic_put(rec::opt_step, 0);
  dic_put(rec::opt_exits, max_steps == 0 ? 1 : 0);
  if (max_steps == 0) print_not_converged(0);
}

void regular_step(molecule& mol, int n) {
  const int nx = 3 * mol.atoms;
  const i64 np = packed_size(nx);
  const int exact = dic_get(rec::opt_exact);
  const int saddle = dic_get(rec::opt_saddle);
  const int follow = dic_get(rec::opt_follow);
  const int cubfit = dic_get(rec::opt_cubfit);
  const int max_steps = dic_get(rec::opt_max_steps);
  const int newgrid = dic_get(rec::opt_newgrid);
  const double tolerance = dic_get_first(rec::opt_tolerance);
  const double radius = dic_get_first(rec::opt_trust);

  std::printf("\n Geometry Optimization Step %d:\n", n + 1);
  double e = dic_get(rec::energy);
  std::printf(" Energy:        %15.8lf\n", e);
  double e_prev = 0.0;
  if (n > 0) {
    e_prev = dic_get_first(rec::opt_e);
    std::printf(" Energy change:     %11.8lf (actual)\n                    %11.8lf (predicted)\n",
                e - e_prev, dic_get(rec::opt_de));
  }

  // One allocation is cut into consecutive slices: the packed Hessian, the square eigenvector
  // matrix, then vectors of length nx. A further vector must be covered by the factor 13.
  mem_array<double> work(np + static_cast<i64>(nx) * nx + 13 * static_cast<i64>(nx));
  double* h = work.data();
  double* v = h + np;
  double* values = v + static_cast<i64>(nx) * nx;
  double* g = values + nx;
  double* g_prev = g + nx;
  double* dx = g_prev + nx;
  double* dg = dx + nx;
  double* q = dg + nx;
  double* d = q + nx;
  double* t = d + nx;
  double* evaluated = t + nx;
  double* overlap = evaluated + nx;
  double* step = overlap + nx;
  double* spare = step + nx;
  (void)spare;

  dic_read(rec::gradient.name, 0, g, 8 * static_cast<i64>(nx));
  // Exact mode takes a newly evaluated Hessian at each step; otherwise the stored one is carried
  // on and updated.
  if (exact) {
    dic_read(rec::hessian.name, 0, h, 8 * np);
    dic_write(rec::opt_hx.name, 0, h, 8 * np);
  } else {
    dic_read(rec::opt_hx.name, 0, h, 8 * np);
  }
  // Kept because the cubic fit may move mol.xyz away from the structure the energy and gradient
  // belong to.
  vec_copy(evaluated, mol.xyz, nx);

  // Update from the last step, unless the grid changed in between.
  bool fitted = false;
  if (!exact && n > 0 && newgrid == 0) {
    dic_read(rec::opt_gx.name, 0, g_prev, 8 * static_cast<i64>(nx));
    dic_read(rec::opt_dx.name, 0, dx, 8 * static_cast<i64>(nx));
    const double s = std::sqrt(vec_dot(dx, dx, nx));
    for (int i = 0; i < nx; ++i) dg[i] = g[i] - g_prev[i];
    hessian_update(h, dx, dg, nx, saddle ? 1 : 0);
    // The updated Hessian is saved now because internal_modes destroys h later on.
    dic_write(rec::opt_hx.name, 0, h, 8 * np);
    // The fit needs the energy and the gradient evaluated at both ends of
    // the line: not after a step that began at a fitted point.
    const bool line_evaluated = dic_get(rec::opt_fitted) == 0;
    if (!saddle && cubfit && s > 0.0 && line_evaluated) {
      // Slopes along the unit vector of the last step, at its start and its end.
      const double g0 = vec_dot(dx, g_prev, nx) / s, g1 = vec_dot(dx, g, nx) / s;
      double x = 0.0, change = 0.0;
      opt_cubic_fit(&x, &change, s, e - e_prev, g0, g1);
      // A change of exactly 0 is how opt_cubic_fit reports that it found no minimum. The minimum
      // must also lie forward of the old point and within the trust radius.
      if (change != 0.0 && x > 0.0 && x < radius) {
        std::printf(" Cubic fit: dE = %10.7lf, x = %10.7lf\n", change, x / s);
        // The move is relative to the current end of the line: s = 0.2 and x = 0.15 give f =
        // -0.25, a quarter of the step back. The gradient is interpolated linearly with the same
        // factor.
        const double f = x / s - 1.0;
        e = e_prev + change;
        vec_axpy(mol.xyz, dx, f, nx);
        vec_axpy(g, dg, f, nx);
        fitted = true;
      }
    }
  }
  // After a fit these are the interpolated values, and the flag tells the next call not to fit a
  // line that starts from them.
  dic_write(rec::opt_e.name, 0, &e, 8);
  dic_write(rec::opt_gx.name, 0, g, 8 * static_cast<i64>(nx));
  dic_put(rec::opt_fitted, fitted ? 1 : 0);

  // Modes: rigid motions projected out, internal modes first.
  const int nfree = internal_modes(h, mol.xyz, v, values, rigid_shift, nx);
  mat_vec(v, g, q, nx, nx, mode_transposed, 1.0, 0.0);
  // Only internal components count towards convergence; with no internal modes the value is 0.
  const double gmax = nfree > 0 ? std::fabs(q[vec_argmax_abs(q, nfree)]) : 0.0;
  std::printf(" Max. Gradient     = %9.7lf\n", gmax);

  // Saddle search: the mode of largest overlap with the followed one takes
  // the first place and is climbed.
  if (saddle && nfree > 0) {
    // The first step picks the mode by its index; later steps follow its direction, since the
    // order of the eigenvalues can change.
    if (n == 0)
      vec_copy(t, v + static_cast<i64>(follow) * nx, nx);
    else
      dic_read(rec::opt_tx.name, 0, t, 8 * static_cast<i64>(nx));
    mat_vec(v, t, overlap, nx, nx, mode_transposed, 1.0, 0.0);
    const int j = static_cast<int>(vec_argmax_abs(overlap, nfree));
    if (j != 0) {
      // Vector, eigenvalue and gradient component must change places together, or the step would
      // mix data of two modes.
      vec_swap(v, v + static_cast<i64>(j) * nx, nx);
      std::swap(values[0], values[j]);
      std::swap(q[0], q[j]);
    }
    dic_write(rec::opt_tx.name, 0, v, 8 * static_cast<i64>(nx));
    // With both signs flipped, a step that minimises goes uphill along this mode. For h = 0.1 and
    // g = 0.02, the flipped pair gives -g/h = -(-0.02)/(-0.1) = -0.2 unshifted, so the level shift
    // has to turn the step towards positive curvature.
    values[0] = -values[0];
    q[0] = -q[0];
  }

  double shift = 0.0, predicted = 0.0;
  vec_fill(d, 0.0, nx);
  level_shift_step(d, q, values, &shift, &predicted, radius, nfree);
  dic_put(rec::opt_de, predicted);
  std::printf("    i     g(i)       h(i)       d(i)   \n");
  for (int i = 0; i < nx; ++i)
    std::printf("%5d %10.6lf %10.6lf %10.6lf \n", i + 1, q[i], values[i], d[i]);
  if (shift != 0.0) std::printf(" Lagrangian multiplier = %10.6lf\n", shift);
  if (saddle && nfree > 0) {
    values[0] = -values[0];
    q[0] = -q[0];
  }

  vec_fill(step, 0.0, nx);
  // Summing over internal modes only keeps translations and rotations out of the step.
  for (int i = 0; i < nfree; ++i) vec_axpy(step, v + static_cast<i64>(i) * nx, d[i], nx);
  std::printf(" Max. Displacement = %9.7lf\n\n", vec_max_abs(step, nx));
  dic_write(rec::opt_dx.name, 0, step, 8 * static_cast<i64>(nx));

  int exits = 0;
  // A fitted point cannot end the run, because its gradient is interpolated and not evaluated. On
  // convergence the structure stays as it is, so the count printed is n.
  if (gmax < tolerance && !fitted) {
    std::printf(" OPTIMIZATION CONVERGED in %d steps!\n", n);
    mol_write_group(mol, "MOL>", false);
    std::printf("MOL> Energy = %15.8lf\n", e);
    exits = 1;
  } else if (n + 1 == max_steps) {
    // Out of steps: the structure stays the last one evaluated, whose energy
    // and gradient the records hold.
    vec_copy(mol.xyz, evaluated, nx);
    print_not_converged(max_steps);
    mol_write_group(mol, "mol>", false);
    mol_print_coordinates(mol.z, mol.xyz, mol.atoms, false);
    exits = 1;
  } else {
    // The check for finite coordinates comes before the save, so a broken step does not reach the
    // molecule record.
    vec_axpy(mol.xyz, step, 1.0, nx);
    opt_check_finite(mol.xyz, nx);
    mol_save(rec::molecule.name, mol);
    mol_write_group(mol, "mol>", false);
    mol_print_coordinates(mol.z, mol.xyz, mol.atoms, false);
    opt_grid_rule(gmax, n);
  }
  dic_put(rec::opt_exits, exits);
  dic_put(rec::opt_step, n + 1);
}

} // namespace

int opt_external_motions(const double* x, double* basis, int nx) {
  int count = 0;
  ic_external_motions(basis, x, &count, nx);
  // Clears the unused columns: with five motions, as for a linear molecule, the sixth becomes
  // zero.
  vec_fill(basis + static_cast<i64>(count) * nx, 0.0, static_cast<i64>(6 - count) * nx);
  return count;
}

// Fits E(x) = g0 x + w x^2 + v x^3 to the energy change de and the slopes g0 and g1 at both ends
// of a line of length s, which must not be 0. For s = 1, de = 0, g0 = -1, g1 = 1 this gives v = 0,
// w = 1, a minimum at x = 0.5 and a change of -0.25.
void opt_cubic_fit(double* x, double* change, double s, double de, double g0, double g1) {
  const double v = -(2.0 * de - s * g0 - s * g1) / (s * s * s);
  const double w = (3.0 * de - 2.0 * s * g0 - s * g1) / (s * s);
  const double a = w * w - 3.0 * v * g0;
  // Without two distinct stationary points the function falls through to the end of lower energy
  // and a change of 0.
  if (a > 0.0) {
    const double r = std::sqrt(a);
    double at = 0.0;
    bool minimum = true;
    // This form of the root also holds for v = 0, where the other one would divide by zero.
    if (r + w > 0.0)
      at = -g0 / (r + w);
    else if (v != 0.0)
      at = (r - w) / (3.0 * v);
    else
      minimum = false; // a concave parabola
    if (minimum) {
      *x = at;
      *change = g0 * at + w * at * at + v * at * at * at;
      return;
    }
  }
  *x = de < 0.0 ? s : 0.0;
  *change = 0.0;
}

void opt_cartesian_step() {
  // All nodes take part in the load, so the return of the other nodes must stay after it.
  pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  if (!mp_master()) return;
  const int n = dic_get(rec::opt_step);
  if (n < 0)
    set_up(*mol);
  else
    regular_step(*mol, n);
  std::fflush(stdout);
}

} // namespace molvane
