// Screened pair lists and the Hermite coefficient fillers: cut-off values and boundaries, the
// one-centre rules, zero coefficients, empty results, record and slice layout, the zero-weight
// rule of the in-core RI lists; the fillers' normalisation contract, the translation identity of
// the gradient vectors, the magnetic vectors of one centre and the component-pair order.
#include "eri_test_support.h"
#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "runtime/mem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace molvane {
namespace {

using namespace eri_test;

constexpr double origin[3] = {0, 0, 0};

TEST(PairLists, CutOfThreshold) {
  EXPECT_EQ(pair_screen_cut(0.0), 50.0);
  EXPECT_EQ(pair_screen_cut(-1.0), 50.0);
  EXPECT_NEAR(pair_screen_cut(1e-10), 23.02585092994046, 1e-13);
}

// a = b = 1 and |AB|^2 = 100 give v = 50 exactly: kept at threshold 0 (cut 50), dropped a hair
// further out; the same for every builder.
TEST(PairLists, ExponentCutIncludesEquality) {
  const double at[3] = {6, 8, 0}, beyond[3] = {6, 8, 1e-6};
  atom_basis A({1.0}, {{0, {1.0}}}, origin), B({1.0}, {{0, {1.0}}}, at),
      C({1.0}, {{0, {1.0}}}, beyond);
  for (const atom_basis* b : {&B, &C}) {
    const int want = b == &B ? 1 : 0;
    prim_pair_record* list = nullptr;
    int count = -1;
    pair_list_shell(&list, &count, A.block(), b->block(), origin, b->position(), 0, 0, 0, 1, 0.0);
    EXPECT_EQ(count, want);
    if (list) mem_free(list);
    prim_pair_record** starts = nullptr;
    int* counts = nullptr;
    pair_lists_by_contraction(&starts, &counts, A.block(), b->block(), origin, b->position(), 0, 1,
                              0.0);
    EXPECT_EQ(counts[0], want);
    mem_free(starts);
    pair_lists_rihf(&list, &count, origin, b->position(), A.block(), b->block(), 0.0);
    EXPECT_EQ(count, want);
    if (list) mem_free(list);
  }
}

// On one centre the shell lists keep every pair with nonzero coefficients whatever the size
// test says; the contraction and RI lists still apply it. Diffuse p primitives have
// |w K| ~ 8.4 a < 0.5, below the threshold used here (which keeps the exponent cut positive).
TEST(PairLists, OneCentreRules) {
  atom_basis A({0.04, 0.05}, {{1, {0.4, 0.7}}}, origin);
  const double threshold = 0.5;
  const std::int64_t before = mem_available();
  prim_pair_record* list = nullptr;
  int count = -1;
  pair_list_shell(&list, &count, A.block(), A.block(), origin, origin, 1, 1, 0, 1, threshold);
  ASSERT_EQ(count, 4);
  for (int i = 0; i < count; ++i)
    EXPECT_LT(std::fabs(list[i].K * A.block().coef[0][list[i].prim_a] *
                        A.block().coef[0][list[i].prim_b]),
              threshold);
  mem_free(list);
  const double near[3] = {1e-9, 0, 0}; // |AB|^2 = 1e-18: still one centre
  pair_list_shell(&list, &count, A.block(), A.block(), origin, near, 1, 1, 0, 1, threshold);
  EXPECT_EQ(count, 4);
  if (list) mem_free(list);
  const double apart[3] = {1e-3, 0, 0};
  pair_list_shell(&list, &count, A.block(), A.block(), origin, apart, 1, 1, 0, 1, threshold);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
  prim_pair_record* lists[100];
  int counts[100];
  pair_lists_by_shell(lists, counts, A.block(), A.block(), origin, origin, 0, 1, threshold);
  EXPECT_EQ(counts[1 * 10 + 1], 4);
  EXPECT_EQ(counts[0], 0);
  mem_free(lists[0]);
  prim_pair_record** starts = nullptr;
  int* c = nullptr;
  pair_lists_by_contraction(&starts, &c, A.block(), A.block(), origin, origin, 0, 1, threshold);
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(starts[0], starts[1]); // every pair screened out: an empty list
  mem_free(starts);
  pair_lists_rihf(&list, &count, origin, origin, A.block(), A.block(), threshold);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(mem_available(), before);
}

// Zero coefficients: a primitive with coefficient 0.0 in a shell is not in that shell's list; a
// primitive without a nonzero coefficient of type l is not in the (..., l) lists.
TEST(PairLists, ZeroCoefficientsNeverListed) {
  const double far[3] = {0.3, -0.2, 0.4};
  // Exponents 0: s only, 1: s and p, 2: p only.
  atom_basis A({0.4, 1.1, 3.0}, {{0, {0.6, 0.5, 0.0}}, {0, {0.0, 1.0, 0.0}}, {1, {0.0, 0.3, 0.8}}},
               origin);
  atom_basis B({0.9}, {{0, {1.0}}}, far);
  prim_pair_record** starts = nullptr;
  int* counts = nullptr;
  pair_lists_by_contraction(&starts, &counts, A.block(), B.block(), origin, far, 0, 1, 0.0);
  ASSERT_EQ(A.block().nc, 3);
  EXPECT_EQ(counts[0], 2); // shell 0 uses exponents 0 and 1
  EXPECT_EQ(counts[1], 1); // shell 1 only exponent 1
  EXPECT_EQ(counts[2], 2);
  for (prim_pair_record* r = starts[1]; r != starts[2]; ++r) EXPECT_EQ(r->prim_a, 1);
  // Slices: one values vector of the shell pair's size each; the end record closes the block.
  for (int k = 0; k < 3; ++k)
    for (prim_pair_record* r = starts[k]; r != starts[k + 1]; ++r) {
      const int la = A.block().shell_l[k];
      EXPECT_EQ(r->L, la);
      EXPECT_EQ((r + 1)->herm - r->herm, (2 * la + 1) * packed_count(la));
    }
  mem_free(starts);
  prim_pair_record* list = nullptr;
  int count = -1;
  pair_list_shell(&list, &count, A.block(), B.block(), origin, far, 1, 0, 2, 7, 0.0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[0].prim_a, 1);
  EXPECT_EQ(list[1].prim_a, 2);
  EXPECT_EQ(list[0].L, 3);
  EXPECT_EQ(list[1].herm - list[0].herm, 7 * 3 * packed_count(3));
  mem_free(list);
}

// The room of the by-contraction builder is exactly its pool use when no pair is screened out and
// bounds it otherwise, for the plain and the gradient lists.
TEST(PairLists, ByContractionRoomBoundsThePoolUse) {
  const double far[3] = {0.3, -0.2, 0.4}, distant[3] = {2.5, 0.0, -1.0};
  atom_basis A({0.4, 1.1, 3.0}, {{0, {0.6, 0.5, 0.0}}, {0, {0.0, 1.0, 0.0}}, {1, {0.0, 0.3, 0.8}}},
               origin);
  atom_basis B({0.2, 0.9, 7.5}, {{0, {1.0, 0.4, 0.1}}, {2, {0.0, 0.7, 0.2}}}, far);
  struct room_case {
    const double* centre_b;
    int extra_l, vectors;
    double threshold;
    bool screened;
  };
  const room_case cases[] = {{far, 0, 1, 0.0, false},
                             {far, 1, 7, 0.0, false},
                             {origin, 0, 1, 0.0, false},
                             {distant, 0, 1, 1e-2, true},
                             {distant, 1, 7, 1e-2, true}};
  for (const room_case& c : cases) {
    const std::int64_t room =
        pair_lists_by_contraction_room(A.block(), B.block(), c.extra_l, c.vectors);
    const std::int64_t before = mem_available();
    prim_pair_record** starts = nullptr;
    int* counts = nullptr;
    pair_lists_by_contraction(&starts, &counts, A.block(), B.block(), origin, c.centre_b, c.extra_l,
                              c.vectors, c.threshold);
    const std::int64_t used = before - mem_available();
    mem_free(starts);
    if (c.screened)
      EXPECT_LT(used, room) << c.extra_l;
    else
      EXPECT_EQ(used, room) << c.extra_l;
  }
}

// By shell: lists by lB outer, lA inner in one block; an empty list points at the next one.
TEST(PairLists, ByShellLayout) {
  const double far[3] = {1.0, 0.2, -0.3};
  atom_basis A({0.4, 1.1}, {{0, {1.0, 0.0}}, {2, {0.0, 1.0}}}, origin);
  atom_basis B({0.9, 50.0}, {{0, {1.0, 0.0}}, {1, {0.0, 1.0}}}, far);
  prim_pair_record* lists[100];
  int counts[100];
  pair_lists_by_shell(lists, counts, A.block(), B.block(), origin, far, 0, 1, 0.0);
  // (lA, lB) = (1, *) is empty: A has no p shell.
  EXPECT_EQ(counts[0 * 10 + 1], 0);
  EXPECT_EQ(lists[0 * 10 + 1], lists[0 * 10 + 2]);
  EXPECT_EQ(counts[0 * 10 + 0], 1);
  EXPECT_EQ(counts[0 * 10 + 2], 1);
  EXPECT_EQ(counts[1 * 10 + 0], 1);
  EXPECT_EQ(lists[0 * 10 + 2], lists[0] + 1);
  EXPECT_EQ(lists[1 * 10 + 0], lists[0] + 2);
  for (int lb = 0; lb <= 1; ++lb)
    for (int la = 0; la <= 2; ++la)
      for (int i = 0; i < counts[lb * 10 + la]; ++i) EXPECT_EQ(lists[lb * 10 + la][i].L, la + lb);
  EXPECT_EQ(lists[0][1].herm - lists[0][0].herm, packed_count(0));
  mem_free(lists[0]);
  // No record at all: only the first pointer is null.
  pair_lists_by_shell(lists, counts, A.block(), B.block(), origin, far, 0, 1, 1e300);
  EXPECT_EQ(lists[0], nullptr);
}

// A primitive whose coefficient row is all zero never enters the in-core RI list, even with a
// zero or negative threshold (its weight would be zero and the normalisation would divide by it).
TEST(PairLists, RihfSkipsZeroWeights) {
  const double far[3] = {0.5, 0.5, 0.0};
  atom_basis A({0.4, 1.1, 7.0}, {{0, {1.0, 0.5, 0.0}}, {1, {0.0, 1.0, 0.0}}}, origin);
  atom_basis B({0.9}, {{1, {1.0}}}, far);
  for (double threshold : {0.0, -1.0}) {
    prim_pair_record* list = nullptr;
    int count = -1;
    pair_lists_rihf(&list, &count, origin, far, A.block(), B.block(), threshold);
    ASSERT_EQ(count, 2);
    for (int i = 0; i < count; ++i) {
      EXPECT_NE(list[i].prim_a, 2);
      EXPECT_TRUE(std::isfinite(list[i].K));
      for (const double* x = list[i].herm; x != list[i + 1].herm; ++x)
        ASSERT_TRUE(std::isfinite(*x));
    }
    // Primitive 1 (s and p shells, lowest l 0): (1 + 3) x 3 functions of order 2.
    EXPECT_EQ(list[1].L, 2);
    EXPECT_EQ(list[2].herm - list[1].herm, 4 * 3 * packed_count(2));
    mem_free(list);
  }
}

// ---- Fillers ---------------------------------------------------------------------------------

// Two s shells: before normalisation the vector is (1) and the estimate 1, so the
// coefficient-product filler leaves sign(c) and multiplies K by |c|.
TEST(PairFill, TwoSShellsCoefficientProduct) {
  const double far[3] = {0.7, 0, 0};
  atom_basis A({0.8}, {{0, {-1.0}}}, origin), B({1.3}, {{0, {1.0}}}, far);
  prim_pair_record** starts = nullptr;
  int* counts = nullptr;
  pair_lists_by_contraction(&starts, &counts, A.block(), B.block(), origin, far, 0, 1, 0.0);
  ASSERT_EQ(counts[0], 1);
  const double K = starts[0]->K;
  pair_hermite_coefs(starts, A.block(), B.block(), origin, far);
  const double c = A.block().coef[0][0] * B.block().coef[0][0];
  EXPECT_LT(c, 0);
  EXPECT_EQ(starts[0]->herm[0], -1.0);
  EXPECT_NEAR(starts[0]->K, K * std::fabs(c), 1e-15 * K);
  mem_free(starts);
}

// K times vector 0 is the same product expansion for every variant (the unnormalised product
// times the builder's K over the largest coefficients), whatever the variant's estimate.
TEST(PairFill, NormalisationKeepsKTimesProduct) {
  std::mt19937 rng(3);
  double pb[3];
  random_position(rng, 1.5, pb);
  atom_basis A = random_atom(rng, 2, 2, 1, origin), B = random_atom(rng, 1, 2, 1, pb);
  for (int v : {1, 2, 3, 4, 5, 6}) {
    shell_list plain(A, B, 2, 1, 0), other(A, B, 2, 1, v);
    ASSERT_EQ(plain.count, other.count);
    static const int S[7] = {1, 7, 4, 2, 14, 5, 35};
    const int n0 = packed_count(3), n = packed_count(other.list[0].L);
    for (int r = 0; r < plain.count; ++r)
      for (int j = 0; j < 15; ++j)
        for (int k = 0; k < n; ++k) {
          const double want = k < n0 ? plain.list[r].K * plain.list[r].herm[j * n0 + k] : 0.0;
          const double got = other.list[r].K * other.list[r].herm[(std::int64_t{j} * S[v]) * n + k];
          ASSERT_NEAR(got, want, 1e-13 * plain.list[r].K) << "variant " << v << " pair " << j;
        }
  }
}

// Grad vectors: dA_x + dB_x of a component pair is the product shifted from (t, u, v) to
// (t + 1, u, v); likewise for y and z.
TEST(PairFill, GradTranslationIdentity) {
  std::mt19937 rng(5);
  double pb[3];
  random_position(rng, 1.5, pb);
  atom_basis A = random_atom(rng, 2, 1, 1, origin), B = random_atom(rng, 1, 1, 1, pb);
  shell_list g(A, B, 2, 1, 1);
  const prim_pair_record& r = g.list[0];
  const int n = packed_count(r.L);
  const cart_component_tables& t = cart_tables();
  double big = 0;
  for (int i = 0; i < 7 * 15 * n; ++i) big = std::max(big, std::fabs(r.herm[i]));
  for (int j = 0; j < 15; ++j) {
    const double* v = r.herm + std::int64_t{j} * 7 * n;
    for (int axis = 0; axis < 3; ++axis)
      for (int k = 0; k < n; ++k) {
        int e[3] = {t.x[k], t.y[k], t.z[k]};
        double want = 0;
        if (e[axis] > 0) {
          --e[axis];
          want = v[t.inverse[cart_inverse_index(e[0], e[1], e[2])]];
        }
        EXPECT_NEAR(v[(1 + axis) * n + k] + v[(4 + axis) * n + k], want, 1e-12 * big);
      }
  }
}

// The magnetic vectors of a one-centre pair vanish; the component pairs of (p, s) are z, x, y.
TEST(PairFill, MagneticOneCentreAndComponentOrder) {
  atom_basis A({0.9}, {{1, {1.0}}}, origin), B({1.4}, {{0, {1.0}}}, origin);
  shell_list m(A, B, 1, 0, 2);
  ASSERT_EQ(m.count, 1);
  const int n = packed_count(2);
  for (int j = 0; j < 3; ++j)
    for (int k = n; k < 4 * n; ++k) EXPECT_EQ(m.list[0].herm[j * 4 * n + k], 0.0);
  shell_list v(A, B, 1, 0, 0);
  const cart_component_tables& t = cart_tables();
  const int axis_of_pair[3] = {2, 0, 1}; // z, x, y
  for (int j = 0; j < 3; ++j)
    for (int k = 1; k < 4; ++k) {
      const int axis = t.x[k] ? 0 : t.y[k] ? 1 : 2;
      const double x = v.list[0].herm[j * 4 + k];
      if (axis == axis_of_pair[j])
        EXPECT_GT(std::fabs(x), 0.0);
      else
        EXPECT_EQ(x, 0.0);
    }
}

} // namespace
} // namespace molvane
