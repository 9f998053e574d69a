// Exchange kernels. Every gradient-corrected kernel is written once as a
// formula in the two per-spin invariants (rho, gamma = |g|^2) on truncated
// Taylor polynomials, which gives its derivatives with respect to rho and
// gamma; `store_blocks` turns those into the derivatives with respect to the
// density and the gradient components.
#include "dft/xc/xc_exchange.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "dft/xc/xc_taylor.h"

namespace molvane {
namespace {

using xc_taylor::taylor;

constexpr double density_cutoff = 1e-10;
// 1/(4 (6 pi^2)^(2/3)): s^2 of the total density 2 rho is s2_factor gamma / rho^(8/3).
constexpr double s2_factor = 0.01645530784602056;
// The B88-type kernels replace |g| below 1e-20 by 1e-20.
constexpr double b88_gamma_floor = 1e-40;
// PBE: Fx = 1 + kappa - kappa/(1 + mu s^2/kappa) = 1 + mu s^2/(1 + (mu/kappa) s^2).
constexpr double pbe_mu = 0.21951497276451706;
constexpr double pbe_mu_over_kappa = 0.27302857309019535;
// mPBE: Fx = 1 + (c1/a) m + (c2/a^2) m^2 with m = a s^2/(1 + a s^2).
constexpr double mpbe_a = 0.157;
constexpr double mpbe_c1_over_a = 1.3981845399013828;
constexpr double mpbe_c2_over_a2 = -0.6085439571585054;
// Code 5: B = Cx mu s2_factor, the small-gradient coefficient of PBE exchange in x.
constexpr double pbe_b88_coefficient = 0.003361232459613792;
// OPTX: a1 Cx, a2 and gamma.
constexpr double optx_a1_cx = 0.9784571170284422;
constexpr double optx_a2 = 1.43169;
constexpr double optx_gamma = 0.006;

constexpr int pair_index(int k, int l) {
  return k + l * (l + 1) / 2;
}
constexpr int triple_index(int k, int l, int m) {
  return k + l * (l + 1) / 2 + m * (m + 1) * (m + 2) / 6;
}

// Same-spin blocks of an energy density e(rho, gamma) with gamma = g.g:
// d/dg_k = 2 e_gamma g_k, d2/dg_k dg_l = 2 e_gamma delta_kl + 4 e_gamma,gamma g_k g_l,
// and so on; the components g_k are the actual ones.
template <int K>
void store_blocks(const taylor<2, K>& e, const double* g, double* first, double* second,
                  double* third) {
  if constexpr (K >= 1) {
    const double eg = e.template d<1>();
    first[0] = e.template d<0>();
    for (int k = 0; k < 3; ++k) first[1 + k] = 2.0 * eg * g[k];
  }
  if constexpr (K >= 2) {
    const double eg = e.template d<1>();
    const double erg = e.template d<0, 1>();
    const double egg = e.template d<1, 1>();
    second[0] = e.template d<0, 0>();
    for (int k = 0; k < 3; ++k) second[1 + k] = 2.0 * erg * g[k];
    for (int l = 0; l < 3; ++l)
      for (int k = 0; k <= l; ++k)
        second[4 + pair_index(k, l)] = 4.0 * egg * g[k] * g[l] + (k == l ? 2.0 * eg : 0.0);
  }
  if constexpr (K >= 3) {
    const double erg = e.template d<0, 1>();
    const double egg = e.template d<1, 1>();
    const double errg = e.template d<0, 0, 1>();
    const double ergg = e.template d<0, 1, 1>();
    const double eggg = e.template d<1, 1, 1>();
    third[0] = e.template d<0, 0, 0>();
    for (int k = 0; k < 3; ++k) third[1 + k] = 2.0 * errg * g[k];
    for (int l = 0; l < 3; ++l)
      for (int k = 0; k <= l; ++k)
        third[4 + pair_index(k, l)] = 4.0 * ergg * g[k] * g[l] + (k == l ? 2.0 * erg : 0.0);
    for (int m = 0; m < 3; ++m)
      for (int l = 0; l <= m; ++l)
        for (int k = 0; k <= l; ++k) {
          double v = 8.0 * eggg * g[k] * g[l] * g[m];
          if (k == l) v += 4.0 * egg * g[m];
          if (k == m) v += 4.0 * egg * g[l];
          if (l == m) v += 4.0 * egg * g[k];
          third[10 + triple_index(k, l, m)] = v;
        }
  }
}

// Runs the per-spin form e(rho, gamma, rho^(1/3)) at the expansion order K.
template <int K, class Form>
double run_form(const double* v, double gamma, double* first, double* second, double* third,
                const Form& form) {
  using T = taylor<2, K>;
  const double rho = v[0];
  const T e = form(T::variable(0, rho), T::variable(1, gamma), std::cbrt(rho));
  store_blocks<K>(e, v + 1, first, second, third);
  return e.value();
}

template <class Form>
double gradient_kernel(const double* v, double gamma, double* first, double* second, double* third,
                       int order, const Form& form) {
  if (v[0] < density_cutoff) return 0.0;
  switch (order <= 0 ? 0 : order >= 3 ? 3 : order) {
  case 0:
    return run_form<0>(v, gamma, first, second, third, form);
  case 1:
    return run_form<1>(v, gamma, first, second, third, form);
  case 2:
    return run_form<2>(v, gamma, first, second, third, form);
  default:
    return run_form<3>(v, gamma, first, second, third, form);
  }
}

double gradient_squared(const double* v) {
  return v[1] * v[1] + v[2] * v[2] + v[3] * v[3];
}

// rho^(4/3) and rho^(-8/3) from one cube root.
template <class T> T rho_four_thirds(const T& rho, double r13) {
  return xc_taylor::pow(rho, 4.0 / 3.0, rho.value() * r13);
}
template <class T> T rho_minus_eight_thirds(const T& rho, double r13) {
  const double r43 = rho.value() * r13;
  return xc_taylor::pow(rho, -8.0 / 3.0, 1.0 / (r43 * r43));
}

// x asinh(x) as a function of t = x^2 with its first K derivatives. With
// a(t) = asinh(sqrt t)/sqrt t and q = (1 + t)^(-1/2): h = t a, h' = (a + q)/2,
// h'' = (a' + q')/2, h''' = (a'' + q'')/2, where a' = (q - a)/(2t) and
// a'' = (q' - 3a')/(2t). Those quotients cancel for small t, where the power
// series of a is used instead.
constexpr int asinh_series_terms = 32;
constexpr std::array<double, asinh_series_terms> asinh_series = [] {
  // a(t) = sum_n (-1)^n (2n)! / (4^n (n!)^2 (2n+1)) t^n
  std::array<double, asinh_series_terms> c{};
  double central = 1.0; // (2n)! / (4^n (n!)^2)
  for (int n = 0; n < asinh_series_terms; ++n) {
    if (n > 0) central *= (2.0 * n - 1.0) / (2.0 * n);
    c[n] = (n % 2 == 0 ? 1.0 : -1.0) * central / (2.0 * n + 1.0);
  }
  return c;
}();

template <int K> std::array<double, K + 1> x_asinh_x(double t) {
  double a, a1 = 0.0, a2 = 0.0;
  if (t < 0.25) {
    a = 0.0;
    for (int n = asinh_series_terms - 1; n >= 0; --n) {
      a2 = a2 * t + 2.0 * a1;
      a1 = a1 * t + a;
      a = a * t + asinh_series[n];
    }
  } else {
    const double x = std::sqrt(t);
    a = std::asinh(x) / x;
  }
  std::array<double, K + 1> h{};
  h[0] = t * a;
  if constexpr (K >= 1) {
    const double q = 1.0 / std::sqrt(1.0 + t);
    const double q1 = -0.5 * q * q * q;
    if (t >= 0.25) {
      a1 = (q - a) / (2.0 * t);
      a2 = (q1 - 3.0 * a1) / (2.0 * t);
    }
    h[1] = 0.5 * (a + q);
    if constexpr (K >= 2) h[2] = 0.5 * (a1 + q1);
    if constexpr (K >= 3) h[3] = 0.5 * (a2 + 0.75 * q * q * q * q * q);
  }
  return h;
}

template <int N, int K> taylor<N, K> x_asinh_x(const taylor<N, K>& t) {
  return xc_taylor::compose(t, x_asinh_x<K>(t.value()));
}

double parameter(const double* p, int i, double fallback) {
  const double v = p ? p[i] : 0.0;
  return v == 0.0 ? fallback : v;
}

} // namespace

double xc_slater(const double* v, double* first, double* second, double* third, int order) {
  const double rho = v[0];
  const double r13 = std::cbrt(rho);
  if (order >= 1) first[0] = -(4.0 / 3.0) * xc_cx * r13;
  if (order >= 2) second[0] = -(4.0 / 9.0) * xc_cx * r13 / rho;
  if (order >= 3) third[0] = (8.0 / 27.0) * xc_cx * r13 / (rho * rho);
  return -xc_cx * rho * r13;
}

double xc_pbe_exchange(const double* v, double* first, double* second, double* third, int order) {
  return gradient_kernel(v, gradient_squared(v), first, second, third, order,
                         [](const auto& rho, const auto& gamma, double r13) {
                           const auto s2 = s2_factor * gamma * rho_minus_eight_thirds(rho, r13);
                           const auto fx = 1.0 + pbe_mu * s2 / (1.0 + pbe_mu_over_kappa * s2);
                           return -xc_cx * rho_four_thirds(rho, r13) * fx;
                         });
}

double xc_mpbe_exchange(const double* v, double* first, double* second, double* third, int order) {
  return gradient_kernel(v, gradient_squared(v), first, second, third, order,
                         [](const auto& rho, const auto& gamma, double r13) {
                           const auto as2 =
                               (mpbe_a * s2_factor) * gamma * rho_minus_eight_thirds(rho, r13);
                           const auto m = as2 / (1.0 + as2);
                           const auto fx = 1.0 + (mpbe_c1_over_a + mpbe_c2_over_a2 * m) * m;
                           return -xc_cx * rho_four_thirds(rho, r13) * fx;
                         });
}

double xc_b88(const double* v, double* first, double* second, double* third, const double* p,
              int order) {
  const double b1 = parameter(p, 0, 0.0042);
  const double b2 = parameter(p, 1, 0.0042);
  const double gamma = std::max(gradient_squared(v), b88_gamma_floor);
  return gradient_kernel(v, gamma, first, second, third, order,
                         [b1, b2](const auto& rho, const auto& gamma, double r13) {
                           const auto x2 = gamma * rho_minus_eight_thirds(rho, r13);
                           const auto g = b1 * x2 / (1.0 + (6.0 * b2) * x_asinh_x(x2));
                           return -rho_four_thirds(rho, r13) * (xc_cx + g);
                         });
}

double xc_b88_param(const double* v, double* first, double* second, double* third, const double* p,
                    int order) {
  const double b = parameter(p, 0, 0.0042);
  const double gamma = std::max(gradient_squared(v), b88_gamma_floor);
  return gradient_kernel(v, gamma, first, second, third, order,
                         [b](const auto& rho, const auto& gamma, double r13) {
                           const auto x2 = gamma * rho_minus_eight_thirds(rho, r13);
                           const auto g = b * x2 / (1.0 + (3.0 * b) * x_asinh_x(x2));
                           return -rho_four_thirds(rho, r13) * (xc_cx + g);
                         });
}

double xc_b88_extended(const double* v, double* first, double* second, double* third,
                       const double* p, int order) {
  const double b = parameter(p, 0, 0.000741);
  const double d = parameter(p, 1, 0.00449276922095889);
  const double gamma = std::max(gradient_squared(v), b88_gamma_floor);
  return gradient_kernel(v, gamma, first, second, third, order,
                         [b, d](const auto& rho, const auto& gamma, double r13) {
                           const auto x2 = gamma * rho_minus_eight_thirds(rho, r13);
                           const auto g = b * x2 / (1.0 + (6.0 * b) * x_asinh_x(x2)) +
                                          (pbe_b88_coefficient - b) * x2 / (1.0 + d * x2);
                           return -rho_four_thirds(rho, r13) * (xc_cx + g);
                         });
}

double xc_optx(const double* v, double* first, double* second, double* third, int order) {
  return gradient_kernel(v, gradient_squared(v), first, second, third, order,
                         [](const auto& rho, const auto& gamma, double r13) {
                           const auto gx2 = optx_gamma * gamma * rho_minus_eight_thirds(rho, r13);
                           const auto u = gx2 / (1.0 + gx2);
                           return -rho_four_thirds(rho, r13) * (optx_a1_cx + optx_a2 * u * u);
                         });
}

} // namespace molvane
