// The second half of the task ANHARMONIC: every normal mode as a
// one-dimensional oscillator. The energy is scanned along the mode in steps
// of its natural length s = 1/sqrt(omega) (normal coordinate Q in bohr times
// sqrt(electron mass)) on both sides until it passes 6.5 harmonic levels
// (" sufficient.") or after 7 points (" point number limit reached."); the
// scan is interpolated by a natural cubic spline on 51 points over +-8 s
// (straight lines beyond the scanned ends), the Hamiltonian is built in the
// lowest 8 harmonic-oscillator functions, and its lowest levels and the
// anharmonic zero-point energy are printed beside the harmonic ones. A
// harmonic potential stops at 4 points a side and gives (j + 1/2) omega.
//
// The modes (`Nv`, eigenvalues `h`, Cartesian displacements `r`), the
// reference energy (`vo`) and each mode's points (`nx`, `x`, `vx`; mode t's
// points numbered from 100 t + 1) print as `surface` groups on "surf>"
// lines. Given back in the input they skip what they hold: the run computes
// no modes when `nv` is given, and scans from the first mode without
// points; with every mode scanned it evaluates nothing.
//
// Refused before any scan: a mode with an eigenvalue that is not positive
// (an imaginary frequency: the oscillator needs a minimum), a missing
// reference energy `vo` when none is evaluated, and with
// "*** error in '$surface' : ...": `nv` outside 0 to 3N, a point count
// outside 0 to 100 or of 1, scan coordinates that do not increase.
//
// Collective: node 0 reads, moves the atoms, prints and builds the
// Hamiltonians; every node joins the evaluations. Writes rec::zmode and
// leaves `Molecule` at the last scanned structure.
#pragma once

#include <cstdio>

namespace molvane {

void vib_anharmonic(std::FILE* input = stdin);

// Node 0, at the set-up of the task for `atoms` atoms: reads the group
// `surface` and refuses what the scan would refuse of it (and a mode
// vector of zero length), before the Hessian is computed.
void vib_anharmonic_check_options(int atoms, std::FILE* input = stdin);

// The natural cubic spline through the scan points (x, v; count points,
// ascending x, at least 2) on m equally spaced points grid_i = R (2i + 1 - m)
// / (m - 1) from -R to R: values_i = the spline at grid_i.
void vib_mode_potential_grid(double* grid, double* values, const double* x, const double* v,
                             double half_width, int m, int count);

// The packed basis x basis Hamiltonian -1/2 d^2/dQ^2 + V(Q) of a mode of
// eigenvalue lambda > 0 (omega = sqrt(lambda)) in the oscillator functions
// phi_j = N_j H_j(xi) exp(-xi^2/2), xi = sqrt(omega) Q, N_0 = (omega/pi)^(1/4),
// N_j = N_{j-1} sqrt(1/(2j)): the potential by the trapezoid rule over the m
// grid points, the kinetic part exactly (omega (j/2 + 1/4) on the diagonal,
// -(omega/4) sqrt(j (j - 1)) at (j, j - 2)). V = omega^2 Q^2 / 2 on a wide
// grid gives omega (j + 1/2) on the diagonal and nothing else.
void vib_mode_hamiltonian(double* h, const double* grid, const double* values, double lambda, int m,
                          int basis);

} // namespace molvane
