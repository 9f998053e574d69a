/*
 * Builds radial one-atom matrices and basis values from the contracted Gaussians of a basis block.
 * The one-electron matrices go through pair_loop, which visits the primitive pairs; a kernel
 * evaluates the radial integral and scatter spreads it over packed shell pairs. A form number
 * selects the layout: 0 and 1 keep one matrix per l, 2 keeps one per j component. Overlap, kinetic
 * and nuclear functions clear their output first, whereas screening and core-potential functions
 * add to it, so their matrices must be set beforehand.
 */
#include "scf/atom_integrals.h"

#include "chem/gauss.h"
#include "linalg/vec.h"
#include "scf/atom_screening_data.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace molvane {
namespace {

constexpr double pi = std::numbers::pi;

// n is the full power of r under the integral, volume element r^2 included: the overlap of two r^l
// functions asks for n = 2l + 2.
double I(int n, double t) {
  return gauss_radial_integral(n, t);
}
double G(int a, int b, double p, double q) {
  return gauss_coulomb_radial(a, b, p, q);
}

// Adds r (x_ip y_jq + x_iq y_jp) over the packed shell pairs of l, x and y
// coefficient sets of the block.
void scatter(double* m, const basis_atom_block& b, int l, const double* x, const double* y, int i,
             int j, double r) {
  // Coefficients are stored per primitive, nc shells to a row, and those of l begin at s0. The
  // target is a lower triangle: n = 3 fills 6 elements in the order 00, 10, 11, 20, 21, 22. With i
  // = j and x = y the bracket holds the same product twice, which the weight 1/2 of pair_loop
  // undoes.
  const int n = b.shells_per_l[l], s0 = b.shells_cum[l], nc = b.nc;
  const double* xi = x + std::int64_t{i} * nc + s0;
  const double* yj = y + std::int64_t{j} * nc + s0;
  for (int p = 0, pq = 0; p < n; ++p)
    for (int q = 0; q <= p; ++q, ++pq) m[pq] += r * (xi[p] * yj[q] + xi[q] * yj[p]);
}

// The angular momenta that primitives i and j both reach.
int pair_l_low(const basis_atom_block& b, int i, int j) {
  return std::max(b.min_l[i], b.min_l[j]);
}
int pair_l_high(const basis_atom_block& b, int i, int j) {
  return std::min({b.max_l[i], b.max_l[j], b.lmax});
}

// Calls f(i, j, l, t, h) for every primitive pair i >= j, t = a_i + a_j, h the
// diagonal weight (1/2 for i = j), and every l both reach that has shells.
template <class F> void pair_loop(const basis_atom_block& b, F&& f) {
  for (int i = 0; i < b.na; ++i)
    for (int j = 0; j <= i; ++j) {
      const double t = b.exponent[i] + b.exponent[j], h = i == j ? 0.5 : 1.0;
      const int hi = pair_l_high(b, i, j);
      for (int l = pair_l_low(b, i, j); l <= hi; ++l)
        if (b.shells_per_l[l] > 0) f(i, j, l, t, h);
    }
}

void zero(atom_matrices m, const basis_atom_block& b, int components) {
  for (int c = 0; c < components; ++c) {
    // The component count tells the layouts apart. They coincide for lmax = 0, where both have the
    // single s matrix; for lmax = 2 they have 3 and 5.
    const int l = components == b.lmax + 1 ? c : atom_component_l(c);
    vec_fill(m[c], 0.0, atom_packed(b.shells_per_l[l]));
  }
}

// The order is s, then j = l - 1/2 and j = l + 1/2 for each higher l: p takes 1 and 2, d takes 3
// and 4, so lmax = 2 makes 5.
int component_count(const basis_atom_block& b) {
  return 2 * b.lmax + 1;
}

// Component of l carrying sets 3 and 4 (j = l + 1/2), and the one carrying
// sets 1 and 2 (s, or j = l - 1/2).
int component_large_j(int l) {
  return l == 0 ? 0 : 2 * l;
}
int component_small_j(int l) {
  return l == 0 ? 0 : 2 * l - 1;
}

// Radial moments of a potential: D, E, F for l - 1, l, l + 1 (already
// scaled by the potential's prefactor and sign).
struct moments {
  double d, e, f;
};

// Potential kernels: `source(l, t)` gives the moments. Form 0 set 1 only,
// form 1 the scalar-relativistic second set, form 2 the spinor components.
template <class Source>
void potential_kernel(atom_matrices m, const basis_atom_block& b, int form, Source&& source) {
  const double* u = b.coef[0];
  const double* w = b.coef[1];
  pair_loop(b, [&](int i, int j, int l, double t, double h) {
    const moments s = source(l, t);
    const double aa = b.exponent[i] * b.exponent[j];
    const double lh = l + 0.5;
    if (form == 0) {
      scatter(m[l], b, l, u, u, i, j, h * s.e);
    } else if (form == 1) {
      scatter(m[l], b, l, u, u, i, j, h * s.e);
      // This is the mean of the two spinor expressions below with weights l/(2l+1) and
      // (l+1)/(2l+1). For l = 1 the D factor is 2.25 / 3 = 0.75, equal to 0.5 * 1 * 1.5, so a
      // change to one form has to be carried to the other.
      scatter(m[l], b, l, w, w, i, j, h * (aa * s.f - 0.5 * l * t * s.e + 0.5 * l * lh * s.d));
    } else {
      // j = l + 1/2 (and s): large set, then small set a_i a_j F.
      const int cl = component_large_j(l);
      const double* large = l == 0 ? b.coef[0] : b.coef[2];
      const double* small = l == 0 ? b.coef[1] : b.coef[3];
      scatter(m[cl], b, l, large, large, i, j, h * s.e);
      scatter(m[cl], b, l, small, small, i, j, h * aa * s.f);
      if (l > 0) {
        const int cs = component_small_j(l);
        scatter(m[cs], b, l, u, u, i, j, h * s.e);
        // One quarter of (2l+1 - 2 a_i r^2)(2l+1 - 2 a_j r^2) r^(2l-2), from the derivative form
        // of the small function for j = l - 1/2. For j = l + 1/2 the constant 2l+1 drops out,
        // which leaves the a_i a_j F above.
        scatter(m[cs], b, l, w, w, i, j, h * (lh * lh * s.d - lh * t * s.e + aa * s.f));
      }
    }
  });
}

// Nuclear moments: point nucleus by moments, Gaussian nucleus by Coulomb
// integrals with the normalised charge.
moments nuclear_moments(int l, double t, double zq, double xi) {
  if (xi > 0.0) {
    // (xi / pi)^1.5 makes exp(-xi r^2) a unit charge in space, and the minus sign makes the
    // potential attractive.
    const double f = -zq * std::pow(xi / pi, 1.5);
    return {f * G(l - 1, 0, t, xi), f * G(l, 0, t, xi), f * G(l + 1, 0, t, xi)};
  }
  // The powers are r^2 * 1/r times r^(2l-2), r^(2l) and r^(2l+2). At l = 0 the first is n = -1;
  // form 1 multiplies it by l = 0, so the integral has to return a finite number there.
  return {-zq * I(2 * l - 1, t), -zq * I(2 * l + 1, t), -zq * I(2 * l + 3, t)};
}

moments screening_moments(int l, double t, const double* alpha, const double* q, int terms) {
  moments s{0.0, 0.0, 0.0};
  for (int k = 0; k < terms; ++k) {
    s.d += q[k] * G(l - 1, 0, t, alpha[k]);
    s.e += q[k] * G(l, 0, t, alpha[k]);
    s.f += q[k] * G(l + 1, 0, t, alpha[k]);
  }
  return s;
}

void overlap_kernel(atom_matrices m, const basis_atom_block& b, int form) {
  pair_loop(b, [&](int i, int j, int l, double t, double h) {
    const double s1 = h * I(2 * l + 2, t);
    // The second set needs no D or E term. With lh = l + 1/2 and a constant potential they are
    // lh^2 I(2l) - lh t I(2l+2), and t I(2l+2) = lh I(2l) cancels them. The same expression thus
    // serves both j components.
    const double s2 = h * b.exponent[i] * b.exponent[j] * I(2 * l + 4, t);
    if (form == 0) {
      scatter(m[l], b, l, b.coef[0], b.coef[0], i, j, s1);
    } else if (form == 1) {
      scatter(m[l], b, l, b.coef[0], b.coef[0], i, j, s1);
      scatter(m[l], b, l, b.coef[1], b.coef[1], i, j, s2);
    } else {
      const int cl = component_large_j(l);
      const double* large = l == 0 ? b.coef[0] : b.coef[2];
      const double* small = l == 0 ? b.coef[1] : b.coef[3];
      scatter(m[cl], b, l, large, large, i, j, s1);
      scatter(m[cl], b, l, small, small, i, j, s2);
      if (l > 0) {
        const int cs = component_small_j(l);
        scatter(m[cs], b, l, b.coef[0], b.coef[0], i, j, s1);
        scatter(m[cs], b, l, b.coef[1], b.coef[1], i, j, s2);
      }
    }
  });
}

// Modified-Dirac kinetic term of one component: k c [X - c Y] with the
// large set u and the small set w.
void kinetic_component(double* m, const basis_atom_block& b, int l, const double* u,
                       const double* w, int i, int j, double k) {
  // Two mixed calls are needed because swapping i and j changes the result of scatter when x and y
  // differ; each supplies two of the four products. The last term has w on both sides, so one call
  // completes it.
  scatter(m, b, l, w, u, i, j, k * rel_light_speed());
  scatter(m, b, l, u, w, i, j, k * rel_light_speed());
  scatter(m, b, l, w, w, i, j, -k * rel_light_speed() * rel_light_speed());
}

void kinetic_kernel(atom_matrices m, const basis_atom_block& b, int form) {
  pair_loop(b, [&](int i, int j, int l, double t, double h) {
    // Half the product of the gradients integrates to 2 a_i a_j I(2l+4) for each l, as the
    // centrifugal parts cancel in the way they do in the overlap.
    const double k = h * 2.0 * b.exponent[i] * b.exponent[j] * I(2 * l + 4, t);
    if (form == 0) {
      scatter(m[l], b, l, b.coef[0], b.coef[0], i, j, k);
    } else if (form == 1) {
      kinetic_component(m[l], b, l, b.coef[0], b.coef[1], i, j, k);
    } else {
      const double* large = l == 0 ? b.coef[0] : b.coef[2];
      const double* small = l == 0 ? b.coef[1] : b.coef[3];
      kinetic_component(m[component_large_j(l)], b, l, large, small, i, j, k);
      if (l > 0) kinetic_component(m[component_small_j(l)], b, l, b.coef[0], b.coef[1], i, j, k);
    }
  });
}

// Distinct exponents of the fit block used by its s shells.
bool fit_primitive_is_s(const basis_atom_block& fit, int m) {
  return fit.min_l[m] == 0;
}

// Three-centre kernel: each s-type fitting Gaussian m in place of the
// nucleus, d_mk in place of -f, into the block of fitting function k.
void fit_3c_kernel(atom_matrices out, const basis_atom_block& b, const basis_atom_block& fit,
                   int form) {
  const int ns = atom_fit_s_count(fit);
  const int components = form == 2 ? component_count(b) : b.lmax + 1;
  for (int c = 0; c < components; ++c) {
    const int l = form == 2 ? atom_component_l(c) : c;
    // Each component holds ns packed matrices one after another; with 4 shells of l a matrix has
    // 10 elements, so function k = 2 begins at element 20.
    vec_fill(out[c], 0.0, ns * atom_packed(b.shells_per_l[l]));
  }
  std::vector<double*> view(components);
  for (int m = 0; m < fit.na; ++m) {
    if (!fit_primitive_is_s(fit, m)) continue;
    const double alpha = fit.exponent[m];
    for (int k = 0; k < ns; ++k) {
      const double d = fit.coef[0][std::int64_t{m} * fit.nc + k];
      if (d == 0.0) continue;
      for (int c = 0; c < components; ++c) {
        const int l = form == 2 ? atom_component_l(c) : c;
        view[c] = out[c] + k * atom_packed(b.shells_per_l[l]);
      }
      potential_kernel(view, b, form, [&](int l, double t) {
        return moments{d * G(l - 1, 0, t, alpha), d * G(l, 0, t, alpha), d * G(l + 1, 0, t, alpha)};
      });
    }
  }
}

} // namespace

int atom_shells(const basis_atom_block& b, int l) {
  return l >= 0 && l <= b.lmax ? b.shells_per_l[l] : 0;
}

// Returns the number of terms, 0 when z <= 1 leaves no other electron to screen and -1 when z lies
// beyond the table; in the last two cases nothing is written.
int atom_screening_row(double* exponents, double* charges, int z) {
  if (z <= 1) return 0;
  if (z > atom_screening_max_z) return -1;
  const atom_screening_entry& e = atom_screening_data[z];
  for (int k = 0; k < e.terms; ++k) {
    exponents[k] = e.exponent[k];
    charges[k] = e.charge[k];
  }
  return e.terms;
}

int atom_screening_table(double* exponents, double* charges, int z) {
  const int terms = atom_screening_row(exponents, charges, z);
  if (terms <= 0) return terms;
  // The stored charges sum to Z - 1 up to the rounding of their digits; the
  // returned ones carry exactly Z - 1 electrons.
  double sum = 0.0;
  for (int k = 0; k < terms; ++k) sum += charges[k];
  const double scale = (z - 1) / sum;
  // Division by I(2, exponent) turns a number of electrons into the coefficient of exp(-exponent
  // r^2), the form screening_moments expects. If z = 6 and the stored sum is 4.999, scale is 5 /
  // 4.999.
  for (int k = 0; k < terms; ++k) charges[k] *= scale / I(2, exponents[k]);
  return terms;
}

void atom_overlap(atom_matrices m, const basis_atom_block& b) {
  zero(m, b, b.lmax + 1);
  overlap_kernel(m, b, 0);
}
void atom_overlap_sr(atom_matrices m, const basis_atom_block& b) {
  zero(m, b, b.lmax + 1);
  overlap_kernel(m, b, 1);
}
void atom_overlap_2c(atom_matrices m, const basis_atom_block& b) {
  zero(m, b, component_count(b));
  overlap_kernel(m, b, 2);
}
void atom_kinetic(atom_matrices m, const basis_atom_block& b) {
  zero(m, b, b.lmax + 1);
  kinetic_kernel(m, b, 0);
}
void atom_kinetic_sr(atom_matrices m, const basis_atom_block& b) {
  zero(m, b, b.lmax + 1);
  kinetic_kernel(m, b, 1);
}
void atom_kinetic_2c(atom_matrices m, const basis_atom_block& b) {
  zero(m, b, component_count(b));
  kinetic_kernel(m, b, 2);
}

void atom_nuclear(atom_matrices m, const basis_atom_block& b, double zq, double xi) {
  zero(m, b, b.lmax + 1);
  potential_kernel(m, b, 0, [&](int l, double t) { return nuclear_moments(l, t, zq, xi); });
}
void atom_nuclear_sr(atom_matrices m, const basis_atom_block& b, double zq, double xi) {
  zero(m, b, b.lmax + 1);
  potential_kernel(m, b, 1, [&](int l, double t) { return nuclear_moments(l, t, zq, xi); });
}
void atom_nuclear_2c(atom_matrices m, const basis_atom_block& b, double zq, double xi) {
  zero(m, b, component_count(b));
  potential_kernel(m, b, 2, [&](int l, double t) { return nuclear_moments(l, t, zq, xi); });
}

// The charges have to be those of atom_screening_table, since the raw ones of atom_screening_row
// lack the normalisation. They enter with their own sign, opposite to that of zq in the nuclear
// moments.
void atom_screening(atom_matrices m, const basis_atom_block& b, const double* exponents,
                    const double* charges, int terms) {
  potential_kernel(
      m, b, 0, [&](int l, double t) { return screening_moments(l, t, exponents, charges, terms); });
}
void atom_screening_sr(atom_matrices m, const basis_atom_block& b, const double* exponents,
                       const double* charges, int terms) {
  potential_kernel(
      m, b, 1, [&](int l, double t) { return screening_moments(l, t, exponents, charges, terms); });
}
void atom_screening_2c(atom_matrices m, const basis_atom_block& b, const double* exponents,
                       const double* charges, int terms) {
  potential_kernel(
      m, b, 2, [&](int l, double t) { return screening_moments(l, t, exponents, charges, terms); });
}

void atom_ecp_matrix(atom_matrices m, const basis_atom_block& b, const ecp_entry& e) {
  if (e.ncore <= 0) return;
  const int channels = std::clamp(e.lmax, 0, ecp_max_channels);
  pair_loop(b, [&](int i, int j, int l, double t, double h) {
    double r = 0.0;
    // A term is c r^(n-2) exp(-a r^2): with the volume element r^2 the power becomes 2l + n, and
    // its exponent joins t. The local terms act on each l, the second sum just on l below
    // channels; both counts are capped at the array size.
    for (int k = 0; k < std::min(e.nlocal, ecp_max_terms); ++k)
      r += e.local_c[k] * I(2 * l + e.local_n[k], t + e.local_a[k]);
    if (l < channels)
      for (int k = 0; k < std::min(e.nterms[l], ecp_max_terms); ++k)
        r += e.c[l][k] * I(2 * l + e.n[l][k], t + e.a[l][k]);
    scatter(m[l], b, l, b.coef[0], b.coef[0], i, j, h * r);
  });
}

int atom_fit_s_count(const basis_atom_block& fit) {
  return fit.lmax >= 0 && fit.nc > 0 ? fit.shells_per_l[0] : 0;
}

// Here each primitive is a charge of its own, so the exponents stay apart in G instead of being
// summed as in pair_loop. Coefficient columns 0 to ns - 1 are the s shells, and the diagonal pair
// again gets half weight.
void atom_fit_metric(const basis_atom_block& fit, double* metric) {
  const int ns = atom_fit_s_count(fit), nc = fit.nc;
  vec_fill(metric, 0.0, atom_packed(ns));
  for (int m = 0; m < fit.na; ++m) {
    if (!fit_primitive_is_s(fit, m)) continue;
    for (int mp = 0; mp <= m; ++mp) {
      if (!fit_primitive_is_s(fit, mp)) continue;
      const double g = (m == mp ? 0.5 : 1.0) * G(0, 0, fit.exponent[mp], fit.exponent[m]);
      const double* dm = fit.coef[0] + std::int64_t{m} * nc;
      const double* dp = fit.coef[0] + std::int64_t{mp} * nc;
      for (int k = 0, kl = 0; k < ns; ++k)
        for (int l = 0; l <= k; ++l, ++kl) metric[kl] += g * (dm[k] * dp[l] + dp[k] * dm[l]);
    }
  }
}

void atom_fit_3c(atom_matrices three_centre, const basis_atom_block& b,
                 const basis_atom_block& fit) {
  fit_3c_kernel(three_centre, b, fit, 0);
}
void atom_fit_3c_sr(atom_matrices three_centre, const basis_atom_block& b,
                    const basis_atom_block& fit) {
  fit_3c_kernel(three_centre, b, fit, 1);
}
void atom_fit_3c_2c(atom_matrices three_centre, const basis_atom_block& b,
                    const basis_atom_block& fit) {
  fit_3c_kernel(three_centre, b, fit, 2);
}

std::int64_t atom_coulomb_4c_size(const basis_atom_block& b, int l, int lp) {
  return atom_packed(atom_shells(b, l)) * atom_packed(atom_shells(b, lp));
}

void atom_coulomb_4c(atom_matrices blocks, const basis_atom_block& b) {
  const int lmax = b.lmax;
  for (int l = 0; l <= lmax; ++l)
    for (int lp = 0; lp <= l; ++lp)
      vec_fill(blocks[l * (l + 1) / 2 + lp], 0.0, atom_coulomb_4c_size(b, l, lp));
  // Per primitive pair and l the weighted products h (u_ip u_jq + u_iq u_jp).
  struct pair_term {
    int l;
    double t;
    std::vector<double> v;
  };
  // The integral needs just l and t of both sides, so the contraction products are made once per
  // pair and reused for all partners. Blocks with l >= lp stand at l(l+1)/2 + lp, for example (2,
  // 1) at 4.
  std::vector<pair_term> terms;
  pair_loop(b, [&](int i, int j, int l, double t, double h) {
    pair_term p{l, t, std::vector<double>(atom_packed(b.shells_per_l[l]), 0.0)};
    scatter(p.v.data(), b, l, b.coef[0], b.coef[0], i, j, h);
    terms.push_back(std::move(p));
  });
  for (const pair_term& row : terms)
    for (const pair_term& col : terms) {
      if (col.l > row.l) continue;
      const double g = G(col.l, row.l, col.t, row.t);
      double* out = blocks[row.l * (row.l + 1) / 2 + col.l];
      const std::int64_t nc = static_cast<std::int64_t>(col.v.size());
      // Row pq is a shell pair of l, a column one of lp. For equal l both loops run over all
      // terms, so the block comes out as a full square, not as a triangle.
      for (std::size_t pq = 0; pq < row.v.size(); ++pq)
        vec_axpy(out + static_cast<std::int64_t>(pq) * nc, col.v.data(), g * row.v[pq], nc);
    }
}

void atom_basis_values(const basis_atom_block& b, atom_matrices values, atom_matrices derivatives,
                       double r) {
  for (int l = 0; l <= b.lmax; ++l) {
    vec_fill(values[l], 0.0, b.shells_per_l[l]);
    vec_fill(derivatives[l], 0.0, b.shells_per_l[l]);
  }
  const double r2 = r * r;
  for (int i = 0; i < b.na; ++i) {
    const double a = b.exponent[i];
    // Past this limit exp(-a r^2) is below 5e-18 and the primitive is left out: at r = 5 an
    // exponent of 2 gives 50 and is skipped, 1 gives 25 and counts.
    if (a * r2 > 40.0) continue;
    const double e = std::exp(-a * r2);
    const int hi = std::min(b.max_l[i], b.lmax);
    for (int l = b.min_l[i]; l <= hi; ++l) {
      const int n = b.shells_per_l[l];
      if (n == 0) continue;
      // pow(0, 0) is 1, so r = 0 works: s functions keep their value there, and p functions a
      // slope equal to their coefficient sum.
      const double rl = std::pow(r, l);
      const double value = rl * e;
      // r^(l-1) (l - 2 a r^2) e, written without r^(l-1) at l = 0.
      const double slope = (l == 0 ? -2.0 * a * r : (l - 2.0 * a * r2) * std::pow(r, l - 1)) * e;
      const double* u = b.coef[0] + std::int64_t{i} * b.nc + b.shells_cum[l];
      vec_axpy(values[l], u, value, n);
      vec_axpy(derivatives[l], u, slope, n);
    }
  }
}

void atom_basis_radial_values(atom_matrices values, const basis_atom_block& b, double r) {
  for (int l = 0; l <= b.lmax; ++l) vec_fill(values[l], 0.0, b.shells_per_l[l]);
  const double r2 = r * r;
  for (int i = 0; i < b.na; ++i) {
    const double a = b.exponent[i];
    if (a * r2 > 40.0) continue;
    const double e = std::exp(-a * r2);
    const int hi = std::min(b.max_l[i], b.lmax);
    for (int l = b.min_l[i]; l <= hi; ++l) {
      const int n = b.shells_per_l[l];
      if (n == 0) continue;
      const double* u = b.coef[0] + std::int64_t{i} * b.nc + b.shells_cum[l];
      vec_axpy(values[l], u, std::pow(r, l) * e, n);
    }
  }
}

void atom_fit_values(const basis_atom_block& fit, double* values, double* derivatives, double r) {
  const int ns = atom_fit_s_count(fit);
  vec_fill(values, 0.0, ns);
  vec_fill(derivatives, 0.0, ns);
  const double r2 = r * r;
  for (int m = 0; m < fit.na; ++m) {
    const double a = fit.exponent[m];
    if (!fit_primitive_is_s(fit, m) || a * r2 > 40.0) continue;
    const double e = std::exp(-a * r2);
    // The s shells are the first ns columns, so no shells_cum offset is added.
    const double* d = fit.coef[0] + std::int64_t{m} * fit.nc;
    vec_axpy(values, d, e, ns);
    vec_axpy(derivatives, d, -2.0 * r * a * e, ns);
  }
}

} // namespace molvane
