// Helpers shared by the functional tests: one evaluation with all blocks,
// dense derivative tensors over the eight point variables (unpacked from the
// blocks with the element order written out afresh, not through the library's
// position tables), finite differences, and the natural size of a derivative.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "dft/xc/xc_evaluate.h"
#include "chem/functional.h"

namespace molvane::xc_test {

using vec8 = std::array<double, 8>;
using mat8 = std::array<vec8, 8>;
using ten8 = std::array<mat8, 8>;

// Point variables: alpha (rho, g) then beta (rho, g).
struct point {
  double a[4];
  double b[4];
  vec8 x() const { return {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]}; }
  static point from(const vec8& x) { return {{x[0], x[1], x[2], x[3]}, {x[4], x[5], x[6], x[7]}}; }
};

struct result {
  double ex = 0.0, ec = 0.0;
  double fa[4], fb[4], saa[10], sab[16], sbb[10], taaa[20], taab[40], tabb[40], tbbb[20];
};

inline result evaluate(const functional_record& f, const point& p, int order, double c = 1e-10) {
  result r;
  xc_evaluate(f, p.a, p.b, r.ex, r.ec, r.fa, r.fb, r.saa, r.sab, r.sbb, r.taaa, r.taab, r.tabb,
              r.tbbb, order, c);
  return r;
}

inline functional_record make_functional(int exchange, int correlation, double scale = 1.0,
                                         std::array<double, 3> p = {0.0, 0.0, 0.0}) {
  functional_record f;
  f.exchange_code = exchange;
  f.correlation_code = correlation;
  f.exchange_scale = scale;
  f.p[0] = p[0];
  f.p[1] = p[1];
  f.p[2] = p[2];
  f.kind = 1;
  return f;
}

// ---------------------------------------------------------------------------
// Dense tensors from the packed blocks, element by element as the layouts
// are defined: variable 0 rho_a, 1..3 ga, 4 rho_b, 5..7 gb.

inline int pair_of(int k, int l) {
  return k <= l ? k + l * (l + 1) / 2 : l + k * (k + 1) / 2;
}
inline int triple_of(int k, int l, int m) {
  int t[3] = {k, l, m};
  std::sort(t, t + 3);
  return t[0] + t[1] * (t[1] + 1) / 2 + t[2] * (t[2] + 1) * (t[2] + 2) / 6;
}

inline vec8 dense1(const result& r) {
  return {r.fa[0], r.fa[1], r.fa[2], r.fa[3], r.fb[0], r.fb[1], r.fb[2], r.fb[3]};
}

inline mat8 dense2(const result& r) {
  mat8 d{};
  const auto put = [&d](int i, int j, double v) { d[i][j] = d[j][i] = v; };
  const double* same[2] = {r.saa, r.sbb};
  for (int s = 0; s < 2; ++s) {
    const int o = 4 * s;
    put(o, o, same[s][0]);
    for (int k = 0; k < 3; ++k) put(o, o + 1 + k, same[s][1 + k]);
    for (int k = 0; k < 3; ++k)
      for (int l = 0; l < 3; ++l) put(o + 1 + k, o + 1 + l, same[s][4 + pair_of(k, l)]);
  }
  put(0, 4, r.sab[0]);
  for (int l = 0; l < 3; ++l) put(0, 5 + l, r.sab[1 + l]);
  for (int k = 0; k < 3; ++k) put(1 + k, 4, r.sab[4 + k]);
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 3; ++l) put(1 + k, 5 + l, r.sab[7 + k + 3 * l]);
  return d;
}

inline ten8 dense3(const result& r) {
  ten8 d{};
  const auto put = [&d](int i, int j, int k, double v) {
    d[i][j][k] = d[i][k][j] = d[j][i][k] = d[j][k][i] = d[k][i][j] = d[k][j][i] = v;
  };
  const double* same[2] = {r.taaa, r.tbbb};
  for (int s = 0; s < 2; ++s) {
    const int o = 4 * s;
    put(o, o, o, same[s][0]);
    for (int k = 0; k < 3; ++k) put(o, o, o + 1 + k, same[s][1 + k]);
    for (int k = 0; k < 3; ++k)
      for (int l = 0; l < 3; ++l) put(o, o + 1 + k, o + 1 + l, same[s][4 + pair_of(k, l)]);
    for (int k = 0; k < 3; ++k)
      for (int l = 0; l < 3; ++l)
        for (int m = 0; m < 3; ++m)
          put(o + 1 + k, o + 1 + l, o + 1 + m, same[s][10 + triple_of(k, l, m)]);
  }
  // aab
  put(0, 0, 4, r.taab[0]);
  for (int k = 0; k < 3; ++k) put(0, 1 + k, 4, r.taab[1 + k]);
  for (int l = 0; l < 3; ++l) put(0, 0, 5 + l, r.taab[4 + l]);
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 3; ++l) put(1 + k, 1 + l, 4, r.taab[7 + pair_of(k, l)]);
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 3; ++l) put(0, 1 + k, 5 + l, r.taab[13 + k + 3 * l]);
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 3; ++l)
      for (int n = 0; n < 3; ++n) put(1 + k, 1 + l, 5 + n, r.taab[22 + pair_of(k, l) + 6 * n]);
  // abb
  put(0, 4, 4, r.tabb[0]);
  for (int l = 0; l < 3; ++l) put(0, 4, 5 + l, r.tabb[1 + l]);
  for (int k = 0; k < 3; ++k) put(1 + k, 4, 4, r.tabb[4 + k]);
  for (int l = 0; l < 3; ++l)
    for (int n = 0; n < 3; ++n) put(0, 5 + l, 5 + n, r.tabb[7 + pair_of(l, n)]);
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 3; ++l) put(1 + k, 4, 5 + l, r.tabb[13 + 3 * k + l]);
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 3; ++l)
      for (int n = 0; n < 3; ++n) put(1 + k, 5 + l, 5 + n, r.tabb[22 + 6 * k + pair_of(l, n)]);
  return d;
}

// ---------------------------------------------------------------------------
// Natural sizes: a density variable varies on the scale of rho_s, a gradient
// component on the scale max(|g_s|, rho_s^(4/3)) (reduced gradient of order
// one). A derivative over the variables V has the natural size E / prod size(v)
// for an energy scale E.
inline vec8 variable_sizes(const point& p) {
  vec8 s{};
  const double* v[2] = {p.a, p.b};
  for (int sp = 0; sp < 2; ++sp) {
    const double rho = std::max(v[sp][0], 1e-300);
    const double g = std::sqrt(v[sp][1] * v[sp][1] + v[sp][2] * v[sp][2] + v[sp][3] * v[sp][3]);
    s[4 * sp] = rho;
    for (int k = 1; k <= 3; ++k) s[4 * sp + k] = std::max(g, std::pow(rho, 4.0 / 3.0));
  }
  return s;
}

// Sixth-order central difference of a vector-valued function along variable
// k with step h.
template <class F> auto central_difference(const F& f, const vec8& x, int k, double h) {
  static constexpr double w[3] = {3.0 / 4.0, -3.0 / 20.0, 1.0 / 60.0};
  auto step = [&](double m) {
    vec8 y = x;
    y[k] += m * h;
    return f(y);
  };
  auto d = step(1.0);
  for (auto& v : d) v = 0.0;
  for (int m = 1; m <= 3; ++m) {
    const auto up = step(m), down = step(-m);
    for (std::size_t n = 0; n < d.size(); ++n) d[n] += w[m - 1] * (up[n] - down[n]) / h;
  }
  return d;
}

// Flattening of dense tensors for the difference helper.
inline std::array<double, 64> flat(const mat8& m) {
  std::array<double, 64> out{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = m[i][j];
  return out;
}

} // namespace molvane::xc_test
