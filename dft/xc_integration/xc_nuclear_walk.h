// The point walk of the exchange-correlation nuclear derivatives (gradient, the derivatives of
// the fit-vector potentials, the second derivatives), shared by their drivers.
//
// Atoms and their radial shells in order, the accurate grid's Lebedev sizes, point i of a shell
// on node i mod nodes (dft/grid/grid_points.h); basis values of the neighbour atoms at basis
// extents cutoff[0] with `components` numbers per function (4, 10 or 20: up to first, second or
// third derivatives, dft/grid/basis_values.h); the point weight and its derivatives from `weigh`;
// the translation rule on the weight gradient; every point of non-zero weight handed to `visit`.
// The atomic frames of the grid are held fixed.
#pragma once

#include "chem/basis.h"
#include "chem/molecule.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/grid_record.h"
#include "dft/grid/partition_weights.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_gradient.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace molvane {

namespace xc_walk {

// One point as the drivers see it: basis values, the neighbour list with the owner, the point
// weight and its derivatives (translation rule already applied to wgrad).
struct point {
  const double* values;
  const int* functions;
  const int* starts;
  const int* neighbours;
  int B, o;
  double w;
  const double* wgrad;
};

template <class Weigh, class Visit>
void walk(const molecule& mol, basis_record& basis, const grid_record& grid, int components,
          Weigh weigh, Visit visit) {
  basis_shell_extents(basis, grid.cutoff[0]);
  grid_walk_points(grid, 0);
  const std::int64_t n = basis.nbasis;
  const int atoms = mol.atoms;
  mem_array<double> values(components * n + 1), wgrad(3 * std::int64_t{atoms} + 1);
  mem_array<int> functions(n + 1), starts(std::int64_t{atoms} + 1);
  const auto routine = components == 4    ? grid_basis_values_d1
                       : components == 10 ? grid_basis_values_d2
                                          : grid_basis_values_d3;
  const std::span<const double> xyz(mol.xyz, 3 * std::size_t(atoms));
  const std::span<const double> extents(basis.atom_extent, std::size_t(atoms));
  for (grid_walker walker(grid, 0, xyz, extents); walker.next();) {
    const grid_shell& s = walker.shell();
    for (int i = s.node_first; i < s.size; i += s.node_step) {
      routine(basis, s.points + 3 * i, s.neighbours,
              std::span<double>(values.data(), values.size()),
              std::span<int>(functions.data(), functions.size()),
              std::span<int>(starts.data(), starts.size()));
      double w = s.weights[i];
      weigh(w, values.data(), components, s.neighbours, starts.data(), functions.data(),
            s.neighbour_count, s.owner, wgrad.data());
      if (w == 0.0) continue;
      grid_fill_owner_gradient(s.neighbour_count, s.owner, wgrad.data(), 1);
      visit(point{values.data(), functions.data(), starts.data(), s.neighbours, s.neighbour_count,
                  s.owner, w, wgrad.data()});
    }
  }
}

// The partition weights of the fitted routes from the fitted partition density; with `hessian`
// also their second derivatives (dense 3B x 3B, lower block triangle).
struct fit_weigh {
  const double* partition;
  double* hessian = nullptr;
  void operator()(double& w, const double* values, int stride, const int*, const int* starts,
                  const int* functions, int B, int o, double* wgrad) const {
    grid_partition_weight_fit(w, partition, values, stride, starts, functions, B, o, wgrad, hessian,
                              hessian ? partition_derivatives::hessian
                                      : partition_derivatives::gradient);
  }
};

// Node 0's array of n doubles, or a received copy on the other nodes (collective).
inline void broadcast_copy(const double* source, double* copy, std::int64_t n) {
  if (mp_master()) std::copy(source, source + n, copy);
  mp_bcast(copy, n);
}

} // namespace xc_walk
} // namespace molvane
