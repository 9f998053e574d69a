// Tests of the Lebedev sets: exactness through each set's degree, the published values and
// signs, the point order of every orbit type, and sizes or types outside the table.
#include "dft/grid/lebedev.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using point = std::array<double, 3>;

// Generates Lebedev point sets and checks them first as quadrature rules, then number by number
// against literal weights and hand-written orbits. `sphere` allocates for the largest set whatever
// size is asked, so loops must run to `n`, not to the length of `w`. The exactness test passes
// each set and a few random directions to `legendre_sums`, whose results for l >= 1 are the
// integration errors. The orbit tests bypass `sphere` and call `lebedev_orbit` on their own
// arrays. Tests share no state, so they can run in any order.
struct sphere {
  std::vector<double> xyz, w;
  int n = 0;
  explicit sphere(int size) : xyz(3 * lebedev_max_size, 0.0), w(lebedev_max_size, 0.0) {
    // The returned count is 0 for a size outside the table, so a bad size leaves an empty set here
    // instead of failing.
    n = lebedev_sphere(size, xyz, w);
  }
  point at(int i) const { return {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]}; }
};

// sum_i w_i P_l(u . p_i) for l = 0 .. lmax (Legendre recurrence per point).
std::vector<double> legendre_sums(const sphere& s, const point& u, int lmax) {
  std::vector<double> sums(lmax + 1, 0.0);
  for (int i = 0; i < s.n; ++i) {
    const point p = s.at(i);
    const double x = u[0] * p[0] + u[1] * p[1] + u[2] * p[2];
    double p0 = 1, p1 = x;
    sums[0] += s.w[i];
    if (lmax >= 1) sums[1] += s.w[i] * p1;
    for (int l = 2; l <= lmax; ++l) {
      // l P_l = (2l - 1) x P_(l-1) - (l - 1) P_(l-2). For l = 2, x = 0.5: (3 * 0.5 * 0.5 - 1) / 2
      // = -0.125.
      const double p2 = ((2 * l - 1) * x * p1 - (l - 1) * p0) / l;
      sums[l] += s.w[i] * p2;
      p0 = p1;
      p1 = p2;
    }
  }
  return sums;
}

std::vector<point> random_directions(int count) {
  std::mt19937_64 gen(11);
  // Three independent normal components, once scaled to unit length, favour no direction; uniform
  // ones would crowd towards the corners of a cube.
  std::normal_distribution<double> normal;
  std::vector<point> u(count);
  for (point& d : u) {
    d = {normal(gen), normal(gen), normal(gen)};
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (double& c : d) c /= r;
  }
  return u;
}

// Every set: n unit vectors, weights summing to 1, exact for P_l(u . r), l = 1 .. degree, for
// any direction u, and not exact at degree + 1 (so the degree is the set's own).
TEST(Lebedev, EverySetIsExactThroughItsDegreeAndNoFurther) {
  const std::vector<point> directions = random_directions(4);
  for (int k = 0; k < lebedev_set_count; ++k) {
    const int n = lebedev_sizes[k], degree = lebedev_degrees[k];
    SCOPED_TRACE("size " + std::to_string(n));
    const sphere s(n);
    ASSERT_EQ(s.n, n);
    // Accumulated in long double because the sum may have thousands of terms, while the tolerance
    // is only a few rounding errors of a double.
    long double total = 0;
    for (int i = 0; i < n; ++i) {
      const point p = s.at(i);
      EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 1.0, 1e-15) << "point " << i;
      total += s.w[i];
    }
    EXPECT_NEAR(double(total), 1.0, 1e-15);
    double beyond = 0;
    for (const point& u : directions) {
      const std::vector<double> sums = legendre_sums(s, u, degree + 1);
      // The mean of P_l over the sphere is zero for l >= 1, so the sum itself is the error. l = 0
      // is the sum of the weights, checked above.
      for (int l = 1; l <= degree; ++l) EXPECT_NEAR(sums[l], 0.0, 1e-12) << "l = " << l;
      // The largest error over the directions counts, since a single direction may happen to lie
      // near a zero of the error.
      beyond = std::max(beyond, std::fabs(sums[degree + 1]));
    }
    EXPECT_GT(beyond, 1e-4) << "exact beyond degree " << degree;
  }
}

TEST(Lebedev, PublishedSampleValues) {
  const sphere s6(6), s14(14), s50(50);
  // The comparison is exact: the weight must be the double this literal parses to. Computing 1.0 /
  // 6 gives a different double.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s6.w[i], 0.1666666666666667);
  EXPECT_EQ(s14.w[0], 0.06666666666666667);
  EXPECT_EQ(s14.w[6], 0.075);
  EXPECT_EQ(s14.w[13], 0.075);
  // Size 50: types 1, 2, 3 and one type-4 orbit.
  EXPECT_EQ(s50.w[0], 0.0126984126984127);
  // Orbits follow one another with 6, 12, 8 and 24 points, so they start at 0, 6, 18 and 26 and
  // end at 50.
  EXPECT_EQ(s50.w[6], 0.02257495590828924);
  EXPECT_EQ(s50.w[18], 0.02109375);
  EXPECT_EQ(s50.w[26], 0.02017333553791887);
  EXPECT_EQ(s50.w[49], 0.02017333553791887);
  // Unit length requires 2 a^2 + c^2 = 1; here a^2 is about 1/11 and c about 0.9045.
  const double a = 0.3015113445777636, c = std::sqrt(1 - 2 * a * a);
  EXPECT_EQ(s50.at(26), (point{a, a, c}));
  EXPECT_EQ(s50.at(27), (point{a, a, -c}));
}

// The negative weights of sizes 74 (type-3 orbit), 230 (type-1 orbit) and 266 (types 1 and 2)
// are kept, and they are the only ones.
TEST(Lebedev, NegativeWeightsAreKept) {
  struct expected {
    int size, first, last; // the negative points
  };
  // The ranges are half-open. In size 74 the type-3 orbit follows 6 + 12 points, giving 18 to 26.
  for (const expected e : {expected{74, 18, 26}, expected{230, 0, 6}, expected{266, 0, 18}}) {
    const sphere s(e.size);
    for (int i = 0; i < s.n; ++i)
      EXPECT_EQ(s.w[i] < 0, i >= e.first && i < e.last) << "size " << e.size << " point " << i;
  }
}

// The points of one orbit, written with signs: entry (sx, sy, sz) and the coordinate names.
struct orbit_case {
  int type;
  // Types 1 to 3 have no free parameter and hold zeros; type 4 and type 5 use only a.
  double a, b;
  std::vector<point> points;
};

std::vector<orbit_case> orbit_cases() {
  const double h = std::sqrt(0.5), d = std::sqrt(1.0 / 3.0);
  std::vector<orbit_case> cases;
  cases.push_back({1, 0, 0, {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}});
  cases.push_back({2,
                   0,
                   0,
                   {{0, h, h},
                    {0, h, -h},
                    {0, -h, h},
                    {0, -h, -h},
                    {h, 0, h},
                    {h, 0, -h},
                    {-h, 0, h},
                    {-h, 0, -h},
                    {h, h, 0},
                    {h, -h, 0},
                    {-h, h, 0},
                    {-h, -h, 0}}});
  cases.push_back({3,
                   0,
                   0,
                   {{d, d, d},
                    {d, d, -d},
                    {d, -d, d},
                    {d, -d, -d},
                    {-d, d, d},
                    {-d, d, -d},
                    {-d, -d, d},
                    {-d, -d, -d}}});
  {
    const double a = 0.25, c = std::sqrt(1 - 2 * a * a);
    // The sign of c changes fastest in each group of eight, wherever c stands; the last a changes
    // next and the first a slowest.
    cases.push_back({4, a, 0, {{a, a, c},    {a, a, -c},  {a, -a, c},   {a, -a, -c}, {-a, a, c},
                               {-a, a, -c},  {-a, -a, c}, {-a, -a, -c}, {a, c, a},   {a, -c, a},
                               {a, c, -a},   {a, -c, -a}, {-a, c, a},   {-a, -c, a}, {-a, c, -a},
                               {-a, -c, -a}, {c, a, a},   {-c, a, a},   {c, a, -a},  {-c, a, -a},
                               {c, -a, a},   {-c, -a, a}, {c, -a, -a},  {-c, -a, -a}}});
  }
  {
    const double a = 0.3, c = std::sqrt(1 - a * a);
    cases.push_back(
        {5, a, 0, {{a, c, 0},  {a, -c, 0},  {-a, c, 0}, {-a, -c, 0}, {c, a, 0},  {c, -a, 0},
                   {-c, a, 0}, {-c, -a, 0}, {a, 0, c},  {a, 0, -c},  {-a, 0, c}, {-a, 0, -c},
                   {c, 0, a},  {c, 0, -a},  {-c, 0, a}, {-c, 0, -a}, {0, a, c},  {0, a, -c},
                   {0, -a, c}, {0, -a, -c}, {0, c, a},  {0, c, -a},  {0, -c, a}, {0, -c, -a}}});
  }
  {
    const double a = 0.2, b = 0.5, c = std::sqrt(1 - a * a - b * b);
    // Six permutations times eight sign patterns give 48 points. Signs go by position here, z
    // fastest, not by which value stands there.
    std::vector<point> p;
    for (const point& q : {point{a, b, c}, point{a, c, b}, point{b, a, c}, point{b, c, a},
                           point{c, a, b}, point{c, b, a}})
      for (double sx : {1, -1})
        for (double sy : {1, -1})
          for (double sz : {1, -1}) p.push_back({sx * q[0], sy * q[1], sz * q[2]});
    cases.push_back({6, a, b, p});
  }
  return cases;
}

TEST(Lebedev, OrbitPointOrderOfEveryType) {
  for (const orbit_case& oc : orbit_cases()) {
    SCOPED_TRACE("type " + std::to_string(oc.type));
    // The largest orbit has 48 points, so one slot stays free behind it. No coordinate of a unit
    // vector can equal the filler 7.
    std::vector<double> xyz(3 * 49, 7.0), w(49, 7.0);
    const int n = lebedev_orbit(oc.type, oc.a, oc.b, 0.125, xyz, w);
    // Stops the test on a wrong count, before the loop could index past the expected points.
    ASSERT_EQ(n, int(oc.points.size()));
    ASSERT_EQ(n, lebedev_orbit_size(oc.type));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ((point{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]}), oc.points[i]) << "point " << i;
      EXPECT_EQ(w[i], 0.125);
    }
    EXPECT_EQ(xyz[3 * n], 7.0); // nothing beyond the orbit
    EXPECT_EQ(w[n], 7.0);
  }
}

// Degenerate parameters are not checked: type 4 with a = 1/sqrt 3 gives the cube vertices (in
// the order of type 3) in its first group; type 5 with a = 1/sqrt 2 gives the edge midpoints of
// type 2 twice.
TEST(Lebedev, DegenerateOrbitParameters) {
  std::vector<double> cube(24), edges(36), p(3 * 24), w(48);
  lebedev_orbit(3, 0, 0, 1, cube, w);
  lebedev_orbit(2, 0, 0, 1, edges, w);
  ASSERT_EQ(lebedev_orbit(4, std::sqrt(1.0 / 3.0), 0, 1, p, w), 24);
  // 24 numbers are the first eight points. Here c = sqrt(1 - 2/3) equals a only up to rounding,
  // hence the tolerance.
  for (int i = 0; i < 24; ++i) EXPECT_NEAR(p[i], cube[i], 1e-15);
  ASSERT_EQ(lebedev_orbit(5, std::sqrt(0.5), 0, 1, p, w), 24);
  std::vector<point> got, twice;
  // Rounding to multiples of 1e-12 removes the last-digit differences between a and c, which would
  // otherwise upset both the sorting and the exact comparison.
  for (int i = 0; i < 24; ++i)
    got.push_back({std::round(p[3 * i] * 1e12), std::round(p[3 * i + 1] * 1e12),
                   std::round(p[3 * i + 2] * 1e12)});
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 12; ++i)
      twice.push_back({std::round(edges[3 * i] * 1e12), std::round(edges[3 * i + 1] * 1e12),
                       std::round(edges[3 * i + 2] * 1e12)});
  // The two types list their points in different orders; comparing sorted lists still checks that
  // each midpoint occurs exactly twice.
  std::sort(got.begin(), got.end());
  std::sort(twice.begin(), twice.end());
  EXPECT_EQ(got, twice);
}

TEST(Lebedev, UnknownSizeOrTypeWritesNothing) {
  // Room for one point more than the largest size tried, so a wrongly accepted 5811 would show as
  // changed values and not as a write past the end.
  std::vector<double> xyz(3 * 5811 + 3, -3.0), w(5811 + 1, -3.0);
  for (int n : {0, 7, 5811, -6, 1201}) {
    EXPECT_EQ(lebedev_sphere(n, xyz, w), 0) << n;
    EXPECT_TRUE(std::all_of(xyz.begin(), xyz.end(), [](double v) { return v == -3.0; })) << n;
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](double v) { return v == -3.0; })) << n;
  }
  for (int type : {0, 7, -1}) {
    EXPECT_EQ(lebedev_orbit(type, 0.3, 0.2, 1.0, xyz, w), 0) << type;
    EXPECT_EQ(xyz[0], -3.0);
    EXPECT_EQ(w[0], -3.0);
  }
}

} // namespace
} // namespace molvane
