// The transit fraction of the synchronous transit and its correction along
// a line: the fraction's gradient and second derivative against central
// differences, the correction landing on its target fraction, the near-end
// form of the gradient, and the lines without a point of the target
// fraction (no root: false, the step untouched, never a NaN).
#include "geometry/paths/transit.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>

namespace molvane {
namespace {

constexpr int n = 3;
using vec3 = std::array<double, n>;

const vec3 r0 = {1.0, 2.0, 0.5}, r1 = {2.2, 1.1, 0.9};

vec3 minus(const vec3& a, const vec3& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

struct fraction_at {
  double s, c1 = 0, c2 = 0, c3 = 0;
  vec3 d{}, d2{};
};

fraction_at fraction(const vec3& q) {
  fraction_at f;
  const vec3 p0 = minus(q, r0), p1 = minus(q, r1);
  f.s = path_transit_coordinate(p0.data(), p1.data(), f.d.data(), f.d2.data(), &f.c1, &f.c2, &f.c3,
                                n);
  return f;
}

TEST(TransitFraction, DerivativesMatchDifferences) {
  const vec3 q = {1.7, 1.3, 1.4};
  const fraction_at f = fraction(q);
  const double h = 1e-5;
  for (int i = 0; i < n; ++i) {
    vec3 qp = q, qm = q;
    qp[i] += h;
    qm[i] -= h;
    const fraction_at fp = fraction(qp), fm = fraction(qm);
    EXPECT_NEAR(f.d[i], (fp.s - fm.s) / (2 * h), 1e-9) << "d[" << i << "]";
    for (int j = 0; j < n; ++j) {
      const double second =
          f.c1 * (i == j) + f.c2 * f.d[i] * f.d[j] + f.c3 * (f.d[i] * f.d2[j] + f.d2[i] * f.d[j]);
      EXPECT_NEAR(second, (fp.d[j] - fm.d[j]) / (2 * h), 1e-7) << i << "," << j;
    }
  }
}

TEST(TransitFraction, EndsAndStraightLine) {
  EXPECT_NEAR(fraction(r0).s, 0.0, 1e-15);
  EXPECT_NEAR(fraction(r1).s, 1.0, 1e-15);
  for (double t : {0.2, 0.5, 0.85}) {
    vec3 q;
    for (int i = 0; i < n; ++i) q[i] = r0[i] + t * (r1[i] - r0[i]);
    EXPECT_NEAR(fraction(q).s, t, 1e-14);
  }
  // At an end only the gradient of the nearer end's term is written.
  const fraction_at f = fraction(r0);
  const vec3 p1 = minus(r0, r1);
  const double n1 = p1[0] * p1[0] + p1[1] * p1[1] + p1[2] * p1[2];
  for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(f.d[i], -p1[i] / n1);
}

TEST(TransitCorrection, LandsOnTheTarget) {
  // A line roughly along the segment from R0 to R1 passes every fraction.
  const vec3 q = {1.9, 1.6, 0.6}, dir = {1.2, -0.8, 0.3};
  for (double t : {0.25, 0.5, 0.6}) {
    const vec3 p0 = minus(q, r0), p1 = minus(q, r1);
    double x = 0.0;
    ASSERT_TRUE(path_transit_correction(p0.data(), p1.data(), dir.data(), &x, t, n)) << t;
    vec3 moved;
    for (int i = 0; i < n; ++i) moved[i] = q[i] + x * dir[i];
    EXPECT_NEAR(fraction(moved).s, t, 1e-12) << t;
  }
}

TEST(TransitCorrection, NoPointOfTheFractionOnTheLine) {
  // On the perpendicular bisector both ends are equally far at every x: the
  // fraction is 1/2 along the whole line.
  const vec3 p0 = {0.5, 0.5, 0.0}, p1 = {-0.5, 0.5, 0.0}, dir = {0.0, 1.0, 0.0};
  double x = 123.0;
  EXPECT_FALSE(path_transit_correction(p0.data(), p1.data(), dir.data(), &x, 0.3, n));
  EXPECT_EQ(x, 123.0);
  // t = 1/2 makes the equation linear; a direction along the bisector has
  // no linear term either.
  EXPECT_FALSE(path_transit_correction(p0.data(), p1.data(), dir.data(), &x, 0.5, n));
  EXPECT_EQ(x, 123.0);
  // A line that does cross the target surface still gives its root.
  const vec3 across = {1.0, 0.0, 0.0};
  ASSERT_TRUE(path_transit_correction(p0.data(), p1.data(), across.data(), &x, 0.3, n));
  const vec3 q0 = {p0[0] + x, p0[1], p0[2]}, q1 = {p1[0] + x, p1[1], p1[2]};
  fraction_at f;
  EXPECT_NEAR(path_transit_coordinate(q0.data(), q1.data(), f.d.data(), f.d2.data(), &f.c1, &f.c2,
                                      &f.c3, n),
              0.3, 1e-12);
}

} // namespace
} // namespace molvane
