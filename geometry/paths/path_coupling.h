// What couples one point of the internal-coordinate chain path (PATH) to
// its neighbours: the tangent and the distances to the neighbours, measured
// in the weighted Cartesian metric but derived from the point's own internal
// coordinates; the gradient without its tangent component for a point held
// by a spacing condition; and the exact derivatives of both with respect to
// the point and to its neighbours. Node 0, no messages.
//
// For a point x with list q, blocks B, weights w (one per coordinate) and
// path weights wx (one per Cartesian coordinate):
//   M = B^T w B + the six dyads of path_add_external_motions, X = M^-1;
//   b- = q(x) - q(x-), b+ = q(x+) - q(x) (this point's list at the
//   neighbours, torsions wrapped; 0 for a missing side), D = b- + b+;
//   F = X B^T (w D) (tangent), K = X B^T (w b-), G = X B^T (w b+);
//   L = wx F, tau = F.L, gamma = g.F; a- = sqrt(K.(wx K)), a+ likewise;
//   gradient block g, or g - (gamma/tau) L for a held point.
// The derivatives follow from dX = -X dM X and the second derivatives of the
// coordinates, H standing for dg/dx; path_coupling_test checks every one
// against central differences (tests/geometry/test_path_coupling.cpp pins
// them below 1e-6 on a triatomic and a non-planar five-atom structure).
// Rigid motions of a neighbour change nothing: only its internal
// coordinates enter.
#pragma once

#include "coordinates/ic_record.h"

namespace molvane {

// Inputs for one point: n = 3N Cartesian coordinates, nq coordinates.
struct path_point {
  const double* x = nullptr;    // the point (n)
  const double* g = nullptr;    // its Cartesian gradient (n)
  const double* h = nullptr;    // its Hessian, packed n x n
  const double* prev = nullptr; // the previous point (n), used with has_prev
  const double* next = nullptr; // the next point (n), used with has_next
  const double* wx = nullptr;   // path weights (n)
  const double* w = nullptr;    // coordinate weights (nq)
  const ic_record* list = nullptr;
  int nx = 0, nq = 0;
  bool has_prev = false, has_next = false, held = false;
};

// Outputs. n x n blocks are dense column-major, element (r, s) at s n + r =
// d(gradient block r)/d(coordinate s). With jac_self null only `gradient`
// and the two distances are formed; otherwise jac_prev and jac_next (either
// may be null) are cleared first and the distance derivatives of the sides
// that exist are written (the others are not touched).
struct path_coupling {
  double* gradient = nullptr;     // n
  double* jac_self = nullptr;     // d/dx
  double* jac_prev = nullptr;     // d/dx-
  double* jac_next = nullptr;     // d/dx+
  double dist_prev = 0.0;         // a-, 0 without a previous point
  double dist_next = 0.0;         // a+, 0 without a next point
  double* dprev_dx = nullptr;     // da-/dx (n)
  double* dnext_dx = nullptr;     // da+/dx (n)
  double* dprev_dxprev = nullptr; // da-/dx- (n)
  double* dnext_dxnext = nullptr; // da+/dx+ (n)
};

void path_coupling_terms(path_coupling& out, const path_point& point);

// M (packed n x n) += t t^T for the three weighted translations t_a (wx at
// the a components) and the three rotations y x e_a, y = wx (x - x_c) with
// x_c the wx-weighted centroid.
void path_add_external_motions(double* m, const double* x, const double* wx, int n);

// Y (dense n x n) += d/dx [sum_a r_a (r_a . v)] over the three rotation
// vectors above (v held fixed), the centroid's dependence on x included.
void path_rotation_term_derivative(double* y, const double* x, const double* wx, const double* v,
                                   int n);

// Prints "ka=%d,kb=%d,kp=%d\n" and, with steps of 0.001, per coordinate k
// "k=%2d:\n" with the differenced and the analytic column of the gradient
// block and " max(fx)=%5.0e\n"; likewise " max(fxa)=" and " max(fxb)=" for
// moves of the neighbours, and " sax(%2d)=%10.7lf %10.7lf (%6.0e)\n"
// (analytic, differenced, difference) with sbx, sxa and sxb for the four
// distance derivatives. Every displaced input is restored.
void path_coupling_test(const path_point& point);

} // namespace molvane
