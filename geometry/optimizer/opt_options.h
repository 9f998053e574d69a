// The `optimize` input group and the optimiser records (rec::opt_* in
// chem/records.h) that every task moving atoms shares.
//
// Keys, in the order an abbreviation is matched: cartesian, coordinates,
// exact, saddle, gradient, tolerance, trust, steps, radius, follow, points,
// back, weight, massweight, maximize, minimize, cubicfit, fix, value, noise,
// print. Coordinate and constraint records are five integers (type, atoms
// i, j, k, l counted from 1, 0 for an atom the type does not use); `value`
// holds the constraint targets and then their second values (the end of a
// scan), in Angstrom for stretches and degrees otherwise.
//
// Stored: lengths in bohr (x 1.8897259885789233), angles in radian
// (x 0.017453292519943295); atoms counted from 0, -1 when unused. Defaults:
// tolerances 1e-4 and 100 x the first, trust radius 0.2 (0.1 for a saddle
// search) with minimum 1/16 and current 1/4 of it, 50 steps, weights 1.0,
// 0.5, 0.125; tasks IRC and IRC4 take Cartesian saddle steps and 1000
// points, PATHX Cartesian steps.
//
// Refused with "*** error in '$optimize' : ..." and the fatal stop: a
// record of a type outside 1 to 5, an atom number outside the molecule, a
// record naming one atom twice (a bend-1/bend-2 pair may give its first two
// atoms the same number: the fixed axis), `follow` below 0, `steps` below 0,
// a weight or trust radius that is not positive where one is needed.
#pragma once

#include <cstdio>

namespace molvane {

// Node 0 reads the group from `input`, writes the records, allocates the
// step histories and prints the options block; other nodes return at once.
void opt_read_options(std::FILE* input = stdin);

} // namespace molvane
