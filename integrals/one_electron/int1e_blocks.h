// Spherical one-electron blocks of one primitive pair from its one-dimensional tables.
//
// A builder multiplies per-axis table entries into Cartesian integrals for every pair of
// Cartesian components of angular momenta LA (centre A) and LB (centre B), one array per
// integral component, and turns each array into a real spherical block with
// sph_transform_block. It overwrites its output; the calling kernel scales and accumulates.
//
// Tables (integrals/kernels/tables_1d.h, ovl1d layout): one per axis, entry (i, j) at
// i + 23 j, plane 0 the values, plane 1 (+529) the first and plane 2 (+1058) the second
// derivative with respect to the A coordinate of that axis. For one Cartesian pair with A
// powers (i_x, i_y, i_z) and B powers (j_x, j_y, j_z), on the x axis:
//   Sx = S(i_x, j_x),  Sx+ = S(i_x + 1, j_x) (factor x - A_x on the A function),
//   Sx++ = S(i_x + 2, j_x),  SxB = S(i_x, j_x + 1) (factor x - B_x on the B function),
//   Sx', Sx'' = planes 1 and 2 at (i_x, j_x),  Sx'+ = plane 1 at (i_x + 1, j_x),
//   Tx, Tx+, Tx', Tx'' the same entries of a kinetic table, Ux the entry of the second
//   kinetic-type table; D = B - A.
// The z table carries the whole primitive-pair prefactor, so Sx Sy Sz is the full integral.
//
// Powers: the per-order arrays of cart_tables_get (pw[L][k] is the power of Cartesian
// component k of order L, packed order). LA, LB in 0..9; every table entry a builder reads
// must have been filled by the caller (the kernels of int1e_kernels.h size them).
//
// Output: the components one after another, (2LA+1)(2LB+1) doubles each, spherical index of
// A fastest; component c at c (2LA+1)(2LB+1). Spherical order and scale as sph_transform.
//
// Each builder takes one pool block (components x n(LA) n(LB) doubles, n(L) = (L+1)(L+2)/2)
// and releases it. Checked against a quadrature of the contracted functions and against
// finite differences (tests/integrals/test_one_electron*.cpp).
#pragma once

#include <cstdint>

namespace molvane {

using int1e_powers = const std::int32_t* const*; // per-order power arrays of one axis

// 1: Sx Sy Sz.
void int1e_blk_overlap(double* out, const double* sx, const double* sy, const double* sz,
                       int1e_powers px, int1e_powers py, int1e_powers pz, int la, int lb);

// 3: Sx' Sy Sz; Sx Sy' Sz; Sx Sy Sz'.
void int1e_blk_overlap_grad(double* out, const double* sx, const double* sy, const double* sz,
                            int1e_powers px, int1e_powers py, int1e_powers pz, int la, int lb);

// 6 (xx, xy, yy, xz, yz, zz): Sx'' Sy Sz; Sx' Sy' Sz; Sx Sy'' Sz; Sx' Sy Sz'; Sx Sy' Sz';
// Sx Sy Sz''.
void int1e_blk_overlap_hess(double* out, const double* sx, const double* sy, const double* sz,
                            int1e_powers px, int1e_powers py, int1e_powers pz, int la, int lb);

// 4: Sx Sy Sz; Sx+ Sy Sz; Sx Sy+ Sz; Sx Sy Sz+.
void int1e_blk_dipole(double* out, const double* sx, const double* sy, const double* sz,
                      int1e_powers px, int1e_powers py, int1e_powers pz, int la, int lb);

// 10: S, X, Y, Z, XX, YY, ZZ, XY, XZ, YZ with the moment factors on the A function.
void int1e_blk_quadrupole(double* out, const double* sx, const double* sy, const double* sz,
                          int1e_powers px, int1e_powers py, int1e_powers pz, int la, int lb);

// 16: component 4d + e (d, e = none, x, y, z): the A power raised by one on axis e, the
// first-derivative plane on axis d (Sx'+ on the x axis when d = e = x).
void int1e_blk_dipole_grad(double* out, const double* sx, const double* sy, const double* sz,
                           int1e_powers px, int1e_powers py, int1e_powers pz, int la, int lb);

// 3: with M_x = (A_x Sx + Sx+) Sy Sz and M_y, M_z alike, the components of (D x M) / 2.
void int1e_blk_overlap_comps(double* out, const double* sx, const double* sy, const double* sz,
                             int1e_powers px, int1e_powers py, int1e_powers pz, double ax,
                             double ay, double az, double bx, double by, double bz, int la, int lb);

// 1: Tx Sy Sz + Sx Ty Sz + Sx Sy Tz.
void int1e_blk_kinetic(double* out, const double* sx, const double* sy, const double* sz,
                       const double* tx, const double* ty, const double* tz, int1e_powers px,
                       int1e_powers py, int1e_powers pz, int la, int lb);

// 3: the kinetic product with the factor (S or T) of axis d in its first-derivative plane.
void int1e_blk_kinetic_grad(double* out, const double* sx, const double* sy, const double* sz,
                            const double* tx, const double* ty, const double* tz, int1e_powers px,
                            int1e_powers py, int1e_powers pz, int la, int lb);

// 6 (xx, xy, yy, xz, yz, zz): the kinetic product with the factors of axes d and e in their
// first-derivative planes, or the factor of axis d in its second-derivative plane when d = e.
void int1e_blk_kinetic_hess(double* out, const double* sx, const double* sy, const double* sz,
                            const double* tx, const double* ty, const double* tz, int1e_powers px,
                            int1e_powers py, int1e_powers pz, int la, int lb);

// 3: the kinetic-type magnetic components 1/4 L + 1/2 (D x Q) with
//   L_x = Sx [Sz' (Sy+ + SyB) - Sy' (Sz+ + SzB)] (and cyclically),
//   Q_x = (A_x Tx + Tx+ - Sx'/2) Sy Sz + (A_x Sx + Sx+)(Ty Sz + Sy Tz) (and alike),
// that is L = -<phi_B| (r_A + r_B) x grad |phi_A> and Q = <grad phi_A| r/2 |grad phi_B>,
// r from the origin.
void int1e_blk_kinetic_comps(double* out, const double* sx, const double* sy, const double* sz,
                             const double* tx, const double* ty, const double* tz, int1e_powers px,
                             int1e_powers py, int1e_powers pz, double ax, double ay, double az,
                             double bx, double by, double bz, int la, int lb);

// 4: Tx Sy Sz + Sx Ty Sz + Sx Sy Tz; Ux Sy Sz + Sx+ Ty Sz + Sx+ Sy Tz;
// Tx Sy+ Sz + Sx Uy Sz + Sx Sy+ Tz; Tx Sy Sz+ + Sx Ty Sz+ + Sx Sy Uz.
void int1e_blk_kinetic_dipole(double* out, const double* sx, const double* sy, const double* sz,
                              const double* tx, const double* ty, const double* tz,
                              const double* ux, const double* uy, const double* uz, int1e_powers px,
                              int1e_powers py, int1e_powers pz, int la, int lb);

// 16: component 4d + e (d, e = none, x, y, z) of the kinetic-type moments about A,
// K_e = 1/2 sum_k <d_k phi_A| (r - A)_e |d_k phi_B> (e = none: the kinetic product), with the
// factors of axis d in their first-derivative planes. The factor of the axis that carries both
// the moment and the derivative d_k is Tx+ - Sx'/2 (since (x - A_x) d_x phi_i = d_x phi_(i+1) -
// phi_i), its derivative Tx'+ - Sx''/2.
void int1e_blk_kinetic_dipole_grad(double* out, const double* sx, const double* sy,
                                   const double* sz, const double* tx, const double* ty,
                                   const double* tz, int1e_powers px, int1e_powers py,
                                   int1e_powers pz, int la, int lb);

// One centre: four vectors of 2L+1 spherical values, the integral and the x, y and z moments,
// from the moment tables M(k) = integral x_A^k exp(-a x_A^2) dx of the three axes:
//   Mx(i) My(j) Mz(l); Mx(i+1) My(j) Mz(l); Mx(i) My(j+1) Mz(l); Mx(i) My(j) Mz(l+1).
void int1e_blk_moment(double* out, const double* mx, const double* my, const double* mz,
                      int1e_powers px, int1e_powers py, int1e_powers pz, int l);

} // namespace molvane
