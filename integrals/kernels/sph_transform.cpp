#include "integrals/kernels/sph_transform.h"

#include "integrals/kernels/cart_tables.h"

#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

constexpr int sph_max_cart = (sph_max_l + 1) * (sph_max_l + 2) / 2; // 55
constexpr int sph_max_sph = 2 * sph_max_l + 1;                      // 19

struct sph_entry {
  std::int16_t m, k; // spherical and Cartesian position within order l
  double c;
};

// The nonzero coefficients of every l, grouped by spherical component in ascending m order and
// within one component by ascending Cartesian position.
struct sph_table_data {
  static constexpr int capacity = 2048;
  sph_entry entry[capacity];
  int first[sph_max_l + 2]; // entries of l: first[l] .. first[l+1]-1
};

long double factorial(int n) {
  long double f = 1;
  for (int i = 2; i <= n; ++i) f *= i;
  return f;
}

// Coefficient of x^a y^b z^c in S_lm (m signed; without the factor sqrt(2l+1)).
// S_l,+-mu = N * sum_k w_k z^(l-mu-2k) (x^2+y^2+z^2)^k * A(x, y) with
// w_k = (-1)^k (2l-2k)! / (2^l k! (l-k)! (l-mu-2k)!) and A = Re or Im (x+iy)^mu.
long double solid_harmonic_coefficient(int l, int m, int a, int b, int c) {
  const int mu = m < 0 ? -m : m;
  const long double norm = mu == 0 ? 1.0L : std::sqrt(2 * factorial(l - mu) / factorial(l + mu));
  long double sum = 0;
  // A(x, y) = sum_j binom(mu, j) x^(mu-j) (iy)^j: even j for Re, odd j for Im.
  for (int j = (m < 0 ? 1 : 0); j <= mu; j += 2) {
    const long double aj =
        factorial(mu) / (factorial(j) * factorial(mu - j)) * (((j / 2) % 2) ? -1 : 1);
    const int ax = mu - j, ay = j; // powers of x and y from A
    // Remaining monomial x^(a-ax) y^(b-ay) z^c from z^(l-mu-2k) (r^2)^k.
    const int rx = a - ax, ry = b - ay;
    if (rx < 0 || ry < 0 || rx % 2 || ry % 2) continue;
    for (int k = 0; 2 * k <= l - mu; ++k) {
      const int rz = c - (l - mu - 2 * k);
      if (rz < 0 || rz % 2 || rx / 2 + ry / 2 + rz / 2 != k) continue;
      const long double wk =
          (k % 2 ? -1 : 1) * factorial(2 * l - 2 * k) /
          (std::ldexp(1.0L, l) * factorial(k) * factorial(l - k) * factorial(l - mu - 2 * k));
      const long double multinomial =
          factorial(k) / (factorial(rx / 2) * factorial(ry / 2) * factorial(rz / 2));
      sum += aj * wk * multinomial;
    }
  }
  return norm * sum;
}

sph_table_data* sph_table_build() {
  static sph_table_data t;
  const cart_component_tables& cart = cart_tables();
  int n = 0;
  for (int l = 0; l <= sph_max_l; ++l) {
    t.first[l] = n;
    const long double scale = std::sqrt(static_cast<long double>(2 * l + 1));
    for (int i = 0; i < 2 * l + 1; ++i) {
      const int m = i == 0 ? 0 : (i % 2 ? (i + 1) / 2 : -(i / 2));
      for (int k = 0; k < (l + 1) * (l + 2) / 2; ++k) {
        const int g = packed_count(l - 1) + k;
        const long double v = solid_harmonic_coefficient(l, m, cart.x[g], cart.y[g], cart.z[g]);
        if (v == 0) continue;
        t.entry[n++] = {static_cast<std::int16_t>(i), static_cast<std::int16_t>(k),
                        static_cast<double>(scale * v)};
      }
    }
  }
  t.first[sph_max_l + 1] = n;
  return &t;
}

const sph_table_data& sph_table() {
  static const sph_table_data* const table = sph_table_build();
  return *table;
}

} // namespace

void sph_transform(double* cartesian, double* spherical, int l, int direction) {
  if (l < 0 || l > sph_max_l) return;
  const sph_table_data& t = sph_table();
  const sph_entry* e = t.entry + t.first[l];
  const sph_entry* const end = t.entry + t.first[l + 1];
  if (direction == 0) {
    for (int i = 0; i < 2 * l + 1; ++i) {
      double s = 0;
      for (; e != end && e->m == i; ++e) s += e->c * cartesian[e->k];
      spherical[i] = s;
    }
  } else {
    for (int k = 0; k < (l + 1) * (l + 2) / 2; ++k) cartesian[k] = 0;
    for (; e != end; ++e) cartesian[e->k] += e->c * spherical[e->m];
  }
}

void sph_transform_block(double* cartesian, double* spherical, int la, int lb, int direction) {
  if (la < 0 || la > sph_max_l || lb < 0 || lb > sph_max_l) return;
  const int nca = (la + 1) * (la + 2) / 2, ncb = (lb + 1) * (lb + 2) / 2;
  const int nsa = 2 * la + 1, nsb = 2 * lb + 1;
  double middle[sph_max_cart * sph_max_sph]; // (j, m) at j + nca m
  double cart_row[sph_max_cart], sph_row[sph_max_sph];
  if (direction == 0) {
    for (int j = 0; j < nca; ++j) {
      for (int k = 0; k < ncb; ++k) cart_row[k] = cartesian[j + nca * k];
      sph_transform(cart_row, sph_row, lb, 0);
      for (int m = 0; m < nsb; ++m) middle[j + nca * m] = sph_row[m];
    }
    for (int m = 0; m < nsb; ++m) sph_transform(middle + nca * m, spherical + nsa * m, la, 0);
  } else {
    for (int m = 0; m < nsb; ++m) sph_transform(middle + nca * m, spherical + nsa * m, la, 1);
    for (int j = 0; j < nca; ++j) {
      for (int m = 0; m < nsb; ++m) sph_row[m] = middle[j + nca * m];
      sph_transform(cart_row, sph_row, lb, 1);
      for (int k = 0; k < ncb; ++k) cartesian[j + nca * k] = cart_row[k];
    }
  }
}

} // namespace molvane
