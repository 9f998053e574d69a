// The Wilson B-matrix applied coordinate by coordinate, the weighted metric
// solve and the back-transformation of internal values to a structure.
//
// Shapes: n_x = 3N Cartesian components (atom a at 3a); n_q coordinates of a
// list (ic_record.h); derivative blocks 12 doubles and second-derivative
// blocks 78 doubles per coordinate (any 12-double-per-coordinate array of the
// same shape may stand for the blocks). W: one positive weight per
// coordinate. A coordinate touches atoms i and j, k when its type is above 1,
// l when above 2. Cartesian matrices are packed symmetric (full = 0) or dense
// column-major n_x x n_x (full != 0).
//
// The metric M = B^T W B + sum_e v_e v_e^T adds the projector on the
// external-motion basis v_e of the structure, so M is regular and acts as
// the identity on rigid translations and rotations. Every routine takes its
// work arrays from the pool in one block and releases it before returning.
#pragma once

#include "coordinates/ic_record.h"

namespace molvane {

// direction 0: q += B x (n_q values); direction 1: x += B^T q (n_x values).
void ic_b_apply(const ic_record* list, const double* blocks, double* x, double* q, int direction,
                int nx, int nq);
// The two directions with their inputs const: q += B x, and x += B^T q.
void ic_b_times(const ic_record* list, const double* blocks, const double* x, double* q, int nq);
void ic_bt_times(const ic_record* list, const double* blocks, const double* q, double* x, int nq);

// out (12 doubles per coordinate) += H_k x_k, H_k the coordinate's second
// derivatives over its atoms (i, j for a stretch, i, j, k for a bend, all
// four otherwise) and x_k their components of x.
void ic_second_derivative_apply(const ic_record* list, const double* second, const double* x,
                                double* out, int nx, int nq);

// Orthonormal basis of rigid motions of the structure x (room for 6 n_x
// doubles): the three translations, then the rotations about the centroid
// whose overlap eigenvalue is at least 1e-8 (ascending). Returns the count
// (6, 5 for a linear structure, 3 for one atom), also stored in *count.
int ic_external_motions(double* basis, const double* x, int* count, int nx);

// Solves M y = p by conjugate gradients, stopping when max|r| <= sqrt(n_x)
// 1e-12 max|p|: runs of at most 2 n_x iterations, each after the first
// starting again from the true residual, at most 8 runs. A residual above
// sqrt(n_x) 1e-7 max|p| at the end prints " coordinv: g=%7.1e (v=%7.1e)\n".
// y may be p.
void ic_coordinv(double* y, const double* p, const double* x, const double* blocks, const double* w,
                 const ic_record* list, int nx, int nq);

// g_q = W (B M^-1 g_x); B^T g_q = g_x for a gradient free of rigid motion.
void ic_gradient_to_internal(double* gq, const double* gx, const double* x, const double* blocks,
                             const double* w, const ic_record* list, int nx, int nq);

// dx = M^-1 B^T W dq, the weighted least-squares Cartesian step of dq.
void ic_cartesian_step(double* dx, const double* dq, const double* x, const double* blocks,
                       const double* w, const ic_record* list, int nx, int nq);

// matrix += B_left^T W B_right, column by column; the packed form receives
// the elements (c, 0..c) of column c only.
void ic_btwb_matrix(double* matrix, const double* left, const double* right, const double* w,
                    const ic_record* list, int nx, int nq, int full);

// matrix += sum_k g_k d2q_k/dx dx.
void ic_curvature_matrix(double* matrix, const double* second, const double* g,
                         const ic_record* list, int nx, int nq, int full);

// Moves x until its coordinates take the target values: at most 64 steps
// x -= M^-1 B^T W (q - target) (torsion differences wrapped, each step cut to
// 0.1 bohr in its largest component), stopping when the step is below 1e-10.
// With `print` set, one line " iter %3d: rmax = %12.10lf, xmax = %12.10lf\n"
// per step. Returns true when it stopped so; otherwise x keeps the 64th step,
// " back-transformation not converged: rmax = %12.10lf\n" is printed and the
// result is false.
bool ic_to_cartesian(double* x, const double* target, const double* w, const ic_record* list,
                     int nx, int nq, int print);

} // namespace molvane
