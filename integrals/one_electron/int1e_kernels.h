// Contracted one-electron integrals of one pair of atoms, all shells of both in one call.
//
// Basis functions are the real spherical Gaussians of an atom block (chem/basis.h): the
// stored set-1 coefficients already carry the radial normalisation of every primitive, so
// they multiply the bare primitives (x - A_x)^i (y - A_y)^j (z - A_z)^k exp(-a |r - A|^2)
// combined by sph_transform; the kernels add no normalisation of their own.
//
// Output of an atom-pair kernel: for each component c an n_A x n_B block, element (function mu
// of atom A, function nu of atom B) at c n_A n_B + nu n_A + mu (A fastest). The whole output
// is cleared first. Derivatives are with respect to the coordinates of the first centre A,
// acting on everything that depends on A (moment factors (r - A) included); those with respect
// to B follow from translational invariance and are left to the callers.
//
// Method: for every primitive of B (outer) and of A (inner), with p = a + b and
// g = a b |A - B|^2 / p, pairs with g above the cut-off -ln(threshold) (50 for a threshold
// <= 0) are skipped; otherwise the one-dimensional Obara-Saika tables of the three axes are
// built once (the z table seeded with K = pi^(3/2) exp(-g) / p^(3/2)), a builder of
// int1e_blocks.h turns them into spherical blocks for every (LA, LB) the two primitives serve,
// and each block is added, scaled by c_A c_B, into every contracted shell pair that uses both
// primitives (general contraction; zero coefficients skipped).
//
// Components (X = x - A_x, ... moment factors about A; r from the coordinate origin):
//   int1e_kern_overlap          1   S
//   int1e_kern_overlap_grad     3   dS/dA_x, dS/dA_y, dS/dA_z
//   int1e_kern_overlap_hess     6   d2S/dA_d dA_e, de = xx, xy, yy, xz, yz, zz
//   int1e_kern_multipole        4   S, <X>, <Y>, <Z>
//   int1e_kern_quadrupole      10   S, X, Y, Z, XX, YY, ZZ, XY, XZ, YZ
//   int1e_kern_dipole_grad     16   4d + e: d/dA_d (d = none, x, y, z) of the moment e
//                                   (e = 1, X, Y, Z); for d = e it contains -S
//   int1e_kern_overlap_comps    3   (B - A) x <phi_A| r |phi_B> / 2
//   int1e_kern_kinetic          1   T = 1/2 <grad phi_A | grad phi_B>
//   int1e_kern_kinetic_grad     3   dT/dA_x, dT/dA_y, dT/dA_z
//   int1e_kern_kinetic_hess     6   as the overlap second derivatives
//   int1e_kern_kinetic_comps    3   L/4 + (B - A) x Q / 2, see int1e_blk_kinetic_comps
// The two component kernels give i dS/dB_c and i dT/dB_c of the London-orbital overlap and
// kinetic energy in a magnetic field B (gauge origin at the coordinate origin).
//
// Caller's part: shells of L <= 9. Each call takes one pool block and releases it.
// Tested against psi4 matrices, a quadrature of the contracted functions and finite
// differences (tests/integrals/test_one_electron*.cpp).
#pragma once

#include "chem/basis.h"

namespace molvane {

// Output first: (output, atom block A, atom block B, centre A, centre B, threshold).
void int1e_kern_overlap(double* out, const basis_atom_block& a, const basis_atom_block& b,
                        const double* ca, const double* cb, double threshold);
void int1e_kern_overlap_grad(double* out, const basis_atom_block& a, const basis_atom_block& b,
                             const double* ca, const double* cb, double threshold);
void int1e_kern_multipole(double* out, const basis_atom_block& a, const basis_atom_block& b,
                          const double* ca, const double* cb, double threshold);
void int1e_kern_dipole_grad(double* out, const basis_atom_block& a, const basis_atom_block& b,
                            const double* ca, const double* cb, double threshold);

// Centres first: (centre A, centre B, atom block A, atom block B, output, threshold).
void int1e_kern_overlap_hess(const double* ca, const double* cb, const basis_atom_block& a,
                             const basis_atom_block& b, double* out, double threshold);
void int1e_kern_quadrupole(const double* ca, const double* cb, const basis_atom_block& a,
                           const basis_atom_block& b, double* out, double threshold);
void int1e_kern_overlap_comps(const double* ca, const double* cb, const basis_atom_block& a,
                              const basis_atom_block& b, double* out, double threshold);
void int1e_kern_kinetic(const double* ca, const double* cb, const basis_atom_block& a,
                        const basis_atom_block& b, double* out, double threshold);
void int1e_kern_kinetic_grad(const double* ca, const double* cb, const basis_atom_block& a,
                             const basis_atom_block& b, double* out, double threshold);
void int1e_kern_kinetic_hess(const double* ca, const double* cb, const basis_atom_block& a,
                             const basis_atom_block& b, double* out, double threshold);
void int1e_kern_kinetic_comps(const double* ca, const double* cb, const basis_atom_block& a,
                              const basis_atom_block& b, double* out, double threshold);

// One atom: 4 n doubles, the integral of every function and its x, y and z moments about the
// atom's own centre, four vectors of n one after another.
void int1e_kern_moment(double* out, const basis_atom_block& a);

// One atom: the integral of every function (n doubles); zero for L > 0. A primitive of
// exponent a contributes (pi/a)^(3/2) times its coefficient to its s functions.
void int1e_kern_charge(const basis_atom_block& a, double* out);

} // namespace molvane
