// Nuclear derivatives of the fit metric contracted directly with fit-space quantities.
//
// V(P, Q) = (P|Q) over the fitting functions (fit_metric.h). A block of V between two atoms
// depends only on the difference of their centres: its derivatives with respect to atom j are
// the planes of kern_fit_metric_block_grad (x, y, z) or _hess (xx, xy, yy, xz, yz, zz), those
// with respect to atom i the negatives (first order) or the same (second order), and a block of
// one atom with itself has none. So only pairs j < i are visited, and every gradient sums to
// zero over the atoms.
//
// Arrays: X, Y Nfit x k column-major (one column per vector); a gradient atoms x 3 ((x, y, z)
// per atom); a packed Hessian over the 3 atoms coordinates (3A + c), 3A(3A+1)/2 doubles; M
// packed symmetric over the fitting functions.
//
// All four are collective and add to node 0's result: X, Y and M are read on node 0 only
// (broadcast: X, then Y), fitting atoms are dealt by index modulo the node count, other nodes
// work in zeroed temporaries of their own and never touch the caller's arrays, and the sum
// arrives on node 0. Memory: the planes of one atom-pair block and a few blocks of (largest
// atom) x k (for the packed form one column strip of M, up to Nfit x largest atom), never V.
//
// Tests: tests/integrals/test_fit_metric.cpp (central differences of V with h = 1e-4 bohr to
// 1e-8, the four routines against one another, the Hessian against differences of the gradient,
// zero sums, one atom, 1, 2 and 3 processes) and test_fit_metric_libint.cpp (libint2's
// two-centre first derivatives).
#pragma once

#include "chem/basis.h"

namespace molvane {

// gradient += d/dR sum_v X_v^T V Y_v. Timer "Coulomb-type Gradient".
void fit2c_metric_gradient(const basis_record& fit, const double* X, const double* Y,
                           double* gradient, int k);

// out[((v 3 atoms) + 3A + c) Nfit + P] += ((dV/dR_{3A+c}) X_v)_P. Timer "Coulomb-type 1st
// Derivatives".
void fit2c_metric_deriv_apply(const basis_record& fit, const double* X, double* out, int k);

// gradient += d/dR trace(M V) = d/dR sum_PQ M_PQ V_PQ. Node 0 sends each node, turn by turn,
// the column strip of M of the atom it handles (rows up to that atom's last function). Timer
// "Coulomb-type Gradient".
void fit2c_metric_gradient_packed(const basis_record& fit, const double* M, double* gradient);

// hessian += d2/dR dR' sum_v X_v^T V Y_v (packed). Timer "Coulomb-type 2nd Derivatives".
void fit2c_metric_hessian(const basis_record& fit, const double* X, const double* Y,
                          double* hessian, int k);

} // namespace molvane
