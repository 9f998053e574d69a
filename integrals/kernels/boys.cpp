#include "integrals/kernels/boys.h"

#include "integrals/kernels/boys_fit.h"

#include <cmath>
#include <numbers>

namespace molvane {
namespace {

constexpr double quarter_pi = std::numbers::pi / 4;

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
  const boys_table_data& table = boys_table_fitted;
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
    const auto& coef = boys_table_fitted.coef[j];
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
