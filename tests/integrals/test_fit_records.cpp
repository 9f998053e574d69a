// Fitting-function records and the primitive lists of a fitting atom: the telling vectors, the
// selections and layouts, the expansion of a solid-harmonic Gaussian, and the adjointness of
// the lists' build and fill.
#include "fit_test_support.h"
#include "integrals/kernels/fit_atom_lists.h"
#include "integrals/kernels/fit_records.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/sph_transform.h"
#include "runtime/mem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace fit_test;

constexpr std::array<double, 3> origin{0.3, -0.2, 0.7};

// A single-primitive atom with one shell of each l in `ls` (coefficient 1 before
// normalisation).
atom_basis one_primitive(double a, const std::vector<int>& ls) {
  std::vector<shell_def> shells;
  for (int l : ls) shells.push_back({l, {1.0}});
  return atom_basis({a}, shells, origin);
}

// Lambda_t(x) of exponent a at P for t = 0..T: (d/dP)^t exp(-a (x - P)^2).
std::vector<double> hermite_gaussians(double a, double x, int T) {
  std::vector<double> h(T + 1);
  h[0] = std::exp(-a * x * x);
  if (T >= 1) h[1] = 2 * a * x * h[0];
  for (int t = 1; t < T; ++t) h[t + 1] = 2 * a * x * h[t] - 2 * a * t * h[t - 1];
  return h;
}

// sum_k vec[k] Lambda_k at r (relative to the centre), for the components of orders <= L.
double expansion_at(const double* vec, int L, double a, const double* r) {
  const auto hx = hermite_gaussians(a, r[0], L), hy = hermite_gaussians(a, r[1], L),
             hz = hermite_gaussians(a, r[2], L);
  double s = 0;
  int k = 0;
  for (int l = 0; l <= L; ++l)
    packed_order_visit(l, [&](int t, int u, int v) { s += vec[k++] * hx[t] * hy[u] * hz[v]; });
  return s;
}

// S_lm(r) of the program's convention: the transform of the monomials' values.
double solid_harmonic(int l, int m, const double* r) {
  std::vector<double> mono, sph(2 * l + 1);
  packed_order_visit(l, [&](int a, int b, int c) {
    mono.push_back(std::pow(r[0], a) * std::pow(r[1], b) * std::pow(r[2], c));
  });
  sph_transform(mono.data(), sph.data(), l, 0);
  return sph[m];
}

TEST(FitRecords, TellingVectors) {
  const double a = 1.7;
  atom_basis atom = one_primitive(a, {0, 1});
  const basis_atom_block& b = atom.block();
  // Shell-type records: f = 1 for l = 0, 1/(2a) for l = 1.
  prim_pair_record* lists[3];
  int counts[2];
  fit_shell_records_build(lists, counts, b, atom.position(), 1);
  fit_shell_records_fill(lists, counts, b);
  ASSERT_EQ(counts[0], 1);
  ASSERT_EQ(counts[1], 1);
  EXPECT_EQ(lists[0][0].herm[0], 1.0);
  EXPECT_DOUBLE_EQ(lists[0][0].K, 34.986836655249725 / (a * std::sqrt(a)));
  EXPECT_EQ(lists[0][0].P[0], origin[0]);
  const double f1 = 0.5 / a;
  const prim_pair_record& p = lists[1][0];
  ASSERT_EQ(p.L, 1);
  // Vector m at m n(1): m = 0 (z) at packed index 3, +1 (x) at 1, -1 (y) at 2.
  const int zpos[3] = {3, 1, 2};
  for (int m = 0; m < 3; ++m)
    for (int k = 0; k < 4; ++k)
      EXPECT_NEAR(p.herm[4 * m + k], k == zpos[m] ? std::sqrt(3.0) * f1 : 0.0, 1e-15)
          << m << " " << k;
  EXPECT_EQ(lists[2], lists[1] + 1);
  EXPECT_EQ(lists[2]->herm, p.herm + 12);
  mem_free(lists[0]);

  // Contracted lists: f = c, the normalised coefficient.
  prim_pair_record** starts;
  int* cnt;
  fit_shell_lists_contracted(&starts, &cnt, b, atom.position(), 0, 1);
  fit_shell_lists_contracted_fill(starts, b);
  ASSERT_EQ(cnt[0], 1);
  EXPECT_EQ(starts[0][0].herm[0], b.coef[0][0]);
  EXPECT_NEAR(starts[1][0].herm[3], std::sqrt(3.0) * b.coef[0][1] * f1, 1e-15);
  mem_free(starts);

  // Primitive records: f = a^(-3/2) (1/(2a))^l, K = 1, all l of the primitive.
  prim_pair_record* prims;
  fit_prim_records_build(&prims, atom.position(), b);
  EXPECT_EQ(prims[0].K, 1.0);
  EXPECT_EQ(prims[0].L, 1);
  EXPECT_DOUBLE_EQ(prims[0].herm[0], 1 / (a * std::sqrt(a)));
  EXPECT_NEAR(prims[0].herm[4 + 3], std::sqrt(3.0) / (a * std::sqrt(a)) / (2 * a), 1e-15);
  EXPECT_EQ(prims[1].herm, prims[0].herm + 4 * 4);
  mem_free(prims);
}

TEST(FitRecords, SelectionsAndShapes) {
  // Exponents 0.5, 1, 2: primitive 0 only in a d shell, 1 in s and p, 2 in s.
  atom_basis atom({0.5, 1.0, 2.0}, {{0, {0, 1, 1}}, {1, {0, 1, 0}}, {2, {1, 0, 0}}}, origin);
  const basis_atom_block& b = atom.block();
  prim_pair_record* lists[4];
  int counts[3];
  fit_shell_records_build(lists, counts, b, atom.position(), 1);
  EXPECT_EQ(counts[0], 2);
  EXPECT_EQ(counts[1], 1);
  EXPECT_EQ(counts[2], 1);
  EXPECT_EQ(lists[0][0].prim_a, 1);
  EXPECT_EQ(lists[0][1].prim_a, 2);
  EXPECT_EQ(lists[1][0].prim_a, 1);
  EXPECT_EQ(lists[2][0].prim_a, 0); // only in the d list
  EXPECT_EQ(lists[2][0].L, 2);
  // Consecutive slices: (2l+1) n(l) doubles per record.
  EXPECT_EQ(lists[0][1].herm, lists[0][0].herm + 1);
  EXPECT_EQ(lists[1][0].herm, lists[0][1].herm + 1);
  EXPECT_EQ(lists[2][0].herm, lists[1][0].herm + 3 * 4);
  EXPECT_EQ(lists[3]->herm, lists[2][0].herm + 5 * 10);
  mem_free(lists[0]);

  // One l: absent l gives count 0 and still a record block.
  const std::int64_t before = mem_available();
  prim_pair_record* one;
  int count = -1;
  fit_records_build(&one, &count, b, atom.position(), 2, 1);
  EXPECT_EQ(count, 1);
  mem_free(one);
  fit_records_build(&one, &count, b, atom.position(), 3, 1);
  EXPECT_EQ(count, 0);
  EXPECT_LT(mem_available(), before);
  mem_free(one);
  EXPECT_EQ(mem_available(), before);

  // Contracted lists by shell, with an extra order in the slices.
  prim_pair_record** starts;
  int* cnt;
  fit_shell_lists_contracted(&starts, &cnt, b, atom.position(), 1, 1);
  EXPECT_EQ(cnt[0], 2);
  EXPECT_EQ(cnt[1], 1);
  EXPECT_EQ(cnt[2], 1);
  EXPECT_EQ(starts[1][0].L, 1);
  EXPECT_EQ(starts[1][0].herm, starts[0][1].herm + 1 * 4); // l = 0 with extra 1: n(1) = 4
  EXPECT_EQ(starts[3]->herm, starts[2][0].herm + 5 * 20);  // l = 2 with extra 1: n(3) = 20
  mem_free(starts);

  // Primitive records: lowest l 0 and largest 2 (mixed) gives 9 vectors of n(2).
  atom_basis mixed({0.8}, {{0, {1}}, {2, {1}}}, origin);
  prim_pair_record* prims;
  fit_prim_records_build(&prims, mixed.position(), mixed.block());
  ASSERT_EQ(prims[0].L, 2);
  EXPECT_EQ(prims[1].herm, prims[0].herm + 9 * 10);
  const double* v = prims[0].herm;
  EXPECT_DOUBLE_EQ(v[0], 1 / (0.8 * std::sqrt(0.8)));
  for (int q = 0; q < 9; ++q)
    for (int k = 0; k < 10; ++k) {
      const int order = k == 0 ? 0 : k < 4 ? 1 : 2;
      const int want = q == 0 ? 0 : q < 4 ? 1 : 2;
      if (order != want) {
        EXPECT_EQ(v[10 * q + k], 0.0) << q << " " << k;
      }
    }
  mem_free(prims);
}

// The vectors are (2a)^-l-scaled expansions of S_lm(r - C) exp(-a |r - C|^2), l = 0..4.
TEST(FitRecords, ExpansionOfSolidHarmonicGaussians) {
  const double a = 0.9;
  atom_basis atom = one_primitive(a, {0, 1, 2, 3, 4});
  prim_pair_record* lists[6];
  int counts[5];
  fit_shell_records_build(lists, counts, atom.block(), atom.position(), 1);
  fit_shell_records_fill(lists, counts, atom.block());
  const double points[3][3] = {{0.3, -0.4, 0.5}, {-0.9, 0.2, 0.1}, {0.05, 0.6, -0.7}};
  for (int l = 0; l <= 4; ++l)
    for (int m = 0; m < 2 * l + 1; ++m)
      for (const auto& r : points) {
        const double* vec = lists[l][0].herm + m * packed_count(l);
        const double want =
            solid_harmonic(l, m, r) * std::exp(-a * (r[0] * r[0] + r[1] * r[1] + r[2] * r[2]));
        EXPECT_NEAR(expansion_at(vec, l, a, r), want, 1e-13) << l << " " << m;
      }
  mem_free(lists[0]);
}

TEST(FitLists, ShapesAndTellingVectors) {
  // Primitive angular momenta (2, 0, 1) in exponent order give list-2 L = (2, 1, 1).
  atom_basis atom({0.5, 1.0, 2.0}, {{0, {0, 1, 0}}, {1, {0, 0, 1}}, {2, {1, 0, 0}}}, origin);
  {
    fit_lists f(atom, nullptr, 2);
    ASSERT_EQ(f.count, 3);
    EXPECT_EQ(f.list2, f.list1 + 4);
    const int L1[3] = {2, 0, 1}, L2[3] = {2, 1, 1};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(f.list1[i].L, L1[i]);
      EXPECT_EQ(f.list2[i].L, L2[i]);
      EXPECT_EQ(f.list1[i].p, atom.block().exponent[i]);
      EXPECT_EQ(f.list1[i].K, 1.0);
      EXPECT_EQ(f.list1[i].herm, f.list1[i].herm2);
      EXPECT_EQ(f.list2[i].herm, f.list2[i].herm2);
    }
    // List-1 vectors, then list-2 vectors, contiguous.
    EXPECT_EQ(f.list1[1].herm, f.list1[0].herm + 2 * 10);
    EXPECT_EQ(f.list1[3].herm, f.list2[0].herm);
    EXPECT_EQ(f.list2[3].herm, f.list2[2].herm + 2 * 4);
    // Null coefficients: every vector exactly zero.
    for (const double* x = f.list1[0].herm; x < f.list2[3].herm; ++x) ASSERT_EQ(*x, 0.0);
  }
  // One primitive, one s shell with coefficient c, fit coefficient d: c d a^(-3/2) at entry 0
  // in both lists.
  const double a = 1.3, d = 0.7;
  atom_basis s({a}, {{0, {1.0}}}, origin);
  fit_lists f(s, &d, 1);
  const double c = s.block().coef[0][0];
  EXPECT_DOUBLE_EQ(f.list1[0].herm[0], c * d / (a * std::sqrt(a)));
  EXPECT_EQ(f.list2[0].herm[0], f.list1[0].herm[0]);
  EXPECT_EQ(f.list2[0].L, f.list1[0].L);
}

// <build(x), y> = <x, fill(y)> over the vectors of both lists, for a general contraction with
// zero coefficients and l up to 4; without list 2 over list 1 alone.
TEST(FitLists, BuildAndFillAreAdjoint) {
  std::mt19937 rng(11);
  atom_basis atom = random_atom(rng, {0, 0, 1, 2, 1, 3, 4}, 5, origin);
  const int nvec = 2, nF = atom.functions();
  const std::vector<double> x = random_vector(rng, std::size_t(nvec) * nF);
  for (bool with_list2 : {false, true}) {
    fit_lists built(atom, x.data(), nvec);
    const double* begin = built.list1[0].herm;
    const double* end = (with_list2 ? built.list2 : built.list1)[built.count].herm;
    std::vector<double> bx(begin, end);
    std::vector<double> y = random_vector(rng, bx.size());
    fit_lists target(atom, nullptr, nvec);
    std::copy(y.begin(), y.end(), target.list1[0].herm2);
    std::vector<double> fy(std::size_t(nvec) * nF);
    fit_prim_lists_fill(target.list1, with_list2 ? target.list2 : nullptr, atom.block(), fy.data(),
                        nvec);
    const double lhs = dot(bx, y), rhs = dot(x, fy);
    EXPECT_NEAR(lhs, rhs, 1e-12 * std::fabs(lhs)) << with_list2;
  }
}

// A zero coefficient of a primitive skips that shell, and the output position still advances.
TEST(FitLists, ZeroCoefficientSkipsTheShell) {
  atom_basis atom({0.4, 1.5}, {{0, {1, 0}}, {0, {0, 1}}}, origin);
  fit_lists f(atom, nullptr, 1);
  f.list1[0].herm2[0] = 1.0; // primitive 0 only in shell 0
  f.list1[1].herm2[0] = 2.0; // primitive 1 only in shell 1
  double out[2];
  fit_prim_lists_fill(f.list1, nullptr, atom.block(), out, 1);
  const basis_atom_block& b = atom.block();
  EXPECT_DOUBLE_EQ(out[0], b.coef[0][0] / (0.4 * std::sqrt(0.4)));
  EXPECT_DOUBLE_EQ(out[1], 2.0 * b.coef[0][3] / (1.5 * std::sqrt(1.5)));
}

} // namespace
} // namespace molvane
