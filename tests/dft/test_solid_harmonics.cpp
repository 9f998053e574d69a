// Tests of the real solid harmonics at a point and their derivatives.
//
// The reference is a table of explicit polynomials (tests/dft/data, written by
// dft/harmonics/tools/solid_harmonics_reference.py from the Legendre recurrence and checked there against
// mpmath's spherical harmonics); the tests differentiate it exactly in long double. The closed
// forms of l <= 3 and the sphere quadrature below pin the convention independently of that file.
#include "dft/harmonics/solid_harmonics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using harm_routine = void (*)(std::span<double>, std::span<double>, int);

struct family {
  const char* name;
  harm_routine routine;
  int order; // highest derivative order
};

void PrintTo(const family& f, std::ostream* os) {
  *os << f.name;
}

const family families[] = {{"values", solid_harm_values, 0},
                           {"grad", solid_harm_grad, 1},
                           {"hess", solid_harm_hess, 2},
                           {"third", solid_harm_3rd, 3}};

using exponents = std::array<int, 3>;
using point3 = std::array<double, 3>;

// Derivative exponents of the 20 output components in their order.
constexpr std::array<exponents, 20> component_exponents = {
    {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0}, {0, 2, 0}, {0, 0, 2},
     {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {3, 0, 0}, {0, 3, 0}, {0, 0, 3}, {2, 1, 0},
     {2, 0, 1}, {1, 2, 0}, {0, 2, 1}, {1, 0, 2}, {0, 1, 2}, {1, 1, 1}}};

int derivative_order(int c) {
  return c == 0 ? 0 : c < 4 ? 1 : c < 10 ? 2 : 3;
}

int component_of(const exponents& e) {
  return int(std::find(component_exponents.begin(), component_exponents.end(), e) -
             component_exponents.begin());
}

int degree_of(int k) {
  return int(std::sqrt(double(k)) + 1e-9);
}

constexpr int harmonic_count = 100;
constexpr double eps = std::numeric_limits<double>::epsilon();

// Typical size of a derivative of order d of S_lm at radius r: r^l is the root mean square of
// S_lm over the sphere of radius r, and each derivative brings down about a factor l/r.
double typical_size(int l, int d, double radius) {
  return std::pow(radius, l - d) * std::pow(double(l + 1), d);
}

// --- Reference polynomials -------------------------------------------------------------------

struct term {
  exponents e;
  long double coefficient;
};
using polynomial = std::vector<term>;

const std::array<polynomial, harmonic_count>& reference_polynomials() {
  static const auto table = [] {
    std::array<polynomial, harmonic_count> t;
    std::ifstream in(MOLVANE_HARMONICS_REFERENCE);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      int l, m, a, b, c;
      std::string coefficient;
      fields >> l >> m >> a >> b >> c >> coefficient;
      t[solid_harm_index(l, m)].push_back({{a, b, c}, std::strtold(coefficient.c_str(), nullptr)});
    }
    return t;
  }();
  return table;
}

TEST(SolidHarmonics, ReferenceTableIsComplete) {
  const auto& table = reference_polynomials();
  for (int k = 0; k < harmonic_count; ++k) {
    ASSERT_FALSE(table[k].empty())
        << "no reference for harmonic " << k << " in " << MOLVANE_HARMONICS_REFERENCE;
    for (const term& t : table[k]) EXPECT_EQ(t.e[0] + t.e[1] + t.e[2], degree_of(k));
  }
}

long double power(long double v, int n) {
  long double p = 1;
  for (int i = 0; i < n; ++i) p *= v;
  return p;
}

// A partial derivative of a reference polynomial at a point, with the sum of the magnitudes of
// its terms (the size against which rounding is measured).
struct reference_value {
  long double value = 0;
  long double magnitude = 0;
  bool identically_zero = true;
};

reference_value reference(int k, int component, const point3& p) {
  const exponents& d = component_exponents[component];
  reference_value r;
  for (const term& t : reference_polynomials()[k]) {
    if (t.e[0] < d[0] || t.e[1] < d[1] || t.e[2] < d[2]) continue;
    long double f = t.coefficient;
    for (int i = 0; i < 3; ++i) {
      for (int s = 0; s < d[i]; ++s) f *= t.e[i] - s;
      f *= power(p[i], t.e[i] - d[i]);
    }
    r.identically_zero = false;
    r.value += f;
    r.magnitude += std::fabs(f);
  }
  return r;
}

// --- Calling the routines --------------------------------------------------------------------

// One call with fresh arrays. Scratch slots start as `scratch_fill` (NaN by default, so reading
// stale data shows), slot 0 and the output as a marker, with room behind both arrays to see
// writes beyond the level's blocks.
struct call_result {
  std::vector<double> out;
  std::vector<double> record;
};

constexpr double marker = -12345.678;

call_result call(const family& f, const point3& p, int level,
                 double scratch_fill = std::numeric_limits<double>::quiet_NaN()) {
  call_result r;
  r.out.assign(solid_harm_output_size(f.order) + 16, marker);
  r.record.assign(solid_harm_point_record_size + 16, scratch_fill);
  r.record[0] = marker;
  std::copy(p.begin(), p.end(), r.record.begin() + 1);
  f.routine(r.out, r.record, level);
  return r;
}

// Deterministic points: random directions, radii from 0.05 to 20.
std::vector<point3> random_points(int count, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double radii[] = {0.05, 0.5, 1.0, 2.7, 20.0};
  std::vector<point3> points;
  for (int i = 0; i < count; ++i) {
    point3 v;
    double n2;
    do {
      v = {u(gen), u(gen), u(gen)};
      n2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    } while (n2 < 1e-2 || n2 > 1.0);
    const double s = radii[i % 5] / std::sqrt(n2);
    points.push_back({v[0] * s, v[1] * s, v[2] * s});
  }
  return points;
}

double radius_of(const point3& p) {
  return std::hypot(p[0], p[1], p[2]);
}

// --- Convention ------------------------------------------------------------------------------

// The closed forms of l <= 3 fix order, signs and scale without the reference table.
TEST(SolidHarmonics, ClosedFormsOfLowOrders) {
  const double s3 = std::sqrt(3.0), s5 = std::sqrt(5.0), s7 = std::sqrt(7.0), s15 = std::sqrt(15.0),
               s105 = std::sqrt(105.0), a = std::sqrt(21.0 / 8), b = std::sqrt(35.0 / 8);
  for (const point3& p : {point3{0.3, -1.1, 0.7}, point3{-2.0, 0.5, -1.5}}) {
    const double x = p[0], y = p[1], z = p[2];
    const double expected[16] = {1,
                                 s3 * z,
                                 s3 * x,
                                 s3 * y,
                                 s5 * (z * z - (x * x + y * y) / 2),
                                 s15 * x * z,
                                 s15 * y * z,
                                 s15 / 2 * (x * x - y * y),
                                 s15 * x * y,
                                 s7 / 2 * z * (2 * z * z - 3 * x * x - 3 * y * y),
                                 a * x * (4 * z * z - x * x - y * y),
                                 a * y * (4 * z * z - x * x - y * y),
                                 s105 / 2 * z * (x * x - y * y),
                                 s105 * x * y * z,
                                 b * (x * x * x - 3 * x * y * y),
                                 b * (3 * x * x * y - y * y * y)};
    const auto r = call(families[0], p, 3);
    for (int k = 0; k < 16; ++k)
      EXPECT_NEAR(r.out[k], expected[k], 1e-14 * std::max(1.0, std::fabs(expected[k])))
          << "harmonic " << k;
  }
  const auto on_x = call(families[0], {1, 0, 0}, 2);
  EXPECT_DOUBLE_EQ(on_x.out[solid_harm_index(1, 1)], s3);
  EXPECT_DOUBLE_EQ(on_x.out[solid_harm_index(2, 0)], -s5 / 2);
  EXPECT_DOUBLE_EQ(on_x.out[solid_harm_index(2, 2)], s15 / 2);
}

// On the unit sphere the mean of S_lm S_l'm' is 1 for equal and 0 for different indices. The
// product rule (10-point Gauss-Legendre in cos(theta) times 20 points in phi) is exact for the
// degree-18 products.
TEST(SolidHarmonics, OrthonormalOnUnitSphere) {
  constexpr int nt = 10, nphi = 20;
  std::vector<double> nodes, weights;
  for (int i = 0; i < nt; ++i) {
    double t = std::cos(std::numbers::pi * (i + 0.75) / (nt + 0.5)), dp = 0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1, p1 = t;
      for (int n = 2; n <= nt; ++n) {
        const double p2 = ((2 * n - 1) * t * p1 - (n - 1) * p0) / n;
        p0 = p1;
        p1 = p2;
      }
      dp = nt * (t * p1 - p0) / (t * t - 1);
      t -= p1 / dp;
    }
    nodes.push_back(t);
    weights.push_back(2 / ((1 - t * t) * dp * dp));
  }
  std::vector<double> mean(harmonic_count * harmonic_count, 0.0);
  for (int i = 0; i < nt; ++i) {
    const double st = std::sqrt(1 - nodes[i] * nodes[i]);
    for (int j = 0; j < nphi; ++j) {
      const double phi = 2 * std::numbers::pi * j / nphi;
      const auto r = call(families[0], {st * std::cos(phi), st * std::sin(phi), nodes[i]}, 9);
      const double w = weights[i] / 2 / nphi;
      for (int a = 0; a < harmonic_count; ++a)
        for (int b = 0; b < harmonic_count; ++b)
          mean[a * harmonic_count + b] += w * r.out[a] * r.out[b];
    }
  }
  for (int a = 0; a < harmonic_count; ++a)
    for (int b = 0; b < harmonic_count; ++b)
      EXPECT_NEAR(mean[a * harmonic_count + b], a == b ? 1.0 : 0.0, 1e-13)
          << "harmonics " << a << " and " << b;
}

// The third derivatives of l = 3 are the same constants everywhere.
TEST(SolidHarmonics, ThirdDerivativesOfLevelThreeAreConstants) {
  const double s7 = std::sqrt(7.0), a = std::sqrt(21.0 / 8), s105 = std::sqrt(105.0),
               b = std::sqrt(35.0 / 8);
  // Columns: xxx, yyy, zzz, xxy, xxz, xyy, yyz, xzz, yzz, xyz.
  const double expected[7][10] = {{0, 0, 6 * s7, 0, -3 * s7, 0, -3 * s7, 0, 0, 0},
                                  {-6 * a, 0, 0, 0, 0, -2 * a, 0, 8 * a, 0, 0},
                                  {0, -6 * a, 0, -2 * a, 0, 0, 0, 0, 8 * a, 0},
                                  {0, 0, 0, 0, s105, 0, -s105, 0, 0, 0},
                                  {0, 0, 0, 0, 0, 0, 0, 0, 0, s105},
                                  {6 * b, 0, 0, 0, 0, -6 * b, 0, 0, 0, 0},
                                  {0, -6 * b, 0, 6 * b, 0, 0, 0, 0, 0, 0}};
  for (const point3& p : {point3{0, 0, 0}, point3{0.4, -2.5, 1.25}}) {
    const auto r = call(families[3], p, 3);
    for (int j = 0; j < 7; ++j)
      for (int c = 0; c < 10; ++c)
        EXPECT_DOUBLE_EQ(r.out[20 * (9 + j) + 10 + c], expected[j][c])
            << "harmonic " << 9 + j << " component " << 10 + c;
  }
}

// --- Every routine ---------------------------------------------------------------------------

class SolidHarmonicsFamily : public ::testing::TestWithParam<family> {
protected:
  int components() const { return int(solid_harm_components(GetParam().order)); }
};

// The routines with derivatives.
class SolidHarmonicsDerivatives : public SolidHarmonicsFamily {};

// Every component at random points against the exact derivatives of the reference polynomials,
// to 1e-14 of the component's typical size (for values: relative to r^l) and to a few rounding
// errors of the terms summed. Identically vanishing components are exactly +0.0.
TEST_P(SolidHarmonicsFamily, MatchesReferencePolynomials) {
  const int n = components();
  for (const point3& p : random_points(60, 11)) {
    const auto r = call(GetParam(), p, 9);
    for (int k = 0; k < harmonic_count; ++k) {
      for (int c = 0; c < n; ++c) {
        const reference_value ref = reference(k, c, p);
        const double got = r.out[n * k + c];
        if (ref.identically_zero) {
          EXPECT_TRUE(got == 0.0 && !std::signbit(got)) << "harmonic " << k << " component " << c;
          continue;
        }
        const double err = double(std::fabs(got - ref.value));
        EXPECT_LE(err, 1e-14 * typical_size(degree_of(k), derivative_order(c), radius_of(p)))
            << "harmonic " << k << " component " << c << " at " << p[0] << ", " << p[1] << ", "
            << p[2];
        EXPECT_LE(err, 8 * eps * double(ref.magnitude)) << "harmonic " << k << " component " << c;
      }
    }
  }
}

// At the origin only the constant derivatives survive: block 0's value, the first derivatives of
// l = 1, the second of l = 2 and the third of l = 3; every other number is exactly zero.
TEST_P(SolidHarmonicsFamily, OriginKeepsOnlyConstantDerivatives) {
  const int n = components();
  const auto r = call(GetParam(), {0, 0, 0}, 9);
  for (int k = 0; k < harmonic_count; ++k)
    for (int c = 0; c < n; ++c) {
      const double expected =
          derivative_order(c) == degree_of(k) ? double(reference(k, c, {0, 0, 0}).value) : 0.0;
      EXPECT_DOUBLE_EQ(r.out[n * k + c], expected) << "harmonic " << k << " component " << c;
    }
}

// On the axes each component reduces to a single term (or none), so it is accurate relative to
// itself and exactly zero where the reference vanishes; on the z axis S_l0 = sqrt(2l+1) z^l.
TEST_P(SolidHarmonicsFamily, AxesAreExact) {
  const int n = components();
  for (const double t : {0.7, -3.0}) {
    for (int axis = 0; axis < 3; ++axis) {
      point3 p = {0, 0, 0};
      p[axis] = t;
      const auto r = call(GetParam(), p, 9);
      for (int k = 0; k < harmonic_count; ++k)
        for (int c = 0; c < n; ++c) {
          const double ref = double(reference(k, c, p).value);
          const double got = r.out[n * k + c];
          if (ref == 0.0)
            EXPECT_EQ(got, 0.0) << "axis " << axis << " harmonic " << k << " component " << c;
          else
            EXPECT_NEAR(got, ref, 16 * eps * std::fabs(ref))
                << "axis " << axis << " harmonic " << k << " component " << c;
        }
      if (axis == 2) {
        for (int l = 0; l <= 9; ++l)
          EXPECT_NEAR(r.out[n * l * l], std::sqrt(2.0 * l + 1) * std::pow(t, l),
                      16 * eps * std::sqrt(2.0 * l + 1) * std::pow(std::fabs(t), l));
      }
    }
  }
}

// The derivatives of the highest order against 5-point central differences of the routine one
// order lower.
TEST_P(SolidHarmonicsDerivatives, MatchesFiniteDifferencesOfLowerOrder) {
  const int order = GetParam().order;
  const family& lower = families[order - 1];
  const int n = components(), nl = int(solid_harm_components(order - 1));
  for (const point3& p : random_points(10, 23)) {
    const double h = 1e-3 * radius_of(p);
    std::array<std::array<call_result, 4>, 3> shifted;
    for (int i = 0; i < 3; ++i)
      for (int s = 0; s < 4; ++s) {
        point3 q = p;
        q[i] += h * std::array{-2, -1, 1, 2}[s];
        shifted[i][s] = call(lower, q, 9);
      }
    const auto r = call(GetParam(), p, 9);
    for (int k = 0; k < harmonic_count; ++k)
      for (int c = n - (n - nl); c < n; ++c) {
        exponents e = component_exponents[c];
        const int i = e[0] > 0 ? 0 : e[1] > 0 ? 1 : 2;
        e[i] -= 1;
        const int cl = component_of(e);
        const auto& f = shifted[i];
        const double fd = (f[0].out[nl * k + cl] - 8 * f[1].out[nl * k + cl] +
                           8 * f[2].out[nl * k + cl] - f[3].out[nl * k + cl]) /
                          (12 * h);
        EXPECT_NEAR(r.out[n * k + c], fd, 1e-9 * typical_size(degree_of(k), order, radius_of(p)))
            << "harmonic " << k << " component " << c;
      }
  }
}

// Harmonic polynomials and their derivatives have zero Laplacian, and a derivative of order d of
// a homogeneous polynomial of degree l is homogeneous of degree l - d (Euler's relation).
TEST_P(SolidHarmonicsDerivatives, HarmonicAndHomogeneous) {
  const int order = GetParam().order;
  const int n = components();
  for (const point3& p : random_points(20, 31)) {
    const auto r = call(GetParam(), p, 9);
    const double radius = radius_of(p);
    for (int k = 0; k < harmonic_count; ++k) {
      const int l = degree_of(k);
      const double* s = &r.out[n * k];
      // Components of order d - 1 (at exponents e) against the derivatives of order d.
      for (int c = 0; c < n; ++c) {
        const int d = derivative_order(c) + 1;
        if (d > order) continue;
        const exponents e = component_exponents[c];
        double euler = -(l - d + 1) * s[c], laplacian = 0, size = 0;
        for (int i = 0; i < 3; ++i) {
          exponents up = e;
          up[i] += 1;
          euler += p[i] * s[component_of(up)];
          size += std::fabs(p[i] * s[component_of(up)]);
          if (d + 1 <= order) {
            up[i] += 1;
            laplacian += s[component_of(up)];
          }
        }
        EXPECT_NEAR(euler, 0.0, 1e-14 * typical_size(l, d - 1, radius) * (l + 1))
            << "harmonic " << k << " component " << c;
        EXPECT_NEAR(laplacian, 0.0, 1e-14 * typical_size(l, d + 1, radius))
            << "harmonic " << k << " component " << c;
      }
    }
  }
}

// Levels 0 to 8 compute exactly their blocks; every other level means 9. Nothing beyond the
// computed blocks or the record slots of the level is touched, slots 0 to 3 keep their contents,
// and a level-0 call does not touch the record at all.
TEST_P(SolidHarmonicsFamily, LevelsWriteExactlyTheirBlocks) {
  const int n = components();
  const point3 p = {0.9, -0.35, 1.6};
  const auto full = call(GetParam(), p, 9);
  for (const int level : {0, 1, 2, 3, 5, 8, 9, 10, 12, -1, INT_MIN, INT_MAX}) {
    const int L = solid_harm_level(level);
    EXPECT_EQ(L, level >= 0 && level <= 8 ? level : 9);
    const auto r = call(GetParam(), p, level);
    const std::size_t written = n * solid_harm_count(L);
    for (std::size_t i = 0; i < r.out.size(); ++i) {
      if (i < written)
        EXPECT_EQ(r.out[i], full.out[i]) << "level " << level << " output " << i;
      else
        EXPECT_EQ(r.out[i], marker) << "level " << level << " output " << i;
    }
    EXPECT_EQ(r.record[0], marker);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(r.record[i], p[i - 1]);
    const std::size_t slots = std::max<std::size_t>(4, solid_harm_record_slots(L));
    for (std::size_t i = 4; i < r.record.size(); ++i)
      EXPECT_EQ(std::isnan(r.record[i]), i >= slots) << "level " << level << " slot " << i;
  }
  std::vector<double> out(n, marker);
  GetParam().routine(out, {}, 0);
  EXPECT_EQ(out[0], 1.0);
  for (int c = 1; c < n; ++c) EXPECT_TRUE(out[c] == 0.0 && !std::signbit(out[c]));
}

// The record holds the monomials of degree 2 to 9 in packed order; stale scratch contents do
// not change anything.
TEST_P(SolidHarmonicsFamily, RecordHoldsPackedMonomials) {
  // Packed order: the partitions a >= b >= c of the degree in descending order; for each, the
  // largest exponent on x, y, z in turn, the middle one on each remaining axis, repeats skipped.
  std::vector<exponents> order;
  for (int d = 2; d <= 9; ++d) {
    const std::size_t first = order.size();
    for (int a = d; a >= 0; --a)
      for (int b = std::min(a, d - a); b >= 0; --b) {
        const int c = d - a - b;
        if (c > b) continue;
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) {
            if (j == i) continue;
            exponents e = {c, c, c};
            e[i] = a;
            e[j] = b;
            if (std::find(order.begin() + first, order.end(), e) == order.end()) order.push_back(e);
          }
      }
    EXPECT_EQ(order.size() - first, std::size_t((d + 1) * (d + 2) / 2));
  }
  const std::vector<exponents> degree3 = {{3, 0, 0}, {0, 3, 0}, {0, 0, 3}, {2, 1, 0}, {2, 0, 1},
                                          {1, 2, 0}, {0, 2, 1}, {1, 0, 2}, {0, 1, 2}, {1, 1, 1}};
  EXPECT_TRUE(std::equal(degree3.begin(), degree3.end(), order.begin() + 6));

  const point3 p = {-1.3, 0.45, 0.8};
  const auto r = call(GetParam(), p, 9);
  ASSERT_EQ(order.size() + 4, solid_harm_point_record_size);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& e = order[i];
    const double expected = double(power(p[0], e[0]) * power(p[1], e[1]) * power(p[2], e[2]));
    EXPECT_NEAR(r.record[4 + i], expected, 8 * eps * std::fabs(expected)) << "slot " << 4 + i;
  }
  const auto stale = call(GetParam(), p, 9, 1e300);
  EXPECT_EQ(stale.out, r.out);
  EXPECT_TRUE(std::equal(r.record.begin(), r.record.begin() + solid_harm_point_record_size,
                         stale.record.begin()));
}

// A routine's lower components are the same polynomials with the same coefficients as those of
// the routines with fewer derivatives. The compiler may fuse or group the sums differently in
// each routine, so they agree to rounding rather than to the bit; the records agree to the bit.
TEST_P(SolidHarmonicsFamily, AgreesWithLowerRoutines) {
  const int n = components();
  for (const point3& p : random_points(10, 47)) {
    const auto r = call(GetParam(), p, 9);
    for (int lower = 0; lower < GetParam().order; ++lower) {
      const int nl = int(solid_harm_components(lower));
      const auto q = call(families[lower], p, 9);
      for (int k = 0; k < harmonic_count; ++k)
        for (int c = 0; c < nl; ++c)
          EXPECT_NEAR(r.out[n * k + c], q.out[nl * k + c],
                      4 * eps * double(reference(k, c, p).magnitude))
              << families[lower].name << " harmonic " << k << " component " << c;
      EXPECT_TRUE(std::equal(r.record.begin(), r.record.begin() + solid_harm_point_record_size,
                             q.record.begin()));
    }
  }
}

const auto family_name = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(AllRoutines, SolidHarmonicsFamily, ::testing::ValuesIn(families),
                         family_name);
INSTANTIATE_TEST_SUITE_P(AllRoutines, SolidHarmonicsDerivatives,
                         ::testing::Values(families[1], families[2], families[3]), family_name);

} // namespace
} // namespace molvane
