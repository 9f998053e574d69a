// The task handlers OPTIMIZE and SCAN. Both are collective: every node runs
// the same loop and joins every step and every evaluation; node 0 reads and
// writes the optimiser records and broadcasts each decision.
//
// opt_optimize alternates an optimiser step (opt_internal_step, or
// opt_cartesian_step with `cartesian`) with an evaluation until the step
// sets rec::opt_exits. Evaluations are of order 1, of order 2 with `exact`
// (except the first when a Hessian was given or inherited), so the number of
// evaluations ("eng>" blocks) is one more than the steps after the set-up,
// and `steps` 0 makes none. A given Hessian serves the first optimisation
// only.
//
// opt_scan runs `points` constrained optimisations in a row, the targets
// moving linearly from the first to the second values of the constraints
// (s = n/(P - 1); a single point takes s = 0, its first values), each
// starting from the structure and the Hessian the last one left; then the
// "SCAN>" summary of the structures with their energies and the energy
// profile (geometry/paths/path_plot_table.h).
#pragma once

namespace molvane {

void opt_optimize();
void opt_scan();

} // namespace molvane
