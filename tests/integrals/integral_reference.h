// Extended-precision building blocks of the integral tests' references: Cartesian component
// counts and powers in the packed order, the spherical transform as a matrix, and the Boys
// function by its series.
#pragma once

#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/sph_transform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace molvane::int_ref {

using real = long double;

inline int ncart(int l) {
  return (l + 1) * (l + 2) / 2;
}

// Cartesian powers of order l in the packed order.
inline std::vector<std::array<int, 3>> cart_powers(int l) {
  std::vector<std::array<int, 3>> p;
  packed_order_visit(l, [&](int a, int b, int c) { p.push_back({a, b, c}); });
  return p;
}

// C[m][k] of order l from the program's transform (direction 0 on unit vectors).
inline std::vector<std::vector<real>> sph_matrix(int l) {
  const int nc = ncart(l), ns = 2 * l + 1;
  std::vector<std::vector<real>> C(ns, std::vector<real>(nc));
  std::vector<double> unit(nc), out(ns);
  for (int k = 0; k < nc; ++k) {
    std::fill(unit.begin(), unit.end(), 0.0);
    unit[k] = 1;
    sph_transform(unit.data(), out.data(), l, 0);
    for (int m = 0; m < ns; ++m) C[m][k] = out[m];
  }
  return C;
}

// F_n(x), n = 0..nmax, by the series e^-x sum_k (2x)^k / ((2n+1)(2n+3)...(2n+2k+1)) for the top
// order and the downward recursion.
inline std::vector<real> boys_ref(int nmax, real x) {
  std::vector<real> f(nmax + 1);
  real d = nmax + 0.5L, term = 1 / d, s = term;
  for (int k = 0; k < 200000; ++k) {
    d += 1;
    term *= x / d;
    if (s + term == s) break;
    s += term;
  }
  const real e = std::exp(-x);
  f[nmax] = 0.5L * e * s;
  for (int n = nmax; n > 0; --n) f[n - 1] = (2 * x * f[n] + e) / (2 * n - 1);
  return f;
}

} // namespace molvane::int_ref
