// The semi-empirical pair lists and Coulomb kernel: the one-atom records of l = 0 and (1, 0), the
// screening of pair_list_nddo, the two fillers' value vectors, both loop schemes of the kernel for
// every order, its derivatives against finite differences and the point-charge record against
// the nuclear attraction.
#include "integrals/kernels/kern_charges.h"
#include "integrals/kernels/kern_coulomb_nddo.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/pair_lists_nddo.h"
#include "runtime/mem.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace molvane {
namespace {

constexpr double two_pi_5_2 = 34.986836655249725;

// A Slater-type shell as a three-Gaussian expansion (exponents and coefficients of normalised
// primitives are not needed: the kernels take them as given).
struct expansion {
  std::vector<double> e, c;
};
const expansion sto_s{{3.42525091, 0.62391373, 0.16885540}, {0.15432897, 0.53532814, 0.44463454}};
const expansion sto_p{{2.9412494, 0.6834831, 0.2222899}, {0.15591627, 0.60768372, 0.39195739}};

// A one-atom distribution (pair_hermite_nddo_b), released on destruction.
struct one_atom {
  prim_pair_record* list = nullptr;
  int count;
  one_atom(const std::array<double, 3>& P, const expansion& a, const expansion& b, int la, int lb)
      : count(int(a.e.size() * b.e.size())) {
    pair_hermite_nddo_b(&list, P.data(), a.e.data(), b.e.data(), a.c.data(), b.c.data(),
                        int(a.e.size()), int(b.e.size()), la, lb);
  }
  ~one_atom() { mem_free(list); }
};

TEST(NddoLists, OneAtomRecords) {
  const double ea = 1.3, eb = 0.4, ca = 0.8, cb = -0.6;
  const std::array<double, 3> P{0.1, -0.2, 0.3};
  {
    const expansion a{{ea}, {ca}}, b{{eb}, {cb}};
    one_atom s(P, a, b, 0, 0);
    const double p = ea + eb;
    EXPECT_EQ(s.list[0].K, two_pi_5_2 / (p * std::sqrt(p)));
    EXPECT_EQ(s.list[0].L, 0);
    EXPECT_DOUBLE_EQ(s.list[0].herm[0], ca * cb);
    EXPECT_EQ(s.list[1].herm, s.list[0].herm + 1);
  }
  {
    const expansion a{{ea}, {ca}}, b{{eb}, {cb}};
    one_atom s(P, a, b, 1, 0);
    const double p = ea + eb;
    // Component pairs z, x, y of A; order-1 packed positions x = 1, y = 2, z = 3.
    const double expected = std::sqrt(3.0) * ca * cb / (2 * p);
    for (int j = 0; j < 3; ++j) {
      const double* v = s.list[0].herm + j * 4;
      EXPECT_EQ(v[0], 0.0);
      for (int k = 1; k < 4; ++k)
        EXPECT_NEAR(v[k], k == (j == 0 ? 3 : j) ? expected : 0.0, 1e-15) << j << " " << k;
    }
  }
}

// pair_list_nddo drops pairs whose |cA cB K| is below the threshold also on one position, never
// keeps a pair of zero weight (whatever the threshold) and drops pairs with ab|AB|^2/p above the
// cut-off; the fillers' vectors times K agree between the values and the grad variants.
TEST(NddoLists, ScreeningAndFillers) {
  const double P[3] = {0.0, 0.0, 0.0};
  const double e[2] = {1.0, 2.0}, c[2] = {1e-9, 1.0}, z[2] = {0.0, 1.0};
  prim_pair_record* list = nullptr;
  int count = 0;
  pair_list_nddo(&list, &count, P, P, e, e, c, c, 2, 2, 0, 0, 0, 1, 1e-15);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(count, 3); // (1e-9)^2 K < 1e-15 dropped
  mem_free(list);
  pair_list_nddo(&list, &count, P, P, e, e, z, z, 2, 2, 0, 0, 0, 1, 0.0);
  EXPECT_EQ(count, 1); // zero weights never kept, even at threshold 0
  mem_free(list);
  const double far[3] = {0.0, 0.0, 12.0};
  const double big[2] = {30.0, 40.0};
  pair_list_nddo(&list, &count, P, far, big, big, c + 1, c + 1, 1, 1, 0, 0, 0, 1, 1e-10);
  EXPECT_EQ(list, nullptr); // 15 * 144 > -ln(1e-10)
  EXPECT_EQ(count, 0);

  const double A[3] = {0.2, 0.1, -0.4}, B[3] = {-0.5, 0.8, 0.3};
  prim_pair_record *lv = nullptr, *lg = nullptr;
  int nv = 0, ng = 0;
  const auto &a = sto_p, &b = sto_s;
  pair_list_nddo(&lv, &nv, A, B, a.e.data(), b.e.data(), a.c.data(), b.c.data(), 3, 3, 1, 0, 0, 1,
                 1e-15);
  pair_hermite_nddo(lv, A, B, a.e.data(), b.e.data(), a.c.data(), b.c.data(), 1, 0, nv);
  pair_list_nddo(&lg, &ng, A, B, a.e.data(), b.e.data(), a.c.data(), b.c.data(), 3, 3, 1, 0, 1, 7,
                 1e-15);
  pair_hermite_nddo_grad(lg, A, B, a.e.data(), b.e.data(), a.c.data(), b.c.data(), 1, 0, ng);
  ASSERT_EQ(nv, ng);
  for (int r = 0; r < nv; ++r) {
    EXPECT_EQ(lg[r].L, 2);
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < packed_count(1); ++k)
        EXPECT_NEAR(lv[r].K * lv[r].herm[j * 4 + k], lg[r].K * lg[r].herm[j * 7 * 10 + k],
                    1e-12 * lv[r].K);
  }
  mem_free(lg);
  mem_free(lv);
}

// out[k a b + j a + i] of the kernel for lists X, Y.
std::vector<double> nddo(const one_atom& X, const one_atom& Y, int a, int b, int c) {
  std::vector<double> out((c + 1) * (c + 2) / 2 * a * b);
  kern_coulomb_hermite_nddo(out.data(), X.list, Y.list, X.count, Y.count, a, b, c, 1e-15);
  return out;
}

// Swapping the two lists swaps the loop scheme (the counts differ) and transposes the component
// pairs, with the sign (-1)^c of derivatives of order c; order 1 and 2 against central
// differences of the first distribution's position.
TEST(NddoKernel, LoopSchemesAndDerivatives) {
  const std::array<double, 3> P1{0.3, -0.2, 0.5}, P2{-0.4, 0.6, -0.1};
  const expansion a2{{1.1, 0.35}, {0.6, 0.5}};
  one_atom X(P1, sto_p, a2, 1, 1);    // 6 records, 9 component pairs
  one_atom Y(P2, sto_s, sto_p, 0, 1); // 9 records, 3 component pairs
  const int a = 9, b = 3;
  for (int c = 0; c <= 2; ++c) {
    const int s = (c + 1) * (c + 2) / 2;
    const auto xy = nddo(X, Y, a, b, c), yx = nddo(Y, X, b, a, c);
    const double sign = c % 2 ? -1.0 : 1.0;
    double big = 0;
    for (double v : xy) big = std::max(big, std::fabs(v));
    EXPECT_GT(big, 0.0);
    for (int k = 0; k < s; ++k)
      for (int j = 0; j < b; ++j)
        for (int i = 0; i < a; ++i)
          EXPECT_NEAR(xy[(k * b + j) * a + i], sign * yx[(k * a + i) * b + j], 1e-13 * big) << c;
  }
  const auto d1 = nddo(X, Y, a, b, 1), d2 = nddo(X, Y, a, b, 2);
  const int second[3][3] = {{0, 1, 3}, {1, 2, 4}, {3, 4, 5}};
  const double h = 1e-4;
  for (int axis = 0; axis < 3; ++axis) {
    std::array<double, 3> up = P1, dn = P1;
    up[axis] += h, dn[axis] -= h;
    one_atom Xu(up, sto_p, a2, 1, 1), Xd(dn, sto_p, a2, 1, 1);
    const auto u0 = nddo(Xu, Y, a, b, 0), n0 = nddo(Xd, Y, a, b, 0);
    const auto u1 = nddo(Xu, Y, a, b, 1), n1 = nddo(Xd, Y, a, b, 1);
    for (int e = 0; e < a * b; ++e) {
      EXPECT_NEAR(d1[axis * a * b + e], (u0[e] - n0[e]) / (2 * h), 1e-7);
      for (int other = 0; other < 3; ++other)
        EXPECT_NEAR(d2[second[axis][other] * a * b + e],
                    (u1[other * a * b + e] - n1[other * a * b + e]) / (2 * h), 1e-6);
    }
  }
}

// The point-charge record (p = 1e8, K = 2 pi, L = 0, vector 1.0) approaches the interaction of
// each distribution with a unit point charge at its position.
TEST(NddoKernel, PointChargeRecordApproachesTheAttraction) {
  const std::array<double, 3> P1{0.3, -0.2, 0.5};
  one_atom X(P1, sto_p, sto_p, 1, 1);
  double one = 1.0;
  prim_pair_record charge[2] = {};
  charge[0] = {1e8, 2 * std::numbers::pi, {-0.7, 0.9, 0.2}, 0, 0, 0, &one, &one};
  std::vector<double> out(9), attraction(9);
  kern_coulomb_hermite_nddo(out.data(), X.list, charge, X.count, 1, 9, 1, 0, 1e-15);
  kern_point_charge_potential(X.list, X.count, charge[0].P, 0.0, 1.0, 9, attraction.data());
  double big = 0;
  for (double v : attraction) big = std::max(big, std::fabs(v));
  EXPECT_GT(big, 0.01);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(out[i], attraction[i], 1e-7 * big) << i;
}

TEST(NddoKernel, LimitsStopWithAMessage) {
  const std::array<double, 3> P{0, 0, 0};
  one_atom X(P, sto_s, sto_s, 0, 0);
  std::vector<double> out(10);
  EXPECT_FATAL(kern_coulomb_hermite_nddo(out.data(), X.list, X.list, 1, 1, 1, 1, 3, 0.0),
               "kern_coulomb_hermite_nddo: derivative order 3");
  const double e = 1.0, c = 1.0;
  prim_pair_record* list = nullptr;
  EXPECT_FATAL(pair_hermite_nddo_b(&list, P.data(), &e, &e, &c, &c, 1, 1, 10, 0),
               "pair_hermite_nddo_b: a shell of l = 10");
}

} // namespace
} // namespace molvane
