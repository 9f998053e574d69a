// One quasi-Newton step in Cartesian coordinates, the basis of rigid motions
// and the cubic line fit.
//
// opt_cartesian_step: called on every node by the optimisation loop
// (geometry/optimizer/opt_loop.h); every node joins the broadcast load of
// `Molecule`, node 0 takes the step from the optimiser records. Step -1 sets
// up: the starting Hessian is the given one (haveE[2] > 0), the previous
// optimisation's rec::opt_hx within a relaxed scan (haveE[2] < 0), else
// the model Hessian (unless `exact`); a saddle search without a Hessian
// stops with " we need a hessian.". Step n >= 0: BFGS update (Powell
// symmetric Broyden for a saddle search) from the last step and gradient
// change unless the grid was re-adapted, the optional cubic fit along the
// last step, rigid motions projected out (eigenvalue 100), the level-shifted
// step within the maximum trust radius in the Hessian's eigenbasis (one mode
// followed uphill in a saddle search), convergence when the largest gradient
// component in that basis is below the tolerance. A step that applied the
// cubic fit never converges: its fitted point was not evaluated. At the step
// limit the last evaluated structure stays in `Molecule` and
// " OPTIMIZATION NOT CONVERGED in %d steps!" is printed.
#pragma once

namespace molvane {

void opt_cartesian_step();

// Orthonormal rigid motions of the structure x (3N doubles) into basis (six
// vectors of 3N): translations x, y, z in slots 0-2, the rotations about the
// centroid whose overlap eigenvalue is at least 1e-8 in slots 3.., zero
// vectors in the slots left. Returns 6, 5 (linear) or 3 (one atom).
int opt_external_motions(const double* x, double* basis, int nx);

// The cubic E(x) = E0 + g0 x + w x^2 + v x^3 through the energy change de
// over the segment [0, s] and the slopes g0, g1 at its ends: *x the position
// of its local minimum and *change the predicted energy change there; when
// it has none, x = s for de < 0, else 0, with change 0. The minimum is
// formed as -g0 / (sqrt(A) + w), A = w^2 - 3 v g0 (the same number as
// (sqrt(A) - w) / 3v, without its cancellation), so an exactly quadratic
// profile gives its minimum. (1, -0.5, -1, 0.2) gives 0.884437, -0.511402.
void opt_cubic_fit(double* x, double* change, double s, double de, double g0, double g1);

} // namespace molvane
