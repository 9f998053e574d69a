/*
 * Turns a point record into bounded variables, tabulates their powers, and sums a coefficient
 * polynomial that scales a local-exchange factor. Both entry points start from the same variable
 * set-up and share one coefficient indexing, so the potential and its coefficient gradient must
 * change together. The potential overwrites its result, while the gradient accumulates into the
 * caller's array.
 */
#include "dft/xc/xc_model.h"

#include <cmath>

namespace molvane {
namespace {

constexpr double model_cutoff = 1e-10;
constexpr double cx = 0.9305257363491001;
// A size of 32 is the largest accepted, since each table also holds one power beyond the size.
constexpr int max_size = 33;

// The bounded variables of a point and their power tables.
struct model_point {
  int form, na, nb, nc;
  double r, local; // rho^(1/3), L(rho)
  double x2 = 0.0, u[3] = {0.0, 0.0, 0.0};
  double pow1[max_size], pow2[max_size], pow3[max_size];
};

// Starting from 1 makes the zeroth power 1 even when u is 0, so constant terms survive.
void powers(double* table, double u, int count) {
  double p = 1.0;
  for (int i = 0; i < count; ++i) {
    table[i] = p;
    p *= u;
  }
}

// False when the point gives nothing (density below the cutoff, unknown form).
bool model_variables(model_point& m, const double* point, const double* c, const int* n) {
  m.form = n[4];
  if (m.form < 0 || m.form > 2) return false;
  const double rho = point[0];
  // Written as a negated comparison so that a NaN density is rejected too.
  if (!(rho >= model_cutoff)) return false;
  m.na = n[0];
  m.nb = n[1];
  // Form 2 has no third variable; one layer with power 1 lets the same triple loop serve it.
  m.nc = m.form == 2 ? 1 : n[2];
  if (m.na < 0 || m.nb < 0 || m.nc < 0 || m.na >= max_size || m.nb >= max_size || m.nc >= max_size)
    return false;
  const double g2 = point[1] * point[1] + point[2] * point[2] + point[3] * point[3];
  const double tau = point[4];
  m.r = std::cbrt(rho);
  m.local = -4.0 / 3.0 * cx * m.r;
  if (m.form == 2) {
    m.u[0] = tau > 0.0 ? 1.0 - g2 / (4.0 * rho * tau) : 0.0;
    m.u[1] = point[6] > 0.0 ? 1.0 - point[5] * point[5] / (rho * point[6]) : 0.0;
  } else {
    const double r8 = rho * rho * m.r * m.r; // rho^(8/3)
    m.x2 = g2 / r8;
    m.u[0] = m.r / (m.r + c[0]);
    m.u[1] = m.x2 / (c[1] + m.x2);
    m.u[2] = m.nc > 1 && tau > 0.0 ? 1.0 - g2 / (4.0 * rho * tau) : 0.0;
  }
  powers(m.pow1, m.u[0], m.na + 1);
  powers(m.pow2, m.u[1], m.nb + 1);
  powers(m.pow3, m.u[2], m.nc + 1);
  return true;
}

// Form 1 with nc = 3 keeps its additive coefficients at 2 to 4, so its polynomial starts at 5.
int polynomial_offset(const model_point& m) {
  return m.form == 0 ? 2 : (m.form == 1 ? 2 + m.nc : 0);
}

} // namespace

void xc_model_potential(double& v, const double* point, const double* c, const int* n) {
  const int form = n[4];
  // Tested before the set-up, whose false result would otherwise zero v for an unknown form.
  if (form < 0 || form > 2) return;
  model_point m;
  if (!model_variables(m, point, c, n)) {
    v = 0.0;
    return;
  }
  const int o = polynomial_offset(m);
  double s = 0.0, extra = 0.0;
  for (int k = 0; k < m.nc; ++k)
    for (int j = 0; j < m.nb; ++j)
      for (int i = 0; i < m.na; ++i)
        s += c[o + i + m.na * j + m.na * m.nb * k] * m.pow1[i] * m.pow2[j] * m.pow3[k];
  if (m.form == 1)
    for (int k = 0; k < m.nc; ++k) extra += c[2 + k] * m.pow3[k];
  v = m.local * s + extra;
}

void xc_model_potential_gradient(const double* w, const double* point, double* gradient,
                                 const double* c, const int* n) {
  model_point m;
  if (!model_variables(m, point, c, n)) return;
  const int o = polynomial_offset(m);
  const double wl = *w * m.local;
  double s1 = 0.0, s2 = 0.0; // sum i c u1^(i-1) ..., sum j c ... u2^(j-1) ...
  for (int k = 0; k < m.nc; ++k)
    for (int j = 0; j < m.nb; ++j)
      for (int i = 0; i < m.na; ++i) {
        const int at = o + i + m.na * j + m.na * m.nb * k;
        gradient[at] += wl * m.pow1[i] * m.pow2[j] * m.pow3[k];
        if (i > 0) s1 += i * c[at] * m.pow1[i - 1] * m.pow2[j] * m.pow3[k];
        if (j > 0) s2 += j * c[at] * m.pow1[i] * m.pow2[j - 1] * m.pow3[k];
      }
  // In form 2 the first two coefficients belong to the polynomial and are already done.
  if (m.form == 2) return;
  if (m.form == 1)
    for (int k = 0; k < m.nc; ++k) gradient[2 + k] += *w * m.pow3[k];
  // From du1/dc0 = -r/(r + c0)^2 = -u1/(r + c0); the c1 line follows the same pattern.
  gradient[0] -= wl * m.u[0] * s1 / (m.r + c[0]);
  gradient[1] -= wl * m.u[1] * s2 / (c[1] + m.x2);
}

} // namespace molvane
