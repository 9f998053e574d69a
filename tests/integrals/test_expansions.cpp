// One-dimensional recurrence tables and the Hermite assembly of Cartesian pair products,
// against closed forms and against the functions the expansions stand for, evaluated
// independently by calculus on polynomial-times-Gaussian factors in extended precision.
#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/hermite_assemble.h"
#include "integrals/kernels/tables_1d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace molvane {
namespace {

using real = long double;
constexpr real pi = std::numbers::pi_v<long double>;

// ---- Closed forms ----------------------------------------------------------------------------

real binomial(int n, int k) {
  // Multiplying before dividing keeps every intermediate value an integer, since after step i r
  // holds C(n-k+i, i). For n = 5, k = 2 the steps give 4 and then 4 * 5 / 2 = 10.
  real r = 1;
  for (int i = 1; i <= k; ++i) r = r * (n - k + i) / i;
  return r;
}

// int y^n exp(-p y^2) dy
real gauss_moment(int n, real p) {
  // Odd moments vanish by symmetry about y = 0, so the loop below only has to climb over even n.
  if (n % 2) return 0;
  real m = std::sqrt(pi / p);
  // Each pass raises the moment by two powers through a factor k / (2p). For n = 4 the factors are
  // 1/(2p) and 3/(2p), giving 3/(4p^2) times sqrt(pi/p).
  for (int k = 1; k < n; k += 2) m *= k / (2 * p);
  return m;
}

// int x_A^i x_B^j exp(-a x_A^2 - b x_B^2) dx with x = A - B, and the sum of the absolute terms.
real overlap_1d(int i, int j, real a, real b, real x, real* scale = nullptr) {
  // With P = (aA + bB)/p, xpa is P - A and xpb is P - B. Substituting x_A = y + xpa and x_B = y +
  // xpb turns the integrand into a polynomial in y about P, which the double sum expands term by
  // term. When x = 0 only the terms with zeroth powers of xpa and xpb survive, and std::pow(0, 0)
  // = 1 keeps them.
  const real p = a + b, xpa = -b * x / p, xpb = a * x / p;
  real s = 0, abs_sum = 0;
  for (int r = 0; r <= i; ++r)
    for (int q = 0; q <= j; ++q) {
      const real term = binomial(i, r) * binomial(j, q) * std::pow(xpa, i - r) *
                        std::pow(xpb, j - q) * gauss_moment(r + q, p);
      s += term, abs_sum += std::fabs(term);
    }
  const real g = std::exp(-a * b / p * x * x);
  // The scale gets the same Gaussian factor as the result, so it stays the right yardstick for
  // rounding when terms of opposite sign cancel.
  if (scale) *scale = abs_sum * g;
  return s * g;
}

// ---- Functions of one axis -------------------------------------------------------------------

// A polynomial in x_A times exp(-a x_A^2); the derivative with respect to the centre A is minus
// the derivative in x: poly -> 2a x_A poly - poly'.
std::vector<real> centre_derivative(const std::vector<real>& poly, real a) {
  // The factor 2a x_A raises the degree by one, hence the extra slot. For poly = {0, 1}, that is
  // x_A, the result is {-1, 0, 2a}.
  std::vector<real> d(poly.size() + 1, 0);
  for (std::size_t n = 0; n < poly.size(); ++n) {
    d[n + 1] += 2 * a * poly[n];
    if (n > 0) d[n - 1] -= n * poly[n];
  }
  return d;
}

real poly_value(const std::vector<real>& poly, real x) {
  real v = 0;
  // Horner's scheme from the highest power down. The test decrements the unsigned n after
  // comparing it, so the body sees index 0 last and an empty polynomial gives 0.
  for (std::size_t n = poly.size(); n-- > 0;) v = v * x + poly[n];
  return v;
}

// One axis of a primitive pair. P is the centre of the product Gaussian and p its exponent; the
// Hermite expansions are taken about P.
struct axis_pair {
  int i, j;  // powers on A and B
  real a, b; // exponents
  real A, B; // centre coordinates on this axis
  real p() const { return a + b; }
  real P() const { return (a * A + b * B) / (a + b); }
};

// d^nA/dA^nA d^nB/dB^nB [x_A^i x_B^j exp(-a x_A^2 - b x_B^2)] / exp(-(ab/p)(A-B)^2) at x.
real axis_function(const axis_pair& q, int nA, int nB, real x) {
  // Each centre's derivative acts on its own complete Gaussian, so the dependence of
  // exp(-(ab/p)(A-B)^2) on the centres is included. That factor is dropped only at the end, where
  // the two exponentials are merged into exp(-p (x-P)^2), because the E tables start from E(0,0,0)
  // = 1 and leave it out too.
  std::vector<real> pa(q.i + 1, 0), pb(q.j + 1, 0);
  pa[q.i] = 1, pb[q.j] = 1;
  for (int n = 0; n < nA; ++n) pa = centre_derivative(pa, q.a);
  for (int n = 0; n < nB; ++n) pb = centre_derivative(pb, q.b);
  const real xa = x - q.A, xb = x - q.B;
  return poly_value(pa, xa) * poly_value(pb, xb) * std::exp(-q.p() * (x - q.P()) * (x - q.P()));
}

// Hermite Gaussians Lambda_t(x) = (d/dP)^t exp(-p (x-P)^2), t = 0..n.
std::vector<real> hermite_gaussians(int n, real p, real P, real x) {
  // Two spare slots let h[1] be written even for n = 0.
  std::vector<real> h(n + 2);
  h[0] = std::exp(-p * (x - P) * (x - P));
  h[1] = 2 * p * (x - P) * h[0];
  // Differentiating 2p (x-P) Lambda_(t-1) once more in P, with the product rule, gives this
  // three-term recurrence. The loop ends with h[n] filled.
  for (int t = 1; t < n; ++t) h[t + 1] = 2 * p * (x - P) * h[t] - 2 * p * t * h[t - 1];
  return h;
}

// ---- Overlap, kinetic and moment tables -----------------------------------------------------

struct ovl_case {
  double a, b, x;
  int la, lb;
};
// The third case puts both functions on one centre, and the last has both orders zero, where the
// table still writes its minimum rows.
const ovl_case ovl_cases[] = {{0.7, 1.3, 0.4, 3, 2},
                              {2.5, 0.3, -1.1, 5, 4},
                              {1.0, 1.0, 0.0, 4, 4},
                              {0.15, 4.0, 2.3, 6, 3},
                              {3.0, 0.6, -0.2, 0, 0}};

// The value S(0,0) that the caller must place in t[0] before kern_ovl1d_table runs. The table is
// linear in it, so a wrong seed scales every entry.
double overlap_preset(double a, double b, double x) {
  return std::sqrt(std::numbers::pi / (a + b)) * std::exp(-a * b / (a + b) * x * x);
}

TEST(Ovl1dTable, MatchesClosedForm) {
  for (const ovl_case& c : ovl_cases) {
    std::vector<double> t(3 * ovl1d_plane, 0.0);
    t[0] = overlap_preset(c.a, c.b, c.x);
    kern_ovl1d_table(t.data(), c.a, c.b, c.x, c.la, c.lb, 0);
    // Row 0 always reaches i = 1 and row 1 always exists.
    for (int j = 0; j <= std::max(c.lb, 1); ++j)
      for (int i = 0; i <= (j == 0 ? std::max(c.la, 1) : c.la); ++i) {
        real scale;
        const real exact = overlap_1d(i, j, c.a, c.b, c.x, &scale);
        // The tolerance is relative to the sum of absolute terms, not to the result, because the
        // binomial terms can cancel to a value far smaller than any of them.
        EXPECT_NEAR(t[i + ovl1d_stride * j], exact, 1e-14 * scale) << i << " " << j;
      }
  }
}

// Planes 1 and 2 are the first and second derivatives with respect to A_x.
TEST(Ovl1dTable, DerivativePlanesAreCentreDerivatives) {
  for (const ovl_case& c : ovl_cases) {
    std::vector<double> t(3 * ovl1d_plane, 0.0);
    t[0] = overlap_preset(c.a, c.b, c.x);
    kern_ovl1d_table(t.data(), c.a, c.b, c.x, c.la, c.lb, 2);
    // The five-point stencils have a truncation error of order h^4. The second derivative divides
    // by h^2, which amplifies rounding, and so gets the looser tolerance.
    const real h = 1e-3L;
    for (int j = 0; j <= c.lb; ++j)
      for (int i = 0; i <= c.la; ++i) {
        // Since x = A - B, adding dx to x moves A with B held fixed, and the Gaussian factor is
        // recomputed for each displacement.
        auto S = [&](real dx) { return overlap_1d(i, j, c.a, c.b, c.x + dx); };
        real scale;
        // Called for its scale alone. Two derivatives in A raise the power by two, so the absolute
        // terms at i + 2 indicate the size of what is being compared; the floor below keeps the
        // bound usable when they are tiny.
        overlap_1d(i + 2, j, c.a, c.b, c.x, &scale);
        scale = std::max<real>(scale, 1e-3L);
        const real d1 = (S(-2 * h) - 8 * S(-h) + 8 * S(h) - S(2 * h)) / (12 * h);
        const real d2 = (-S(-2 * h) + 16 * S(-h) - 30 * S(0) + 16 * S(h) - S(2 * h)) / (12 * h * h);
        EXPECT_NEAR(t[ovl1d_plane + i + ovl1d_stride * j], d1, 1e-9 * scale * (1 + c.a));
        EXPECT_NEAR(t[2 * ovl1d_plane + i + ovl1d_stride * j], d2,
                    1e-7 * scale * (1 + c.a) * (1 + c.a));
      }
  }
}

TEST(Ovl1dTable, ScalesWithThePreset) {
  std::vector<double> a(3 * ovl1d_plane, 0.0), b(3 * ovl1d_plane, 0.0);
  a[0] = 1.0, b[0] = 4.0;
  kern_ovl1d_table(a.data(), 0.9, 1.7, 0.6, 3, 2, 2);
  kern_ovl1d_table(b.data(), 0.9, 1.7, 0.6, 3, 2, 2);
  for (int plane = 0; plane < 3; ++plane)
    for (int j = 0; j <= 2; ++j)
      for (int i = 0; i <= 3; ++i) {
        const int k = plane * ovl1d_plane + i + ovl1d_stride * j;
        // Exact equality is justified because the factor 4 is a power of two: it changes the
        // exponents of the floating-point numbers but not their rounding.
        EXPECT_EQ(b[k], 4.0 * a[k]);
      }
}

TEST(Ovl1dTable, OrderZeroStillWritesRowsZeroAndOne) {
  // One plane is enough because the last argument is 0. The seed 2 then gives S(1,0) = 2 *
  // (-0.375) = -0.75 and S(0,1) = 2 * 0.125 = 0.25, which overwrite the -99 fill.
  std::vector<double> t(ovl1d_plane, -99.0);
  t[0] = 2.0;
  kern_ovl1d_table(t.data(), 1.0, 3.0, 0.5, 0, 0, 0);
  EXPECT_DOUBLE_EQ(t[1], 2.0 * (-3.0 * 0.5 / 4.0));           // S(1,0) = X_PA S(0,0)
  EXPECT_DOUBLE_EQ(t[ovl1d_stride], 2.0 * (1.0 * 0.5 / 4.0)); // S(0,1) = X_PB S(0,0)
}

// T(i, j) = 1/2 integral x_A^shift phi_i'(x) phi_j'(x) dx with phi_i = x_A^i exp(-a x_A^2), by
// the trapezoidal rule on a fine grid (exact to rounding for these Gaussian integrands).
real kinetic_quadrature(int i, int j, real a, real b, real x, int shift, real* scale) {
  const real A = x, B = 0, p = a + b, P = (a * A + b * B) / p;
  // With 1500 steps on each side the grid reaches 30 / sqrt(p) from P, where the product Gaussian
  // has fallen to exp(-900). The end points therefore need no half weights.
  const real h = 0.02L / std::sqrt(p);
  auto dphi = [](int n, real e, real u) {
    // The guard on n matters at u = 0: std::pow(0, -1) is infinite and 0 times infinity is NaN.
    // The case with x = 0 reaches exactly that point at k = 0.
    return ((n > 0 ? n * std::pow(u, n - 1) : 0) - 2 * e * std::pow(u, n + 1)) *
           std::exp(-e * u * u);
  };
  real sum = 0, abs_sum = 0;
  for (int k = -1500; k <= 1500; ++k) {
    const real r = P + k * h;
    const real f = std::pow(r - A, shift) * dphi(i, a, r - A) * dphi(j, b, r - B);
    sum += f, abs_sum += std::fabs(f);
  }
  *scale = 0.5L * h * abs_sum;
  return 0.5L * h * sum;
}

TEST(Kin1dTable, MatchesQuadrature) {
  for (const ovl_case& c : ovl_cases)
    for (int shift : {0, 1}) {
      std::vector<double> s(3 * ovl1d_plane, 0.0), t(3 * ovl1d_plane, 0.0);
      s[0] = overlap_preset(c.a, c.b, c.x);
      // The kinetic table is checked up to i = la + 2. The derivative of phi_i needs one power
      // more, the factor x_A^shift adds shift, and the derivative on B needs lb + 1, so the
      // overlap table must be filled this far first.
      kern_ovl1d_table(s.data(), c.a, c.b, c.x, c.la + 3 + shift, c.lb + 1, 0);
      kern_kin1d_table(t.data(), s.data(), c.a, c.b, shift, c.la, c.lb, 2);
      for (int j = 0; j <= c.lb; ++j)
        for (int i = 0; i <= c.la + 2; ++i) {
          real scale;
          const real exact = kinetic_quadrature(i, j, c.a, c.b, c.x, shift, &scale);
          EXPECT_NEAR(t[i + ovl1d_stride * j], static_cast<double>(exact),
                      1e-13 * static_cast<double>(scale) + 1e-300)
              << i << " " << j << " shift " << shift;
        }
    }
}

TEST(Moment1dTable, EvenMomentsAndZeroOddOnes) {
  const double a = 0.8;
  // Twelve slots hold moments 0 to 11. The -1 fill makes the exact comparison below show that the
  // odd entries are written as zero and not just skipped.
  std::vector<double> m(12, -1.0);
  m[0] = std::sqrt(std::numbers::pi / a);
  kern_moment1d_table(m.data(), a, 11);
  for (int k = 1; k <= 11; k += 2) EXPECT_EQ(m[k], 0.0);
  for (int k = 2; k <= 10; k += 2)
    EXPECT_NEAR(m[k], static_cast<double>(gauss_moment(k, a)), 1e-15 * m[k]) << k;
}

// ---- Hermite coefficient tables -------------------------------------------------------------

struct e1d_case {
  axis_pair q;
  int la, lb;
};

std::vector<double> e1d_make(const axis_pair& q, int la, int lb) {
  // The fill value exposes entries that the table leaves unwritten when a test expects a zero
  // there.
  std::vector<double> E(e1d_size, -77.0);
  const double P = static_cast<double>(q.P());
  // The table takes A - P and B - P, the opposite sign of the shifts in overlap_1d. Powers i and j
  // of q play no part, so one table serves every pair of powers up to la and lb.
  hermite_e1d_table(E.data(), la, lb, static_cast<double>(q.A) - P, static_cast<double>(q.B) - P,
                    static_cast<double>(q.p()));
  return E;
}

// sum_t E(i, j, t) Lambda_t(x) against the function itself at sample points, for every pair.
void expect_expansion(const double* coefficients, int count, const axis_pair& q, int nA, int nB,
                      const char* what) {
  // The expansion is an identity in x, so a wrong coefficient shows up at general points. The
  // caller passes count as the highest Hermite order plus one.
  for (real x : {-1.3L, -0.2L, 0.35L, 0.9L, 2.1L}) {
    const std::vector<real> h = hermite_gaussians(count, q.p(), q.P(), x);
    real sum = 0, scale = 0;
    for (int t = 0; t < count; ++t) {
      sum += coefficients[t] * h[t];
      // Hermite terms can cancel strongly away from P, so their absolute sum sets the tolerance.
      scale += std::fabs(coefficients[t] * h[t]);
    }
    const real exact = axis_function(q, nA, nB, x);
    EXPECT_NEAR(static_cast<double>(sum), static_cast<double>(exact),
                1e-13 * static_cast<double>(scale + std::fabs(exact)) + 1e-300)
        << what << " i = " << q.i << " j = " << q.j << " x = " << static_cast<double>(x);
  }
}

// The powers are placeholders that the tests overwrite in their loops. The last entry puts both
// functions on one centre with equal exponents.
const axis_pair axis_pairs[] = {{0, 0, 0.9L, 1.4L, 0.3L, -0.5L},
                                {0, 0, 2.2L, 0.4L, -1.0L, 0.6L},
                                {0, 0, 1.1L, 1.1L, 0.25L, 0.25L}};

TEST(HermiteE1d, ExpandsThePairProduct) {
  // Taken by value because the loops below use q.i and q.j as their counters.
  for (axis_pair q : axis_pairs) {
    const int la = 6, lb = 5;
    const std::vector<double> E = e1d_make(q, la, lb);
    for (q.j = 0; q.j <= lb; ++q.j)
      for (q.i = 0; q.i <= la; ++q.i) {
        const double* e = E.data() + e1d_index(q.i, q.j, 0);
        expect_expansion(e, q.i + q.j + 1, q, 0, 0, "E");
        // The four entries after the top order must be zeros, so that a reader may run to t = i +
        // j + 4 for any pair.
        for (int t = q.i + q.j + 1; t <= q.i + q.j + 4; ++t) EXPECT_EQ(e[t], 0.0);
      }
  }
}

TEST(HermiteE1d, LowOrders) {
  // Here h = 0.3125. The product (y - xa)(y - xb), with y = x - P, has the constant xa * xb + h =
  // 0.1775, because y^2 contributes h to order 0 and h^2 to order 2.
  const double xa = 0.3, xb = -0.45, p = 1.6, h = 1 / (2 * p);
  std::vector<double> E(e1d_size, -5.0);
  hermite_e1d_table(E.data(), 0, 0, xa, xb, p);
  EXPECT_EQ(E[0], 1.0);
  for (int t = 1; t <= 4; ++t) EXPECT_EQ(E[t], 0.0);
  // Only four zeros follow the top order, so the fifth entry keeps its fill.
  EXPECT_EQ(E[5], -5.0);
  hermite_e1d_table(E.data(), 1, 1, xa, xb, p);
  const double* e11 = E.data() + e1d_index(1, 1, 0);
  EXPECT_DOUBLE_EQ(e11[0], xa * xb + h);
  EXPECT_DOUBLE_EQ(e11[1], h * (-xa - xb));
  EXPECT_DOUBLE_EQ(e11[2], h * h);
  for (int t = 3; t <= 6; ++t) EXPECT_EQ(e11[t], 0.0);
}

TEST(HermiteE1d, OneCentreHasMatchingParity) {
  std::vector<double> E(e1d_size);
  hermite_e1d_table(E.data(), 8, 0, 0.0, 0.0, 2.0);
  for (int i = 0; i <= 8; ++i)
    for (int t = 0; t <= i; ++t)
      if ((t + i) % 2) {
        // On one centre x^i exp(-p x^2) has the parity of i, and so has each Hermite order it
        // contains. For i = 2 and p = 2 the entries are 1/4 at t = 0 and 1/16 at t = 2, with an
        // exact zero at t = 1.
        EXPECT_EQ(E[e1d_index(i, 0, t)], 0.0) << i << " " << t;
      }
}

// One derivative table to check: how to fill it from an E table, and the derivative orders on A
// and B that it stands for.
struct deriv_table {
  void (*fill)(double*, const double*, int, int, double, double);
  int nA, nB;
  const char* name;
};

// Wrappers in one signature: (out, E, la, lb, a, b).
const deriv_table deriv_tables[] = {
    {[](double* o, const double* e, int la, int lb, double a, double) {
       hermite_e1d_dA(o, e, la, lb, a);
     },
     1, 0, "dA"},
    {[](double* o, const double* e, int la, int lb, double a, double) {
       hermite_e1d_dA2(o, e, la, lb, a);
     },
     2, 0, "dA2"},
    {[](double* o, const double* e, int la, int lb, double, double b) {
       // The B derivatives come from the kern_ovl1d functions, which work here on a Hermite table
       // and take the exponent of B.
       kern_ovl1d_deriv(o, e, la, lb, b);
     },
     0, 1, "dB"},
    {[](double* o, const double* e, int la, int lb, double, double b) {
       kern_ovl1d_deriv2(o, e, la, lb, b);
     },
     0, 2, "dB2"},
    {hermite_e1d_dAdB, 1, 1, "dAdB"},
    {hermite_e1d_dA2dB, 2, 1, "dA2dB"},
    {hermite_e1d_dAdB2, 1, 2, "dAdB2"},
    {hermite_e1d_dA3dB, 3, 1, "dA3dB"},
    {hermite_e1d_dA2dB2, 2, 2, "dA2dB2"},
    {hermite_e1d_dAdB3, 1, 3, "dAdB3"},
};

// Every derivative table expands the derivative of the pair product with respect to the
// centres, and holds zeros from t = i + j + k + 1 to i + j + 4.
TEST(HermiteE1dDerivatives, ExpandCentreDerivatives) {
  for (axis_pair q : axis_pairs)
    for (const deriv_table& d : deriv_tables) {
      const int la = 5, lb = 4, k = d.nA + d.nB;
      // A centre derivative combines the rows one power above and one below, so the source table
      // must reach nA and nB powers beyond the rows wanted.
      const std::vector<double> E = e1d_make(q, la + d.nA, lb + d.nB);
      std::vector<double> D(e1d_size, -3.0);
      d.fill(D.data(), E.data(), la, lb, static_cast<double>(q.a), static_cast<double>(q.b));
      for (q.j = 0; q.j <= lb; ++q.j)
        for (q.i = 0; q.i <= la; ++q.i) {
          const double* e = D.data() + e1d_index(q.i, q.j, 0);
          expect_expansion(e, q.i + q.j + k + 1, q, d.nA, d.nB, d.name);
          for (int t = q.i + q.j + k + 1; t <= q.i + q.j + 4; ++t) EXPECT_EQ(e[t], 0.0) << d.name;
        }
    }
}

// Moving both centres together only shifts the Hermite index: dA + dB = E(t - 1).
TEST(HermiteE1dDerivatives, JointShiftMovesTheIndex) {
  const axis_pair q = axis_pairs[0];
  const int la = 6, lb = 6;
  const std::vector<double> E = e1d_make(q, la + 1, lb + 1);
  std::vector<double> dA(e1d_size), dB(e1d_size);
  hermite_e1d_dA(dA.data(), E.data(), la, lb, static_cast<double>(q.a));
  kern_ovl1d_deriv(dB.data(), E.data(), la, lb, static_cast<double>(q.b));
  for (int j = 0; j <= lb; ++j)
    for (int i = 0; i <= la; ++i)
      for (int t = 0; t <= i + j + 1; ++t) {
        const int k = e1d_index(i, j, t);
        // Moving A and B together moves P, and d/dP turns Lambda_t into Lambda_(t+1). Coefficient
        // t of the sum is therefore the old coefficient t - 1, and at t = 0 the two derivatives
        // must cancel.
        const double expected = t == 0 ? 0.0 : E[e1d_index(i, j, t - 1)];
        EXPECT_NEAR(dA[k] + dB[k], expected, 1e-13 * (std::fabs(dA[k]) + std::fabs(dB[k]) + 1e-30))
            << i << " " << j << " " << t;
      }
}

// ---- Hermite assembly -------------------------------------------------------------------------

// A primitive pair in three dimensions with all one-dimensional tables it may need.
struct pair_setup {
  double a, b, A[3], B[3];
  int i[3], j[3];
  // kinds by derivative order (nA, nB), plus Ei, Ej, Pi, Pj, Qi, Qj.
  std::vector<double> E[3], D[3][4][4];
  axis_pair axis(int c) const { return {i[c], j[c], a, b, A[c], B[c]}; }
  // Gives, for each axis, a pointer to the Hermite row of this pair's powers, with di and dj
  // raising them. Orders (0, 0) select E; otherwise nA and nB may be at most 3 each and 4
  // together, since other D tables stay empty. The pointers refer to this object's vectors, so it
  // must outlive their use.
  e1d_axes kind(int nA, int nB, int di = 0, int dj = 0) const {
    const std::vector<double>* t[3];
    for (int c = 0; c < 3; ++c) t[c] = (nA == 0 && nB == 0) ? &E[c] : &D[c][nA][nB];
    return {t[0]->data() + e1d_index(i[0] + di, j[0] + dj, 0),
            t[1]->data() + e1d_index(i[1] + di, j[1] + dj, 0),
            t[2]->data() + e1d_index(i[2] + di, j[2] + dj, 0)};
  }
};

pair_setup pair_make(double a, double b, const double (&A)[3], const double (&B)[3],
                     const int (&i)[3], const int (&j)[3]) {
  pair_setup s{
      a, b, {A[0], A[1], A[2]}, {B[0], B[1], B[2]}, {i[0], i[1], i[2]}, {j[0], j[1], j[2]}, {}, {}};
  for (int c = 0; c < 3; ++c) {
    const double P = (a * A[c] + b * B[c]) / (a + b);
    s.E[c].assign(e1d_size, 0.0);
    // The margin of five covers the derivative tables below: they hold rows up to i + 1, and three
    // derivatives on one centre then read up to i + 4.
    hermite_e1d_table(s.E[c].data(), i[c] + 5, j[c] + 5, A[c] - P, B[c] - P, a + b);
    for (int nA = 0; nA <= 3; ++nA)
      for (int nB = 0; nB <= 3; ++nB) {
        if (nA + nB == 0 || nA + nB > 4) continue;
        s.D[c][nA][nB].assign(e1d_size, 0.0);
        hermite_e1d_deriv(s.D[c][nA][nB].data(), s.E[c].data(), i[c] + 1, j[c] + 1, nA, nB, a, b);
      }
  }
  return s;
}

// Value at r of a packed Hermite vector of the pair.
real hermite_vector_value(const double* v, int L, const pair_setup& s, const real (&r)[3]) {
  const real p = s.a + s.b;
  std::vector<real> h[3];
  for (int c = 0; c < 3; ++c)
    h[c] = hermite_gaussians(L, p, (s.a * s.A[c] + s.b * s.B[c]) / p, r[c]);
  const cart_component_tables& t = cart_tables();
  real sum = 0;
  // Entry k multiplies the Hermite Gaussians of orders x[k], y[k] and z[k], one for each axis.
  for (int k = 0; k < packed_count(L); ++k)
    sum += v[k] * h[0][t.x[k]] * h[1][t.y[k]] * h[2][t.z[k]];
  return sum;
}

// Product over the axes of the derivative functions with orders (nA, nB) per axis.
real product_value(const pair_setup& s, const int (&nA)[3], const int (&nB)[3],
                   const real (&r)[3]) {
  real v = 1;
  // Each axis leaves out its own exp(-(ab/p)(A-B)^2), as the tables do, so the values compare
  // directly with the assembled vectors.
  for (int c = 0; c < 3; ++c) v *= axis_function(s.axis(c), nA[c], nB[c], r[c]);
  return v;
}

// A quantity: sum of signed products of derivative functions.
struct qterm {
  // The derivative orders on A and B for each axis. A term factorises over the axes, which is why
  // product_value can evaluate it.
  real sign;
  int nA[3], nB[3];
};
using quantity = std::vector<qterm>;

real quantity_value(const pair_setup& s, const quantity& q, const real (&r)[3]) {
  real v = 0;
  for (const qterm& t : q) v += t.sign * product_value(s, t.nA, t.nB, r);
  return v;
}

quantity derive(quantity q, int centre, int axis) {
  // Derivatives commute, so one more on a centre just raises that order in each term; q is a copy,
  // and the caller's quantity is unchanged.
  for (qterm& t : q) ++(centre == 0 ? t.nA : t.nB)[axis];
  return q;
}

const quantity q_product = {{1, {0, 0, 0}, {0, 0, 0}}};
// The scalar product of the two gradients, one term dA_c dB_c for each axis c.
const quantity q_scalar = {
    {1, {1, 0, 0}, {1, 0, 0}}, {1, {0, 1, 0}, {0, 1, 0}}, {1, {0, 0, 1}, {0, 0, 1}}};
// One component of the cross product of the gradient on A with the gradient on B. For axis 0 it is
// dA_y dB_z - dA_z dB_y.
quantity q_vector(int axis) {
  const int i = (axis + 1) % 3, j = (axis + 2) % 3;
  qterm t1{1, {0, 0, 0}, {0, 0, 0}}, t2{-1, {0, 0, 0}, {0, 0, 0}};
  t1.nA[i] = 1, t1.nB[j] = 1, t2.nB[i] = 1, t2.nA[j] = 1;
  return {t1, t2};
}
// Blocks 0 to 2 are the derivatives along x, y, z of A, and 3 to 5 those of B.
quantity first(const quantity& q, int d) {
  return derive(q, d / 3, d % 3);
}
// The 21 distinct second derivatives: 0 to 5 on A in the order xx, xy, yy, xz, yz, zz, then 6 to
// 11 on B in the same order, then the nine mixed ones with the axis of B running slowest. For d =
// 17 this is B along y and A along z.
quantity second(const quantity& q, int d) {
  const int pi_[6] = {0, 0, 1, 0, 1, 2}, pj_[6] = {0, 1, 1, 2, 2, 2};
  if (d < 6) return derive(derive(q, 0, pi_[d]), 0, pj_[d]);
  if (d < 12) return derive(derive(q, 1, pi_[d - 6]), 1, pj_[d - 6]);
  return derive(derive(q, 1, (d - 12) / 3), 0, (d - 12) % 3);
}

const real sample_points[][3] = {{0.1L, -0.3L, 0.2L}, {-0.6L, 0.4L, 0.9L}, {0.8L, 0.05L, -0.7L}};

// Every block of `out` (blocks x n) against the functions `expected[b]` at sample points.
void expect_blocks(const std::vector<double>& out, int n, int L, const pair_setup& s,
                   const std::vector<quantity>& expected, const char* what) {
  // Blocks lie n doubles apart. Since all packed entries enter the value, leftovers in orders a
  // quantity does not use also show up as errors.
  for (const auto& r : sample_points)
    for (std::size_t b = 0; b < expected.size(); ++b) {
      const real value = hermite_vector_value(out.data() + b * n, L, s, r);
      const real exact = quantity_value(s, expected[b], r);
      real scale = 1e-3L;
      for (const qterm& t : expected[b]) scale += std::fabs(product_value(s, t.nA, t.nB, r));
      EXPECT_NEAR(static_cast<double>(value), static_cast<double>(exact),
                  1e-12 * static_cast<double>(scale))
          << what << " block " << b;
    }
}

struct assembly_case {
  double a, b;
  double A[3], B[3];
  int i[3], j[3];
};
const assembly_case assembly_cases[] = {
    {0.9, 1.3, {0.1, -0.2, 0.3}, {-0.4, 0.5, 0.0}, {1, 0, 2}, {0, 1, 1}},
    {1.7, 0.6, {0.0, 0.0, 0.0}, {0.3, -0.3, 0.6}, {2, 1, 0}, {1, 0, 2}},
    {0.8, 0.8, {0.2, 0.2, -0.1}, {0.2, 0.2, -0.1}, {1, 1, 1}, {2, 0, 1}},
};

const std::int32_t* inverse() {
  // Maps an index from cart_inverse_index(t, u, v) to the packed position of those orders.
  return cart_tables().inverse.data();
}

TEST(HermiteAssemble, ExpandsProductAndDerivatives) {
  for (const assembly_case& c : assembly_cases) {
    const pair_setup s = pair_make(c.a, c.b, c.A, c.B, c.i, c.j);
    const int lx = c.i[0] + c.j[0], ly = c.i[1] + c.j[1], lz = c.i[2] + c.j[2];
    // The deepest quantity, the second derivatives of the scalar product, raises the order by 2 +
    // 2 = 4. One length n for all calls makes the shallower ones prove that they clear their
    // unused entries.
    const int l = lx + ly + lz, L = l + 4, n = packed_count(L);
    const e1d_axes E = s.kind(0, 0), dA = s.kind(1, 0), dB = s.kind(0, 1), dA2 = s.kind(2, 0),
                   dB2 = s.kind(0, 2), dAdB = s.kind(1, 1), dA2dB = s.kind(2, 1),
                   dAdB2 = s.kind(1, 2), dA3dB = s.kind(3, 1), dA2dB2 = s.kind(2, 2),
                   dAdB3 = s.kind(1, 3);
    // The largest output is comp_hess with 2 * 21 = 42 blocks. The buffer is reused without
    // clearing, so each call must overwrite its own blocks in full.
    std::vector<double> out(42 * n, 5.0);

    hermite_assemble(out.data(), E, inverse(), lx, ly, lz, n);
    expect_blocks(out, n, L, s, {q_product}, "plain");

    std::vector<quantity> grad, hess, comp, comp_grad, comp_hess, cross;
    for (int d = 0; d < 6; ++d) grad.push_back(first(q_product, d));
    for (int d = 0; d < 21; ++d) hess.push_back(second(q_product, d));
    // The vector components are stored here in the order z, x, y, whereas the cross assembly below
    // uses x, y, z.
    comp = {q_product, q_scalar, q_vector(2), q_vector(0), q_vector(1)};
    for (const quantity& q : comp)
      for (int d = 0; d < 6; ++d) comp_grad.push_back(first(q, d));
    // The Hessian covers only the product and the scalar component, not the three vector ones.
    for (int d = 0; d < 21; ++d) comp_hess.push_back(second(q_product, d));
    for (int d = 0; d < 21; ++d) comp_hess.push_back(second(q_scalar, d));
    cross = {q_vector(0), q_vector(1), q_vector(2)};

    hermite_assemble_grad(out.data(), E, dA, dB, inverse(), lx, ly, lz, n);
    expect_blocks(out, n, L, s, grad, "grad");
    hermite_assemble_hess(out.data(), E, dA, dB, dA2, dB2, dAdB, inverse(), lx, ly, lz, n);
    expect_blocks(out, n, L, s, hess, "hess");
    hermite_assemble_comp(out.data(), E, dA, dB, dAdB, inverse(), lx, ly, lz, n);
    expect_blocks(out, n, L, s, comp, "comp");
    hermite_assemble_comp_grad(out.data(), E, dA, dB, dA2, dAdB, dB2, dA2dB, dAdB2, inverse(), lx,
                               ly, lz, n);
    expect_blocks(out, n, L, s, comp_grad, "comp_grad");
    hermite_assemble_comp_hess(out.data(), E, dA, dB, dA2, dAdB, dB2, dA2dB, dAdB2, dA3dB, dA2dB2,
                               dAdB3, inverse(), lx, ly, lz, n);
    expect_blocks(out, n, L, s, comp_hess, "comp_hess");
    hermite_assemble_cross(out.data(), E, dA, dB, inverse(), lx, ly, lz, n);
    expect_blocks(out, n, L, s, cross, "cross");
  }
}

// (B - A) x r times the product, r from the origin.
TEST(HermiteAssemble, FieldIsTheMomentOfThePair) {
  for (const assembly_case& c : assembly_cases) {
    const pair_setup s = pair_make(c.a, c.b, c.A, c.B, c.i, c.j);
    const int lx = c.i[0] + c.j[0], ly = c.i[1] + c.j[1], lz = c.i[2] + c.j[2];
    const int L = lx + ly + lz + 1, n = packed_count(L);
    std::vector<double> out(3 * n, 5.0);
    const pair_centres centres{{c.A[0], c.A[1], c.A[2]}, {c.B[0], c.B[1], c.B[2]}};
    // The coordinate r is x_A + A, so the moment needs the row with one more power on A besides
    // the plain row, and the order grows by one.
    hermite_assemble_field(out.data(), s.kind(0, 0), s.kind(0, 0, 1, 0), inverse(), centres, lx, ly,
                           lz, n);
    const real d[3] = {c.B[0] - c.A[0], c.B[1] - c.A[1], c.B[2] - c.A[2]};
    for (const auto& r : sample_points) {
      const int none[3] = {0, 0, 0};
      const real prod = product_value(s, none, none, r);
      const real expected[3] = {(d[1] * r[2] - d[2] * r[1]) * prod,
                                (d[2] * r[0] - d[0] * r[2]) * prod,
                                (d[0] * r[1] - d[1] * r[0]) * prod};
      for (int b = 0; b < 3; ++b)
        EXPECT_NEAR(static_cast<double>(hermite_vector_value(out.data() + b * n, L, s, r)),
                    static_cast<double>(expected[b]), 1e-12);
    }
  }
}

TEST(HermiteAssemble, TwoSFunctionsGiveOneEntry) {
  const pair_setup s = pair_make(0.5, 0.7, {0, 0, 0}, {0.3, 0.1, 0.2}, {0, 0, 0}, {0, 0, 0});
  const int n = packed_count(3);
  std::vector<double> out(n, 9.0);
  hermite_assemble(out.data(), s.kind(0, 0), inverse(), 0, 0, 0, n);
  // Each axis contributes E(0,0,0) = 1, since the Gaussian factor of the two centres is not in the
  // tables.
  EXPECT_EQ(out[0], 1.0);
  for (int k = 1; k < n; ++k) EXPECT_EQ(out[k], 0.0);
}

// grad block 0 + block 3 (moving both centres along x) is the product moved from (t, u, v) to
// (t+1, u, v); likewise y and z.
TEST(HermiteAssemble, JointShiftMovesTheComponents) {
  const assembly_case& c = assembly_cases[0];
  const pair_setup s = pair_make(c.a, c.b, c.A, c.B, c.i, c.j);
  const int lx = c.i[0] + c.j[0], ly = c.i[1] + c.j[1], lz = c.i[2] + c.j[2];
  const int n = packed_count(lx + ly + lz + 1);
  std::vector<double> plain(n), grad(6 * n);
  hermite_assemble(plain.data(), s.kind(0, 0), inverse(), lx, ly, lz, n);
  hermite_assemble_grad(grad.data(), s.kind(0, 0), s.kind(1, 0), s.kind(0, 1), inverse(), lx, ly,
                        lz, n);
  const cart_component_tables& t = cart_tables();
  for (int axis = 0; axis < 3; ++axis)
    for (int k = 0; k < n; ++k) {
      int e[3] = {t.x[k], t.y[k], t.z[k]};
      double expected = 0;
      // With orders (1, 0, 2) and axis x the value comes from (0, 0, 2) of the plain product. An
      // entry of order 0 along the axis has no source and must cancel to zero.
      if (e[axis] > 0) {
        --e[axis];
        expected = plain[t.inverse[cart_inverse_index(e[0], e[1], e[2])]];
      }
      EXPECT_NEAR(grad[axis * n + k] + grad[(3 + axis) * n + k], expected, 1e-12)
          << axis << " " << k;
    }
}

TEST(HermiteAssemble, CompGradWithoutSecondDerivativesLeavesVectorBlocksZero) {
  const assembly_case& c = assembly_cases[1];
  const pair_setup s = pair_make(c.a, c.b, c.A, c.B, c.i, c.j);
  const int lx = c.i[0] + c.j[0], ly = c.i[1] + c.j[1], lz = c.i[2] + c.j[2];
  const int n = packed_count(lx + ly + lz + 3);
  std::vector<double> full(30 * n), part(30 * n, 8.0);
  // Null pointers stand for the pure second derivatives on A and on B. The scalar blocks do not
  // need them, but a vector component such as dA_x dB_y differentiated in A_x does.
  const e1d_axes none{nullptr, nullptr, nullptr};
  hermite_assemble_comp_grad(full.data(), s.kind(0, 0), s.kind(1, 0), s.kind(0, 1), s.kind(2, 0),
                             s.kind(1, 1), s.kind(0, 2), s.kind(2, 1), s.kind(1, 2), inverse(), lx,
                             ly, lz, n);
  hermite_assemble_comp_grad(part.data(), s.kind(0, 0), s.kind(1, 0), s.kind(0, 1), none,
                             s.kind(1, 1), none, s.kind(2, 1), s.kind(1, 2), inverse(), lx, ly, lz,
                             n);
  // The first 12 blocks are the gradients of the product and the scalar component; the other 18
  // belong to the vector components and must be zeroed over the fill of 8.
  for (int k = 0; k < 12 * n; ++k) EXPECT_EQ(part[k], full[k]);
  for (int k = 12 * n; k < 30 * n; ++k) EXPECT_EQ(part[k], 0.0);
}

TEST(HermiteAssemble, CrossChangesSignWithTheCentres) {
  const assembly_case& c = assembly_cases[0];
  const pair_setup s = pair_make(c.a, c.b, c.A, c.B, c.i, c.j);
  const int lx = c.i[0] + c.j[0], ly = c.i[1] + c.j[1], lz = c.i[2] + c.j[2];
  const int n = packed_count(lx + ly + lz + 2);
  std::vector<double> ab(3 * n), ba(3 * n);
  hermite_assemble_cross(ab.data(), s.kind(0, 0), s.kind(1, 0), s.kind(0, 1), inverse(), lx, ly, lz,
                         n);
  // Only the derivative tables change places. That swaps the two products in each difference, and
  // u - v is exactly -(v - u) in floating point, so no tolerance is needed.
  hermite_assemble_cross(ba.data(), s.kind(0, 0), s.kind(0, 1), s.kind(1, 0), inverse(), lx, ly, lz,
                         n);
  for (int k = 0; k < 3 * n; ++k) EXPECT_EQ(ab[k], -ba[k]);
}

TEST(HermiteAssemble, FieldVanishesOnOneCentre) {
  const assembly_case& c = assembly_cases[2];
  const pair_setup s = pair_make(c.a, c.b, c.A, c.B, c.i, c.j);
  const int lx = c.i[0] + c.j[0], ly = c.i[1] + c.j[1], lz = c.i[2] + c.j[2];
  const int n = packed_count(lx + ly + lz + 1);
  std::vector<double> out(3 * n, 1.0);
  const pair_centres centres{{c.A[0], c.A[1], c.A[2]}, {c.B[0], c.B[1], c.B[2]}};
  hermite_assemble_field(out.data(), s.kind(0, 0), s.kind(0, 0, 1, 0), inverse(), centres, lx, ly,
                         lz, n);
  // This case has A equal to B, so the factor B - A is exactly zero and the result must be too,
  // not just small.
  for (double v : out) EXPECT_EQ(v, 0.0);
}

} // namespace
} // namespace molvane
