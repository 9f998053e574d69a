// Steps shared by the exchange-correlation integrators and the grid builders: the run's settings
// read on node 0 and broadcast, the refusal of functionals the grid cannot integrate, and the
// point count a walk will visit.
#pragma once

#include "chem/basis.h"
#include "chem/functional.h"
#include "chem/molecule.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/grid_record.h"

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace molvane {

// `functional`, `closed` and `grid_fine` as node 0 reads them, on every node (collective, one
// broadcast); node 0's `more` (at most xc_settings_more integers, its caller's) go to the other
// nodes in the same message.
struct xc_settings {
  functional_record functional;
  std::int32_t closed = 0;
  std::int32_t fine = 1;
};
inline constexpr int xc_settings_more = 4;
xc_settings xc_read_settings(std::span<std::int32_t> more = {});

// What a Kohn-Sham run keeps for the exchange-correlation walks of its builds, so that they
// neither read nor broadcast it again (the same on every node): the molecule and the fitting basis
// of the run (the caller's; a walk sets the bases' extents for its grid) and, from the first walk
// on, the grid and the weights of each of its two grids. The caller calls forget_grid() whenever
// the grid or its weights are built anew.
struct xc_run_inputs {
  const molecule* mol = nullptr;
  basis_record* fit = nullptr;
  basis_record* basis = nullptr; // the orbital basis, for the walks on density matrices
  grid_copy grid;
  std::vector<double> weights[2]; // empty: not read yet
  void forget_grid() {
    grid.clear();
    weights[0].clear();
    weights[1].clear();
  }
};

// The molecule, fitting basis (`Basis2`) and grid of one walk (collective): the run's when `kept`
// holds a molecule and a fitting basis (the grid read and broadcast on its first use), else read
// for the walk into the pool (released with this object).
class xc_walk_inputs {
public:
  explicit xc_walk_inputs(xc_run_inputs* kept);
  bool kept() const { return kept_ != nullptr; }
  const molecule& mol() const { return *mol_; }
  basis_record& fit() const { return *fit_; }
  const grid_record& grid() const { return *grid_; }
  // Collective, kept inputs only: the weights of grid g (`points`[g] doubles) on every node, read
  // by node 0 and broadcast on their first use.
  const double* weights(int g) const;

private:
  xc_run_inputs* kept_ = nullptr;
  pool_ptr<molecule> own_mol_;
  pool_ptr<grid_record> own_grid_;
  pool_ptr<basis_record> own_fit_;
  const molecule* mol_ = nullptr;
  const grid_record* grid_ = nullptr;
  basis_record* fit_ = nullptr;
};

// Components per basis function for a functional of kind 0 (values) or 1 (values and first
// derivatives). Any other kind stops the run naming `who`: kind 2 is the fitted form "VT2",
// whose density variables need second derivatives that the grid integration does not form.
int xc_components(const functional_record& functional, const char* who);

// The run's functional `f` made Slater exchange alone (no exact exchange, exchange scale 1, no
// correlation, local): what the adaptive construction integrates with `use43`.
functional_record xc_slater_only(functional_record f);

// The number of points of grid g (the sum of its Lebedev sizes). The run stops when it exceeds
// the record's count `points`[g], which sizes the weight records and every weight buffer, and
// when an atom has no frame (all zeros, as the set-up leaves it): such a grid has not been built
// and would put every sphere on its atom's centre.
std::int64_t grid_walk_points(const grid_record& grid, int g);

// Collective: `plan` made for grid g from each node's `cost` (one number per shell of the walk:
// a count of the work of the points this node handled, 0 elsewhere), summed over the nodes. The
// costs are counts, never times, so that a run deals its shells the same way every time.
void xc_plan_from_costs(grid_shell_plan& plan, std::vector<double>& cost, const grid_record& grid,
                        int g);

// Sum of doubles with the rounding error carried along (Neumaier), so that energies summed over
// many points in a different order agree to a few units in the last place.
struct xc_sum {
  double sum = 0.0, carry = 0.0;
  void add(double x) {
    const double t = sum + x;
    carry += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
    sum = t;
  }
  double value() const { return sum + carry; }
};

} // namespace molvane
