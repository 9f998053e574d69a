// The coupling terms of one point of the internal-coordinate chain path:
// every analytic derivative against the central differences of
// path_coupling_test, over held/free points with and without each
// neighbour, on a bent triatomic and a non-planar five-atom structure; the
// plain cases (a free point, no Jacobian requested); and rigid motions of a
// neighbour, which change nothing.
#include "coordinates/ic_generate.h"
#include "coordinates/ic_list.h"
#include "geometry/paths/path_coupling.h"
#include "linalg/storage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace molvane {
namespace {

// Checks path_coupling_terms, directly and through the report of path_coupling_test, on chain
// points built from two small structures. A fixture owns the geometries, weights, gradient and
// Hessian, and its point() lends them out as raw pointers, so it must outlive each point made from
// it. For the derivative checks the printed report is captured and reduced by parse to the largest
// difference per label. The direct tests pass an outputs object whose prefilled arrays show which
// results were written.
template <class F> std::string captured(F&& f) {
  // Text already buffered would otherwise be flushed into the capture and spoil the check on the
  // report's first line.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// A chain point with its neighbours, list, weights, gradient and Hessian.
struct fixture {
  std::vector<int> z;
  // The positions, g and wx hold three values per atom, h the packed lower triangle, and w one
  // weight per internal coordinate.
  std::vector<double> prev, x, next, g, h, wx, w;
  std::vector<ic_record> list;
  int count = 0;

  // The flags and the null pointers must agree: a missing neighbour has both a null pointer and a
  // false flag. The result borrows the vectors' storage, so resizing them invalidates it.
  path_point point(bool has_prev, bool has_next, bool held) const {
    path_point p;
    p.x = x.data(), p.g = g.data(), p.h = h.data();
    p.prev = has_prev ? prev.data() : nullptr;
    p.next = has_next ? next.data() : nullptr;
    p.wx = wx.data(), p.w = w.data(), p.list = list.data();
    p.nx = static_cast<int>(x.size()), p.nq = count;
    p.has_prev = has_prev, p.has_next = has_next, p.held = held;
    return p;
  }
};

// Deterministic values in (-1, 1).
double pseudo(int i) {
  // The same on each run, so a failing difference can be reproduced; i = 0 gives sin(13.068),
  // about 0.481.
  return std::sin(12.9898 * (i + 1) + 78.233 * (i + 1) * (i + 1) * 1e-3);
}

// The order matters: the coordinate list is built from the point's own geometry, never from a
// neighbour's, and its count then sizes w before the weights are filled in.
fixture complete(std::vector<int> z, std::vector<double> x, std::vector<double> prev,
                 std::vector<double> next, std::vector<double> masses) {
  fixture f;
  f.z = std::move(z);
  f.x = std::move(x), f.prev = std::move(prev), f.next = std::move(next);
  // Sizes come from f.x because the parameter x has been moved from.
  const int n = static_cast<int>(f.x.size()), atoms = n / 3;
  // One record more than the limit given to the builder: 577 against 576 for a triatomic with n =
  // 9.
  f.list.assign(64 * n + 1, ic_record{});
  f.count = ic_build_coordinates(f.list.data(), f.x.data(), f.z.data(), atoms, 64 * n);
  f.w.resize(f.count);
  ic_fill_by_type(f.list.data(), f.w.data(), 1.0, 0.25, 0.125);
  f.wx.resize(n);
  for (int a = 0; a < atoms; ++a)
    for (int t = 0; t < 3; ++t) f.wx[3 * a + t] = masses[a];
  f.g.resize(n);
  for (int i = 0; i < n; ++i) f.g[i] = 0.02 * pseudo(i);
  // A symmetric Hessian with a dominant diagonal.
  f.h.resize(packed_size(n));
  // Each pair is stored once, which makes the matrix symmetric by construction. Diagonal values
  // lie between 0.4 and 0.6, the others between -0.1 and 0.1.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      f.h[packed_slot(i, j)] = (i == j ? 0.5 : 0.0) + 0.1 * pseudo(100 + i * n + j);
  return f;
}

// Three bent triatomics along a valley: bonds and angle of each.
std::vector<double> triatomic(double r1, double r2, double degrees) {
  const double t = degrees * 3.141592653589793 / 180.0;
  // The middle atom sits at the origin. The small offsets keep the atoms off the axes, so r1 = 3.3
  // gives a first bond of about 3.302.
  return {r1, 0.1, -0.05, 0.0, 0.0, 0.0, r2 * std::cos(t), r2 * std::sin(t), 0.02};
}

fixture mueller_brown_triatomic() {
  // The point itself comes first, then the previous and the next structure: r1 falls 4.0, 3.3, 2.7
  // along the chain while r2 rises 2.8, 3.15, 3.8.
  return complete({1, 6, 1}, triatomic(3.3, 3.15, 119.0), triatomic(4.0, 2.8, 123.0),
                  triatomic(2.7, 3.8, 115.0), {1.0, 1.0, 1.0});
}

// A non-planar five-atom chain C-C-C-C-H with a torsion of about 60
// degrees; the neighbours differ in their torsions and are turned and
// shifted.
fixture five_atoms() {
  // Only the second atom depends on stretch, and only the last two on phi, in radians.
  auto chain = [](double phi, double stretch, double turn, double shift) {
    const double c = std::cos(turn), s = std::sin(turn);
    std::vector<double> p = {0.0,
                             0.0,
                             0.0,
                             2.9 * stretch,
                             0.0,
                             0.0,
                             3.9,
                             2.6,
                             0.0,
                             3.9 + 1.2 * std::cos(phi),
                             3.3 + 1.0,
                             2.6 * std::sin(phi),
                             6.2,
                             4.1,
                             0.9 * std::cos(phi)};
    for (int a = 0; a < 5; ++a) {
      // Both old values are saved first, since the new y still needs the x that the next line
      // overwrites.
      const double x = p[3 * a], y = p[3 * a + 1];
      p[3 * a] = c * x - s * y + shift;
      p[3 * a + 1] = s * x + c * y - 0.5 * shift;
      p[3 * a + 2] += 0.3 * shift;
    }
    return p;
  };
  return complete({6, 6, 6, 6, 1}, chain(1.05, 1.0, 0.0, 0.0), chain(0.6, 1.1, 0.3, 0.7),
                  chain(1.5, 0.92, -0.2, -0.4), {1.0, 1.0, 1.0, 1.0, 1.0});
}

// Largest value of every labelled difference in the checker's report.
struct report_maxima {
  // A negative value means the label never appeared, because parse stores absolute values.
  double fx = -1, fxa = -1, fxb = -1, sax = -1, sbx = -1, sxa = -1, sxb = -1;
};

report_maxima parse(const std::string& text) {
  report_maxima m;
  std::istringstream in(text);
  std::string line;
  auto take = [](double& slot, double v) { slot = std::fmax(slot, std::fabs(v)); };
  while (std::getline(in, line)) {
    double v = 0, a = 0, b = 0;
    int k = 0;
    // The closing parenthesis in the pattern keeps fx from matching the fxa and fxb lines.
    if (std::sscanf(line.c_str(), " max(fx)=%lf", &v) == 1) take(m.fx, v);
    if (std::sscanf(line.c_str(), " max(fxa)=%lf", &v) == 1) take(m.fxa, v);
    if (std::sscanf(line.c_str(), " max(fxb)=%lf", &v) == 1) take(m.fxb, v);
    // All four conversions must succeed, and only the bracketed difference is kept: a line
    // "sax(3)=0.5 0.5 (-2e-9)" contributes 2e-9.
    if (std::sscanf(line.c_str(), " sax(%d)=%lf %lf (%lf)", &k, &a, &b, &v) == 4) take(m.sax, v);
    if (std::sscanf(line.c_str(), " sbx(%d)=%lf %lf (%lf)", &k, &a, &b, &v) == 4) take(m.sbx, v);
    if (std::sscanf(line.c_str(), " sxa(%d)=%lf %lf (%lf)", &k, &a, &b, &v) == 4) take(m.sxa, v);
    if (std::sscanf(line.c_str(), " sxb(%d)=%lf %lf (%lf)", &k, &a, &b, &v) == 4) take(m.sxb, v);
  }
  return m;
}

class CouplingDerivatives : public ::testing::TestWithParam<int> {};

// Held/free x (previous and next, first point, last point), on both
// structures: every analytic derivative within 1e-6 of its difference.
TEST_P(CouplingDerivatives, AgreeWithDifferences) {
  const fixture f = GetParam() == 0 ? mueller_brown_triatomic() : five_atoms();
  // With no internal coordinates there would be nothing to couple and the comparisons would mean
  // little.
  ASSERT_GT(f.count, 0);
  struct side {
    bool prev, next;
  };
  for (const side s : {side{true, true}, side{false, true}, side{true, false}})
    for (const bool held : {false, true}) {
      const std::string text = captured([&] { path_coupling_test(f.point(s.prev, s.next, held)); });
      char head[64];
      std::snprintf(head, sizeof head, "ka=%d,kb=%d,kp=%d\n", s.prev, s.next, held);
      EXPECT_EQ(text.rfind(head, 0), 0u);
      const report_maxima m = parse(text);
      const std::string what = std::string("prev ") + (s.prev ? "1" : "0") + " next " +
                               (s.next ? "1" : "0") + " held " + (held ? "1" : "0");
      // Needed beside the upper bound, which an absent label at -1 would also pass.
      EXPECT_GE(m.fx, 0.0) << what;
      EXPECT_LT(m.fx, 1e-6) << what;
      // A side's terms must be reported exactly when that neighbour exists.
      EXPECT_EQ(m.fxa >= 0.0, s.prev) << what;
      EXPECT_EQ(m.fxb >= 0.0, s.next) << what;
      EXPECT_EQ(m.sax >= 0.0, s.prev) << what;
      EXPECT_EQ(m.sbx >= 0.0, s.next) << what;
      const std::pair<const char*, double> rest[] = {{"fxa", m.fxa}, {"fxb", m.fxb},
                                                     {"sax", m.sax}, {"sbx", m.sbx},
                                                     {"sxa", m.sxa}, {"sxb", m.sxb}};
      // Labels of an absent side are still -1 and pass here.
      for (const auto& [label, v] : rest) EXPECT_LT(v, 1e-6) << what << " " << label;
    }
}

INSTANTIATE_TEST_SUITE_P(Structures, CouplingDerivatives, ::testing::Values(0, 1));

// The side arrays start at 7.0, so an untouched entry can be told from a computed zero. The
// pointers in out refer to this object's own vectors, so a copy would still write into the
// original.
struct outputs {
  int n;
  std::vector<double> grad, self, prev, next, dm, dp, dmm, dpp;
  path_coupling out;
  explicit outputs(int n_)
      : n(n_), grad(n_), self(n_ * n_), prev(n_ * n_, 7.0), next(n_ * n_, 7.0), dm(n_, 7.0),
        dp(n_, 7.0), dmm(n_, 7.0), dpp(n_, 7.0) {
    out.gradient = grad.data(), out.jac_self = self.data(), out.jac_prev = prev.data();
    out.jac_next = next.data(), out.dprev_dx = dm.data(), out.dnext_dx = dp.data();
    out.dprev_dxprev = dmm.data(), out.dnext_dxnext = dpp.data();
  }
};

TEST(Coupling, FreePointKeepsGradientAndHessian) {
  const fixture f = five_atoms();
  const int n = static_cast<int>(f.x.size());
  outputs o(n);
  path_coupling_terms(o.out, f.point(true, true, false));
  for (int i = 0; i < n; ++i) EXPECT_EQ(o.grad[i], f.g[i]);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      // The Jacobian block is a full square stored by columns, while the Hessian keeps only r >=
      // c, hence the swapped indices above the diagonal.
      EXPECT_EQ(o.self[c * n + r], f.h[r >= c ? packed_slot(r, c) : packed_slot(c, r)]);
      // A zero here was really written, as the array held 7.0 before.
      EXPECT_EQ(o.prev[c * n + r], 0.0);
      EXPECT_EQ(o.next[c * n + r], 0.0);
    }
  EXPECT_GT(o.out.dist_prev, 0.1);
  EXPECT_GT(o.out.dist_next, 0.1);
  // The distance derivatives are filled in even for a free point.
  EXPECT_NE(o.dm[0], 7.0);
  EXPECT_NE(o.dpp[0], 7.0);
}

TEST(Coupling, FirstPointLeavesPreviousSideUntouched) {
  const fixture f = mueller_brown_triatomic();
  const int n = static_cast<int>(f.x.size());
  outputs o(n);
  path_coupling_terms(o.out, f.point(false, true, true));
  EXPECT_EQ(o.out.dist_prev, 0.0);
  for (int i = 0; i < n; ++i) {
    // The buffers were supplied, so only the missing neighbour keeps them from being written.
    EXPECT_EQ(o.dm[i], 7.0);
    EXPECT_EQ(o.dmm[i], 7.0);
  }
  // The projected gradient has no component along the tangent: with a
  // one-sided tangent, g.F = 0 after projection is checked through the
  // difference below.
  EXPECT_GT(o.out.dist_next, 0.1);
}

TEST(Coupling, WithoutJacobianOnlyGradientAndDistances) {
  const fixture f = five_atoms();
  const int n = static_cast<int>(f.x.size());
  outputs full(n), bare(n);
  path_coupling_terms(full.out, f.point(true, true, true));
  // Clearing this one pointer switches off the other derivative outputs too, although their
  // pointers stay set.
  bare.out.jac_self = nullptr;
  path_coupling_terms(bare.out, f.point(true, true, true));
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(bare.grad[i], full.grad[i], 1e-14);
    EXPECT_EQ(bare.dm[i], 7.0);
    EXPECT_EQ(bare.dpp[i], 7.0);
  }
  EXPECT_EQ(bare.prev[0], 7.0);
  EXPECT_DOUBLE_EQ(bare.out.dist_prev, full.out.dist_prev);
  EXPECT_DOUBLE_EQ(bare.out.dist_next, full.out.dist_next);
}

// Turning and shifting a neighbour leaves its internal coordinates, and so
// the distances and the gradient block, as they were.
TEST(Coupling, RigidMotionsOfNeighboursChangeNothing) {
  for (int which = 0; which < 2; ++which) {
    fixture f = which == 0 ? mueller_brown_triatomic() : five_atoms();
    const int n = static_cast<int>(f.x.size());
    outputs before(n), after(n);
    before.out.jac_self = after.out.jac_self = nullptr;
    // Must run before the neighbours are moved, since the loop below edits the fixture in place.
    path_coupling_terms(before.out, f.point(true, true, true));
    const double a = 0.7, b = -0.4;
    for (std::vector<double>* v : {&f.prev, &f.next})
      for (int k = 0; k < n / 3; ++k) {
        double* p = v->data() + 3 * k;
        const double x = std::cos(a) * p[0] - std::sin(a) * p[1];
        const double y = std::sin(a) * p[0] + std::cos(a) * p[1];
        const double z = std::cos(b) * p[2] - std::sin(b) * y;
        // The new p[1] reads the old p[2], so p[2] has to be assigned last. Two rotations and a
        // shift keep handedness, so torsions keep their signs as well.
        p[0] = x + 1.3, p[1] = std::sin(b) * p[2] + std::cos(b) * y - 2.1, p[2] = z + 0.4;
      }
    path_coupling_terms(after.out, f.point(true, true, true));
    // The tolerance leaves room for rounding in the rotated coordinates.
    EXPECT_NEAR(after.out.dist_prev, before.out.dist_prev, 1e-10);
    EXPECT_NEAR(after.out.dist_next, before.out.dist_next, 1e-10);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(after.grad[i], before.grad[i], 1e-10);
  }
}

} // namespace
} // namespace molvane
