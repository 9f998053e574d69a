// Stretch, bend and torsion primitives and the list operations: the worked
// values, the null conventions, and every first and second derivative
// against central differences for all five coordinate types.
#include "coordinates/ic_linear_bend.h"
#include "coordinates/ic_list.h"
#include "coordinates/ic_primitives.h"
#include "coordinates/ic_values.h"
#include "tests/coordinates/ic_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace ic_test;

TEST(IcPrimitives, WorkedValues) {
  const double o[3] = {0, 0, 0}, p345[3] = {3, 4, 0};
  double ri[3], rj[3];
  EXPECT_DOUBLE_EQ(ic_stretch_first(o, p345, ri, rj), 5.0);
  EXPECT_DOUBLE_EQ(ri[0], -0.6);
  EXPECT_DOUBLE_EQ(ri[1], -0.8);
  EXPECT_EQ(ri[2], 0.0);
  EXPECT_DOUBLE_EQ(rj[0], 0.6);
  EXPECT_DOUBLE_EQ(rj[1], 0.8);

  const double x1[3] = {1, 0, 0}, y1[3] = {0, 1, 0}, back[3] = {-1, 0.0001, 0};
  EXPECT_DOUBLE_EQ(ic_bend_value(x1, o, y1), pi / 2);
  EXPECT_DOUBLE_EQ(ic_bend_value(x1, o, back), pi - std::atan(0.0001));
  // Full accuracy next to a right angle as well.
  const double tilt[3] = {1e-9, 1, 0};
  EXPECT_NEAR(ic_bend_value(x1, o, tilt), pi / 2 - 1e-9, 1e-15);

  const double z1[3] = {0, 0, 1};
  const double l[3] = {0.5, std::sqrt(0.75), 1}, mirror[3] = {0.5, -std::sqrt(0.75), 1};
  const double trans[3] = {-1, 0, 1}, cis[3] = {1, 0, 1};
  EXPECT_NEAR(ic_torsion_value(x1, o, z1, l), -pi / 3, 1e-15);
  EXPECT_NEAR(ic_torsion_value(x1, o, z1, mirror), pi / 3, 1e-15);
  EXPECT_EQ(ic_torsion_value(x1, o, z1, trans), pi);
  const double c = ic_torsion_value(x1, o, z1, cis);
  EXPECT_EQ(c, 0.0);
  EXPECT_FALSE(std::signbit(c));
}

TEST(IcPrimitives, NullConventionsAndThinEntries) {
  const double p[4][3] = {{1.1, 0.2, -0.3}, {0, 0, 0}, {0.1, -0.2, 1.4}, {1.0, 0.9, 1.8}};
  const double sentinel = 12345.0;
  double rows[4][3], sub[78];
  auto reset = [&] {
    for (auto& r : rows)
      for (double& v : r) v = sentinel;
    for (double& v : sub) v = sentinel;
  };
  auto untouched = [&](const double* a, int n) {
    for (int t = 0; t < n; ++t)
      if (a[t] != sentinel) return false;
    return true;
  };
  // Row i null: nothing written, even with sub-blocks given.
  reset();
  const double value =
      ic_torsion(p[0], p[1], p[2], p[3], nullptr, rows[1], rows[2], rows[3], sub, sub + 6, sub + 15,
                 sub + 21, sub + 30, sub + 39, sub + 45, sub + 54, sub + 63, sub + 72);
  EXPECT_TRUE(untouched(&rows[0][0], 12));
  EXPECT_TRUE(untouched(sub, 78));
  EXPECT_EQ(value, ic_torsion_value(p[0], p[1], p[2], p[3]));
  // (0,0) null: rows only.
  reset();
  double first[4][3];
  EXPECT_EQ(ic_torsion(p[0], p[1], p[2], p[3], rows[0], rows[1], rows[2], rows[3], nullptr, sub + 6,
                       sub + 15, sub + 21, sub + 30, sub + 39, sub + 45, sub + 54, sub + 63,
                       sub + 72),
            value);
  EXPECT_TRUE(untouched(sub, 78));
  EXPECT_EQ(ic_torsion_first(p[0], p[1], p[2], p[3], first[0], first[1], first[2], first[3]),
            value);
  for (int a = 0; a < 4; ++a)
    for (int t = 0; t < 3; ++t) EXPECT_EQ(first[a][t], rows[a][t]);
  // Outputs are overwritten, not accumulated: a second call gives the same.
  double again[4][3];
  for (auto& r : again)
    for (double& v : r) v = 7.0;
  ic_torsion_first(p[0], p[1], p[2], p[3], again[0], again[1], again[2], again[3]);
  for (int a = 0; a < 4; ++a)
    for (int t = 0; t < 3; ++t) EXPECT_EQ(again[a][t], rows[a][t]);

  EXPECT_EQ(ic_bend_first(p[0], p[1], p[2], rows[0], rows[1], rows[2]),
            ic_bend_value(p[0], p[1], p[2]));
  EXPECT_EQ(ic_stretch_first(p[0], p[1], rows[0], rows[1]), ic_stretch_value(p[0], p[1]));
}

TEST(IcPrimitives, ListOperations) {
  // Wrapping: torsions only, one shift each way.
  const auto list = make_list({{3, 0, 1, 2, 3},
                               {3, 0, 1, 2, 3},
                               {3, 0, 1, 2, 3},
                               {3, 0, 1, 2, 3},
                               {2, 0, 1, 2, -1},
                               {4, 0, 1, 2, 3}});
  double v[6] = {3.5, -3.5, pi, -pi, 3.5, 3.5};
  ic_wrap_torsions(list.data(), v);
  EXPECT_EQ(v[0], 3.5 - 6.283185307179586);
  EXPECT_EQ(v[1], -3.5 + 6.283185307179586);
  EXPECT_EQ(v[2], pi);
  EXPECT_EQ(v[3], pi);
  EXPECT_EQ(v[4], 3.5);
  EXPECT_EQ(v[5], 3.5);

  const auto types = make_list({{1, 0, 1, -1, -1},
                                {2, 0, 1, 2, -1},
                                {3, 0, 1, 2, 3},
                                {4, 0, 1, 2, 3},
                                {5, 0, 1, 2, 3},
                                {7, 0, 1, 2, 3}});
  double w[6] = {-1, -1, -1, -1, -1, -1};
  ic_fill_by_type(types.data(), w, 1.0, 0.5, 0.125);
  const double expect[6] = {1.0, 0.5, 0.125, 0.125, 0.125, -1};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(w[k], expect[k]) << k;

  // ic_evaluate: values only without derivative arrays; type 7 keeps its
  // entry and gets cleared blocks; an empty list writes nothing.
  const double x[12] = {1.1, 0.2, -0.3, 0, 0, 0, 0.1, -0.2, 1.4, 1.0, 0.9, 1.8};
  double q[6] = {9, 9, 9, 9, 9, 9};
  ic_evaluate(types.data(), x, q, nullptr, nullptr);
  EXPECT_EQ(q[0], ic_stretch_value(x, x + 3));
  EXPECT_EQ(q[1], ic_bend_value(x, x + 3, x + 6));
  EXPECT_EQ(q[2], ic_torsion_value(x, x + 3, x + 6, x + 9));
  EXPECT_EQ(q[3], ic_bend1_value(x, x + 3, x + 6, x + 9));
  EXPECT_EQ(q[4], ic_bend2_value(x, x + 3, x + 6, x + 9));
  EXPECT_EQ(q[5], 9.0);
  std::vector<double> b(6 * 12, 5.0), h(6 * 78, 5.0);
  ic_evaluate(types.data(), x, q, b.data(), h.data());
  for (int t = 0; t < 12; ++t) EXPECT_EQ(b[5 * 12 + t], 0.0);
  for (int t = 0; t < 78; ++t) EXPECT_EQ(h[5 * 78 + t], 0.0);
  // A stretch fills rows i, j and sub-blocks (0,0), (1,0), (1,1) only.
  for (int t = 6; t < 12; ++t) EXPECT_EQ(b[t], 0.0);
  for (int t = 21; t < 78; ++t) EXPECT_EQ(h[t], 0.0);
  // Second derivatives without first: cleared, not filled.
  std::fill(h.begin(), h.end(), 5.0);
  ic_evaluate(types.data(), x, q, nullptr, h.data());
  for (double e : h) EXPECT_EQ(e, 0.0);
  const auto empty = make_list({});
  q[0] = 9;
  ic_evaluate(empty.data(), x, q, b.data(), h.data());
  EXPECT_EQ(q[0], 9.0);
}

// Element (P a, Q b) of a stored second-derivative block.
double stored(const double* h, int P, int a, int Q, int b) {
  if (P == Q) {
    const int hi = std::max(a, b), lo = std::min(a, b);
    return h[ic_subblock_offset(P, P) + hi * (hi + 1) / 2 + lo];
  }
  if (P > Q) return h[ic_subblock_offset(P, Q) + 3 * a + b];
  return h[ic_subblock_offset(Q, P) + 3 * b + a];
}

// Central differences (h = 1e-5) of the value against every row element and
// of the rows against every stored second-derivative element, in storage
// order; torsion differences wrapped.
void check_derivatives(const ic_record& r, const std::vector<double>& x0, const char* what) {
  SCOPED_TRACE(what);
  const auto list = make_list({r});
  double q0;
  double b0[12], h0[78];
  ic_evaluate(list.data(), x0.data(), &q0, b0, h0);
  const int atoms = ic_atoms_of_type(r.type);
  const double step = 1e-5;
  // Tolerances relative to the largest derivative of each order: near a
  // straight angle the derivatives grow as 1/sin and the difference error
  // with them.
  double bmax = 1.0, hmax = 1.0;
  for (double v : b0) bmax = std::max(bmax, std::fabs(v));
  for (double v : h0) hmax = std::max(hmax, std::fabs(v));
  auto wrap = [&](double d) {
    if (r.type != 3) return d;
    if (d > pi) d -= 2 * pi;
    if (d < -pi) d += 2 * pi;
    return d;
  };
  for (int Q = 0; Q < atoms; ++Q)
    for (int b = 0; b < 3; ++b) {
      std::vector<double> xp = x0, xm = x0;
      const int c = 3 * ic_atom(r, Q) + b;
      xp[c] += step;
      xm[c] -= step;
      double qp, qm, bp[12], bm[12], hp[78], hm[78];
      ic_evaluate(list.data(), xp.data(), &qp, bp, hp);
      ic_evaluate(list.data(), xm.data(), &qm, bm, hm);
      const double fd = wrap(qp - qm) / (2 * step);
      EXPECT_NEAR(b0[3 * Q + b], fd, 1e-7 * bmax) << "row " << Q << b;
      for (int P = 0; P < atoms; ++P)
        for (int a = 0; a < 3; ++a) {
          if (P < Q || (P == Q && a < b)) continue; // the stored lower triangle
          const double fd2 = (bp[3 * P + a] - bm[3 * P + a]) / (2 * step);
          EXPECT_NEAR(stored(h0, P, a, Q, b), fd2, 1e-6 * hmax)
              << "element (" << P << a << "," << Q << b << ")";
        }
    }
  // Rows sum to zero (every reference is another atom here).
  for (int t = 0; t < 3; ++t)
    EXPECT_NEAR(b0[t] + b0[3 + t] + b0[6 + t] + b0[9 + t], 0.0,
                1e-12 * (std::fabs(b0[t]) + std::fabs(b0[3 + t]) + std::fabs(b0[6 + t]) +
                         std::fabs(b0[9 + t])));
  if (r.type == 3) {
    for (int t = 45; t < 54; ++t) EXPECT_EQ(h0[t], 0.0);
  }
}

TEST(IcPrimitives, DerivativesMatchCentralDifferences) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> length(1.6, 3.0), angle(35 * deg, 150 * deg),
      torsion(-pi, pi), shift(-2, 2);
  // Four atoms from internal parameters: r01, r12, r23, angles 0-1-2 and
  // 1-2-3, torsion 0-1-2-3, then a random offset.
  auto build = [&](double a012, double a123, double phi) {
    std::vector<double> x = {0, 0, 0};
    const double r01 = length(rng), r12 = length(rng), r23 = length(rng);
    add_point(x, {r01, 0, 0});
    const double dummy[3] = {0, 1, 0};
    add_point(x, place(dummy, x.data(), x.data() + 3, r12, a012, 0.7));
    add_point(x, place(x.data(), x.data() + 3, x.data() + 6, r23, a123, phi));
    const double o[3] = {shift(rng), shift(rng), shift(rng)};
    for (size_t t = 0; t < x.size(); ++t) x[t] += o[t % 3];
    return x;
  };
  struct row {
    const char* what;
    std::vector<int> types;
    double a012, a123, phi; // NaN: random
  };
  const double rnd = std::nan("");
  const std::vector<row> table = {
      {"general", {1, 2, 3, 4, 5}, rnd, rnd, rnd},
      {"general", {1, 2, 3, 4, 5}, rnd, rnd, rnd},
      {"general", {1, 2, 3, 4, 5}, rnd, rnd, rnd},
      {"general", {1, 2, 3, 4, 5}, rnd, rnd, rnd},
      {"torsion near +pi", {3}, rnd, rnd, pi - 1e-6},
      {"torsion near -pi", {3}, rnd, rnd, -pi + 1e-6},
      {"torsion at pi/2", {3}, rnd, rnd, pi / 2},
      {"bend near pi", {2}, 179.0 * deg, rnd, rnd},
      {"linear-bend arm at 178 degrees", {4, 5}, rnd, 178.0 * deg, rnd},
      {"linear-bend arm at 179.9 degrees", {4, 5}, rnd, 179.9 * deg, rnd},
      {"linear-bend arm bent back", {4, 5}, rnd, 150.0 * deg, rnd},
  };
  for (const row& t : table)
    for (int repeat = 0; repeat < 3; ++repeat) {
      const double a012 = std::isnan(t.a012) ? angle(rng) : t.a012;
      const double a123 = std::isnan(t.a123) ? angle(rng) : t.a123;
      const double phi = std::isnan(t.phi) ? torsion(rng) : t.phi;
      const auto x = build(a012, a123, phi);
      for (int type : t.types) {
        ic_record r{type, 0, 1, 2, 3};
        if (type == 1) r = {1, 0, 1, -1, -1};
        if (type == 2) r = {2, 0, 1, 2, -1};
        // A linear bend's near-straight angle is j-k-l: atoms 1-2-3 here,
        // the reference atom 0 hangs on atom 1.
        check_derivatives(r, x, t.what);
      }
    }
}

TEST(IcPrimitives, PlaceHelperUsesThisProgramsTorsionSign) {
  const double a[3] = {1, 0, 0}, b[3] = {0, 0, 0}, c[3] = {0, 0, 1};
  const auto d = place(a, b, c, 1.3, 100 * deg, 40 * deg);
  EXPECT_NEAR(ic_torsion_value(a, b, c, d.data()), 40 * deg, 1e-13);
  EXPECT_NEAR(ic_bend_value(b, c, d.data()), 100 * deg, 1e-13);
  EXPECT_NEAR(ic_stretch_value(c, d.data()), 1.3, 1e-13);
}

} // namespace
} // namespace molvane
