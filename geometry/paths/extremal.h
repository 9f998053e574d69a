// The gradient extremal path (task EXTREMAL): from a structure with a given
// Hessian (`$energy e= h=`), the curve of structures at which the gradient
// is an eigenvector of the Hessian, traced point by point in plain
// Cartesian coordinates (rigid motions projected out).
//
// The path leaves the start along eigenvector `follow` of the projected
// Hessian (counted from the lowest, rigid motions last; the opposite sense
// with `back`). Each point is predicted one `radius` along the current
// direction and put onto the curve by Newton iterations at constant energy:
// every iteration evaluates the Hessian at the point and at +-0.002 bohr
// along the gradient (third derivatives along g), takes the Newton step
// for the perpendicular part of Hg within 0.05 bohr and corrects it along
// the gradient to keep the energy to second order. Converged when the
// residual is at most the first `tolerance`: "\n Converged in %d cycles!";
// a point out of `steps` iterations prints " NOT CONVERGED in %d cycles!"
// and the path goes on from its last step. The tangent of the curve at the
// located point is the next direction. `points` - 1 points; the report
// lists them after "\n GRADIENT EXTREMAL PATH:" as "PATH> n=%2d, E=%15.8lf".
//
// Refused at the start: a start without a given Hessian, `steps` 0.
// Collective: every node calls it; node 0 decides and prints.
// tests/e2e/test_extremal.py checks Hg parallel to g at every located point.
#pragma once

namespace molvane {

void path_gradient_extremal();

} // namespace molvane
