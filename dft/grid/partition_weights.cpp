#include "dft/grid/partition_weights.h"

#include "dft/xc/xc_evaluate.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

// Scale of the regularised fitted densities and the floor of the orbital densities.
constexpr double fit_scale = 1e-7;
constexpr double orbital_floor = 1e-12;

// rho^(4/3) = rho cbrt(rho).
inline double power_four_thirds(double rho) {
  return rho * std::cbrt(rho);
}
const double orbital_floor_power = power_four_thirds(orbital_floor);

// Packed position of (a, b), a >= b, among xx, yy, zz, xy, xz, yz (the component order of the
// second derivatives of the basis values, after the value and the gradient).
constexpr int second_component[3][3] = {{0, 3, 4}, {3, 1, 5}, {4, 5, 2}};

} // namespace

void grid_partition_weight(double& weight, const basis_record& basis, const double* values,
                           int stride, const int* neighbours, const int* starts,
                           const int* functions, int n, int o, double* gradient) {
  assert(!gradient || stride >= 4);
  double sum = 0.0, owner = 0.0;
  for (int i = 0; i < n; ++i) {
    const int atom = neighbours[i];
    const basis_atom_block& block = *basis.atom_block[atom];
    const int nf = block.nf, first = basis.atom_first[atom];
    // rho and, with a gradient, d rho/dR of the neighbour: moving the atom moves its functions.
    double rho = 0.0, d1[3] = {};
    for (int j = 0; j < nf; ++j) {
      const double occupation = block.occupations[j];
      if (occupation == 0.0) continue;
      const double* c = block.vectors + std::int64_t{j} * nf - first;
      double phi = 0.0, t[3] = {};
      for (int k = starts[i]; k < starts[i + 1]; ++k) {
        const double* v = values + std::int64_t{k} * stride;
        phi += c[functions[k]] * v[0];
        if (gradient)
          for (int a = 0; a < 3; ++a) t[a] -= c[functions[k]] * v[1 + a];
      }
      rho += occupation * phi * phi;
      if (gradient)
        for (int a = 0; a < 3; ++a) d1[a] += 2.0 * occupation * phi * t[a];
    }
    // At the floor P is a constant without derivative.
    const bool floored = !(rho > orbital_floor);
    const double p = floored ? orbital_floor_power : power_four_thirds(rho);
    sum += p;
    if (i == o) owner = p;
    if (gradient) {
      const double dp = floored ? 0.0 : 4.0 / 3.0 * std::cbrt(rho);
      for (int a = 0; a < 3; ++a) gradient[3 * i + a] = dp * d1[a];
    }
  }
  weight = sum > 0.0 ? weight * owner / sum : 0.0;
  if (gradient) {
    const double scale = sum > 0.0 ? -weight / sum : 0.0;
    for (int k = 0; k < 3 * n; ++k) gradient[k] *= scale;
  }
}

void grid_partition_weight_fit(double& weight, const double* coefficients, const double* values,
                               int stride, const int* starts, const int* functions, int n, int o,
                               double* gradient, double* hessian, partition_derivatives type) {
  const int order = static_cast<int>(type);
  assert(order == 0 || (gradient && stride >= 4));
  assert(order < 2 || (hessian && stride >= 10));
  const std::int64_t rows = 3 * std::int64_t{n};
  double sum = 0.0, owner = 0.0;
  for (int i = 0; i < n; ++i) {
    // The neighbour's fitted density with its position derivatives: moving the atom moves its
    // functions, so d/dR = -grad and d2/dR2 = +grad grad.
    double rho = 0.0, d1[3] = {}, d2[6] = {};
    for (int k = starts[i]; k < starts[i + 1]; ++k) {
      const double c = coefficients[functions[k]];
      const double* v = values + std::int64_t{k} * stride;
      rho += c * v[0];
      if (order >= 1)
        for (int a = 0; a < 3; ++a) d1[a] -= c * v[1 + a];
      if (order >= 2)
        for (int a = 0; a < 6; ++a) d2[a] += c * v[4 + a];
    }
    double dF[4];
    const double F =
        order == 0 ? xc_spin_value(rho, fit_scale) : xc_spin_variables(rho, dF, fit_scale);
    const double root = std::cbrt(F); // P / F
    const double p = F * root;
    sum += p;
    if (i == o) owner = p;
    if (order == 0) continue;
    const double dp = 4.0 / 3.0 * root * dF[0];
    double* g = gradient + 3 * i;
    for (int a = 0; a < 3; ++a) g[a] = dp * d1[a];
    if (order < 2) continue;
    // H_i, lower triangle, into the diagonal block; scaled once S is known.
    const double ddp = 4.0 / 3.0 * root * (dF[1] + dF[0] * dF[0] / (3.0 * F));
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b <= a; ++b)
        hessian[(3 * i + a) * rows + 3 * i + b] =
            ddp * d1[a] * d1[b] + dp * d2[second_component[a][b]];
  }

  double d = 0.0, e = 0.0;
  if (sum > 0.0) {
    weight *= owner / sum;
    d = -weight / sum;
    e = 2.0 * weight / (sum * sum);
  } else {
    weight = 0.0;
  }
  if (order >= 2) {
    for (int i = 0; i < n; ++i) {
      const double* gi = gradient + 3 * i;
      for (int a = 0; a < 3; ++a) {
        double* row = hessian + (3 * i + a) * rows;
        for (int j = 0; j < i; ++j) {
          const double* gj = gradient + 3 * j;
          for (int b = 0; b < 3; ++b) row[3 * j + b] = e * gi[a] * gj[b];
        }
        for (int b = 0; b <= a; ++b) row[3 * i + b] = d * row[3 * i + b] + e * gi[a] * gi[b];
      }
    }
  }
  if (order >= 1)
    for (std::int64_t k = 0; k < rows; ++k) gradient[k] *= d;
}

} // namespace molvane
