// Pieces shared by the internal-coordinate and the Cartesian optimisation
// steps (node 0 only).
#pragma once

#include <cstdint>

namespace molvane {

// The grid rule after step n with the largest gradient component gmax:
// d = log10(gmax + 1e-10) truncated toward zero; at n = 0 the bar
// rec::opt_loggmin starts at d; a lower d lowers the bar and requests a new
// grid (rec::opt_newgrid and rec::grid_adapt take the value of rec::grid);
// a d more than one above the bar raises the bar to d. 2e-3 then 9e-4
// (d = -2, then -3) requests a grid.
void opt_grid_rule(double gmax, int n);

// Stops the run when a coordinate of the new structure is not finite, before
// anything is written: " step not finite: the structure is left unchanged".
void opt_check_finite(const double* x, std::int64_t n);

// Stops a saddle-point search that has no Hessian to choose its mode from:
// neither a given one (h= of the energy group), an inherited one, nor
// exact=1, which evaluates one at the start.
[[noreturn]] void opt_saddle_needs_hessian();

} // namespace molvane
