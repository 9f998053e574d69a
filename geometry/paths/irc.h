// The intrinsic reaction coordinate (task IRC): the steepest-descent path in
// mass-weighted Cartesian coordinates q = x sqrt(m), traced point by point
// by the second-order scheme of Gonzalez and Schlegel.
//
// From point p - 1 a pivot c is placed one radius R down the last gradient
// (R = the second `radius` for point 1, the first for the others), and
// point p is the energy minimum on the sphere of radius R about c: cycles of
// a quasi-Newton step in the tangent space of the sphere (BFGS Hessian,
// negative curvatures kept, an update with a zero denominator skipped with
// " Hessian update skipped"; trust radius carried from point to point) with
// the radial component that keeps the iterate on the sphere. The arc length
// of a point is that of the circle tangent to the descent direction,
// R theta cot(theta / 2), theta the angle of the point about the pivot (2R
// for theta = 0).
//
// Start: with `saddle` (the default of the task) the transition mode of the
// given Hessian (`$energy h=`), whose lowest mass-weighted eigenvalue must
// lie below -1e-6 (" lowest eigenvalue = ...: is it a saddle point?" and
// the fatal stop otherwise; a start without a given Hessian is refused);
// without it downhill along the given gradient, which must not be zero. `back` follows the opposite
// sense with negative arc lengths.
//
// Ends: `points` points after the start, or the point whose iterate turns
// by 90 degrees about the pivot (45 degrees while the energy rises
// outward): "\n Vicinity of a Stationary Point --- STOP.". A point that does
// not converge within `steps` cycles keeps its last evaluated structure,
// prints " OPTIMIZATION NOT CONVERGED in %d cycles!" and the path goes on.
// The tangential step never exceeds half the sphere's radius, so the radial
// component stays real for a first radius below the trust radius.
//
// Report: "IRC> path point %2d: distance = %12.8lf Energy = %14.8lf" with
// the structure as "IRC>" group per point, then "\n\n REACTION PATH:", all
// points in ascending arc length and the energy profile
// (geometry/paths/path_plot_table.h). Collective: every node calls it;
// node 0 decides and prints. tests/e2e/test_irc.py checks the path against
// an integration of dq/ds = -g/|g| from the transition mode.
#pragma once

namespace molvane {

void irc_run();

} // namespace molvane
