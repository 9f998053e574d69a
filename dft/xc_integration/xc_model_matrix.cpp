/*
 * Turns model potentials on grid points into packed one-electron matrices, or into derivatives
 * with respect to the model parameters. The matrix path gathers blocks of points from a shell,
 * forms the spin variables once per block and then evaluates each model on them; the gradient path
 * works point by point through model_points. Both set the basis extents before walking, broadcast
 * node 0's inputs, accumulate over the node's own share of points and combine the shares before
 * node 0 copies the result out.
 */
#include "dft/xc_integration/xc_model_matrix.h"

#include "dft/grid/basis_values.h"
#include "dft/grid/grid_points.h"
#include "dft/xc/xc_model.h"
#include "dft/xc_integration/grid_pieces.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_point_block.h"
#include "dft/xc_integration/xc_point_kernels.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <span>

namespace molvane {
namespace {

using i64 = std::int64_t;
// Points of one shell taken together in the matrix passes.
constexpr int block_points = 128;

// The model's point variables of one spin from a packed density matrix (7 doubles, unused zero).
struct model_points {
  // Held by reference, so the basis and functional must outlive this object.
  const basis_record& basis;
  const functional_record& f;
  int ncomp;
  // Sized for the worst case, in which every basis function reaches the point; evaluate overwrites
  // it for each new point.
  mem_array<double> values;
  mem_array<int> functions, starts;
  model_points(const basis_record& b, const functional_record& functional, int atoms)
      : basis(b), f(functional), ncomp(functional.kind <= 0 ? 1 : (functional.kind == 1 ? 4 : 10)),
        values(ncomp * i64{b.nbasis} + 1), functions(i64{b.nbasis} + 1), starts(i64{atoms} + 1) {}
  // Returns the number m of functions found at the point. Call it before `variables`, which reads
  // the values and function list left here and needs the same m.
  int evaluate(const double* point, const int* neighbours) {
    const auto routine = ncomp == 1   ? grid_basis_values
                         : ncomp == 4 ? grid_basis_values_d1
                                      : grid_basis_values_d2;
    return routine(basis, point, neighbours, std::span<double>(values.data(), values.size()),
                   std::span<int>(functions.data(), functions.size()),
                   std::span<int>(starts.data(), starts.size()));
  }
  // The zero fill matters because the simpler kinds set only some slots: kind 0 writes just
  // out[0], yet the model routines receive all seven.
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
  // x is read on node 0 only, while `copy` needs room for count doubles on every node.
  if (mp_master()) std::copy(x, x + count, copy);
  mp_bcast(copy, count);
}

// Visits only this node's points, stepping by node_step: with three nodes, node 1 takes points 1,
// 4, 7 and so on.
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

void grid_model_matrices(const molecule& mol, basis_record& basis, const grid_record& grid,
                         const double* weights, const double* Da, const double* Db, double* Va,
                         double* Vb, const functional_record* models, int count, int restricted,
                         int fine) {
  const timed_step timing("Numerical Integration");
  const functional_record& first = models[0];
  // The basis components and variables are set up once from models[0], so a model of another kind
  // would get the wrong variables. The count must be at least 1.
  for (int t = 1; t < count; ++t)
    if (models[t].kind != first.kind || models[t].fitted != first.fitted)
      mp_fatal("\n grid_model_matrices: models of different kinds in one pass\n");
  const int g = fine ? 0 : 1;
  const bool closed = restricted != 0;
  const int spins = closed ? 1 : 2;
  const i64 n = basis.nbasis, N = n * (n + 1) / 2, total = i64{count} * N;
  basis_shell_extents(basis, grid.cutoff[g]);
  const i64 points = grid_walk_points(grid, g);
  // Per point and spin the model's variables; values, first derivatives and for kind 2 the
  // Laplacian as the block's columns.
  const int components = first.kind <= 0 ? 1 : (first.kind == 1 ? 4 : 10);
  // The ten components of kind 2 shrink to five columns: value, three first derivatives and
  // Laplacian. Kinds 0 and 1 keep their 1 and 4.
  const int columns = components == 10 ? 5 : components;
  const bool tau = first.fitted != 0 && components > 1;
  mem_array<double> w(points + 1), D(2 * N + 1), V(2 * total + 1);
  broadcast_into(weights, points, w.data());
  broadcast_into(Da, N, D.data());
  if (!closed) broadcast_into(Db, N, D.data() + N);
  vec_fill(V.data(), 0.0, 2 * total);
  mem_array<double> phi(i64{columns} * block_points * n + 1),
      point(i64{block_points} * (7 + count) + 1);
  // The first 7 x 128 doubles are variables, seven per point; the potentials follow, `count` per
  // point.
  double* var = point.data();
  double* v = var + 7 * block_points;
  grid_point_block block(basis, mol.atoms, components, block_points, true, mol.xyz);
  // The points of shell s that this node handles (their weights at wt[s.first + i]) into out.
  const auto shell_into = [&](const grid_shell& s, const double* wt, double* out) {
    // gather advances i itself and returns false once the node's points of the shell are used up,
    // hence no step in the loop header.
    for (int i = s.node_first; block.gather(s, i, wt);) {
      const int np = block.points(), nb = block.count();
      double weight[block_points];
      for (int p = 0; p < np; ++p) weight[p] = block.weight(p);
      // Basis values do not depend on the density, so both spins share this one table.
      block.by_function(phi.data(), columns);
      for (int spin = 0; spin < spins; ++spin) {
        grid_block_model_variables(D.data() + spin * N, columns, tau, phi.data(), block.functions(),
                                   np, nb, var);
        for (int t = 0; t < count; ++t) {
          bool any = false;
          for (int p = 0; p < np; ++p) {
            // Potentials of one point lie side by side, so the matrix kernel starts at v + t with
            // stride count: for two models, model 1 at point 3 is element 7. The buffer is reused
            // between blocks and is cleared before each evaluation.
            double& vp = v[i64{p} * count + t];
            vp = 0.0;
            xc_model_potential(vp, var + 7 * p, models[t].p, models[t].n);
            any = any || vp != 0.0;
          }
          // A block whose potentials are all zero adds nothing, so its matrix product is skipped.
          if (any)
            grid_block_local_potential_to_matrix(out + (i64{spin} * count + t) * N, v + t, count,
                                                 weight, phi.data(), block.functions(), np, nb);
        }
      }
    }
  };
  const std::span<const double> xyz(mol.xyz, 3 * std::size_t(mol.atoms)),
      extents(basis.atom_extent, std::size_t(mol.atoms));
  if (grid_pieces_drawn()) {
    // Each drawn piece's matrices formed alone and added exactly.
    double piece_weights[grid_piece_points];
    grid_walk_drawn_sum(grid, g, xyz, extents, V.data(), spins * total, "grid_model_matrices",
                        [&](const grid_shell& part, const int* index, i64 first, double* out) {
                          // A part's points need not be consecutive in the grid, so weights are
                          // picked by index: first = 100 and index[2] = 7 take w[107].
                          for (int i = 0; i < part.size; ++i)
                            piece_weights[i] = w[first + index[i]];
                          shell_into(part, piece_weights, out);
                        });
  } else {
    for (grid_walker walk(grid, g, xyz, extents); walk.next();)
      shell_into(walk.shell(), w.data(), V.data());
    // Closed shell sums only the alpha half of V. The drawn branch has no such call, as its walk
    // delivers the combined sum.
    mp_sum(V.data(), spins * total);
  }
  if (mp_master()) {
    std::copy(V.data(), V.data() + total, Va);
    if (!closed) std::copy(V.data() + total, V.data() + 2 * total, Vb);
  }
}

void grid_model_matrix(const molecule& mol, basis_record& basis, const grid_record& grid,
                       const double* weights, const double* Da, const double* Db, double* Va,
                       double* Vb, const functional_record& functional, int restricted, int fine) {
  grid_model_matrices(mol, basis, grid, weights, Da, Db, Va, Vb, &functional, 1, restricted, fine);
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
  // Keeps the number of summed and copied elements within the 33 doubles of `sum`; a negative
  // fitted_count gives 0.
  const int count = std::clamp(functional.fitted_count, 0, 32);
  basis_shell_extents(basis, grid.cutoff[grid_index]);
  const i64 points = grid_walk_points(grid, grid_index);
  // D holds D0a, D0b, D1a, D1b in that order: with N = 10, beta reads D0 at 10 and D1 at 30.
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
    // Tested before the basis evaluation, which is the costly step and would be wasted on a zero
    // weight.
    if (weight == 0.0) return;
    const int m = pv.evaluate(s.points + 3 * i, s.neighbours);
    if (m == 0) return;
    for (int spin = 0; spin < spins; ++spin) {
      double var[7], rho1 = 0.0;
      // The stride is ncomp, not 1, because the values may carry derivatives that rho1 does not
      // use.
      grid_density_from_matrix_local(D.data() + (2 + spin) * N, rho1, pv.values.data(),
                                     pv.functions.data(), pv.ncomp, m);
      pv.variables(D.data() + spin * N, m, var);
      // Closed shell runs the alpha spin once and doubles it for beta: weight 0.5 and rho1 0.2
      // give 0.2, against 0.1 per spin when open.
      const double scaled = (closed ? 2.0 : 1.0) * weight * rho1;
      xc_model_potential_gradient(&scaled, var, sum.data(), functional.p, functional.n);
    }
  });
  mp_sum(sum.data(), count);
  if (mp_master()) std::copy(sum.data(), sum.data() + count, g);
}

} // namespace molvane
