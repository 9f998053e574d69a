#include "integrals/kernels/boys.h"

#include <cmath>
#include <numbers>

namespace molvane {
namespace {

constexpr double quarter_pi = std::numbers::pi / 4;

// F_m on [j, j+1) for j = 0..120 as a degree-12 polynomial in y = x - j - 1/2. The Chebyshev
// interpolant of degree 12 on an interval of half-width h errs by at most
// |F_m^(13)| h^13 / (2^12 13!) and |F_m^(13)| = F_(m+13) <= F_m, so with h = 1/2 every order is
// exact to 5e-18 relative before rounding. The table covers 0 <= x < 121, past the last switch
// point to the asymptotic form (boys_switch[40] = 120.5).
constexpr int boys_intervals = 121;
constexpr int boys_degree = 12;
constexpr int boys_orders = boys_max_order + 1;

// The orders in groups of four: a_k of order 4g + l on interval j at [j][g][k][l], so that
// one group's polynomials are evaluated side by side in one vector register.
constexpr int boys_lanes = 4;
constexpr int boys_groups = (boys_orders + boys_lanes - 1) / boys_lanes;

struct alignas(64) boys_table_data {
  double coef[boys_intervals][boys_groups][boys_degree + 1][boys_lanes];
};

// F_m(x) for m = 0..mmax in extended precision (x < 200).
void boys_series_extended(long double* f, long double x, int mmax) {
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

// The Chebyshev fit on 13 nodes and its conversion to powers of y, in extended precision; only
// the final coefficients are rounded to double.
boys_table_data* boys_table_build() {
  static boys_table_data t;
  constexpr int nodes = boys_degree + 1;
  const long double pi = std::numbers::pi_v<long double>;
  for (int j = 0; j < boys_intervals; ++j) {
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
        t.coef[j][m / boys_lanes][i][m % boys_lanes] = static_cast<double>(a[i]);
    }
  }
  return &t;
}

const boys_table_data& boys_table() {
  static const boys_table_data* const table = boys_table_build();
  return *table;
}

} // namespace

void boys_series(double* values, double x, int mmax) {
  if (x < 200) {
    long double f[boys_orders];
    long double* g = mmax < boys_orders ? f : new long double[mmax + 1];
    boys_series_extended(g, x, mmax);
    for (int m = 0; m <= mmax; ++m) values[m] = static_cast<double>(g[m]);
    if (g != f) delete[] g;
    return;
  }
  values[0] = std::sqrt(quarter_pi / x);
  for (int m = 0; m < mmax; ++m) values[m + 1] = (m + 0.5) * values[m] / x;
}

namespace {

// out[m] *= c b^m as a running product.
void boys_scale(double* out, double b, double c, int mmax) {
  out[0] *= c;
  double f = c;
  for (int m = 1; m <= mmax; ++m) {
    f *= b;
    out[m] *= f;
  }
}

} // namespace

void boys_values_many(double* out, std::int64_t stride, const double* x, const double* b,
                      const double* c, int count, int mmax) {
  constexpr int batch = 8;
  const boys_table_data& table = boys_table();
  const double edge = boys_switch[mmax];
  for (int p0 = 0; p0 < count; p0 += batch) {
    // The arguments of this batch on the table; the others (and an incomplete batch's unused
    // slots, which repeat the first argument's interval and are never written) alone.
    int slot[batch], used = 0;
    for (int p = p0; p < p0 + batch && p < count; ++p) {
      if (x[p] >= 0 && x[p] < edge)
        slot[used++] = p;
      else
        boys_values(out + p * stride, x[p], b[p], c[p], mmax);
    }
    if (used == 0) continue;
    const double(*coef[batch])[boys_degree + 1][boys_lanes];
    double y[batch];
    for (int q = 0; q < batch; ++q) {
      const int p = slot[q < used ? q : 0];
      const int j = static_cast<int>(x[p]);
      y[q] = x[p] - (j + 0.5);
      coef[q] = table.coef[j];
    }
    for (int g = 0; g <= mmax / boys_lanes; ++g) {
      double f[batch][boys_lanes];
      for (int q = 0; q < batch; ++q)
        for (int l = 0; l < boys_lanes; ++l) f[q][l] = coef[q][g][boys_degree][l];
      for (int k = boys_degree - 1; k >= 0; --k)
        for (int q = 0; q < batch; ++q)
          for (int l = 0; l < boys_lanes; ++l) f[q][l] = coef[q][g][k][l] + y[q] * f[q][l];
      const int lanes =
          mmax - boys_lanes * g + 1 < boys_lanes ? mmax - boys_lanes * g + 1 : boys_lanes;
      for (int q = 0; q < used; ++q)
        for (int l = 0; l < lanes; ++l) out[slot[q] * stride + boys_lanes * g + l] = f[q][l];
    }
    for (int q = 0; q < used; ++q) boys_scale(out + slot[q] * stride, b[slot[q]], c[slot[q]], mmax);
  }
}

void boys_values(double* out, double x, double b, double c, int mmax) {
  // A negative or NaN argument takes the asymptotic branch and yields NaN, never a read outside
  // the table.
  if (x >= 0 && x < boys_switch[mmax]) {
    // Every order from its own polynomial, four orders side by side.
    const int j = static_cast<int>(x);
    const double y = x - (j + 0.5);
    const auto& coef = boys_table().coef[j];
    for (int g = 0; g <= mmax / boys_lanes; ++g) {
      const auto& a = coef[g];
      double f[boys_lanes];
      for (int l = 0; l < boys_lanes; ++l) f[l] = a[boys_degree][l];
      for (int k = boys_degree - 1; k >= 0; --k)
        for (int l = 0; l < boys_lanes; ++l) f[l] = a[k][l] + y * f[l];
      const int lanes =
          mmax - boys_lanes * g + 1 < boys_lanes ? mmax - boys_lanes * g + 1 : boys_lanes;
      for (int l = 0; l < lanes; ++l) out[boys_lanes * g + l] = f[l];
    }
  } else {
    const double r = 1 / x;
    out[0] = std::sqrt(quarter_pi * r);
    for (int m = 0; m < mmax; ++m) out[m + 1] = (m + 0.5) * out[m] * r;
  }
  boys_scale(out, b, c, mmax);
}

} // namespace molvane
