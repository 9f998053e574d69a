// Natural cubic splines through tabulated points.
//
// A spline over n intervals has knots x[0..n] (increasing), values y[0..n]
// and y2[0..n], one sixth of the second derivative at each knot (y2[0] =
// y2[n] = 0). On [x_i, x_{i+1}] with h = x_{i+1} - x_i, a = t - x_i,
// b = x_{i+1} - t:
//   S(t) = (b y_i + a y_{i+1})/h - a b ((h + b) y2_i + (h + a) y2_{i+1})/h.
#pragma once

namespace molvane {

// Sets up y2 for the natural spline: for i = 1..n-1 it solves the
// tridiagonal system with diagonal 2(x[i+1] - x[i-1]), off-diagonal
// x[i+1] - x[i] and right-hand side (y[i+1] - y[i])/(x[i+1] - x[i]) -
// (y[i] - y[i-1])/(x[i] - x[i-1]) by elimination without pivoting; with
// n = 1 only the two end values are set.
void spline_setup(const double* x, const double* y, double* y2, int n);
// The same set-up under the name the vibrational analysis uses.
inline void spline_second_derivatives(const double* x, const double* y, double* y2, int n) {
  spline_setup(x, y, y2, n);
}

// S(t); outside [x_0, x_n] the straight line with the end slope.
double spline_value(const double* x, const double* y, const double* y2, int n, double t);
// S'(t') with t' = t clamped to [x_0, x_n].
double spline_derivative(const double* x, const double* y, const double* y2, int n, double t);

} // namespace molvane
