// The two linear-bend components: worked values with an atom and with the
// fixed axis as reference, the fixed-axis derivatives, the axis
// choice (a full tie included), reflection, and the null conventions.
#include "coordinates/ic_linear_bend.h"
#include "coordinates/ic_list.h"
#include "tests/coordinates/ic_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace molvane {
namespace {

using namespace ic_test;

const double ref_i[3] = {1.2, 1.0, 0.3}, ref_j[3] = {0.1, 0.2, -0.1}, ref_k[3] = {-1.3, -0.1, 0.05},
             ref_l[3] = {-2.6, -0.35, 0.3};

using full_form = double (*)(const double*, const double*, const double*, const double*, double*,
                             double*, double*, double*, double*, double*, double*, double*, double*,
                             double*, double*, double*, double*, double*);

struct result {
  double value;
  double rows[4][3];
  double sub[78];
};

result evaluate(full_form f, const double* i, const double* j, const double* k, const double* l) {
  result r{};
  double* s = r.sub;
  r.value = f(i, j, k, l, r.rows[0], r.rows[1], r.rows[2], r.rows[3], s, s + 6, s + 15, s + 21,
              s + 30, s + 39, s + 45, s + 54, s + 63, s + 72);
  return r;
}

double element(const double* h, int P, int a, int Q, int b) {
  if (P == Q) {
    const int hi = std::max(a, b), lo = std::min(a, b);
    return h[ic_subblock_offset(P, P) + hi * (hi + 1) / 2 + lo];
  }
  if (P > Q) return h[ic_subblock_offset(P, Q) + 3 * a + b];
  return h[ic_subblock_offset(Q, P) + 3 * b + a];
}

TEST(IcLinearBend, WorkedValuesAndFixedAxis) {
  struct row {
    const char* what;
    full_form full;
    double (*value)(const double*, const double*, const double*, const double*);
    bool axis;
    double expected;
  };
  const row table[] = {
      {"bend-1, atom reference", ic_bend1, ic_bend1_value, false, 1.6159037630},
      {"bend-2, atom reference", ic_bend2, ic_bend2_value, false, 1.4989513413},
      {"bend-1, fixed axis", ic_bend1, ic_bend1_value, true, 1.5500578967},
      {"bend-2, fixed axis", ic_bend2, ic_bend2_value, true, 1.4885079471},
  };
  for (const row& t : table) {
    SCOPED_TRACE(t.what);
    const double* i = t.axis ? ref_j : ref_i;
    EXPECT_NEAR(t.value(i, ref_j, ref_k, ref_l), t.expected, 5e-11);

    // Value-only and first-derivative forms give the full form's value.
    const double sentinel = 4321.0;
    result r;
    for (auto& v : r.rows)
      for (double& e : v) e = sentinel;
    for (double& e : r.sub) e = sentinel;
    double* s = r.sub;
    r.value = t.full(i, ref_j, ref_k, ref_l, r.rows[0], r.rows[1], r.rows[2], r.rows[3], s, s + 6,
                     s + 15, s + 21, s + 30, s + 39, s + 45, s + 54, s + 63, s + 72);
    EXPECT_EQ(r.value, t.value(i, ref_j, ref_k, ref_l));
    double first[4][3];
    for (auto& v : first)
      for (double& e : v) e = sentinel;
    auto first_form = t.full == ic_bend1 ? ic_bend1_first : ic_bend2_first;
    EXPECT_EQ(first_form(i, ref_j, ref_k, ref_l, first[0], first[1], first[2], first[3]), r.value);
    for (int a = 0; a < 4; ++a)
      for (int c = 0; c < 3; ++c) {
        if (t.axis && a == 0) {
          EXPECT_EQ(first[a][c], sentinel); // row i untouched
          EXPECT_EQ(r.rows[a][c], sentinel);
        } else {
          EXPECT_EQ(first[a][c], r.rows[a][c]);
        }
      }
    if (!t.axis) continue;
    // Fixed axis: atom i's sub-blocks are zero, rows j, k, l sum to zero
    // (the axis moves with no atom), and every derivative is that of the
    // value computed with the axis.
    for (int P = 0; P < 4; ++P)
      for (int e = 0; e < (P == 0 ? 6 : 9); ++e)
        EXPECT_EQ(r.sub[ic_subblock_offset(P, 0) + e], 0.0);
    double sum = 0;
    for (int c = 0; c < 3; ++c) sum += std::fabs(r.rows[1][c] + r.rows[2][c] + r.rows[3][c]);
    EXPECT_LT(sum, 1e-12);
    const double h = 1e-5;
    double pts[4][3];
    for (int a = 0; a < 3; ++a) {
      pts[1][a] = ref_j[a], pts[2][a] = ref_k[a], pts[3][a] = ref_l[a];
    }
    for (int Q = 1; Q < 4; ++Q)
      for (int b = 0; b < 3; ++b) {
        double plus[4][3], minus[4][3];
        for (int a = 1; a < 4; ++a)
          for (int c = 0; c < 3; ++c) plus[a][c] = minus[a][c] = pts[a][c];
        plus[Q][b] += h;
        minus[Q][b] -= h;
        const result p = evaluate(t.full, plus[1], plus[1], plus[2], plus[3]);
        const result m = evaluate(t.full, minus[1], minus[1], minus[2], minus[3]);
        EXPECT_NEAR(r.rows[Q][b], (p.value - m.value) / (2 * h), 1e-8) << Q << b;
        for (int P = 1; P < 4; ++P)
          for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(element(r.sub, P, a, Q, b), (p.rows[P][a] - m.rows[P][a]) / (2 * h), 1e-7)
                << P << a << Q << b;
      }
  }
  double axis[3];
  const double arm[3] = {ref_j[0] - ref_k[0], ref_j[1] - ref_k[1], ref_j[2] - ref_k[2]};
  ic_linear_bend_axis(arm, axis);
  EXPECT_EQ(axis[0], 0.0);
  EXPECT_EQ(axis[1], 0.0);
  EXPECT_EQ(axis[2], 1.0);
}

TEST(IcLinearBend, AxisChoice) {
  struct row {
    double a[3];
    double d[3];
  };
  const row table[] = {
      {{1.4, 0.3, -0.15}, {0, 0, 1}}, {{0, 0, 2.0}, {1, 1, 0}}, // two axes tie
      {{0.5, -2.0, 0.5}, {1, 0, 1}},  {{1, 1, 1}, {1, 0, 0}},   // all three tie: x alone
      {{-2, -2, -2}, {1, 0, 0}},
  };
  for (const row& t : table) {
    double d[3];
    ic_linear_bend_axis(t.a, d);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(d[c], t.d[c]);
  }
  // With a along z the axis is (1, 1, 0): the value is that of the same
  // coordinate with the point x_j + (1, 1, 0) as reference atom, and so are
  // the rows of k and l; row j takes the reference atom's row too, since
  // the point moves with x_j.
  const double j[3] = {0, 0, 0}, k[3] = {0, 0, -1.5}, l[3] = {0.05, -0.03, -3.0};
  const double R[3] = {1, 1, 0};
  for (full_form f : {ic_bend1, ic_bend2}) {
    const result fixed = evaluate(f, j, j, k, l);
    const result atom = evaluate(f, R, j, k, l);
    EXPECT_NEAR(fixed.value, atom.value, 1e-15);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(fixed.rows[1][c], atom.rows[0][c] + atom.rows[1][c], 1e-13);
    for (int a = 2; a < 4; ++a)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(fixed.rows[a][c], atom.rows[a][c], 1e-13);
  }
  // A linear molecule along the body diagonal (the full tie) stays finite.
  const double dj[3] = {0, 0, 0}, dk[3] = {1, 1, 1}, dl[3] = {2.0, 2.0, 2.0};
  for (full_form f : {ic_bend1, ic_bend2}) {
    const result r = evaluate(f, dj, dj, dk, dl);
    EXPECT_NEAR(r.value, pi / 2, 1e-12);
    for (int a = 1; a < 4; ++a)
      for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isfinite(r.rows[a][c]));
    for (double e : r.sub) EXPECT_TRUE(std::isfinite(e));
  }
}

TEST(IcLinearBend, StraightReflectedAndNullRow) {
  // j, k, l on a line with k between: both components pi/2.
  const double j[3] = {0.3, -0.2, 0.1}, k[3] = {1.3, 0.3, 0.6}, l[3] = {3.3, 1.3, 1.6};
  EXPECT_NEAR(ic_bend1_value(ref_i, j, k, l), pi / 2, 1e-15);
  EXPECT_NEAR(ic_bend2_value(ref_i, j, k, l), pi / 2, 1e-15);
  // Reflecting l through the plane of i, j, k.
  double u[3], v[3], n[3];
  for (int c = 0; c < 3; ++c) u[c] = ref_i[c] - ref_j[c], v[c] = ref_k[c] - ref_j[c];
  n[0] = u[1] * v[2] - u[2] * v[1], n[1] = u[2] * v[0] - u[0] * v[2],
  n[2] = u[0] * v[1] - u[1] * v[0];
  const double nn = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  double dist = 0, mirror[3];
  for (int c = 0; c < 3; ++c) dist += (ref_l[c] - ref_j[c]) * n[c] / nn;
  for (int c = 0; c < 3; ++c) mirror[c] = ref_l[c] - 2 * dist * n[c] / nn;
  EXPECT_NEAR(ic_bend1_value(ref_i, ref_j, ref_k, mirror), pi - 1.6159037630, 5e-11);
  EXPECT_NEAR(ic_bend2_value(ref_i, ref_j, ref_k, mirror), 1.4989513413, 5e-11);
  // Row i null: nothing written, sub-blocks given or not.
  double rows[3][3], sub[78];
  for (auto& r : rows)
    for (double& e : r) e = 7.0;
  for (double& e : sub) e = 7.0;
  double* s = sub;
  ic_bend1(ref_i, ref_j, ref_k, ref_l, nullptr, rows[0], rows[1], rows[2], s, s + 6, s + 15, s + 21,
           s + 30, s + 39, s + 45, s + 54, s + 63, s + 72);
  for (auto& r : rows)
    for (double e : r) EXPECT_EQ(e, 7.0);
  for (double e : sub) EXPECT_EQ(e, 7.0);
}

TEST(IcLinearBend, EvaluatorPassesTheSameAtomTwice) {
  // A record with i == j evaluated through the list uses the fixed axis and
  // leaves row i cleared.
  std::vector<double> x = {ref_j[0], ref_j[1], ref_j[2], ref_k[0], ref_k[1],
                           ref_k[2], ref_l[0], ref_l[1], ref_l[2]};
  const auto list = make_list({{4, 0, 0, 1, 2}, {5, 0, 0, 1, 2}});
  double q[2], b[24], h[156];
  ic_evaluate(list.data(), x.data(), q, b, h);
  EXPECT_NEAR(q[0], 1.5500578967, 5e-11);
  EXPECT_NEAR(q[1], 1.4885079471, 5e-11);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(b[c], 0.0);
    EXPECT_EQ(b[12 + c], 0.0);
  }
}

} // namespace
} // namespace molvane
