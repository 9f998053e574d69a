// Stretch, bend and torsion with exact first and second derivatives.
//
// Points are three doubles (any length unit; angles in radians). Rows are
// writable arrays of three doubles (dq/dx, dq/dy, dq/dz of one atom),
// sub-blocks writable arrays of 6 (diagonal) or 9 (off-diagonal) doubles in
// the layout of ic_record.h. Null conventions: a null row i computes the
// value only and writes nothing; with row i given all rows are written, and
// the second derivatives too when sub-block (0,0) is given. Outputs are
// overwritten, never accumulated into.
//
// Values: stretch |x_i - x_j|; bend the angle at j in [0, pi]; torsion
// i-j-k-l about j-k in [-pi, pi] (its magnitude the angle between
// (x_i - x_j) x (x_j - x_k) and (x_j - x_k) x (x_k - x_l)), negative
// when ((x_i - x_j) x (x_j - x_k)) . (x_k - x_l) < 0 (the opposite of the
// IUPAC sign): i = (1,0,0), j = 0, k = (0,0,1), l = (cos 60, sin 60, 1) gives
// -60 degrees; planar cis +0, trans +pi. Angles come from their sine and
// cosine together (atan2), so they keep full accuracy near 0, pi/2 and pi.
// Torsion sub-block (3,0) is zero.
//
// Nothing is checked: a zero-length stretch, a bend of exactly 0 or pi and a
// torsion over a straight angle give non-finite derivatives (the torsion a
// non-finite value too).
//
// Accuracy: rows and sub-blocks are the analytic derivatives, to rounding;
// tests/geometry/test_ic_primitives.cpp compares every element with central
// differences on a table of random geometries, torsions near +-pi included.
#pragma once

namespace molvane {

double ic_stretch(const double* pi, const double* pj, double* ri, double* rj, double* h00,
                  double* h10, double* h11);

double ic_bend(const double* pi, const double* pj, const double* pk, double* ri, double* rj,
               double* rk, double* h00, double* h10, double* h11, double* h20, double* h21,
               double* h22);

double ic_torsion(const double* pi, const double* pj, const double* pk, const double* pl,
                  double* ri, double* rj, double* rk, double* rl, double* h00, double* h10,
                  double* h11, double* h20, double* h21, double* h22, double* h30, double* h31,
                  double* h32, double* h33);

} // namespace molvane
