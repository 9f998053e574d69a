// The task PATH: a chain of `points` structures optimised to the minimum
// energy path, every structure moving in its own redundant internal
// coordinates (weights 1, 0.25, 0.125 for stretches, bends and the other
// types), the highest structure of the first cycle climbing to the saddle.
//
// Every cycle node 0 builds the metric B^T w B of each structure (its
// scaled eigenvectors V span the structure's internal motions), evaluates
// every structure (collective), updates each Hessian from its neighbours'
// gradients and from its own last step (BFGS in the structure's
// coordinates), then stacks the coupling terms of geometry/paths/
// path_coupling.h of all points and one spacing condition per held point
// (segments, as both neighbours see them, equal; an end at the mean spacing
// s0 of cycle 0) into one system. Its Gauss-Newton step is taken in the
// space of the V's, level-shifted into the trust radius, and reached by
// back-transformation. Converged: the gradient blocks' norm and the
// displacement both at most tol. A free end (`minimize`) moves on its own
// gradient alone. Hessians are carried to the new structures through the
// metric.
//
// Store records: rec::path_e, path_wx (the weights), path_x, path_g,
// path_xo, path_go, path_h, path_w, path_v, path_k, path_nk. Refused: a
// structure whose coordinates span fewer than 3N - 6 motions (the message
// names it). At the step limit "\n OPTIMIZATION NOT CONVERGED!" and the
// "PATH>" listing of the structures last evaluated with their energies.
#pragma once

namespace molvane {

// The task handler; every node calls it.
void path_mep_optimize();

} // namespace molvane
