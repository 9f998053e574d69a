#include "geometry/paths/path_chain.h"

#include "chem/print.h"
#include "chem/records.h"
#include "engine/engine.h"
#include "geometry/paths/path_store.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdio>
#include <span>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Structures closer than this (largest atom distance after superposition,
// bohr) count as one.
constexpr double coincident = 1e-6;

// BFGS takes a secant only when both curvatures, y.s and s.Hs, are at least
// this fraction of |y||s| and |Hs||s|: below it one update can multiply the
// Hessian's elements twentyfold (Mueller-Brown chain, 0.9 to 21 at a cosine
// of 0.02) and the chain stalls on the inflated Jacobian.
constexpr double bfgs_min_cosine = 0.3;

double largest_atom_distance(const double* x, const double* y, int atoms) {
  double d = 0.0;
  for (int a = 0; a < atoms; ++a) {
    const double dx = x[3 * a] - y[3 * a], dy = x[3 * a + 1] - y[3 * a + 1],
                 dz = x[3 * a + 2] - y[3 * a + 2];
    d = std::fmax(d, std::sqrt(dx * dx + dy * dy + dz * dz));
  }
  return d;
}

// The ends coincide when the last, superposed on the first, lies on it.
bool ends_coincide(const double* first, const double* last, const double* w, int atoms) {
  std::vector<double> copy(last, last + 3 * static_cast<i64>(atoms));
  path_superpose_quiet(first, copy.data(), w, atoms);
  return largest_atom_distance(first, copy.data(), atoms) < coincident;
}

} // namespace

path_task path_chain_begin() {
  path_task task;
  if (mp_master()) {
    std::printf("\n ================================\n Minimum Energy Path Optimization\n "
                "================================\n\n");
    task.points = dic_get(rec::opt_points);
    task.exact = dic_get(rec::opt_exact);
    task.max_steps = dic_get(rec::opt_max_steps);
    task.mol.reset(mol_load(false, rec::molecule.name));
    task.atoms = task.mol->atoms;
    task.nx = 3 * task.atoms;
    std::printf(" %3d atoms, %4d cartesian coordinates, %2d path points\n", task.atoms, task.nx,
                task.points);
    if (task.points < 2) mp_fatal("\n a path needs two distinct ends: points = %d\n", task.points);
  }
  mp_bcast(&task.points, 1);
  mp_bcast(&task.exact, 1);
  mp_bcast(&task.max_steps, 1);
  return task;
}

void path_chain_start(path_task& task) {
  const int p = task.points, atoms = task.atoms;
  const i64 n = task.nx;
  const i64 d = packed_size(n);
  dic_alloc(rec::path_e, p);
  dic_alloc(rec::path_wx, n);
  dic_alloc(rec::path_x, p * n);
  dic_alloc(rec::path_g, p * n);
  dic_alloc(rec::path_h, p * d);
  dic_alloc(rec::path_xo, p * n);
  dic_alloc(rec::path_go, p * n);

  task.weights.assign(n, 1.0);
  if (dic_get(rec::opt_massw)) {
    for (int a = 0; a < atoms; ++a)
      for (int t = 0; t < 3; ++t) task.weights[3 * a + t] = task.mol->mass[a];
    std::printf(" mass-weighted\n");
  } else {
    std::printf(" no mass-weighting\n");
  }
  const double* w = task.weights.data();

  const int guesses = dic_get(rec::path_nguess);
  std::vector<double> given(guesses * n);
  dic_read_at(rec::path_xguess, 0, std::span<double>(given));
  task.chain.assign(p * n, 0.0);
  double* chain = task.chain.data();
  double* last = chain + (p - 1) * n;
  if (guesses == p) {
    vec_copy(chain, given.data(), p * n);
    for (int i = 1; i < p; ++i) path_align_structure(chain + (i - 1) * n, chain + i * n, w, atoms);
    for (int i = 1; i < p; ++i)
      if (largest_atom_distance(chain + (i - 1) * n, chain + i * n, atoms) < coincident)
        mp_fatal("\n structures %d and %d of the chain coincide: a path needs distinct "
                 "structures\n",
                 i - 1, i);
    if (ends_coincide(chain, last, w, atoms))
      mp_fatal("\n the two ends of the chain coincide: a path needs two distinct ends\n");
    return;
  }
  std::printf("\n Interpolation between 2 Input Structures:\n");
  vec_copy(chain, given.data(), n);
  vec_copy(last, given.data() + (guesses - 1) * n, n);
  if (ends_coincide(chain, last, w, atoms))
    mp_fatal("\n the two ends of the chain coincide: a path needs two distinct ends\n");
  const int nk = dic_get(rec::opt_nk);
  std::vector<ic_record> list;
  if (nk >= 1) {
    list.resize(nk + 1);
    dic_get_array(rec::opt_k, std::span<ic_record>(list));
  }
  path_interpolate_chain(chain, w, task.mol->z, nk >= 1 ? list.data() : nullptr, task.nx, p, nk);
}

void path_chain_print(path_task& task, const double* chain, bool path_lines) {
  molecule& mol = *task.mol;
  for (int i = 0; i < task.points; ++i) {
    vec_copy(mol.xyz, chain + static_cast<i64>(i) * task.nx, task.nx);
    mol_write_group(mol, "mol>", false);
    if (path_lines) mol_write_group(mol, "path>", true);
    mol_print_coordinates(mol.z, mol.xyz, mol.atoms, false);
  }
  std::fflush(stdout);
}

void path_chain_evaluate(path_task& task, int cycle, int grid_adapt) {
  const int p = task.points;
  for (int i = 0; i < p; ++i) {
    if (mp_master()) {
      const i64 n = task.nx;
      std::printf("\n\n Structure #%2d:\n\n", i);
      dic_read_at(rec::path_x, i * n, std::span<double>(task.mol->xyz, n));
      mol_save(rec::molecule.name, *task.mol);
      dic_put(rec::grid_adapt, grid_adapt);
      std::fflush(stdout);
    }
    engine_evaluate(task.exact ? 2 : 1);
    if (mp_master()) {
      const i64 n = task.nx, d = packed_size(n);
      const double e = dic_get(rec::energy);
      dic_write_at(rec::path_e, i, std::span<const double>(&e, 1));
      dic_copy(rec::path_g.name, rec::gradient.name, 8 * i * n, 0, 8 * n);
      if (task.exact) dic_copy(rec::path_h.name, rec::hessian.name, 8 * i * d, 0, 8 * d);
    }
    path_swap_structure_records(i, cycle == 0 ? i : (i + 1) % p);
  }
}

void path_chain_listing(path_task& task, bool last_evaluated) {
  const int p = task.points;
  const i64 n = task.nx;
  molecule& mol = *task.mol;
  std::vector<double> e(p);
  dic_get_array(rec::path_e, std::span<double>(e));
  for (int i = 0; i < p; ++i) {
    dic_read_at(last_evaluated ? rec::path_xo : rec::path_x, i * n, std::span<double>(mol.xyz, n));
    std::printf("PATH> Path Point %2d: E = %14.8lf\n", i, e[i]);
    mol_write_group(mol, "PATH>", true);
    if (mol_has_zmatrix(mol)) mol_write_group(mol, "MOL>", false);
    mol_print_coordinates(mol.z, mol.xyz, mol.atoms, false);
  }
  std::fflush(stdout);
}

bool path_hessian_update(double* h, const double* y, const double* p, const double* s, int n) {
  const double ys = vec_dot(y, s, n), sp = vec_dot(s, p, n), ss = vec_dot(s, s, n);
  const double ns = std::sqrt(ss);
  const double ny = std::sqrt(vec_dot(y, y, n)), np = std::sqrt(vec_dot(p, p, n));
  if (!std::isfinite(ys) || !std::isfinite(sp) || !(ss > 0.0)) {
    std::printf(" Hessian update skipped\n");
    return false;
  }
  if (ys > bfgs_min_cosine * ny * ns && sp > bfgs_min_cosine * np * ns) {
    // BFGS: the curvature along the step is clearly positive, as observed
    // and as the Hessian has it.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) h[packed_slot(i, j)] += y[i] * y[j] / ys - p[i] * p[j] / sp;
    return true;
  }
  // Otherwise BFGS would divide by a curvature that is negative (a
  // structure near the saddle, the climbing one and its neighbours) or
  // small against its vectors (a gradient change nearly orthogonal to the
  // step, or an indefinite Hessian whose s.Hs nearly cancels), and its
  // terms y y^T/(y.s) and p p^T/(s.p) grow without bound. The symmetric
  // rank-two update of Powell, H += (s r^T + r s^T)/s.s - (r.s) s s^T/(s.s)^2
  // with r = y - p, fits the secant whatever its sign and divides by s.s
  // only.
  const double rs = ys - sp;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      h[packed_slot(i, j)] +=
          ((s[i] * (y[j] - p[j]) + (y[i] - p[i]) * s[j]) - rs * s[i] * s[j] / ss) / ss;
  return true;
}

} // namespace molvane
