// The synchronous transit (task TRANSIT): a row of `points` structures
// between the first and the last input structure at fixed values of the
// transit fraction s = |P0| / (|P0| + |P1|), P0 = q - R0 and P1 = q - R1 the
// differences of the internal coordinate values q from those of the two
// ends (torsion differences wrapped, so a torsion moves along the shorter
// arc). Point j has s = j / (points - 1); the ends are evaluated once ("no
// optimization"), every inner point is moved onto its surface of constant s
// from the previous point and then optimised on it: energy minimum under
// the constraint, Lagrange multiplier, quasi-Newton Hessian carried from
// point to point, trust radius on the internal step, and a correction loop
// that brings every new structure back onto the surface. Converged when the
// largest weighted internal gradient in the free directions is below the
// first `tolerance`: " CONVERGED in %d steps!" and the "MOL>" group; a
// point out of `steps` evaluations goes on from its last step. Report: the
// "PATH>" groups, the coordinate tables and the energy profile over s.
// Weights 1.0, 0.25, 0.125 (stretches, bends, other types).
//
// Collective: every node calls it; node 0 decides and prints.
// tests/e2e/test_transit.py checks the Lagrange condition at every
// converged inner point with the analytic potential.
#pragma once

namespace molvane {

void path_synchronous_transit();

// The fraction of the internal differences P0, P1 (n values each) and its
// derivative pieces: d = s(1 - s)(P0/|P0|^2 - P1/|P1|^2), d2 = s(1 - s)(P0/|P0|^2
// + P1/|P1|^2), c1 = s(1 - s)(1/|P0|^2 - 1/|P1|^2), c2 = (1 - 2s)/(s(1 - s)),
// c3 = -1/(s(1 - s)), so that the second derivative of s is c1 I + c2 d d^T +
// c3 (d d2^T + d2 d^T). Near an end (s(1 - s) <= 1e-9) only s and d (the
// gradient of the nearer end's term) are written.
double path_transit_coordinate(const double* p0, const double* p1, double* d, double* d2,
                               double* c1, double* c2, double* c3, int n);

// The step x along d for which q + x d has the fraction t: the root of
// smaller magnitude of (1 - t)^2 |P0 + x d|^2 = t^2 |P1 + x d|^2, after the
// line " c=%16.10lf,%16.10lf,%16.10lf" of its coefficients. False (and x
// untouched) when the line has no such point.
bool path_transit_correction(const double* p0, const double* p1, const double* d, double* x,
                             double t, int n);

} // namespace molvane
