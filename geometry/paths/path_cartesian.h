// The task PATHX: a chain of `points` structures optimised to the minimum
// energy path in (by default mass-weighted) Cartesian coordinates, the
// highest structure of the first cycle climbing to the saddle point.
//
// Every cycle evaluates each structure (collective), then node 0 builds one
// residual vector for the whole chain: per structure its gradient (held
// structures without its component along the tangent q_{i+1} - q_{i-1}),
// one spacing condition per held structure (the neighbouring segments equal,
// an end at the mean spacing s0 of cycle 0), and six conditions that put
// the centre of mass at the origin and remove the rotation relative to the
// previous structure. With the analytic Jacobian J (BFGS-updated
// Hessians, or exact ones) it takes one Gauss-Newton step in the
// eigenbasis of J^T J, level-shifted into the trust radius; eigenvalues up
// to 1e-9 at the low end are left out. Converged: |r| <= tol and |step| <=
// tol. The ends are minimised (`minimize`, default both) or held at s0 from
// their neighbour.
//
// Store records: rec::path_e, path_wx (square roots of the weights),
// path_x, path_g, path_h, path_xo, path_go. The final listing ("PATH>")
// pairs each structure with its own energy; at the step limit it lists the
// structures last evaluated after "\n OPTIMIZATION NOT CONVERGED!".
#pragma once

namespace molvane {

// The task handler; every node calls it.
void path_mep_optimize_cartesian();

// Rows 1, 2, 3 (n doubles each, in `out`) of the unnormalised rotations
// about the origin: per atom (x, y, z) of q, (0, z, -y), (-z, 0, x) and
// (y, -x, 0).
void path_rotation_vectors(double* out, const double* q, int n);

} // namespace molvane
