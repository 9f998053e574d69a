// The approximate saddle point search between two structures (task SADDLE):
// the energy maximum along the straight line q(s) = R_a + s (R_b - R_a) in
// redundant internal coordinates between the first two input structures.
//
// Coordinates: the given ones (`coordinates` of `optimize`) or one list
// built from both structures; torsion differences wrapped, so a torsion
// moves along the shorter arc. Weights 1.0, 0.125 and 0.0625 for stretches,
// bends and the other types. Each point s is realised as a Cartesian
// structure by the weighted back-transformation from the highest point so
// far and evaluated; dE/ds = g(r).D with g(r) = W B M+ g_x, M the Cartesian
// Hessian of 1/2 (q - q(s))^T W (q - q(s)) and M+ its pseudo-inverse over the
// eigenvalues of at least 1e-7 (fewer than 3N - 6 of them: " Nx-Nv=%d" and
// the fatal stop).
//
// Stage 1: s = 0.5, then 0.5 +- 0.05 by the sign of dE/ds, then the maximum
// of the cubic through the highest point and its neighbour uphill (the only
// one at an end). Converged (never in the first cycle) when |dE/ds| and the
// cubic's step are both below the first `tolerance`: "\n CONVERGED!".
// Otherwise after `steps` cycles "\n NOT CONVERGED in %d cycles!". A cubic
// without a maximum, or with one further than the whole path (|ds| > 1),
// stops with a message. Stage 2 prints, at the highest
// point, the gradient along the path direction p = M+ B^T W D.
//
// Refused at the start: fewer than two structures, two structures with the
// same coordinate values, `steps` 0. Collective: every node calls it; node
// 0 decides and prints. tests/e2e/test_saddle.py compares the maximum with
// a one-dimensional maximisation along the same line.
#pragma once

namespace molvane {

void path_saddle_search();

} // namespace molvane
