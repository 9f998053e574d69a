// Cartesian-to-spherical transforms.
#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/sph_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace molvane {
namespace {

// Pre-fills a destination in BackwardIsTheTranspose. A transform that added to its output instead
// of overwriting it would leave NaN there, and a NaN difference fails EXPECT_NEAR.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

int cart_count(int l) {
  return (l + 1) * (l + 2) / 2;
}

// C[l][m][k] read column by column through direction 1 with unit spherical vectors.
std::vector<double> coefficient_matrix(int l) {
  // Row-major by spherical component with the Cartesian index fastest: for l = 2, entry m = 3, k =
  // 1 sits at 3 * 6 + 1 = 19. The block test relies on this layout too.
  std::vector<double> C((2 * l + 1) * cart_count(l));
  for (int m = 0; m < 2 * l + 1; ++m) {
    std::vector<double> sph(2 * l + 1, 0.0), cart(cart_count(l));
    sph[m] = 1;
    // The Cartesian buffer is the first argument in both directions; direction 1 reads sph and
    // writes cart. With sph equal to unit vector m, the result is row m of C.
    sph_transform(cart.data(), sph.data(), l, 1);
    for (int k = 0; k < cart_count(l); ++k) C[m * cart_count(l) + k] = cart[k];
  }
  return C;
}

// Cartesian position within order l of the monomial x^a y^b z^c.
int cart_position(int a, int b, int c) {
  // The inverse table numbers monomials across orders, so the start of order a + b + c is
  // subtracted to get a position inside that order. AdditionTheoremAndPhase adds the same offset
  // to go the other way.
  return cart_tables().inverse[cart_inverse_index(a, b, c)] - packed_count(a + b + c - 1);
}

// One expected row of the coefficient matrix. Monomials left out of terms are expected to have
// coefficient zero.
struct printed_row {
  int l, m; // spherical position
  std::vector<std::pair<const char*, double>> terms;
};

// Counts the letters into exponents: "xxz" gives e = {2, 0, 1}. The letters must be x, y or z,
// because *p - 'x' indexes e without a check.
int position_of(const char* letters) {
  int e[3] = {0, 0, 0};
  for (const char* p = letters; *p; ++p) ++e[*p - 'x'];
  return cart_position(e[0], e[1], e[2]);
}

TEST(SphTransform, PrintedRows) {
  // The second number is the storage row, not the signed m. Rows run 0, +1, -1, +2, -2 and so on,
  // which is why l = 1 reads z, x, y.
  const std::vector<printed_row> rows = {
      {0, 0, {{"", 1}}},
      {1, 0, {{"z", 1.732050807568877}}},
      {1, 1, {{"x", 1.732050807568877}}},
      {1, 2, {{"y", 1.732050807568877}}},
      {2, 0, {{"zz", 2.23606797749979}, {"xx", -1.118033988749895}, {"yy", -1.118033988749895}}},
      {2, 1, {{"xz", 3.872983346207417}}},
      {2, 2, {{"yz", 3.872983346207417}}},
      {2, 3, {{"xx", 1.936491673103709}, {"yy", -1.936491673103709}}},
      {2, 4, {{"xy", 3.872983346207417}}},
      {3, 0, {{"zzz", 2.64575131106459}, {"xxz", -3.968626966596886}, {"yyz", -3.968626966596886}}},
      {3,
       1,
       {{"xzz", 6.480740698407861}, {"xxx", -1.620185174601965}, {"xyy", -1.620185174601965}}},
      {3,
       2,
       {{"yzz", 6.480740698407861}, {"yyy", -1.620185174601965}, {"xxy", -1.620185174601965}}},
      {3, 3, {{"xxz", 5.1234753829798}, {"yyz", -5.1234753829798}}},
      {3, 4, {{"xyz", 10.2469507659596}}},
      {3, 5, {{"xxx", 2.091650066335189}, {"xyy", -6.274950199005566}}},
      {3, 6, {{"xxy", 6.274950199005566}, {"yyy", -2.091650066335189}}},
  };
  for (const printed_row& row : rows) {
    const std::vector<double> C = coefficient_matrix(row.l);
    std::vector<double> expected(cart_count(row.l), 0.0);
    for (const auto& [letters, value] : row.terms) expected[position_of(letters)] = value;
    // The tolerance is relative to the expected value, so it shrinks to zero for monomials missing
    // from the printed row: those coefficients must be exactly 0, not merely small.
    for (int k = 0; k < cart_count(row.l); ++k)
      EXPECT_NEAR(C[row.m * cart_count(row.l) + k], expected[k], 2e-15 * std::fabs(expected[k]))
          << "l = " << row.l << ", m = " << row.m << ", k = " << k;
  }
}

TEST(SphTransform, OrderOneExample) {
  // Input in the order x, y, z comes out as z, x, y, scaled by sqrt(3): (1, 2, 3) becomes sqrt(3)
  // * (3, 1, 2).
  double cart[3] = {1, 2, 3}, sph[3];
  sph_transform(cart, sph, 1, 0);
  EXPECT_DOUBLE_EQ(sph[0], 3 * 1.732050807568877);
  EXPECT_DOUBLE_EQ(sph[1], 1 * 1.732050807568877);
  EXPECT_DOUBLE_EQ(sph[2], 2 * 1.732050807568877);
}

// Addition theorem: sum_m S_lm(r1) S_lm(r2) = (2l+1) |r1|^l |r2|^l P_l(cos angle), which pins the
// normalisation of every component of every l; and the leading coefficient of S_l,+l on x^l is
// positive (no Condon-Shortley phase).
TEST(SphTransform, AdditionTheoremAndPhase) {
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> coord(-1.0, 1.0);
  const cart_component_tables& t = cart_tables();
  for (int l = 0; l <= sph_max_l; ++l) {
    const std::vector<double> C = coefficient_matrix(l);
    for (int trial = 0; trial < 5; ++trial) {
      double r1[3], r2[3];
      for (int i = 0; i < 3; ++i) r1[i] = coord(rng), r2[i] = coord(rng);
      // Evaluates the harmonics of order l at a point by filling in the monomials and applying
      // direction 0. Zero exponents are harmless, since std::pow(x, 0) is 1 even for x = 0.
      auto harmonics = [&](const double* r) {
        std::vector<double> mono(cart_count(l)), sph(2 * l + 1);
        for (int k = 0; k < cart_count(l); ++k) {
          const int g = packed_count(l - 1) + k;
          mono[k] = std::pow(r[0], t.x[g]) * std::pow(r[1], t.y[g]) * std::pow(r[2], t.z[g]);
        }
        sph_transform(mono.data(), sph.data(), l, 0);
        return sph;
      };
      const std::vector<double> s1 = harmonics(r1), s2 = harmonics(r2);
      double sum = 0;
      for (int m = 0; m < 2 * l + 1; ++m) sum += s1[m] * s2[m];
      const double n1 = std::sqrt(r1[0] * r1[0] + r1[1] * r1[1] + r1[2] * r1[2]);
      const double n2 = std::sqrt(r2[0] * r2[0] + r2[1] * r2[1] + r2[2] * r2[2]);
      const double cosine = (r1[0] * r2[0] + r1[1] * r2[1] + r1[2] * r2[2]) / (n1 * n2);
      // For l = 1 this is 3 |r1| |r2| cos(angle), i.e. 3 r1.r2, matching the factor sqrt(3) on
      // each component. Since |P_l| <= 1, the prefactor bounds the sum and therefore also sets the
      // tolerance below.
      const double expected = (2 * l + 1) * std::pow(n1 * n2, l) * std::legendre(l, cosine);
      EXPECT_NEAR(sum, expected, 1e-12 * (2 * l + 1) * std::pow(n1 * n2, l)) << "l = " << l;
    }
    // Row 2l - 1 holds S_l,+l and would be -1 for l = 0, so that order is left out.
    if (l > 0) {
      EXPECT_GT(C[(2 * l - 1) * cart_count(l) + cart_position(l, 0, 0)], 0) << l;
      EXPECT_GT(C[0 * cart_count(l) + cart_position(0, 0, l)], 0) << l;
    }
  }
}

// Direction 1 applies the transpose of direction 0, for every l.
TEST(SphTransform, BackwardIsTheTranspose) {
  std::mt19937_64 rng(6);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int l = 0; l <= sph_max_l; ++l) {
    const int nc = cart_count(l), ns = 2 * l + 1;
    // Built from direction 0, one Cartesian unit vector per column. coefficient_matrix would not
    // do here: it uses direction 1, the very direction being compared.
    std::vector<double> C(ns * nc);
    for (int k = 0; k < nc; ++k) {
      std::vector<double> cart(nc, 0.0), sph(ns);
      cart[k] = 1;
      sph_transform(cart.data(), sph.data(), l, 0);
      for (int m = 0; m < ns; ++m) C[m * nc + k] = sph[m];
    }
    std::vector<double> sph(ns), cart(nc, nan);
    for (double& s : sph) s = uniform(rng);
    sph_transform(cart.data(), sph.data(), l, 1);
    for (int k = 0; k < nc; ++k) {
      double expected = 0;
      for (int m = 0; m < ns; ++m) expected += C[m * nc + k] * sph[m];
      EXPECT_NEAR(cart[k], expected, 1e-13) << "l = " << l << ", k = " << k;
    }
  }
}

// The harmonics are free of r^2 parts: their Laplacian vanishes. For l = 2 a Cartesian vector
// proportional to xx + yy + zz gives zero; for every l the vector of Laplacian weights of the
// monomials that reduce to z^(l-2) (2 at xx z^(l-2) and yy z^(l-2), l(l-1) at z^l) does too.
TEST(SphTransform, LaplacianWeightsVanish) {
  // The first three positions of order 2 are the squares. Row 0 then gives 2.236 - 1.118 - 1.118 =
  // 0, and the cross terms see zero input.
  double cart[6] = {1, 1, 1, 0, 0, 0}, sph[5];
  sph_transform(cart, sph, 2, 0);
  for (double s : sph) EXPECT_NEAR(s, 0.0, 1e-15);
  for (int l = 2; l <= sph_max_l; ++l) {
    std::vector<double> c(cart_count(l), 0.0), s(2 * l + 1);
    c[cart_position(2, 0, l - 2)] = 2;
    c[cart_position(0, 2, l - 2)] = 2;
    // For l = 3 the weights are 2 on xxz, 2 on yyz and 6 on zzz, and row 0 gives 6 * 2.6458 - 4 *
    // 3.9686 = 0 up to rounding.
    c[cart_position(0, 0, l)] = l * (l - 1);
    sph_transform(c.data(), s.data(), l, 0);
    for (double v : s) EXPECT_NEAR(v, 0.0, 1e-12) << "l = " << l;
  }
}

TEST(SphTransform, OutOfRangeOrdersWriteNothing) {
  // 66 and 21 are the Cartesian and spherical sizes of order 10, so a single transform that
  // wrongly accepted l = 10 would overwrite the sentinels rather than run past the arrays.
  double cart[66], sph[21];
  for (int l : {-1, 10}) {
    std::fill(std::begin(cart), std::end(cart), 7.0);
    std::fill(std::begin(sph), std::end(sph), 7.0);
    sph_transform(cart, sph, l, 0);
    sph_transform(cart, sph, l, 1);
    // The bad order is passed once as the first index and once as the second, since either one
    // alone must stop the block transform.
    sph_transform_block(cart, sph, l, 1, 0);
    sph_transform_block(cart, sph, 2, l, 1);
    for (double v : cart) EXPECT_EQ(v, 7.0);
    for (double v : sph) EXPECT_EQ(v, 7.0);
  }
  double one = 4.5, out = 0;
  sph_transform(&one, &out, 0, 0);
  EXPECT_EQ(out, 4.5);
  sph_transform(&out, &one, 0, 1);
  EXPECT_EQ(out, 4.5);
}

// The block transforms are C_la X C_lb^T and back C_la^T Y C_lb, in their layouts.
TEST(SphTransform, BlocksTransformBothIndices) {
  std::mt19937_64 rng(10);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  // Covers order 0, equal orders, unequal orders with the larger one on either side, and the pair
  // (9, 9).
  const int pairs[][2] = {{0, 0}, {0, 3}, {2, 1}, {3, 3}, {9, 9}, {4, 7}};
  for (const auto& p : pairs) {
    const int la = p[0], lb = p[1];
    const int nca = cart_count(la), ncb = cart_count(lb), nsa = 2 * la + 1, nsb = 2 * lb + 1;
    const std::vector<double> Ca = coefficient_matrix(la), Cb = coefficient_matrix(lb);
    std::vector<double> cart(nca * ncb), sph(nsa * nsb);
    for (double& x : cart) x = uniform(rng);
    sph_transform_block(cart.data(), sph.data(), la, lb, 0);
    for (int i = 0; i < nsa; ++i)
      for (int m = 0; m < nsb; ++m) {
        // scale sums the magnitudes of the terms. Rounding error follows that sum rather than the
        // result, which may be small through cancellation. The first index is fastest in both
        // blocks: for (2, 1), sph entry i = 4, m = 2 is at 4 + 5 * 2 = 14.
        double expected = 0, scale = 0;
        for (int j = 0; j < nca; ++j)
          for (int k = 0; k < ncb; ++k) {
            const double term = Ca[i * nca + j] * cart[j + nca * k] * Cb[m * ncb + k];
            expected += term, scale += std::fabs(term);
          }
        EXPECT_NEAR(sph[i + nsa * m], expected, 1e-14 * scale) << la << " " << lb;
      }
    // Fresh values make the backward check independent of the forward result. cart still holds the
    // old input, so the backward transform has to overwrite it to match.
    for (double& y : sph) y = uniform(rng);
    sph_transform_block(cart.data(), sph.data(), la, lb, 1);
    for (int j = 0; j < nca; ++j)
      for (int k = 0; k < ncb; ++k) {
        double expected = 0, scale = 0;
        for (int i = 0; i < nsa; ++i)
          for (int m = 0; m < nsb; ++m) {
            const double term = Ca[i * nca + j] * sph[i + nsa * m] * Cb[m * ncb + k];
            expected += term, scale += std::fabs(term);
          }
        EXPECT_NEAR(cart[j + nca * k], expected, 1e-14 * scale) << la << " " << lb;
      }
  }
}

} // namespace
} // namespace molvane
