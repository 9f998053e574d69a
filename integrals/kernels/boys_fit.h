// The polynomial table behind boys_values and the extended-precision series it is fitted to.
//
// F_m on [j, j+1) for j = 0..120 as a degree-12 polynomial in y = x - j - 1/2. The Chebyshev
// interpolant of degree 12 on an interval of half-width h errs by at most
// |F_m^(13)| h^13 / (2^12 13!) and |F_m^(13)| = F_(m+13) <= F_m, so with h = 1/2 every order is
// exact to 5e-18 relative before rounding. The table covers 0 <= x < 121, past the last switch
// point to the asymptotic form (boys_switch[40] = 120.5).
//
// The fit takes some 20-30 ms, so it runs once at build time: tools/boys_generate.cpp writes
// the table into the build tree (boys_table.cpp, `boys_table_fitted`), and no process repeats
// it at start.
#pragma once

#include "integrals/kernels/boys.h"

#include <cmath>
#include <numbers>

namespace molvane {

inline constexpr int boys_intervals = 121;
inline constexpr int boys_degree = 12;
inline constexpr int boys_orders = boys_max_order + 1;

// The orders in groups of four: a_k of order 4g + l on interval j at [j][g][k][l], so that
// one group's polynomials are evaluated side by side in one vector register; the lanes past
// order 40 hold zeros.
inline constexpr int boys_lanes = 4;
inline constexpr int boys_groups = (boys_orders + boys_lanes - 1) / boys_lanes;

using boys_interval_coef = double[boys_groups][boys_degree + 1][boys_lanes];

struct alignas(64) boys_table_data {
  boys_interval_coef coef[boys_intervals];
};

// The table written at build time.
extern const boys_table_data boys_table_fitted;

// F_m(x) for m = 0..mmax in extended precision (x < 200).
inline void boys_series_extended(long double* f, long double x, int mmax) {
  // 2 e^x F_mmax(x) = sum_k (2x)^k / ((2mmax+1)(2mmax+3)...(2mmax+2k+1)): positive terms.
  long double d = mmax + 0.5L, term = 1 / d, s = term;
  for (;;) {
    d += 1;
    term = term * x / d;
    const long double next = s + term;
    if (next == s) break;
    s = next;
  }
  const long double half_e = 0.5L * std::exp(-x);
  f[mmax] = half_e * s;
  for (int m = mmax; m > 0; --m) f[m - 1] = (x * f[m] + half_e) / (m - 0.5L);
}

// Interval j of the table: the Chebyshev fit on 13 nodes and its conversion to powers of y, in
// extended precision; only the final coefficients are rounded to double. Every slot of `coef`
// is written.
inline void boys_fit_interval(boys_interval_coef& coef, int j) {
  constexpr int nodes = boys_degree + 1;
  const long double pi = std::numbers::pi_v<long double>;
  const long double mid = j + 0.5L, omega = 2; // t = omega (x - mid) in [-1, 1]
  long double cheb[boys_orders][nodes] = {};
  for (int n = 0; n < nodes; ++n) {
    const long double angle = (n + 0.5L) * pi / nodes;
    long double f[boys_orders];
    boys_series_extended(f, mid + std::cos(angle) / omega, boys_max_order);
    for (int k = 0; k < nodes; ++k) {
      const long double w = 2.0L / nodes * std::cos(k * angle);
      for (int m = 0; m < boys_orders; ++m) cheb[m][k] += w * f[m];
    }
  }
  for (auto& group : coef)
    for (auto& power : group)
      for (double& lane : power) lane = 0;
  // sum_k c_k T_k(omega y) - c_0 / 2, with T_k(omega y) expanded in powers of y.
  for (int m = 0; m < boys_orders; ++m) {
    long double a[nodes] = {}, t_prev[nodes] = {}, t_cur[nodes] = {}, t_next[nodes] = {};
    t_prev[0] = 1;
    t_cur[1] = omega;
    a[0] = cheb[m][0] / 2;
    a[1] = omega * cheb[m][1];
    for (int k = 2; k < nodes; ++k) {
      for (int i = 0; i <= k; ++i)
        t_next[i] = (i > 0 ? 2 * omega * t_cur[i - 1] : 0.0L) - t_prev[i];
      for (int i = 0; i <= k; ++i) a[i] += cheb[m][k] * t_next[i];
      for (int i = 0; i <= k; ++i) t_prev[i] = t_cur[i], t_cur[i] = t_next[i];
    }
    for (int i = 0; i < nodes; ++i)
      coef[m / boys_lanes][i][m % boys_lanes] = static_cast<double>(a[i]);
  }
}

} // namespace molvane
