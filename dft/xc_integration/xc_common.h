// Steps shared by the exchange-correlation integrators and the grid builders: the run's settings
// read on node 0 and broadcast, the refusal of functionals the grid cannot integrate, and the
// point count a walk will visit.
#pragma once

#include "chem/functional.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/grid_record.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace molvane {

// `functional`, `closed` and `grid_fine` as node 0 reads them, on every node (collective).
struct xc_settings {
  functional_record functional;
  std::int32_t closed = 0;
  std::int32_t fine = 1;
};
xc_settings xc_read_settings();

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
