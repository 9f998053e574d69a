#include "dft/xc_integration/xc_fit_services.h"

#include "dft/grid/basis_values.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/partition_weights.h"
#include "dft/xc/xc_evaluate.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_point_kernels.h"
#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <span>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
constexpr const char* timer_name = "Numerical Integration";

// Basis values of one point: the buffers and the routine of the functional's kind.
struct point_values {
  const basis_record& basis;
  int ncomp;
  mem_array<double> values;
  mem_array<int> functions, starts;
  point_values(const basis_record& b, int atoms, int components)
      : basis(b), ncomp(components), values(components * i64{b.nbasis} + 1),
        functions(i64{b.nbasis} + 1), starts(i64{atoms} + 1) {}
  int evaluate(const double* point, const int* neighbours) {
    const auto routine = ncomp == 1 ? grid_basis_values : grid_basis_values_d1;
    return routine(basis, point, neighbours, std::span<double>(values.data(), values.size()),
                   std::span<int>(functions.data(), functions.size()),
                   std::span<int>(starts.data(), starts.size()));
  }
};

std::span<const double> xyz_of(const molecule& mol) {
  return {mol.xyz, 3 * std::size_t(mol.atoms)};
}
std::span<const double> extents_of(const molecule& mol, const basis_record& b) {
  return {b.atom_extent, std::size_t(mol.atoms)};
}

// Walks the points of grid g that this node owns: visit(shell, i) for point i of each shell.
// Returns the number of points of the grid.
template <class Visit>
i64 walk_own_points(const molecule& mol, const basis_record& fit, const grid_record& grid, int g,
                    Visit&& visit) {
  grid_walker walk(grid, g, xyz_of(mol), extents_of(mol, fit));
  while (walk.next()) {
    const grid_shell& s = walk.shell();
    for (int i = s.node_first; i < s.size; i += s.node_step) visit(s, i);
  }
  return walk.count();
}

// A copy of node 0's n doubles on every node.
void broadcast_copy(const double* x, i64 n, const mem_array<double>& copy) {
  if (mp_master()) std::copy(x, x + n, copy.data());
  mp_bcast(copy.data(), n);
}

} // namespace

void grid_point_weights_fit(const molecule& mol, basis_record& fit, const grid_record& grid,
                            double* weights, double* coordinates, const double* atomic, int fine) {
  const timed_step timing(timer_name);
  const int g = fine ? 0 : 1;
  basis_shell_extents(fit, grid.cutoff[g]);
  const i64 points = grid_walk_points(grid, g);
  int want = mp_master() && coordinates != nullptr ? 1 : 0;
  mp_bcast(&want, 1);
  const mem_array<double> a(i64{fit.nbasis} + 1);
  broadcast_copy(atomic, fit.nbasis, a);
  mem_array<double> w(points + 1), xyz(want ? 3 * points + 1 : 1);
  vec_fill(w.data(), 0.0, points);
  if (want) vec_fill(xyz.data(), 0.0, 3 * points);
  point_values pv(fit, mol.atoms, 1);
  const i64 count = walk_own_points(mol, fit, grid, g, [&](const grid_shell& s, int i) {
    pv.evaluate(s.points + 3 * i, s.neighbours);
    double weight = s.weights[i];
    grid_partition_weight_fit(weight, a.data(), pv.values.data(), 1, pv.starts.data(),
                              pv.functions.data(), s.neighbour_count, s.owner, nullptr, nullptr);
    w[s.first + i] = weight;
    if (want) std::copy(s.points + 3 * i, s.points + 3 * i + 3, xyz.data() + 3 * (s.first + i));
  });
  mp_sum(w.data(), count);
  if (want) mp_sum(xyz.data(), 3 * count);
  if (mp_master()) {
    std::copy(w.data(), w.data() + count, weights);
    if (want) std::copy(xyz.data(), xyz.data() + 3 * count, coordinates);
  }
}

void grid_xc_fit_vector(const molecule& mol, basis_record& fit, const grid_record& grid,
                        const double* weights, const double* da, const double* db, double* fa,
                        double* fb, double* Ex, double* Ec, const functional_record& functional,
                        int nsets, int restricted, int fine) {
  const timed_step timing(timer_name);
  const int ncomp = xc_components(functional, "grid_xc_fit_vector");
  const int kind = functional.kind;
  const int g = fine ? 0 : 1;
  const bool closed = restricted != 0;
  basis_shell_extents(fit, grid.cutoff[g]);
  const i64 n = fit.nbasis, sets = nsets;
  grid_walk_points(grid, g); // stops on a grid without frames or beyond its counts
  const mem_array<double> w(i64{grid.points[g]} + 1);
  broadcast_copy(weights, grid.points[g], w);
  mem_array<double> d(2 * sets * n + 1), f(2 * sets * n + 1);
  if (mp_master()) {
    std::copy(da, da + sets * n, d.data());
    if (!closed) std::copy(db, db + sets * n, d.data() + sets * n);
  }
  mp_bcast(d.data(), (closed ? 1 : 2) * sets * n);
  vec_fill(f.data(), 0.0, 2 * sets * n);
  const double* D[2] = {d.data(), d.data() + sets * n};
  double* P[2] = {f.data(), f.data() + sets * n};
  std::vector<xc_sum> ex(static_cast<std::size_t>(sets)), ec(static_cast<std::size_t>(sets));
  const double small = grid.small[0];
  point_values pv(fit, mol.atoms, ncomp);
  walk_own_points(mol, fit, grid, g, [&](const grid_shell& s, int i) {
    const double weight = w[s.first + i];
    if (weight == 0.0) return;
    const int m = pv.evaluate(s.points + 3 * i, s.neighbours);
    const int* functions = pv.functions.data();
    const double* values = pv.values.data();
    for (i64 k = 0; k < sets; ++k) {
      double alpha[4], beta[4], va[4], vb[4], e_x, e_c;
      grid_density_from_fit(kind, m, functions, values, ncomp, D[0] + k * n, alpha);
      if (!closed) grid_density_from_fit(kind, m, functions, values, ncomp, D[1] + k * n, beta);
      xc_evaluate(functional, alpha, closed ? alpha : beta, e_x, e_c, va, vb, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, 1, small);
      ex[k].add(weight * e_x);
      ec[k].add(weight * e_c);
      grid_potential_to_fit(kind, m, functions, values, ncomp, P[0] + k * n, va, weight);
      if (!closed)
        grid_potential_to_fit(kind, m, functions, values, ncomp, P[1] + k * n, vb, weight);
    }
  });
  mem_array<double> energies(2 * sets);
  for (i64 k = 0; k < sets; ++k) {
    energies[k] = ex[k].value();
    energies[sets + k] = ec[k].value();
  }
  mp_sum(energies.data(), 2 * sets);
  mp_sum(f.data(), (closed ? 1 : 2) * sets * n);
  if (mp_master()) {
    std::copy(P[0], P[0] + sets * n, fa);
    std::copy(P[closed ? 0 : 1], P[closed ? 0 : 1] + sets * n, fb);
    std::copy(energies.data(), energies.data() + sets, Ex);
    std::copy(energies.data() + sets, energies.data() + 2 * sets, Ec);
  }
}

void grid_fit_density_points(const molecule& mol, basis_record& fit, const grid_record& grid,
                             double* density, const double* coefficients, int fine) {
  const timed_step timing(timer_name);
  const int g = fine ? 0 : 1;
  basis_shell_extents(fit, grid.cutoff[g]);
  const i64 points = grid_walk_points(grid, g);
  const mem_array<double> c(i64{fit.nbasis} + 1);
  broadcast_copy(coefficients, fit.nbasis, c);
  mem_array<double> rho(points + 1);
  vec_fill(rho.data(), 0.0, points);
  point_values pv(fit, mol.atoms, 1);
  const i64 count = walk_own_points(mol, fit, grid, g, [&](const grid_shell& s, int i) {
    const int m = pv.evaluate(s.points + 3 * i, s.neighbours);
    double var[4];
    grid_density_from_fit(0, m, pv.functions.data(), pv.values.data(), 1, c.data(), var);
    rho[s.first + i] = var[0];
  });
  mp_sum(rho.data(), count);
  if (mp_master()) std::copy(rho.data(), rho.data() + count, density);
}

} // namespace molvane
