// The four-gradient reaction path (task IRC4): the path along the normalised
// gradient in mass-weighted Cartesian coordinates q = x sqrt(m), integrated
// with the classical fourth-order Runge-Kutta scheme at a fixed step
// h = 2 x the first `radius`.
//
// Start: the given Hessian (`$energy h=`; a start without one stops with
// " IRC4 needs the Hessian of the start structure ..."), rigid motions
// projected out in plain Cartesian coordinates, mass-weighted and
// diagonalised (eigenvalues below 1e-10 in magnitude set to 1000, so the
// rigid motions sort last). The path leaves along mode `follow` (the
// opposite sense with `back`), and the field is f(q) = sigma g/|g| with sigma
// the sign of that mode's eigenvalue: downhill from a transition structure,
// uphill from a minimum.
//
// Step i: g at q_i ("mol>" group), then at q_i + h/2 k1, q_i + h/2 k2 and
// q_i + h k3; q_{i+1} = q_i + h/6 (k1 + 2 k2 + 2 k3 + k4). The curvature
// kappa = (g2 - g1).k1 2/h of a step gives in the next step the distance
// d0 = |g|/kappa to the stationary point ahead; once its sign opposes sigma
// and |d0| < h, the last step has length |d0| and the structure it reaches
// is evaluated once more. Steps 0 .. `points`; a zero gradient or a zero
// curvature ends the path with a line saying so.
//
// Collective: every node calls it; node 0 decides and prints.
// tests/e2e/test_irc4.py repeats the integration in numpy to 1e-8 bohr.
#pragma once

namespace molvane {

void irc4_run();

} // namespace molvane
