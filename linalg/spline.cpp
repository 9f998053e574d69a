// Cubic-spline set-up and evaluation.
#include "linalg/spline.h"

#include "runtime/mem.h"

namespace molvane {

namespace {

// The interval of t: the largest i in 1..n-1 with x_i <= t, else 0.
int interval(const double* x, int n, double t) {
  for (int i = n - 1; i >= 1; --i)
    if (x[i] <= t) return i;
  return 0;
}

} // namespace

void spline_setup(const double* x, const double* y, double* y2, int n) {
  if (n < 1) return;
  y2[0] = y2[n] = 0.0;
  if (n == 1) return;
  // Forward elimination into the reduced diagonal and right-hand side, then
  // back substitution.
  mem_array<double> work(2 * static_cast<std::int64_t>(n));
  double* diag = work.data();
  double* rhs = work.data() + n;
  for (int i = 1; i < n; ++i) {
    diag[i] = 2.0 * (x[i + 1] - x[i - 1]);
    rhs[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
    if (i > 1) {
      const double h = x[i] - x[i - 1]; // coupling of unknowns i-1 and i
      const double f = h / diag[i - 1];
      diag[i] -= f * h;
      rhs[i] -= f * rhs[i - 1];
    }
  }
  for (int i = n - 1; i >= 1; --i) {
    double r = rhs[i];
    if (i < n - 1) r -= (x[i + 1] - x[i]) * y2[i + 1];
    y2[i] = r / diag[i];
  }
}

double spline_value(const double* x, const double* y, const double* y2, int n, double t) {
  const int i = interval(x, n, t);
  const double h = x[i + 1] - x[i], a = t - x[i], b = x[i + 1] - t;
  if (a < 0.0) return (a * y[i + 1] + b * y[i] - a * h * (h * y2[i + 1] + 2.0 * h * y2[i])) / h;
  if (b < 0.0) return (a * y[i + 1] + b * y[i] - b * h * (2.0 * h * y2[i + 1] + h * y2[i])) / h;
  return (b * y[i] + a * y[i + 1]) / h - a * b * ((h + b) * y2[i] + (h + a) * y2[i + 1]) / h;
}

double spline_derivative(const double* x, const double* y, const double* y2, int n, double t) {
  if (t < x[0]) t = x[0];
  if (t > x[n]) t = x[n];
  const int i = interval(x, n, t);
  const double h = x[i + 1] - x[i], a = t - x[i], b = x[i + 1] - t;
  return ((y[i + 1] - y[i]) + (a - b) * ((h + a) * y2[i + 1] + (h + b) * y2[i]) -
          a * b * (y2[i + 1] - y2[i])) /
         h;
}

} // namespace molvane
