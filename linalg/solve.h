// Small algorithms shared by the optimisers and iterative solvers: the
// level-shifted trust-radius step, the root-free Cholesky (LDL^T) factor of a
// packed matrix with its solves, quasi-Newton Hessian updates, the subspace
// eigenproblem and plane rotations given as angles.
#pragma once

namespace molvane {

// Trust-radius step x = -g/(h + s) in the Hessian's eigenbasis (gradient g,
// eigenvalues h, n each): s = 0 when the Newton step fits the radius (all h
// positive), otherwise the shift s > -min(h) that puts |x| on the radius,
// found by bisection. shift and pred (predicted change of the quadratic
// model) may be null. A component with zero gradient contributes zero.
void level_shift_step(double* x, const double* g, const double* h, double* shift, double* pred,
                      double radius, int n);

// In-place LDL^T factorisation of a packed symmetric matrix without pivoting
// (unit lower L below the diagonal, D on it). A zero pivot is not tested for.
void packed_factor(double* A, int n);

// In-place Cholesky factor A = G G^T of a dense symmetric positive definite matrix (column-major,
// order n): the lower triangle is read and G written there, the strict upper triangle zeroed.
// Blocked: the updates of the columns right of a block are matrix products. Returns 0, or the
// column (from 1) whose pivot is not positive, A then partly overwritten.
int dense_cholesky(double* A, int n);

// count right-hand sides of |n| elements in B, solutions in X (X may be B):
// n > 0 the full solve A x = b with the factor of A, n < 0 the half solve
// x = D^(-1/2) L^(-1) b.
void packed_solve(const double* L, double* X, const double* B, int n, int count);

// Rank-two update of the packed Hessian H from the step s and the gradient
// change y: Powell symmetric Broyden (psb != 0) or BFGS (psb == 0). A BFGS
// update without positive curvature (s.y <= 1e-10 |s||y|, or s.H s <= 0)
// would make H indefinite or NaN and is skipped: H stays as it is.
void hessian_update(double* H, const double* s, const double* y, int n, int psb);

// Collective: P (k vectors of n components) := P U, U the eigenvectors of
// P^T F P (F packed of order n), eigenvalues ascending into e. keep == 0 lets
// the routine use F as work space when it holds n*k doubles (F is then
// destroyed); keep != 0 leaves F intact. Node 0's arrays are used.
void subspace_eigen(double* F, double* P, double* e, int n, int k, int keep);

// Collective: rotates the k vectors of V (rows components each) among
// themselves when W is V (angles for the pairs (i, j), i < j, at
// j(j+1)/2 + i), or each vector i of V against each vector j of the k2
// vectors of W (angle at i + k*j), V_i := cos V_i - sin V_j,
// V_j := sin V_i + cos V_j, in a fixed order. Node 0's arrays are used. Every node passes the
// same rows, k and k2 (k2 = k when W is V); below a few million element updates node 0 rotates
// alone, with the bits of the rows dealt to all nodes.
void rotate_by_angles(double* V, double* W, const double* angles, int rows, int k, int k2);

// The rotations with coefficient lists f (= -sin) and g (= cos) on vectors of
// len components on one node (same-set form when W is V).
void mat_apply_rotations(double* V, double* W, const double* f, const double* g, int len, int k,
                         int k2);

} // namespace molvane
