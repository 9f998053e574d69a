/*
 * Follows a reaction path by integrating the normalised gradient, with node 0 doing the arithmetic
 * while every node joins the engine calls. irc4_run loads the molecule, and start turns the stored
 * Hessian into the first direction. Each step then alternates evaluate, which passes a trial
 * structure through the store and brings its gradient back, with direction, which makes a slope of
 * that gradient. An end flag is broadcast after each of the four evaluations, so that all nodes
 * leave the loop together. Curvature, step length and the stop flag live on node 0 and carry over
 * to the next step.
 */
#include "geometry/paths/irc4.h"

#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "engine/engine.h"
#include "geometry/optimizer/opt_cartesian_step.h"
#include "linalg/eigen.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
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

namespace molvane {
namespace {

using i64 = std::int64_t;

// Eigenvalue given to the projected rigid motions, so that they sort last.
constexpr double rigid_value = 1000.0;

// Node 0's arrays of the task.
struct irc4_work {
  // Both are zero off node 0, where the block is empty and the pointers below must not be
  // dereferenced.
  int n = 0, count = 0;
  mem_array<double> block;
  double *path, *gnorm, *sm, *ism, *q, *g1, *g, *u, *k, *kstart;

  // The 11 n are six plain vectors, the four slopes in k and kstart. take does not check the size,
  // so a new array has to be added to this sum as well.
  irc4_work(int n_, int count_)
      : n(n_), count(count_),
        block(static_cast<i64>(count_) * n_ + count_ + 11 * static_cast<i64>(n_)) {
    double* p = block.data();
    auto take = [&](i64 size) {
      double* r = p;
      p += size;
      return r;
    };
    path = take(static_cast<i64>(count) * n);
    gnorm = take(count);
    sm = take(n);
    ism = take(n);
    q = take(n);
    g1 = take(n);
    g = take(n);
    u = take(n);
    k = take(4 * static_cast<i64>(n));
    kstart = take(n);
    vec_fill(block.data(), 0.0, block.size());
  }
  double* point(int i) const { return path + static_cast<i64>(i) * n; }
  double* kk(int j) const { return k + static_cast<i64>(j) * n; }
};

// Node 0: the start analysis. Returns the eigenvalue of the followed mode.
double start(const molecule& mol, irc4_work& w, int follow, int back) {
  const int n = w.n;
  const i64 np = packed_size(n);
  mem_array<double> h(np), v(static_cast<i64>(n) * n), values(n), basis(6 * static_cast<i64>(n));
  dic_read(rec::hessian.name, 0, h.data(), 8 * np);
  const int rigid = opt_external_motions(mol.xyz, basis.data(), n);
  // The projection has to come before the mass-weighting because the basis is in plain Cartesians.
  // A null vector b of the plain Hessian becomes sqrt(m) b of the weighted one, so the zero
  // eigenvalues survive the scaling.
  orthogonalize_projected(h.data(), basis.data(), 0.0, n, rigid);
  mat_scale_outer(h.data(), w.ism, n);
  eigen_serial(h.data(), v.data(), values.data(), n);
  for (int i = 0; i < n; ++i)
    if (std::fabs(values[i]) < 1e-10) values[i] = rigid_value;
  eigen_sort(v.data(), values.data(), n, n, 1);
  std::printf("h:\n");
  print_matrix(values.data(), 1, n);
  std::printf("V:\n");
  print_matrix(v.data(), n, n);
  std::printf("h=%12.8lf\n", values[0]);
  const int internal = n - rigid;
  // follow counts from 0: with n = 9 and 6 rigid motions there are 3 internal modes and 0 to 2 are
  // accepted.
  if (follow >= internal)
    mp_fatal("*** error in '$optimize' : follow %d, but the structure has %d internal modes\n",
             follow + 1, internal);
  vec_copy(w.kstart, v.data() + static_cast<i64>(follow) * n, n);
  // An eigenvector's sign is arbitrary, so `back` means opposite to whatever sign the eigensolver
  // returned.
  if (back) vec_scale(w.kstart, -1.0, n);
  return values[follow];
}

// Collective: evaluates the gradient at the mass-weighted q; node 0 writes
// the structure first (as a "mol>" group with `print`) and leaves the
// mass-weighted gradient in g.
void evaluate(molecule* mol, irc4_work& w, const double* q, double* g, int adapt, bool print) {
  if (mp_master()) {
    vec_mul(mol->xyz, q, w.ism, w.n);
    mol_save(rec::molecule.name, *mol);
    if (print) {
      mol_write_group(*mol, "mol>", false);
      mol_print_coordinates(mol->z, mol->xyz, mol->atoms, false);
    }
    dic_put(rec::grid_adapt, adapt);
    std::fflush(stdout);
  }
  // Stands outside the node 0 branches because every node has to enter it; the structure must be
  // in the store by then.
  engine_evaluate(1);
  if (mp_master()) {
    dic_read(rec::gradient.name, 0, g, 8 * static_cast<i64>(w.n));
    // The chain rule for x = q / sqrt(m) gives dE/dq = dE/dx / sqrt(m).
    vec_mul(g, g, w.ism, w.n);
  }
}

// Node 0: k = sigma g/|g|; false (and a line) when g is zero.
bool direction(double* k, const double* g, double sigma, int n) {
  const double gn = std::sqrt(vec_dot(g, g, n));
  if (gn == 0.0) {
    std::printf("\n zero gradient: a stationary point is reached, the path ends here\n");
    return false;
  }
  for (int i = 0; i < n; ++i) k[i] = sigma * g[i] / gn;
  return true;
}

// Broadcasts node 0's flag; true when it is set.
bool shared(int flag) {
  // Off node 0 the argument is only a placeholder that the broadcast overwrites.
  mp_bcast(&flag, 1);
  return flag != 0;
}

} // namespace

void irc4_run() {
  const bool master = mp_master();
  pool_ptr<molecule> mol;
  int n = 0, points = 0, back = 0, follow = 0;
  double h = 0.0;
  if (master) {
    mol.reset(mol_load(false, rec::molecule.name));
    n = 3 * mol->atoms;
    points = dic_get(rec::opt_points);
    back = dic_get(rec::opt_back);
    follow = dic_get(rec::opt_follow);
    h = 2.0 * dic_get_first(rec::opt_radius);
    std::int32_t have[3];
    dic_get_array(rec::have_e, have);
    if (have[2] == 0)
      mp_fatal(" IRC4 needs the Hessian of the start structure: give it as h= of the $energy "
               "group\n");
  }
  irc4_work w(master ? n : 0, master ? std::max(points + 1, 1) : 0);
  double kappa = 0.0, sigma = 1.0;
  if (master) {
    for (int a = 0; a < mol->atoms; ++a)
      for (int c = 0; c < 3; ++c) {
        w.sm[3 * a + c] = std::sqrt(mol->mass[a]);
        w.ism[3 * a + c] = 1.0 / w.sm[3 * a + c];
      }
    vec_mul(w.point(0), mol->xyz, w.sm, n);
    kappa = start(*mol, w, follow, back);
    sigma = kappa < 0.0 ? -1.0 : 1.0;
  }
  // The other nodes need only the loop bound; h, kappa, sigma and stop are used on node 0 alone.
  mp_bcast(&points, 1);

  int stop = 0;
  for (int i = 0; i <= points; ++i) {
    // Node 0 sets `end` when the path ends after an evaluation.
    int end = 0;
    evaluate(mol.get(), w, w.point(i), w.g1, 1, true);
    if (master) {
      w.gnorm[i] = std::sqrt(vec_dot(w.g1, w.g1, n));
      // stop was set in the previous pass, so this is the structure reached by the shortened step,
      // and its evaluation is the last.
      if (stop) {
        end = 1;
      } else if (i == 0) {
        // At a stationary start the gradient gives no usable direction, so the first slope is the
        // Hessian mode.
        vec_copy(w.kk(0), w.kstart, n);
      } else if (!direction(w.kk(0), w.g1, sigma, n)) {
        end = 1;
      } else if (kappa == 0.0) {
        std::printf("\n zero curvature along the path: no distance to a stationary point, the "
                    "path ends here\n");
        end = 1;
      } else {
        // kappa is still the curvature of the previous step. Downhill (sigma = -1) with |g| = 0.01
        // and kappa = 0.2, d0 is 0.05 and sigma d0 negative; for h = 0.1 the step shrinks to 0.05
        // and becomes the last.
        const double d0 = w.gnorm[i] / kappa;
        std::printf("d0=%12.8lf\n", d0);
        if (sigma * d0 < 0.0 && std::fabs(d0) < h) {
          h = std::fabs(d0);
          stop = 1;
        }
      }
    }
    if (shared(end)) break;

    // The second gradient, half a step along k1, gives the curvature.
    if (master)
      for (int c = 0; c < n; ++c) w.q[c] = w.point(i)[c] + 0.5 * h * w.kk(0)[c];
    evaluate(mol.get(), w, w.q, w.g, 0, false);
    if (master) {
      // A forward difference over h/2 approximates the Hessian times k1; its product with k1 is
      // the curvature along the path.
      for (int c = 0; c < n; ++c) w.u[c] = (w.g[c] - w.g1[c]) * 2.0 / h;
      kappa = vec_dot(w.u, w.kk(0), n);
      // The value printed as h is the curvature, not the step length.
      std::printf("h=%12.8lf\n", kappa);
      print_matrix(w.u, n, 1);
      end = direction(w.kk(1), w.g, sigma, n) ? 0 : 1;
    }
    if (shared(end)) break;

    if (master)
      for (int c = 0; c < n; ++c) w.q[c] = w.point(i)[c] + 0.5 * h * w.kk(1)[c];
    evaluate(mol.get(), w, w.q, w.g, 0, false);
    if (master) end = direction(w.kk(2), w.g, sigma, n) ? 0 : 1;
    if (shared(end)) break;

    if (master)
      for (int c = 0; c < n; ++c) w.q[c] = w.point(i)[c] + h * w.kk(2)[c];
    evaluate(mol.get(), w, w.q, w.g, 0, false);
    if (master) {
      end = direction(w.kk(3), w.g, sigma, n) ? 0 : 1;
      if (!end) {
        std::printf("g:\n");
        print_matrix(w.k, n, 4);
        // The point reached from the last point is not kept.
        if (i < points) {
          // path has points + 1 rows, so a structure after the last point would lie outside it.
          const double* q0 = w.point(i);
          double* q1 = w.point(i + 1);
          for (int c = 0; c < n; ++c)
            q1[c] = q0[c] + h / 6.0 * w.kk(0)[c] + h / 3.0 * w.kk(1)[c] + h / 3.0 * w.kk(2)[c] +
                    h / 6.0 * w.kk(3)[c];
        }
      }
      std::fflush(stdout);
    }
    if (shared(end)) break;
  }
  if (master) std::fflush(stdout);
}

} // namespace molvane
