// Functional evaluation at a point: the positive floor on the spin densities,
// the exchange and correlation kernels selected by the functional record, and
// the exact chain rule back to the caller's variables.
#include "dft/xc/xc_evaluate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dft/xc/xc_correlation.h"
#include "dft/xc/xc_exchange.h"
#include "dft/xc/xc_layout.h"

namespace molvane {
namespace {

// Where the floor's tail begins, in units of its scale c (rho = 1e-16 at c = 1e-7).
constexpr double floor_x = 1e-9;

// e^x - 1 - x, accurate for small x; em1 = expm1(x), which the caller needs as well.
double exp_minus_one_minus_x(double x, double em1) {
  if (x > 0.5) return em1 - x;
  double term = x * x / 2.0, sum = 0.0;
  for (int n = 3; n < 24 && term > 1e-18 * sum; ++n) {
    sum += term;
    term *= x / n;
  }
  return sum + term;
}

double exchange_kernel(int code, const double* v, double* first, double* second, double* third,
                       const double* p, int order) {
  switch (static_cast<xc_exchange_code>(code)) {
  case xc_exchange_code::slater:
    return xc_slater(v, first, second, third, order);
  case xc_exchange_code::pbe:
    return xc_pbe_exchange(v, first, second, third, order);
  case xc_exchange_code::b88:
    return xc_b88(v, first, second, third, p, order);
  case xc_exchange_code::mpbe:
    return xc_mpbe_exchange(v, first, second, third, order);
  case xc_exchange_code::b88_extended:
    return xc_b88_extended(v, first, second, third, p, order);
  case xc_exchange_code::optx:
    return xc_optx(v, first, second, third, order);
  case xc_exchange_code::b88_param:
    return xc_b88_param(v, first, second, third, p, order);
  default:
    return 0.0;
  }
}

// All nine blocks, for handing on to the correlation kernels.
struct blocks {
  double *fa, *fb, *saa, *sab, *sbb, *taaa, *taab, *tabb, *tbbb;
};

double correlation(const functional_record& f, const double* a, const double* b, const blocks& d,
                   int order) {
  const double mix = f.p[2];
  const auto lda = [&](int variant, double factor) {
    return xc_lda_correlation(a, b, d.fa, d.fb, d.saa, d.sab, d.sbb, d.taaa, d.taab, d.tabb, d.tbbb,
                              variant, factor, order);
  };
  const auto lyp = [&](double factor) {
    return xc_lyp(a, b, d.fa, d.fb, d.saa, d.sab, d.sbb, d.taaa, d.taab, d.tabb, d.tbbb, factor,
                  order);
  };
  const auto pbe = [&](double factor) {
    return xc_pbe_correlation(a, b, d.fa, d.fb, d.saa, d.sab, d.sbb, d.taaa, d.taab, d.tabb, d.tbbb,
                              factor, order);
  };
  switch (static_cast<xc_correlation_code>(f.correlation_code)) {
  case xc_correlation_code::pw92:
    return lda(0, 1.0);
  case xc_correlation_code::vwn_rpa:
    return lda(1, 1.0);
  case xc_correlation_code::pbe:
    return pbe(1.0);
  case xc_correlation_code::lyp:
    return lyp(1.0);
  case xc_correlation_code::pbe_mixed:
    return pbe(mix);
  case xc_correlation_code::lyp_vwn:
    return lyp(mix) + lda(1, 1.0 - mix);
  case xc_correlation_code::lyp_pw92:
    return lyp(mix) + lda(0, 1.0 - mix);
  case xc_correlation_code::vwn5:
    return lda(2, 1.0);
  case xc_correlation_code::lyp_local:
    return xc_lyp_variant(a, b, d.fa, d.fb, d.saa, d.sab, d.sbb, d.taaa, d.taab, d.tabb, d.tbbb,
                          order);
  default:
    return 0.0;
  }
}

// ---------------------------------------------------------------------------
// Chain rule. The regularised variables of spin s are rho~ = F(rho) and
// g~_k = F'(rho) g_k, so the only non-trivial Jacobian entries are
//   d rho~/d rho = F', d g~_k/d rho = F'' g_k, d g~_k/d g_l = F' delta_kl,
// with second derivatives d2 rho~/d rho2 = F'', d2 g~_k/d rho2 = F''' g_k,
// d2 g~_k/d rho d g_k = F'' and third derivatives F''', F'''' g_k and F'''.
// The blocks are expanded into dense symmetric tensors over the 8 variables,
// transformed, and packed again.

struct spin_map {
  double f1, f2, f3, f4;
  double g[3];
};

struct chain {
  spin_map s[2];
  chain(const double* alpha, const double* beta, const double* dfa, const double* dfb) {
    const double* v[2] = {alpha, beta};
    const double* df[2] = {dfa, dfb};
    for (int i = 0; i < 2; ++i) {
      s[i] = {df[i][0], df[i][1], df[i][2], df[i][3], {v[i][1], v[i][2], v[i][3]}};
    }
  }
  // out_i = sum_a J_ai in_a over the 8 variables; in and out are strided.
  void apply(const double* in, double* out, int stride) const {
    for (int sp = 0; sp < 2; ++sp) {
      const spin_map& m = s[sp];
      const double* x = in + 4 * sp * stride;
      double* y = out + 4 * sp * stride;
      const double gx = m.g[0] * x[stride] + m.g[1] * x[2 * stride] + m.g[2] * x[3 * stride];
      y[0] = m.f1 * x[0] + m.f2 * gx;
      for (int k = 1; k <= 3; ++k) y[k * stride] = m.f1 * x[k * stride];
    }
  }
};

using tensor2 = double[8][8];
using tensor3 = double[8][8][8];

void unpack2(double* const second[3], tensor2& t) {
  xc_unrolled<36>([&](auto n) {
    constexpr xc_pair p = xc_all_pairs[decltype(n)::value];
    constexpr xc_position pos = xc_second_position(p.i, p.j);
    t[p.i][p.j] = t[p.j][p.i] = second[pos.block][pos.offset];
  });
}

void pack2(const tensor2& t, double* const second[3]) {
  xc_unrolled<36>([&](auto n) {
    constexpr xc_pair p = xc_all_pairs[decltype(n)::value];
    constexpr xc_position pos = xc_second_position(p.i, p.j);
    second[pos.block][pos.offset] = t[p.i][p.j];
  });
}

void unpack3(double* const third[4], tensor3& t) {
  for (const xc_triple& q : xc_all_triples) {
    const xc_position pos = xc_third_position(q.i, q.j, q.k);
    const double v = third[pos.block][pos.offset];
    t[q.i][q.j][q.k] = t[q.i][q.k][q.j] = t[q.j][q.i][q.k] = v;
    t[q.j][q.k][q.i] = t[q.k][q.i][q.j] = t[q.k][q.j][q.i] = v;
  }
}

void pack3(const tensor3& t, double* const third[4]) {
  for (const xc_triple& q : xc_all_triples) {
    const xc_position pos = xc_third_position(q.i, q.j, q.k);
    third[pos.block][pos.offset] = t[q.i][q.j][q.k];
  }
}

// New first derivatives J^T d1.
void transform1(const chain& c, const double* d1, double* e1) {
  c.apply(d1, e1, 1);
}

// New second derivatives J^T D2 J + sum_a d1_a H_a.
void transform2(const chain& c, const double* d1, const tensor2& d2, tensor2& e2) {
  tensor2 half;
  for (int i = 0; i < 8; ++i) c.apply(&d2[i][0], &half[i][0], 1);
  for (int j = 0; j < 8; ++j) c.apply(&half[0][j], &e2[0][j], 8);
  for (int sp = 0; sp < 2; ++sp) {
    const spin_map& m = c.s[sp];
    const int r = 4 * sp;
    const double* d = d1 + r;
    e2[r][r] += m.f2 * d[0] + m.f3 * (m.g[0] * d[1] + m.g[1] * d[2] + m.g[2] * d[3]);
    for (int k = 1; k <= 3; ++k) {
      e2[r][r + k] += m.f2 * d[k];
      e2[r + k][r] += m.f2 * d[k];
    }
  }
}

// New third derivatives: D3 with J on every index, the three placements of
// D2 H J, and d1 against the third derivatives of the map.
void transform3(const chain& c, const double* d1, const tensor2& d2, const tensor3& d3,
                tensor3& e3) {
  tensor3 a, b;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) c.apply(&d3[i][j][0], &a[i][j][0], 1);
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 8; ++k) c.apply(&a[i][0][k], &b[i][0][k], 8);
  for (int j = 0; j < 8; ++j)
    for (int k = 0; k < 8; ++k) c.apply(&b[0][j][k], &e3[0][j][k], 64);

  for (int sp = 0; sp < 2; ++sp) {
    const spin_map& m = c.s[sp];
    const int r = 4 * sp;
    // M_ij,b = sum_a H_a,ij D2_ab for the pairs (rho, rho) and (rho, g_k), then
    // N_ij,k = sum_b M_ij,b J_bk.
    double m_rr[8], n_rr[8];
    for (int b2 = 0; b2 < 8; ++b2)
      m_rr[b2] = m.f2 * d2[r][b2] +
                 m.f3 * (m.g[0] * d2[r + 1][b2] + m.g[1] * d2[r + 2][b2] + m.g[2] * d2[r + 3][b2]);
    c.apply(m_rr, n_rr, 1);
    for (int k = 0; k < 8; ++k) {
      const double v = n_rr[k];
      e3[r][r][k] += v;
      e3[r][k][r] += v;
      e3[k][r][r] += v;
    }
    for (int g = 1; g <= 3; ++g) {
      double m_rg[8], n_rg[8];
      for (int b2 = 0; b2 < 8; ++b2) m_rg[b2] = m.f2 * d2[r + g][b2];
      c.apply(m_rg, n_rg, 1);
      // Both orders (rho, g) and (g, rho) of the pair.
      for (int k = 0; k < 8; ++k) {
        const double v = n_rg[k];
        e3[r][r + g][k] += v;
        e3[r][k][r + g] += v;
        e3[k][r][r + g] += v;
        e3[r + g][r][k] += v;
        e3[r + g][k][r] += v;
        e3[k][r + g][r] += v;
      }
    }
    const double* d = d1 + r;
    e3[r][r][r] += m.f3 * d[0] + m.f4 * (m.g[0] * d[1] + m.g[1] * d[2] + m.g[2] * d[3]);
    for (int g = 1; g <= 3; ++g) {
      const double v = m.f3 * d[g];
      e3[r][r][r + g] += v;
      e3[r][r + g][r] += v;
      e3[r + g][r][r] += v;
    }
  }
}

bool is_identity(const double* df) {
  return df[0] == 1.0 && df[1] == 0.0 && df[2] == 0.0 && df[3] == 0.0;
}

} // namespace

namespace {

// F = c L(x), L = ln(e^x - x) = ln(1 + w), w = e^x - 1 - x, for 0 < x < 36 and F = rho above;
// the four derivatives with respect to rho into dF.
double floor_main(double rho, double* dF, double c) {
  const double x = rho / c;
  if (x >= 36.0) {
    dF[0] = 1.0;
    dF[1] = dF[2] = dF[3] = 0.0;
    return rho;
  }
  // With E = e^x and u = E - x = 1 + w:
  //   L'    = (E - 1)/u
  //   L''   = (E(2 - x) - 1)/u^2
  //   L'''  = ((x - 3)E^2 + (x^2 - 3x + 6)E - 2)/u^3
  //   L'''' = ((4 - x)E^3 - (4x^2 - 16x + 24)E^2 - (x^3 - 4x^2 + 12x - 24)E - 6)/u^4
  const double em1 = std::expm1(x);
  const double w = exp_minus_one_minus_x(x, em1);
  const double e = std::exp(x);
  const double inv_u = 1.0 / (1.0 + w);
  dF[0] = em1 * inv_u;
  dF[1] = (e * (2.0 - x) - 1.0) * inv_u * inv_u / c;
  dF[2] = ((x - 3.0) * e * e + (x * x - 3.0 * x + 6.0) * e - 2.0) * inv_u * inv_u * inv_u / (c * c);
  dF[3] = ((4.0 - x) * e * e * e - (4.0 * x * x - 16.0 * x + 24.0) * e * e -
           (x * x * x - 4.0 * x * x + 12.0 * x - 24.0) * e - 6.0) *
          (inv_u * inv_u) * (inv_u * inv_u) / (c * c * c);
  return c * std::log1p(w);
}

} // namespace

double xc_spin_value(double rho, double c) {
  // The main form's value alone, with the bits of xc_spin_variables (floor_main): no e^x and no
  // derivatives.
  const double x = rho / c;
  if (x >= 36.0) return rho;
  if (rho >= floor_x * c) return c * std::log1p(exp_minus_one_minus_x(x, std::expm1(x)));
  double dF[4];
  return xc_spin_variables(rho, dF, c);
}

double xc_spin_variables(double rho, double* dF, double c) {
  const double rho0 = floor_x * c;
  if (rho >= rho0) return floor_main(rho, dF, c);
  // Below rho0 = 1e-9 c the tail F = F0 - F0' rho0/4 + F0' rho^4/(4 rho0^3) meets the main form
  // with its value and slope and flattens to F' = 0 at rho = 0; from there on F keeps its
  // value F0 - F0' rho0/4 (about F0/2 > 0). So F is positive, non-decreasing and continuously
  // differentiable everywhere, and no derivative reaches a density at or below zero.
  double d0[4];
  const double f0 = floor_main(rho0, d0, c);
  const double bottom = f0 - 0.25 * d0[0] * rho0;
  if (!(rho > 0.0)) {
    dF[0] = dF[1] = dF[2] = dF[3] = 0.0;
    return bottom;
  }
  const double t = rho / rho0, a = d0[0] / rho0; // F' = a rho0 t^3
  dF[0] = d0[0] * t * t * t;
  dF[1] = 3.0 * a * t * t;
  dF[2] = 6.0 * a * t / rho0;
  dF[3] = 6.0 * a / (rho0 * rho0);
  return bottom + 0.25 * d0[0] * rho0 * (t * t) * (t * t);
}

void xc_chain_rule1(double* first_a, double* first_b, const double* alpha, const double* beta,
                    const double* dF_a, const double* dF_b) {
  const chain c(alpha, beta, dF_a, dF_b);
  double d1[8], e1[8];
  std::copy_n(first_a, 4, d1);
  std::copy_n(first_b, 4, d1 + 4);
  transform1(c, d1, e1);
  std::copy_n(e1, 4, first_a);
  std::copy_n(e1 + 4, 4, first_b);
}

void xc_chain_rule2(double* first_a, double* first_b, double* second_aa, double* second_ab,
                    double* second_bb, const double* alpha, const double* beta, const double* dF_a,
                    const double* dF_b) {
  const chain c(alpha, beta, dF_a, dF_b);
  double* const second[3] = {second_aa, second_ab, second_bb};
  double d1[8], e1[8];
  std::copy_n(first_a, 4, d1);
  std::copy_n(first_b, 4, d1 + 4);
  tensor2 d2, e2;
  unpack2(second, d2);
  transform1(c, d1, e1);
  transform2(c, d1, d2, e2);
  std::copy_n(e1, 4, first_a);
  std::copy_n(e1 + 4, 4, first_b);
  pack2(e2, second);
}

void xc_chain_rule3(double* first_a, double* first_b, double* second_aa, double* second_ab,
                    double* second_bb, double* third_aaa, double* third_aab, double* third_abb,
                    double* third_bbb, const double* alpha, const double* beta, const double* dF_a,
                    const double* dF_b) {
  const chain c(alpha, beta, dF_a, dF_b);
  double* const second[3] = {second_aa, second_ab, second_bb};
  double* const third[4] = {third_aaa, third_aab, third_abb, third_bbb};
  double d1[8], e1[8];
  std::copy_n(first_a, 4, d1);
  std::copy_n(first_b, 4, d1 + 4);
  tensor2 d2, e2;
  unpack2(second, d2);
  tensor3 d3, e3;
  unpack3(third, d3);
  transform1(c, d1, e1);
  transform2(c, d1, d2, e2);
  transform3(c, d1, d2, d3, e3);
  std::copy_n(e1, 4, first_a);
  std::copy_n(e1 + 4, 4, first_b);
  pack2(e2, second);
  pack3(e3, third);
}

void xc_evaluate(const functional_record& f, const double* alpha, const double* beta, double& ex,
                 double& ec, double* first_a, double* first_b, double* second_aa, double* second_ab,
                 double* second_bb, double* third_aaa, double* third_aab, double* third_abb,
                 double* third_bbb, int order, double c) {
  order = std::clamp(order, 0, 3);

  // 1. Regularised kernel variables of each spin.
  double dfa[4], dfb[4], ka[4], kb[4];
  ka[0] = xc_spin_variables(alpha[0], dfa, c);
  // Equal spin densities (every closed-shell point) give the same numbers: taken once.
  if (std::memcmp(alpha, beta, sizeof(double)) == 0) {
    kb[0] = ka[0];
    std::copy_n(dfa, 4, dfb);
  } else {
    kb[0] = xc_spin_variables(beta[0], dfb, c);
  }
  for (int k = 1; k <= 3; ++k) {
    ka[k] = dfa[0] * alpha[k];
    kb[k] = dfb[0] * beta[k];
  }

  // 2. Zero the requested blocks.
  if (order >= 1) {
    std::fill_n(first_a, xc_first_size, 0.0);
    std::fill_n(first_b, xc_first_size, 0.0);
  }
  if (order >= 2) {
    std::fill_n(second_aa, xc_second_same_size, 0.0);
    std::fill_n(second_ab, xc_second_mixed_size, 0.0);
    std::fill_n(second_bb, xc_second_same_size, 0.0);
  }
  if (order >= 3) {
    std::fill_n(third_aaa, xc_third_same_size, 0.0);
    std::fill_n(third_aab, xc_third_mixed_size, 0.0);
    std::fill_n(third_abb, xc_third_mixed_size, 0.0);
    std::fill_n(third_bbb, xc_third_same_size, 0.0);
  }

  // 3-4. Exchange, one spin at a time, scaled as a whole. Spins with the same variables, bit for
  // bit (every closed-shell point), take the beta terms as a copy of the alpha ones: the numbers
  // the kernel would write.
  const bool same = std::memcmp(ka, kb, sizeof ka) == 0;
  const double ex_a =
      exchange_kernel(f.exchange_code, ka, first_a, second_aa, third_aaa, f.p, order);
  double ex_b;
  if (same) {
    ex_b = ex_a;
    if (order >= 1) std::copy_n(first_a, xc_first_size, first_b);
    if (order >= 2) std::copy_n(second_aa, xc_second_same_size, second_bb);
    if (order >= 3) std::copy_n(third_aaa, xc_third_same_size, third_bbb);
  } else {
    ex_b = exchange_kernel(f.exchange_code, kb, first_b, second_bb, third_bbb, f.p, order);
  }
  ex = ex_a + ex_b;
  if (f.exchange_scale != 1.0) {
    const double s = f.exchange_scale;
    ex *= s;
    const auto scale = [s](double* block, int n) {
      for (int i = 0; i < n; ++i) block[i] *= s;
    };
    if (order >= 1) {
      scale(first_a, xc_first_size);
      scale(first_b, xc_first_size);
    }
    if (order >= 2) {
      scale(second_aa, xc_second_same_size);
      scale(second_bb, xc_second_same_size);
    }
    if (order >= 3) {
      scale(third_aaa, xc_third_same_size);
      scale(third_bbb, xc_third_same_size);
    }
  }

  // 5. Correlation, accumulated into all blocks.
  const blocks d{first_a,   first_b,   second_aa, second_ab, second_bb,
                 third_aaa, third_aab, third_abb, third_bbb};
  ec = correlation(f, ka, kb, d, order);

  // 6. Back to the caller's variables.
  if (order == 0 || (is_identity(dfa) && is_identity(dfb))) return;
  if (order == 1)
    xc_chain_rule1(first_a, first_b, alpha, beta, dfa, dfb);
  else if (order == 2)
    xc_chain_rule2(first_a, first_b, second_aa, second_ab, second_bb, alpha, beta, dfa, dfb);
  else
    xc_chain_rule3(first_a, first_b, second_aa, second_ab, second_bb, third_aaa, third_aab,
                   third_abb, third_bbb, alpha, beta, dfa, dfb);
}

} // namespace molvane
