// One step of a geometry optimisation in redundant internal coordinates: to
// a minimum, to a minimum under constraints, or to a saddle point along one
// followed Hessian mode.
//
// opt_internal_step: called on every node by the optimisation loop
// (geometry/optimizer/opt_loop.h), first with rec::opt_step = -1 to set up,
// then after every evaluation. All nodes join the timer
// "Geomtery Optimization" and the broadcast load of `Molecule`; node 0 does
// the rest from the optimiser records and leaves the next step number in
// rec::opt_step and 1 in rec::opt_exits when the optimisation has ended.
//
// The Hessian lives in Cartesian form (rec::opt_hx) and is carried to every
// new structure, so the coordinates are generated anew at every step unless
// the input gave them; constrained coordinates are appended to the list and
// weighted 100. A step: history and grid segments; trust test
// rho = (dg . p)/(p . p) - 1 of the predicted internal gradient change p;
// BFGS (Powell symmetric Broyden for a saddle search) update over the last
// one or two steps on the same grid; the Hessian in the eigenbasis of the
// free and of the constrained block of the non-redundant step space; the
// Newton step, or a level shift (" Lagrangian multiplier") found by
// bisection so that no internal coordinate changes by more than the trust
// radius; constraint components that bring the constrained coordinates to
// their targets; the back-transformation; convergence when the largest
// weighted internal gradient and the largest internal change are both below
// the tolerances; else the Hessian transfer, the grid rule and the new
// `Molecule`.
//
// Stops: " too few." (fewer independent variables than 3N - 6: a list that
// cannot describe the structure, e.g. H2 + He on a line; Cartesian steps
// serve there), " H for saddle" (a saddle search needs a given or inherited
// Hessian), "\n Constraints are not independent!" after the "s:" and "v:"
// dumps, a followed mode beyond the independent variables, a step that is
// not finite. At the step limit the last evaluated structure stays in
// `Molecule` and " OPTIMIZATION NOT CONVERGED in %d steps!" is printed.
#pragma once

#include "coordinates/ic_record.h"

namespace molvane {

void opt_internal_step();

// Looks for the coordinate (|type|, i, j, k, l) in the list (atoms from 0):
// a stretch with the same atoms in either order, a bend with the same vertex
// and ends in either order, a torsion in this or the reverse order, a
// bend-1/bend-2 with all four atoms in order. Type 0 or |type| > 5: -1.
// Found: its index; with type < 0 the record is removed first (the rest of
// the list moves down). Not found: type > 0 appends the record (the list
// needs room for one more record and the terminator) and returns its index,
// type < 0 returns the count.
int ic_find_coordinate(ic_record* list, int type, int i, int j, int k, int l);

} // namespace molvane
