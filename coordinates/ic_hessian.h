// The Cartesian Hessian seen through redundant internal coordinates: the
// predicted change of the internal gradient, quasi-Newton updates formed in
// internal coordinates, and the transfer of the Hessian to a new structure.
//
// Shapes as in ic_bmatrix.h; H_x packed symmetric n_x x n_x. With
// M^-1 the metric solve (ic_coordinv) or a given packed P, y = M^-1 g_x,
// g_q = W (B y) and the curvature vectors m_k = d2q_k . y (12 doubles per
// coordinate, the shape of a derivative block).
//
// These routines live with the coordinates rather than with the optimiser:
// the optimiser step, the transit and chain paths all call them.
#pragma once

#include "coordinates/ic_record.h"

namespace molvane {

// p = the first-order change of g_q when the structure moves by
// d = M^-1 B^T (W dq) and the gradient by H_x d (curvature of the
// coordinates and of the metric included).
void ic_hessian_product(double* p, const double* dq, const double* hx, const double* gx,
                        const double* x, const double* blocks, const double* second,
                        const double* w, const ic_record* list, int nx, int nq);

// Updates H_x in place from `count` structures and gradients (rows of n_x
// doubles, oldest first), one update per consecutive pair: BFGS (form 0)
// H += eta eta^T/(y.s) - pi pi^T/(p.s), else Powell symmetric Broyden, with
// s, y the internal step and gradient change, p the predicted change and
// sigma, eta, pi = B^T (s, y, p) at the last structure. Prints
// " Hessian update: |dG| = %8.6lf, |dG - HdX| = %10.8lf\n" per pair; a pair
// whose denominator is zero or not finite (relative 1e-12) changes nothing
// and prints " Hessian update skipped\n" after its line.
void opt_hessian_update(double* hx, const double* structures, const double* gradients,
                        const double* w, const ic_record* list, int nx, int nq, int count,
                        int form);

// H_new (packed) at structure x from H_x and g_x valid at x': the curvature
// terms of x' are taken out, the rest carried by S = P B'^T W B (P inverts
// B'^T W B' on the internal motions), and the curvature put back at x with
// the predicted internal gradient g_q + p(q - q'). Primed arguments belong to
// x'. Five dense n_x^3 products.
void ic_hessian_transfer(double* h_new, const double* hx, const double* gx, const double* P,
                         const double* q_old, const double* blocks_old, const double* second_old,
                         const double* q, const double* blocks, const double* second,
                         const double* w, const ic_record* list, int nx, int nq);

} // namespace molvane
