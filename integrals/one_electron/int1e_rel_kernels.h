// Scalar-relativistic one-electron integrals of one pair of atoms: the four combinations of
// the two coefficient sets in one pass over the primitive pairs.
//
// With the Hamiltonian code four = 1 every contracted function carries two contractions over
// the same primitives: phi1 with coefficient set 1 and phi2 with set 2 (stored already divided
// by c). A kernel writes four groups, for atom A (first) and atom B (second):
//   group 0  <phi1_A| . |phi1_B>  overlap type            (S11)
//   group 1  <phi2_A| . |phi1_B>  kinetic type, T = -1/2 nabla^2  (T21)
//   group 2  <phi1_A| . |phi2_B>  kinetic type            (T12)
//   group 3  <phi2_A| . |phi2_B>  kinetic type            (T22)
// each of k components of n_A x n_B doubles in the atom-pair layout of int1e_kernels.h
// (component c at c n_A n_B, element (mu of A, nu of B) at nu n_A + mu), cleared first.
//
//   kernel                              k   components
//   int1e_kern_overlap_metric           1   the integral
//   int1e_kern_overlap_metric_b         4   the integral and its X, Y, Z moments about A; the
//                                           kinetic-type moments are 1/2 sum_k <d_k phi| X |d_k
//                                           phi>
//   int1e_kern_overlap_metric_grad      3   d/dA_x, d/dA_y, d/dA_z
//   int1e_kern_overlap_metric_hess      6   d2/dA_d dA_e, de = xx, xy, yy, xz, yz, zz
//   int1e_kern_overlap_metric_dipole_grad
//                                       16  component 4d + e (d, e = none, x, y, z): the moment
//                                           (r - A)_e (e = none: the integral) with the
//                                           derivative d/dA_d (d = none: none) on the tables;
//                                           the kinetic-type moments as in _b
//
// Method: the frame of int1e_kernels.h (cut-off -ln(threshold), or 50 for threshold <= 0;
// one set of one-dimensional tables per primitive pair); the overlap-type and kinetic-type
// blocks of a (primitive pair, LB, LA) are built once and added into the four groups with the
// factors a1 b1, a2 b1, a1 b2, a2 b2 (a, b the set-1 and set-2 coefficients). A shell is
// skipped for a primitive only when both of its coefficients are zero.
//
// A basis without a second set (set 2 all zero) gives S in group 0 and zeros elsewhere.
// Checked against the plain overlap, kinetic and multipole kernels over the set-1 and set-2
// contractions and against finite differences (tests/integrals/test_int1e_rel.cpp).
#pragma once

#include "chem/basis.h"

namespace molvane {

void int1e_kern_overlap_metric(double* out0, double* out1, double* out2, double* out3,
                               const basis_atom_block& a, const basis_atom_block& b,
                               const double* ca, const double* cb, double threshold);
void int1e_kern_overlap_metric_b(double* out0, double* out1, double* out2, double* out3,
                                 const basis_atom_block& a, const basis_atom_block& b,
                                 const double* ca, const double* cb, double threshold);
void int1e_kern_overlap_metric_grad(double* out0, double* out1, double* out2, double* out3,
                                    const basis_atom_block& a, const basis_atom_block& b,
                                    const double* ca, const double* cb, double threshold);
void int1e_kern_overlap_metric_hess(const double* ca, const double* cb, const basis_atom_block& a,
                                    const basis_atom_block& b, double* out0, double* out1,
                                    double* out2, double* out3, double threshold);

void int1e_kern_overlap_metric_dipole_grad(double* out0, double* out1, double* out2, double* out3,
                                           const basis_atom_block& a, const basis_atom_block& b,
                                           const double* ca, const double* cb, double threshold);

} // namespace molvane
