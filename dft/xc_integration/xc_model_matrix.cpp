#include "dft/xc_integration/xc_model_matrix.h"

#include "dft/grid/basis_values.h"
#include "dft/grid/grid_points.h"
#include "dft/xc/xc_model.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_point_kernels.h"
#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <span>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The model's point variables of one spin from a packed density matrix (7 doubles, unused zero).
struct model_points {
  const basis_record& basis;
  const functional_record& f;
  int ncomp;
  mem_array<double> values;
  mem_array<int> functions, starts;
  model_points(const basis_record& b, const functional_record& functional, int atoms)
      : basis(b), f(functional), ncomp(functional.kind <= 0 ? 1 : (functional.kind == 1 ? 4 : 10)),
        values(ncomp * i64{b.nbasis} + 1), functions(i64{b.nbasis} + 1), starts(i64{atoms} + 1) {}
  int evaluate(const double* point, const int* neighbours) {
    const auto routine = ncomp == 1   ? grid_basis_values
                         : ncomp == 4 ? grid_basis_values_d1
                                      : grid_basis_values_d2;
    return routine(basis, point, neighbours, std::span<double>(values.data(), values.size()),
                   std::span<int>(functions.data(), functions.size()),
                   std::span<int>(starts.data(), starts.size()));
  }
  void variables(const double* D, int m, double* out) const {
    std::fill_n(out, 7, 0.0);
    if (ncomp == 1)
      grid_density_from_matrix_local(D, out[0], values.data(), functions.data(), 1, m);
    else if (!f.fitted)
      grid_density_from_matrix(D, out, values.data(), functions.data(), ncomp, m);
    else if (ncomp == 4)
      grid_density_tau_from_matrix(D, out, values.data(), functions.data(), 4, m);
    else
      grid_density_lap_from_matrix(D, out, values.data(), functions.data(), 10, m);
  }
};

// Node 0's `count` doubles at x, on every node (in `copy`).
void broadcast_into(const double* x, i64 count, double* copy) {
  if (mp_master()) std::copy(x, x + count, copy);
  mp_bcast(copy, count);
}

template <class Visit>
void walk_points(const molecule& mol, const basis_record& basis, const grid_record& grid, int g,
                 Visit&& visit) {
  grid_walker walk(grid, g, std::span<const double>(mol.xyz, 3 * std::size_t(mol.atoms)),
                   std::span<const double>(basis.atom_extent, std::size_t(mol.atoms)));
  while (walk.next()) {
    const grid_shell& s = walk.shell();
    for (int i = s.node_first; i < s.size; i += s.node_step) visit(s, i);
  }
}

} // namespace

void grid_model_matrix(const molecule& mol, basis_record& basis, const grid_record& grid,
                       const double* weights, const double* Da, const double* Db, double* Va,
                       double* Vb, const functional_record& functional, int restricted, int fine) {
  const timed_step timing("Numerical Integration");
  const int g = fine ? 0 : 1;
  const bool closed = restricted != 0;
  const int spins = closed ? 1 : 2;
  const i64 n = basis.nbasis, N = n * (n + 1) / 2;
  basis_shell_extents(basis, grid.cutoff[g]);
  const i64 points = grid_walk_points(grid, g);
  mem_array<double> w(points + 1), D(2 * N + 1), V(2 * N + 1);
  broadcast_into(weights, points, w.data());
  broadcast_into(Da, N, D.data());
  if (!closed) broadcast_into(Db, N, D.data() + N);
  vec_fill(V.data(), 0.0, 2 * N);
  model_points pv(basis, functional, mol.atoms);
  walk_points(mol, basis, grid, g, [&](const grid_shell& s, int i) {
    const double weight = w[s.first + i];
    if (weight == 0.0) return;
    const int m = pv.evaluate(s.points + 3 * i, s.neighbours);
    if (m == 0) return;
    for (int spin = 0; spin < spins; ++spin) {
      double var[7], v = 0.0;
      pv.variables(D.data() + spin * N, m, var);
      xc_model_potential(v, var, functional.p, functional.n);
      if (v == 0.0) continue;
      grid_potential_to_matrix_local(V.data() + spin * N, &v, pv.values.data(), pv.functions.data(),
                                     weight, pv.ncomp, m);
    }
  });
  mp_sum(V.data(), spins * N);
  if (mp_master()) {
    std::copy(V.data(), V.data() + N, Va);
    if (!closed) std::copy(V.data() + N, V.data() + 2 * N, Vb);
  }
}

void grid_model_matrix_pair(const molecule& mol, basis_record& basis, const grid_record& grid,
                            const double* weights, const double* D0a, const double* D0b,
                            const double* D1a, const double* D1b, double* g,
                            const functional_record& functional, int restricted, int fine) {
  const timed_step timing("Numerical Integration");
  const int grid_index = fine ? 0 : 1;
  const bool closed = restricted != 0;
  const int spins = closed ? 1 : 2;
  const i64 n = basis.nbasis, N = n * (n + 1) / 2;
  const int count = std::clamp(functional.fitted_count, 0, 32);
  basis_shell_extents(basis, grid.cutoff[grid_index]);
  const i64 points = grid_walk_points(grid, grid_index);
  mem_array<double> w(points + 1), D(4 * N + 1), sum(33);
  broadcast_into(weights, points, w.data());
  broadcast_into(D0a, N, D.data());
  broadcast_into(D1a, N, D.data() + 2 * N);
  if (!closed) {
    broadcast_into(D0b, N, D.data() + N);
    broadcast_into(D1b, N, D.data() + 3 * N);
  }
  vec_fill(sum.data(), 0.0, 33);
  model_points pv(basis, functional, mol.atoms);
  walk_points(mol, basis, grid, grid_index, [&](const grid_shell& s, int i) {
    const double weight = w[s.first + i];
    if (weight == 0.0) return;
    const int m = pv.evaluate(s.points + 3 * i, s.neighbours);
    if (m == 0) return;
    for (int spin = 0; spin < spins; ++spin) {
      double var[7], rho1 = 0.0;
      grid_density_from_matrix_local(D.data() + (2 + spin) * N, rho1, pv.values.data(),
                                     pv.functions.data(), pv.ncomp, m);
      pv.variables(D.data() + spin * N, m, var);
      const double scaled = (closed ? 2.0 : 1.0) * weight * rho1;
      xc_model_potential_gradient(&scaled, var, sum.data(), functional.p, functional.n);
    }
  });
  mp_sum(sum.data(), count);
  if (mp_master()) std::copy(sum.data(), sum.data() + count, g);
}

} // namespace molvane
