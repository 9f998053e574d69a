// The two components of a near-linear bend (types 4 "bend-1" and 5 "bend-2").
//
// Atoms i, j, k, l: k is the vertex of the near-linear angle j-k-l, i the
// reference atom. With d = x_i - x_j, a = x_j - x_k, b = x_k - x_l,
// u = x_l - x_k and n = unit(d) x unit(a):
//   bend-1 = the angle between n and u: l leaving the plane of i, j, k;
//   bend-2 = the angle between u and w = n x unit(a), which points against
//            the part of d perpendicular to a: l moving within that plane.
// Both angles come from sine and cosine together (atan2), full accuracy at
// pi/2 included.
// Both are pi/2 when j, k, l lie on a straight line with k between.
//
// Fixed axis: when the first two point arguments are the same pointer (the
// caller passes atom j twice), d is a 0/1 axis vector: component c is 1 when
// |a_c| is the smallest component of |a| (every tied axis gets a 1, so d may
// be (1,1,0)); when all three tie, d is the x axis alone. The derivatives are
// those of the value computed, d held constant (it moves with no atom): row
// i is not written (it keeps what the caller put there, which lets one
// array serve as rows i and j), sub-blocks (0,0), (1,0), (2,0), (3,0) are
// zero, and rows j, k, l sum to zero. (Derivatives that held the point
// x_j + d fixed in space instead would not be those of the value, and a
// back-transformation through them converges only linearly.)
//
// Null conventions as in ic_primitives.h: a null row i writes nothing; with
// row i given the rows are written, with (0,0) given also all ten sub-blocks
// (layout of ic_record.h); outputs are overwritten.
//
// Nothing is checked: a reference parallel to the arm, a zero-length arm and
// (for the derivatives) a value of exactly 0 or pi give non-finite results.
// Accuracy: analytic to rounding; tests/geometry/test_ic_linear_bend.cpp
// compares every element with central differences, both reference kinds.
#pragma once

namespace molvane {

double ic_bend1(const double* pi, const double* pj, const double* pk, const double* pl, double* ri,
                double* rj, double* rk, double* rl, double* h00, double* h10, double* h11,
                double* h20, double* h21, double* h22, double* h30, double* h31, double* h32,
                double* h33);
double ic_bend2(const double* pi, const double* pj, const double* pk, const double* pl, double* ri,
                double* rj, double* rk, double* rl, double* h00, double* h10, double* h11,
                double* h20, double* h21, double* h22, double* h30, double* h31, double* h32,
                double* h33);

double ic_bend1_value(const double* pi, const double* pj, const double* pk, const double* pl);
double ic_bend2_value(const double* pi, const double* pj, const double* pk, const double* pl);

double ic_bend1_first(const double* pi, const double* pj, const double* pk, const double* pl,
                      double* ri, double* rj, double* rk, double* rl);
double ic_bend2_first(const double* pi, const double* pj, const double* pk, const double* pl,
                      double* ri, double* rj, double* rk, double* rl);

// The fixed reference axis for the arm a = x_j - x_k (three doubles out).
void ic_linear_bend_axis(const double* a, double* d);

} // namespace molvane
