// Correlation kernels. As for exchange, each energy is written once on
// truncated Taylor polynomials: the local fits in rs, the spin interpolations
// in (rs, zeta), and the energy densities in the spin densities (and, for PBE,
// the total gradient invariant). Gradient-corrected kernels hand their
// derivatives with respect to the invariants (rho_a, rho_b, ga.ga, ga.gb,
// gb.gb) to `add_invariant_blocks`, which adds the derivatives with respect to
// the eight point variables into the blocks.
#include "dft/xc/xc_correlation.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "dft/xc/xc_layout.h"
#include "dft/xc/xc_taylor.h"

namespace molvane {
namespace {

using xc_taylor::taylor;

// The kernels are instantiated for orders 0 to 3, so any request is brought into that range: -1
// becomes 0 and 7 becomes 3.
constexpr int clamp_order(int order) {
  return order <= 0 ? 0 : order >= 3 ? 3 : order;
}

// (3/(4 pi))^(1/3): rs = rs_factor rho^(-1/3).
constexpr double rs_factor = 0.6203504908994;
// 1/(2^(4/3) - 2) and 9/8 = f(zeta)/f''(0) per D(zeta).
constexpr double f_zeta_factor = 1.923661050931536;
// D''(0) = 2 (4/3)(1/3) = 8/9 and f = f_zeta_factor D, so in f(zeta)/f''(0) the factor
// f_zeta_factor cancels and D/(8/9) = (9/8) D remains.
constexpr double stiffness_factor = 1.125;
// Regularisation of (1 +- zeta)^2 that keeps zeta-derivatives finite at |zeta| = 1.
constexpr double zeta_regularisation = 1e-24;

// Parameters of G(rs) = -2A (1 + a1 rs) ln(1 + 1/(2A q)) with q = b1 rs^(1/2) + b2 rs + b3
// rs^(3/2) + b4 rs^2.
struct pw92_set {
  double A, a1, b1, b2, b3, b4;
};
constexpr pw92_set pw92_para{0.031090690869654894, 0.2137, 7.5957, 3.5876, 1.6382, 0.49294};
constexpr pw92_set pw92_ferro{0.015545345434827447, 0.20548, 14.1189, 6.1977, 3.3662, 0.62517};
// With these positive parameters the fit is negative, that is, it gives -alpha_c. The minus sign
// in stiffness_interpolation relies on this.
constexpr pw92_set pw92_stiffness{0.01688686394038963, 0.11125, 10.357, 3.6231, 0.88026, 0.49671};

// Parameters of the form in x = sqrt(rs) with X(x) = x^2 + b x + c. The fit needs 4c > b^2, for a
// real q, and x0 < 0, so that log(x - x0) is defined for every positive rs; the five sets below
// satisfy both.
struct vwn_set {
  double A, b, c, x0;
};
constexpr vwn_set vwn_rpa_para{0.031090690869654894, 13.072, 42.7198, -0.409286};
constexpr vwn_set vwn_rpa_ferro{0.015545345434827447, 20.1231, 101.578, -0.743294};
constexpr vwn_set vwn5_para{0.031090690869654894, 3.72744, 12.9352, -0.10498};
constexpr vwn_set vwn5_ferro{0.015545345434827447, 7.06042, 18.0578, -0.325};
constexpr vwn_set vwn5_stiffness{0.01688686394038963, 1.13107, 13.0045, -0.0047584};

// ---------------------------------------------------------------------------
// Fits in rs: value and derivatives 0..K.

template <int K> std::array<double, K + 1> pw92_fit(double rs, const pw92_set& s) {
  using T = taylor<1, K>;
  const T r = T::variable(0, rs);
  const T sr = xc_taylor::sqrt(r);
  // Grouping the half-integer and the integer powers separately needs one square root for all four
  // terms of q.
  const T q = (s.b1 + s.b3 * r) * sr + (s.b2 + s.b4 * r) * r;
  const T g = (-2.0 * s.A) * (1.0 + s.a1 * r) * xc_taylor::log1p(1.0 / ((2.0 * s.A) * q));
  std::array<double, K + 1> out{};
  // The entries are plain derivatives, not Taylor coefficients: out[2] is G'' and not G''/2.
  // compose_cells supplies the factorials itself for the cells built from such fits.
  out[0] = g.value();
  if constexpr (K >= 1) out[1] = g.template d<0>();
  if constexpr (K >= 2) out[2] = g.template d<0, 0>();
  if constexpr (K >= 3) out[3] = g.template d<0, 0, 0>();
  return out;
}

template <int K> std::array<double, K + 1> vwn_fit(double rs, const vwn_set& s) {
  using T = taylor<1, K>;
  const double q = std::sqrt(4.0 * s.c - s.b * s.b);
  // u0 is -b x0 / X(x0). With it the usual logarithms ln(x^2/X) + u0 ln((x - x0)^2/X) are
  // regrouped into one term each in r, X and x - x0, which gives the coefficients 1, -(1 + u0) and
  // 2 u0 below. rs must be positive because of log(r).
  const double u0 = -s.b * s.x0 / (s.x0 * s.x0 + s.b * s.x0 + s.c);
  const T r = T::variable(0, rs);
  const T x = xc_taylor::sqrt(r);
  const T big_x = r + s.b * x + s.c;
  const T v = s.A * (xc_taylor::log(r) - (1.0 + u0) * xc_taylor::log(big_x) +
                     (2.0 * u0) * xc_taylor::log(x - s.x0) +
                     ((2.0 * s.b + u0 * (2.0 * s.b + 4.0 * s.x0)) / q) *
                         xc_taylor::atan(q / (2.0 * x + s.b)));
  std::array<double, K + 1> out{};
  out[0] = v.value();
  if constexpr (K >= 1) out[1] = v.template d<0>();
  if constexpr (K >= 2) out[2] = v.template d<0, 0>();
  if constexpr (K >= 3) out[3] = v.template d<0, 0, 0>();
  return out;
}

// ---------------------------------------------------------------------------
// Spin functions of zeta, regularised: y = (1 +- zeta)^2 + 1e-24,
// (1 +- zeta)^(4/3) = y^(2/3) and (1 +- zeta)^(2/3) = y^(1/3).

template <class T> T y_plus(const T& z) {
  // At zeta = -1 the sum is 1e-24, so y^(2/3) is 1e-16 and y^(1/3) is 1e-8 instead of 0. The
  // negative powers of y that appear in the derivatives then stay finite, y^(-1/3) for example
  // being 1e8.
  const T u = 1.0 + z;
  return u * u + zeta_regularisation;
}
template <class T> T y_minus(const T& z) {
  const T u = 1.0 - z;
  return u * u + zeta_regularisation;
}
template <class T> T two_thirds(const T& y) {
  // The third argument of pow is the value of the power at the expansion point and must agree with
  // the exponent. For y = 8, c = 2 and c * c = 4 = 8^(2/3).
  const double c = std::cbrt(y.value());
  return xc_taylor::pow(y, 2.0 / 3.0, c * c);
}
template <class T> T one_third(const T& y) {
  return xc_taylor::pow(y, 1.0 / 3.0, std::cbrt(y.value()));
}

// D(zeta) = (1 + zeta)^(4/3) + (1 - zeta)^(4/3) - 2
template <class T> T spin_d(const T& z) {
  // D is 0 at zeta = 0 and 2^(4/3) - 2 at zeta = +-1 (up to the regularisation), so f_zeta_factor
  // times D runs from 0 to 1.
  return two_thirds(y_plus(z)) + two_thirds(y_minus(z)) - 2.0;
}

// eps = e0 - G3 (9/8) D (1 - z^4) + (e1 - e0) f(z) z^4 with G3 = -alpha_c.
template <class T> T stiffness_interpolation(const T& e0, const T& e1, const T& g3, const T& z) {
  // The limits fix the form: at zeta = 0 both d and z4 vanish and e0 is left; at |zeta| = 1 the
  // stiffness term drops through 1 - z4 and f_zeta_factor d = 1 leaves e1.
  const T d = spin_d(z);
  const T z2 = z * z;
  const T z4 = z2 * z2;
  return e0 - stiffness_factor * g3 * d * (1.0 - z4) + f_zeta_factor * (e1 - e0) * d * z4;
}

// eps(rs, zeta) of each variant on Taylor polynomials in (rs, zeta).
enum class lda_variant { pw92, vwn_rpa, vwn5 };

template <int K> taylor<2, K> lda_eps(lda_variant variant, double rs, double zeta) {
  using T = taylor<2, K>;
  // The fits are expanded in rs alone and then composed with r, which is cheaper than running them
  // in two variables. The derivatives passed to compose must be taken at the same rs that r is
  // expanded about.
  const T r = T::variable(0, rs);
  const T z = T::variable(1, zeta);
  switch (variant) {
  case lda_variant::pw92: {
    const T e0 = xc_taylor::compose(r, pw92_fit<K>(rs, pw92_para));
    const T e1 = xc_taylor::compose(r, pw92_fit<K>(rs, pw92_ferro));
    const T g3 = xc_taylor::compose(r, pw92_fit<K>(rs, pw92_stiffness));
    return stiffness_interpolation(e0, e1, g3, z);
  }
  case lda_variant::vwn_rpa: {
    const T ep = xc_taylor::compose(r, vwn_fit<K>(rs, vwn_rpa_para));
    const T ef = xc_taylor::compose(r, vwn_fit<K>(rs, vwn_rpa_ferro));
    // This variant interpolates with f(zeta) alone, without a stiffness fit or the zeta^4
    // weighting of the other two.
    return ep + f_zeta_factor * spin_d(z) * (ef - ep);
  }
  default: {
    const T ep = xc_taylor::compose(r, vwn_fit<K>(rs, vwn5_para));
    const T ef = xc_taylor::compose(r, vwn_fit<K>(rs, vwn5_ferro));
    const T g3 = xc_taylor::compose(r, vwn_fit<K>(rs, vwn5_stiffness));
    return stiffness_interpolation(ep, ef, g3, z);
  }
  }
}

// Order of the cells: rs, zeta; then rs rs, rs zeta, zeta zeta; then the third derivatives from rs
// rs rs to zeta zeta zeta. The array must hold 2, 5 or 9 doubles for K = 1, 2, 3 and is left
// untouched for K = 0. compose_cells reads the same positions, so the two must change together.
template <int K> void store_cells(const taylor<2, K>& e, double* cells) {
  if constexpr (K >= 1) {
    cells[0] = e.template d<0>();
    cells[1] = e.template d<1>();
  }
  if constexpr (K >= 2) {
    cells[2] = e.template d<0, 0>();
    cells[3] = e.template d<0, 1>();
    cells[4] = e.template d<1, 1>();
  }
  if constexpr (K >= 3) {
    cells[5] = e.template d<0, 0, 0>();
    cells[6] = e.template d<0, 0, 1>();
    cells[7] = e.template d<0, 1, 1>();
    cells[8] = e.template d<1, 1, 1>();
  }
}

template <int K> double eps_cells(lda_variant variant, double rs, double zeta, double* cells) {
  const taylor<2, K> e = lda_eps<K>(variant, rs, zeta);
  store_cells<K>(e, cells);
  return e.value();
}

// Turns the run-time order into the template argument K, so that lower orders carry no higher
// Taylor terms.
double eps_with_cells(lda_variant variant, double rs, double zeta, double* cells, int order) {
  switch (clamp_order(order)) {
  case 0:
    return eps_cells<0>(variant, rs, zeta, cells);
  case 1:
    return eps_cells<1>(variant, rs, zeta, cells);
  case 2:
    return eps_cells<2>(variant, rs, zeta, cells);
  default:
    return eps_cells<3>(variant, rs, zeta, cells);
  }
}

// eps(rs(x), zeta(x)) for Taylor polynomials rs(x), zeta(x) in other
// variables, from the value and cells of eps at (rs, zeta).
template <int N, int K>
taylor<N, K> compose_cells(const taylor<N, K>& rs, const taylor<N, K>& zeta, double eps,
                           const double* cells) {
  using T = taylor<N, K>;
  T e = T::constant(eps);
  if constexpr (K >= 1) {
    T dr = rs;
    // Dropping the constant term leaves the displacement from the expansion point, about which the
    // cells were computed. A product of more than K such displacements has no term of degree K or
    // less, so the sum up to order K is complete.
    dr.c[0] = 0.0;
    T dz = zeta;
    dz.c[0] = 0.0;
    e += cells[0] * dr + cells[1] * dz;
    if constexpr (K >= 2) {
      const T dr2 = dr * dr;
      const T dz2 = dz * dz;
      // The Taylor weights are 1/2 for the pure second derivatives and 1 for the mixed one, which
      // occurs twice in the expansion.
      e += 0.5 * cells[2] * dr2 + cells[3] * (dr * dz) + 0.5 * cells[4] * dz2;
      if constexpr (K >= 3) {
        // The four cubic terms have weights 1/6, 1/2, 1/2, 1/6 and are grouped so that dr2 and dz2
        // are reused instead of forming cubes.
        e += ((cells[5] / 6.0) * dr + 0.5 * cells[6] * dz) * dr2 +
             (0.5 * cells[7] * dr + (cells[8] / 6.0) * dz) * dz2;
      }
    }
  }
  return e;
}

// rs and zeta on Taylor polynomials whose first two variables are rho_a, rho_b.
template <int N, int K> struct density_variables { taylor<N, K> rho, rs, zeta; };
// The total density must be positive, since its inverse and its inverse cube root are taken. For
// ra = 6, rb = 2: rho = 8, inv_cbrt = 0.5, rs = 0.31 and zeta = 0.5.
template <int N, int K> density_variables<N, K> make_density_variables(double ra, double rb) {
  using T = taylor<N, K>;
  const T a = T::variable(0, ra);
  const T b = T::variable(1, rb);
  const T rho = a + b;
  const double inv_cbrt = 1.0 / std::cbrt(rho.value());
  const T rs = rs_factor * xc_taylor::pow(rho, -1.0 / 3.0, inv_cbrt);
  const T zeta = (a - b) * xc_taylor::reciprocal(rho);
  return {rho, rs, zeta};
}

// ---------------------------------------------------------------------------
// Blocks.

struct block_set {
  // Caller-owned output arrays, in the order a, b; aa, ab, bb; aaa, aab, abb, bbb, which is also
  // the block numbering of xc_position. The kernels add to them, so the caller sets the starting
  // contents. At order K the pointers of higher blocks are not dereferenced.
  double* first[2];
  double* second[3];
  double* third[4];
};

// Local energy e(rho_a, rho_b): element 0 of every block.
template <int K> void add_local_blocks(const taylor<2, K>& e, const block_set& b) {
  if constexpr (K >= 1) {
    b.first[0][0] += e.template d<0>();
    b.first[1][0] += e.template d<1>();
  }
  if constexpr (K >= 2) {
    // Mixed derivatives are stored once: the ab element stands for both orders of differentiation.
    b.second[0][0] += e.template d<0, 0>();
    b.second[1][0] += e.template d<0, 1>();
    b.second[2][0] += e.template d<1, 1>();
  }
  if constexpr (K >= 3) {
    b.third[0][0] += e.template d<0, 0, 0>();
    b.third[1][0] += e.template d<0, 0, 1>();
    b.third[2][0] += e.template d<0, 1, 1>();
    b.third[3][0] += e.template d<1, 1, 1>();
  }
}

// Derivatives of an energy with respect to the invariants
// w = (rho_a, rho_b, ga.ga, ga.gb, gb.gb), as full symmetric arrays.
struct invariant_derivatives {
  // Left uninitialised. A kernel at order K has to fill the arrays up to order K completely,
  // because add_invariant_blocks reads the lower ones too: e1 enters the second blocks and e2 the
  // third blocks through the Hessian terms.
  double e1[5];
  double e2[5][5];
  double e3[5][5][5];
};

// d w_a / d x_i for the eight point variables: at most two invariants each.
struct jacobian_column {
  // The first n entries count: a holds the invariant's index in w and c the derivative. The rest
  // is padding.
  int n;
  int a[2];
  double c[2];
};

// Second derivative d2 w_a / dx_i dx_j of the gradient invariants: the
// invariant a and its value, or a < 0 when all vanish.
struct invariant_hessian {
  int a;
  double h;
};
constexpr invariant_hessian hessian_of(int i, int j) {
  // The densities must be excluded before the component test: 0 and 4 agree modulo 4, so the pair
  // (0, 4) would otherwise pass as a ga.gb pair with value 1.
  if (i == 0 || i == 4 || j == 0 || j == 4) return {-1, 0.0};
  const int si = i / 4, sj = j / 4;
  // Different Cartesian components do not couple. For equal ones, (1, 1) gives ga.ga with 2, (5,
  // 5) gives gb.gb with 2, and (1, 5) gives ga.gb with 1.
  if (i % 4 != j % 4) return {-1, 0.0};
  if (si == 0 && sj == 0) return {2, 2.0};
  if (si == 1 && sj == 1) return {4, 2.0};
  return {3, 1.0};
}

template <int K>
void add_invariant_blocks(const invariant_derivatives& w, const double* ga, const double* gb,
                          const block_set& b) {
  jacobian_column col[8];
  col[0] = {1, {0, 0}, {1.0, 0.0}};
  col[4] = {1, {1, 0}, {1.0, 0.0}};
  for (int k = 0; k < 3; ++k) {
    // A component of ga enters ga.ga, with derivative 2 ga_k, and ga.gb, with derivative gb_k. The
    // beta column below is the mirror image, with gb.gb (index 4) in place of ga.ga.
    col[1 + k] = {2, {2, 3}, {2.0 * ga[k], gb[k]}};
    col[5 + k] = {2, {4, 3}, {2.0 * gb[k], ga[k]}};
  }
  if constexpr (K >= 1) {
    for (int i = 0; i < 8; ++i) {
      double v = 0.0;
      for (int p = 0; p < col[i].n; ++p) v += w.e1[col[i].a[p]] * col[i].c[p];
      b.first[i / 4][i % 4] += v;
    }
  }
  if constexpr (K >= 2) {
    // x[j] = e2 J_j, then element (i, j) = J_i . x[j] (+ e1 against the invariants' second
    // derivatives), every position resolved at compile time.
    double x[8][5];
    // Forming these products first leaves at most two multiplications by J_i for an element,
    // instead of a double sum over the invariants for each of the 36 pairs.
    for (int q = 0; q < 5; ++q) {
      x[0][q] = w.e2[q][0];
      x[4][q] = w.e2[q][1];
      for (int k = 0; k < 3; ++k) {
        x[1 + k][q] = w.e2[q][2] * (2.0 * ga[k]) + w.e2[q][3] * gb[k];
        x[5 + k][q] = w.e2[q][4] * (2.0 * gb[k]) + w.e2[q][3] * ga[k];
      }
    }
    xc_unrolled<36>([&](auto n) {
      constexpr xc_pair ij = xc_all_pairs[decltype(n)::value];
      constexpr int i = ij.i, j = ij.j;
      const double* xj = x[j];
      double v;
      if constexpr (i == 0)
        v = xj[0];
      else if constexpr (i == 4)
        v = xj[1];
      else if constexpr (i < 4)
        v = xj[2] * (2.0 * ga[i - 1]) + xj[3] * gb[i - 1];
      else
        v = xj[4] * (2.0 * gb[i - 5]) + xj[3] * ga[i - 5];
      constexpr invariant_hessian h = hessian_of(i, j);
      // The invariants are quadratic in the gradients, so the chain rule has a term in e1. For the
      // pair (1, 5), both x components, e1[3] is added once; for (1, 1) it is 2 e1[2].
      if constexpr (h.a >= 0) v += w.e1[h.a] * h.h;
      constexpr xc_position pos = xc_second_position(i, j);
      b.second[pos.block][pos.offset] += v;
    });
  }
  if constexpr (K >= 3) {
    // The tensor is symmetric, so one entry per unordered triple is enough. The first part sums e3
    // over the invariants that the three variables enter, at most 2 x 2 x 2 = 8 products.
    for (const xc_triple& t : xc_all_triples) {
      const jacobian_column& ci = col[t.i];
      const jacobian_column& cj = col[t.j];
      const jacobian_column& ck = col[t.k];
      double v = 0.0;
      for (int p = 0; p < ci.n; ++p)
        for (int q = 0; q < cj.n; ++q) {
          const double cpq = ci.c[p] * cj.c[q];
          for (int r = 0; r < ck.n; ++r) v += w.e3[ci.a[p]][cj.a[q]][ck.a[r]] * cpq * ck.c[r];
        }
      // e_ab (H_a,ij J_b,k + H_a,ik J_b,j + H_a,jk J_b,i)
      const auto hessian_term = [&w](invariant_hessian h, const jacobian_column& c) {
        double s = 0.0;
        if (h.a >= 0)
          for (int r = 0; r < c.n; ++r) s += w.e2[h.a][c.a[r]] * h.h * c.c[r];
        return s;
      };
      // The three ways of pairing two variables in a Hessian and leaving one for the Jacobian. No
      // e1 term follows, because third derivatives of quadratic invariants vanish.
      v += hessian_term(hessian_of(t.i, t.j), ck) + hessian_term(hessian_of(t.i, t.k), cj) +
           hessian_term(hessian_of(t.j, t.k), ci);
      const xc_position pos = xc_third_position(t.i, t.j, t.k);
      b.third[pos.block][pos.offset] += v;
    }
  }
}

// ---------------------------------------------------------------------------
// Kernels at expansion order K.

template <int K>
double lda_correlation(const double* va, const double* vb, const block_set& b, lda_variant variant,
                       double factor) {
  // eps is evaluated at the numerical rs and zeta and then carried over to (rho_a, rho_b) by
  // compose_cells. The energy per volume is rho eps, and factor scales it together with its
  // derivatives. At K = 0 the cells stay unset and are not read.
  const auto dv = make_density_variables<2, K>(va[0], vb[0]);
  double cells[9];
  const double eps = eps_cells<K>(variant, dv.rs.value(), dv.zeta.value(), cells);
  const taylor<2, K> e = factor * dv.rho * compose_cells(dv.rs, dv.zeta, eps, cells);
  add_local_blocks<K>(e, b);
  return e.value();
}

template <int K>
double pbe_correlation(const double* va, const double* vb, const block_set& b, double factor) {
  // gamma_c = (1 - ln 2)/pi^2, beta/gamma_c, and the factor of
  // t^2 = t2_factor rs^7 |G|^2 / phi^2 written as rho^(-7/3).
  constexpr double gamma_c = 0.031090690869654894;
  constexpr double beta_over_gamma = 2.1461263399673647;
  constexpr double t2_factor = 1.795131681691643 * rs_factor * rs_factor * rs_factor * rs_factor *
                               rs_factor * rs_factor * rs_factor;
  // Everything but t^2 depends on the densities only and is formed in
  // (rho_a, rho_b); the gradient invariant sigma enters at the end.
  using T2 = taylor<2, K>;
  using T = taylor<3, K>;
  const auto dv = make_density_variables<2, K>(va[0], vb[0]);
  double g[3];
  // This functional depends on the gradients through the total gradient ga + gb alone, so one
  // third variable sigma = |ga + gb|^2 replaces the three gradient invariants during the
  // expansion.
  for (int k = 0; k < 3; ++k) g[k] = va[1 + k] + vb[1 + k];
  const T sigma = T::variable(2, g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);

  double cells[9];
  const double eps_value = eps_cells<K>(lda_variant::pw92, dv.rs.value(), dv.zeta.value(), cells);
  const T2 eps = compose_cells(dv.rs, dv.zeta, eps_value, cells);

  // phi is 1 for zeta = 0 and 2^(-1/3) = 0.794 for |zeta| = 1, so the divisions by phi2 and gphi3
  // are well defined over the whole range.
  const T2 phi = 0.5 * (one_third(y_plus(dv.zeta)) + one_third(y_minus(dv.zeta)));
  const T2 phi2 = phi * phi;
  const T2 gphi3 = gamma_c * phi2 * phi;
  const double rho_value = dv.rho.value();
  // The value is written with one cube root: for rho = 8 it is 1/(64 * 2) = 1/128 = 8^(-7/3).
  const T2 rho_m73 =
      xc_taylor::pow(dv.rho, -7.0 / 3.0, 1.0 / (rho_value * rho_value * std::cbrt(rho_value)));
  const T2 t2_per_sigma = t2_factor * rho_m73 / phi2;

  const T2 x = eps / gphi3; // -ln(1 + beta/(gamma A))
  T2 a;
  // From x = 40 on, exp(-x) is below 5e-18, so expm1(-x) equals -1 in double precision. The
  // constant then replaces the quotient, and its derivatives are zero.
  if (x.value() >= 40.0)
    a = T2::constant(-beta_over_gamma);
  else
    a = beta_over_gamma / xc_taylor::expm1(-x);

  // lift<3> reinterprets a polynomial in the two densities as one in (rho_a, rho_b, sigma) without
  // sigma dependence. Doing it this late keeps the costly functions above in two variables.
  const T t2 = sigma * xc_taylor::lift<3>(t2_per_sigma);
  const T at2 = xc_taylor::lift<3>(a) * t2;
  const T ratio = (1.0 + at2) / (1.0 + at2 + at2 * at2);
  const T h = xc_taylor::lift<3>(gphi3) * xc_taylor::log1p(beta_over_gamma * t2 * ratio);
  // factor multiplies the gradient term h alone, unlike in lda_correlation, where it scales
  // everything. With factor = 0 the plain PW92 energy rho eps remains.
  const T e = xc_taylor::lift<3>(dv.rho) * (xc_taylor::lift<3>(eps) + factor * h);

  // Invariants: sigma = ga.ga + 2 ga.gb + gb.gb.
  invariant_derivatives w;
  // source names the expansion variable behind each invariant and weight its derivative with
  // respect to that invariant. As ga.gb enters sigma twice, e1[3] = 2 de/dsigma, e2[3][3] = 4
  // d2e/dsigma2 and e3[3][3][3] = 8 d3e/dsigma3. The map is linear, so no further chain-rule terms
  // arise.
  constexpr int source[5] = {0, 1, 2, 2, 2};
  constexpr double weight[5] = {1.0, 1.0, 1.0, 2.0, 1.0};
  if constexpr (K >= 1) {
    const double d1[3] = {e.template d<0>(), e.template d<1>(), e.template d<2>()};
    for (int p = 0; p < 5; ++p) w.e1[p] = d1[source[p]] * weight[p];
  }
  if constexpr (K >= 2) {
    double d2[3][3];
    d2[0][0] = e.template d<0, 0>();
    d2[0][1] = d2[1][0] = e.template d<0, 1>();
    d2[0][2] = d2[2][0] = e.template d<0, 2>();
    d2[1][1] = e.template d<1, 1>();
    d2[1][2] = d2[2][1] = e.template d<1, 2>();
    d2[2][2] = e.template d<2, 2>();
    for (int p = 0; p < 5; ++p)
      for (int q = 0; q < 5; ++q) w.e2[p][q] = d2[source[p]][source[q]] * weight[p] * weight[q];
  }
  if constexpr (K >= 3) {
    double d3[3][3][3];
    // Writes all six index permutations; the ten calls below cover the sorted triples of three
    // indices, so d3 is filled completely before it is read.
    const auto set = [&d3](int i, int j, int k, double v) {
      d3[i][j][k] = d3[i][k][j] = d3[j][i][k] = d3[j][k][i] = d3[k][i][j] = d3[k][j][i] = v;
    };
    set(0, 0, 0, e.template d<0, 0, 0>());
    set(0, 0, 1, e.template d<0, 0, 1>());
    set(0, 0, 2, e.template d<0, 0, 2>());
    set(0, 1, 1, e.template d<0, 1, 1>());
    set(0, 1, 2, e.template d<0, 1, 2>());
    set(0, 2, 2, e.template d<0, 2, 2>());
    set(1, 1, 1, e.template d<1, 1, 1>());
    set(1, 1, 2, e.template d<1, 1, 2>());
    set(1, 2, 2, e.template d<1, 2, 2>());
    set(2, 2, 2, e.template d<2, 2, 2>());
    for (int p = 0; p < 5; ++p)
      for (int q = 0; q < 5; ++q)
        for (int r = 0; r < 5; ++r)
          w.e3[p][q][r] = d3[source[p]][source[q]][source[r]] * weight[p] * weight[q] * weight[r];
  }
  add_invariant_blocks<K>(w, va + 1, vb + 1, b);
  return e.value();
}

// LYP as L(rho_a, rho_b) + Caa ga.ga + Cab ga.gb + Cbb gb.gb.
constexpr double lyp_a = 0.04918;
constexpr double lyp_b = 0.132;
constexpr double lyp_c = 0.2533;
constexpr double lyp_d = 0.349;
constexpr double lyp_cf = 36.46239897876477; // 2^(11/3) (3/10) (3 pi^2)^(2/3)
// Lower limit for either spin density, applied separately to the two and not to their sum.
constexpr double lyp_cutoff = 1e-10;

// The energy split by its dependence on the gradients. All four parts depend on the densities
// alone, so two expansion variables are enough even for third derivatives.
template <int K> struct lyp_parts { taylor<2, K> local, caa, cab, cbb; };

template <int K> lyp_parts<K> lyp_terms(double ra_value, double rb_value, bool gradient_terms) {
  using T = taylor<2, K>;
  const T ra = T::variable(0, ra_value);
  const T rb = T::variable(1, rb_value);
  const T rho = ra + rb;
  const double inv_cbrt = 1.0 / std::cbrt(rho.value());
  const T r13 = xc_taylor::pow(rho, -1.0 / 3.0, inv_cbrt); // rho^(-1/3)
  const T den = 1.0 + lyp_d * r13;
  const T inv_den = xc_taylor::reciprocal(den);
  T omega; // exp(-c rho^(-1/3)) / (1 + d rho^(-1/3)) rho^(-11/3)
  // The exponent reaches 40 when rho falls to about (0.2533/40)^3 = 2.5e-7. Below that the
  // exponential is under 5e-18 and omega is left as constructed, so the large power rho^(-11/3) is
  // not formed.
  if (lyp_c * inv_cbrt < 40.0) {
    const double r113 = std::pow(inv_cbrt, 11);
    omega = xc_taylor::exp(-lyp_c * r13) * inv_den * xc_taylor::pow(rho, -11.0 / 3.0, r113);
  }
  const T rab = ra * rb;
  const double ca = std::cbrt(ra_value), cb = std::cbrt(rb_value);
  // The value ra^(8/3) is ra^2 times the squared cube root: 8 gives 64 * 4 = 256.
  const T ra83 = xc_taylor::pow(ra, 8.0 / 3.0, ra_value * ra_value * ca * ca);
  const T rb83 = xc_taylor::pow(rb, 8.0 / 3.0, rb_value * rb_value * cb * cb);
  lyp_parts<K> out;
  out.local = (-4.0 * lyp_a) * rab * inv_den * xc_taylor::reciprocal(rho) -
              (lyp_cf * lyp_a * lyp_b) * omega * rab * (ra83 + rb83);
  // Without this flag caa, cab and cbb are not computed; lyp_local passes false and reads only the
  // local part.
  if (gradient_terms) {
    const T delta = lyp_c * r13 + lyp_d * r13 * inv_den;
    const T ab_omega = (-lyp_a * lyp_b) * omega;
    const T inv_rho = xc_taylor::reciprocal(rho);
    const T base = 1.0 - 3.0 * delta;
    const T eleven = 11.0 - delta;
    out.caa = ab_omega * (rab * (base + eleven * ra * inv_rho) / 9.0 - rb * rb);
    // cbb is caa with the two spins exchanged and cab is symmetric in them. A change to one of the
    // three formulas must keep this symmetry.
    out.cbb = ab_omega * (rab * (base + eleven * rb * inv_rho) / 9.0 - ra * ra);
    out.cab = ab_omega * (rab * (47.0 - 7.0 * delta) / 9.0 - (4.0 / 3.0) * rho * rho);
  }
  return out;
}

template <int K> double lyp(const double* va, const double* vb, const block_set& b, double factor) {
  // The third derivative of ra^(8/3) goes as ra^(-1/3) and diverges at zero density, so a point
  // with a nearly empty spin channel is skipped: the energy is 0 and the blocks stay as they were.
  // The local energy carries the product ra rb and vanishes in that limit anyway.
  if (va[0] < lyp_cutoff || vb[0] < lyp_cutoff) return 0.0;
  const lyp_parts<K> t = lyp_terms<K>(va[0], vb[0], true);
  const double* ga = va + 1;
  const double* gb = vb + 1;
  const double gaa = ga[0] * ga[0] + ga[1] * ga[1] + ga[2] * ga[2];
  const double gab = ga[0] * gb[0] + ga[1] * gb[1] + ga[2] * gb[2];
  const double gbb = gb[0] * gb[0] + gb[1] * gb[1] + gb[2] * gb[2];
  // The gradient invariants enter as plain numbers, so e expands in the densities at fixed
  // gradients. That is enough because the energy is linear in the invariants.
  const taylor<2, K> e = factor * (t.local + gaa * t.caa + gab * t.cab + gbb * t.cbb);
  if constexpr (K >= 1) {
    invariant_derivatives w;
    // By that linearity the derivatives with respect to ga.ga, ga.gb and gb.gb are the
    // coefficients themselves. They need the same factor as e, and their order matches the indices
    // 2, 3, 4 of w.
    const taylor<2, K> c[3] = {factor * t.caa, factor * t.cab, factor * t.cbb};
    w.e1[0] = e.template d<0>();
    w.e1[1] = e.template d<1>();
    for (int p = 0; p < 3; ++p) w.e1[2 + p] = c[p].value();
    if constexpr (K >= 2) {
      w.e2[0][0] = e.template d<0, 0>();
      w.e2[0][1] = w.e2[1][0] = e.template d<0, 1>();
      w.e2[1][1] = e.template d<1, 1>();
      for (int p = 0; p < 3; ++p) {
        w.e2[0][2 + p] = w.e2[2 + p][0] = c[p].template d<0>();
        w.e2[1][2 + p] = w.e2[2 + p][1] = c[p].template d<1>();
        // Two derivatives with respect to invariants give zero, but the entries must be written,
        // since add_invariant_blocks reads the whole matrix.
        for (int q = 0; q < 3; ++q) w.e2[2 + p][2 + q] = 0.0;
      }
    }
    if constexpr (K >= 3) {
      // Everything is cleared first, because the set_rho calls cover only the triples with at
      // least two density indices; the others vanish by linearity and keep this zero.
      for (int p = 0; p < 5; ++p)
        for (int q = 0; q < 5; ++q)
          for (int r = 0; r < 5; ++r) w.e3[p][q][r] = 0.0;
      const auto set_rho = [&w](int i, int j, int k, double v) {
        w.e3[i][j][k] = w.e3[i][k][j] = w.e3[j][i][k] = w.e3[j][k][i] = w.e3[k][i][j] =
            w.e3[k][j][i] = v;
      };
      set_rho(0, 0, 0, e.template d<0, 0, 0>());
      set_rho(0, 0, 1, e.template d<0, 0, 1>());
      set_rho(0, 1, 1, e.template d<0, 1, 1>());
      set_rho(1, 1, 1, e.template d<1, 1, 1>());
      for (int p = 0; p < 3; ++p) {
        set_rho(0, 0, 2 + p, c[p].template d<0, 0>());
        set_rho(0, 1, 2 + p, c[p].template d<0, 1>());
        set_rho(1, 1, 2 + p, c[p].template d<1, 1>());
      }
    }
    add_invariant_blocks<K>(w, ga, gb, b);
  }
  return e.value();
}

// Density-only part of the energy, with the same cutoff as lyp. It reads element 0 of va and vb,
// adds to element 0 of the blocks and applies no scaling factor.
template <int K> double lyp_local(const double* va, const double* vb, const block_set& b) {
  if (va[0] < lyp_cutoff || vb[0] < lyp_cutoff) return 0.0;
  const lyp_parts<K> t = lyp_terms<K>(va[0], vb[0], false);
  add_local_blocks<K>(t.local, b);
  return t.local.value();
}

// The order is passed as an integral_constant, so the generic lambda can recover it from the
// argument's type and use it as a template argument. Orders outside 0 to 3 are clamped first.
template <class Kernel> double dispatch(int order, const Kernel& kernel) {
  switch (clamp_order(order)) {
  case 0:
    return kernel(std::integral_constant<int, 0>{});
  case 1:
    return kernel(std::integral_constant<int, 1>{});
  case 2:
    return kernel(std::integral_constant<int, 2>{});
  default:
    return kernel(std::integral_constant<int, 3>{});
  }
}

} // namespace

// Writes the derivatives up to the requested order and leaves the other references unchanged: at
// order 1, g1 is set while g2 and g3 keep the caller's values.
double xc_pw92_fit(double rs, double A, double a1, double b1, double b2, double b3, double b4,
                   double& g1, double& g2, double& g3, int order) {
  const pw92_set s{A, a1, b1, b2, b3, b4};
  switch (clamp_order(order)) {
  case 0:
    return pw92_fit<0>(rs, s)[0];
  case 1: {
    const auto g = pw92_fit<1>(rs, s);
    g1 = g[1];
    return g[0];
  }
  case 2: {
    const auto g = pw92_fit<2>(rs, s);
    g1 = g[1];
    g2 = g[2];
    return g[0];
  }
  default: {
    const auto g = pw92_fit<3>(rs, s);
    g1 = g[1];
    g2 = g[2];
    g3 = g[3];
    return g[0];
  }
  }
}

// v receives the value and the derivatives, order + 1 doubles after clamping, so 4 at order 3.
void xc_vwn_fit(double* v, double rs, double A, double b, double c, double x0, int order) {
  const vwn_set s{A, b, c, x0};
  const auto copy = [v](const auto& f) {
    for (std::size_t n = 0; n < f.size(); ++n) v[n] = f[n];
  };
  switch (clamp_order(order)) {
  case 0:
    copy(vwn_fit<0>(rs, s));
    break;
  case 1:
    copy(vwn_fit<1>(rs, s));
    break;
  case 2:
    copy(vwn_fit<2>(rs, s));
    break;
  default:
    copy(vwn_fit<3>(rs, s));
    break;
  }
}

double xc_pw92_eps(double rs, double zeta, double* cells, int order) {
  return eps_with_cells(lda_variant::pw92, rs, zeta, cells, order);
}

// Here cells comes first, while xc_pw92_eps takes it after zeta. It is an output in both, with the
// layout of store_cells.
double xc_vwn_rpa_eps(double* cells, double rs, double zeta, int order) {
  return eps_with_cells(lda_variant::vwn_rpa, rs, zeta, cells, order);
}

double xc_vwn5_eps(double* cells, double rs, double zeta, int order) {
  return eps_with_cells(lda_variant::vwn5, rs, zeta, cells, order);
}

double xc_lda_correlation(const double* alpha, const double* beta, double* first_a, double* first_b,
                          double* second_aa, double* second_ab, double* second_bb,
                          double* third_aaa, double* third_aab, double* third_abb,
                          double* third_bbb, int variant, double factor, int order) {
  const block_set b{{first_a, first_b},
                    {second_aa, second_ab, second_bb},
                    {third_aaa, third_aab, third_abb, third_bbb}};
  // 0 selects PW92, 1 the VWN RPA fit, and every other value, negative ones included, VWN5.
  const lda_variant v = variant == 0   ? lda_variant::pw92
                        : variant == 1 ? lda_variant::vwn_rpa
                                       : lda_variant::vwn5;
  return dispatch(order, [&](auto k) {
    return lda_correlation<decltype(k)::value>(alpha, beta, b, v, factor);
  });
}

double xc_pbe_correlation(const double* alpha, const double* beta, double* first_a, double* first_b,
                          double* second_aa, double* second_ab, double* second_bb,
                          double* third_aaa, double* third_aab, double* third_abb,
                          double* third_bbb, double factor, int order) {
  const block_set b{{first_a, first_b},
                    {second_aa, second_ab, second_bb},
                    {third_aaa, third_aab, third_abb, third_bbb}};
  return dispatch(
      order, [&](auto k) { return pbe_correlation<decltype(k)::value>(alpha, beta, b, factor); });
}

double xc_lyp(const double* alpha, const double* beta, double* first_a, double* first_b,
              double* second_aa, double* second_ab, double* second_bb, double* third_aaa,
              double* third_aab, double* third_abb, double* third_bbb, double factor, int order) {
  const block_set b{{first_a, first_b},
                    {second_aa, second_ab, second_bb},
                    {third_aaa, third_aab, third_abb, third_bbb}};
  // The return value is the energy per volume times factor, or 0 when either spin density is below
  // lyp_cutoff.
  return dispatch(order, [&](auto k) { return lyp<decltype(k)::value>(alpha, beta, b, factor); });
}

double xc_lyp_variant(const double* alpha, const double* beta, double* first_a, double* first_b,
                      double* second_aa, double* second_ab, double* second_bb, double* third_aaa,
                      double* third_aab, double* third_abb, double* third_bbb, int order) {
  const block_set b{{first_a, first_b},
                    {second_aa, second_ab, second_bb},
                    {third_aaa, third_aab, third_abb, third_bbb}};
  return dispatch(order, [&](auto k) { return lyp_local<decltype(k)::value>(alpha, beta, b); });
}

// Compares each analytic derivative with the central difference of the one below it and prints the
// derivative and the deviation. rs must exceed h, because the fit is also evaluated at rs - h,
// where it takes a square root and a logarithm.
void xc_vwn_fit_check(double rs, double A, double b, double c, double x0) {
  double v[4], up[4], down[4];
  constexpr double h = 1e-4;
  xc_vwn_fit(v, rs, A, b, c, x0, 3);
  // Order 2 is enough for the shifted points: the check of the third derivative uses up[2] and
  // down[2], and element 3 is neither set nor read.
  xc_vwn_fit(up, rs + h, A, b, c, x0, 2);
  xc_vwn_fit(down, rs - h, A, b, c, x0, 2);
  for (int k = 1; k <= 3; ++k) {
    // The truncation error is about h^2/6 = 1.7e-9 times the derivative two orders above the one
    // checked, so small non-zero deviations are expected.
    const double difference = (up[k - 1] - down[k - 1]) / (2.0 * h);
    std::printf("e%d=%14.10lf, %14.10lf\n", k, v[k], v[k] - difference);
  }
}

} // namespace molvane
