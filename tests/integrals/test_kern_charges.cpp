// Pair lists against point and Gaussian charges and probe points: closed forms of two s
// functions, accumulation, potential derivatives against finite differences, and the
// semi-empirical wrappers' layout.
#include "fit_test_support.h"
#include "integrals/kernels/kern_charges.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/pair_expand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace fit_test;

double boys0(double x) {
  return x > 0 ? 0.5 * std::sqrt(std::numbers::pi / x) * std::erf(std::sqrt(x)) : 1.0;
}

// One record of two s primitives a on A and b on B; the charge Z at C with exponent g. The
// stored value is -Z (2 pi / p) sqrt(g / (p + g)) exp(-mu AB^2) F0(h |PC|^2) (g = 0: the factor
// 1 and h = p), negative for a positive charge.
TEST(KernCharges, NuclearAttractionClosedForms) {
  const double a = 0.7, b = 2.3, Z = 2.5;
  const std::array<double, 3> A{0, 0, 0}, B{0.4, 0, 0};
  const double C[3] = {0.1, 0.2, 1.0};
  atom_basis sa({a}, {{0, {1}}}, A), sb({b}, {{0, {1}}}, B);
  pair_list pl(sa, sb, 0, 1, true);
  ASSERT_EQ(pl.count, 1);
  const double p = a + b, mu = a * b / p;
  double R2 = 0;
  for (int i = 0; i < 3; ++i) {
    const double P = (a * A[i] + b * B[i]) / p;
    R2 += (P - C[i]) * (P - C[i]);
  }
  for (double g : {0.0, 0.25, 4.0, 100.0}) {
    kern_nuclear_attraction(pl.list, C, &g, &Z, 1, 1, true);
    const double h = g == 0 ? p : p * g / (p + g);
    const double f = g == 0 ? 1.0 : std::sqrt(g / (p + g));
    const double want = -Z * 2 * std::numbers::pi / p * f * std::exp(-mu * 0.16) * boys0(h * R2);
    EXPECT_LT(pl.list[0].herm2[0], 0.0);
    EXPECT_NEAR(pl.list[0].herm2[0], want, 1e-14 * std::fabs(want)) << g;
    // kern_point_charge_potential of the unit vector is the same without the sign.
    pl.list[0].herm[0] = 1.0;
    double v;
    kern_point_charge_potential(pl.list, 1, C, g, Z, 1, &v);
    EXPECT_NEAR(v, -want, 1e-14 * std::fabs(want));
  }
  // With the zero flag clear a second call adds.
  const double g = 0.0;
  kern_nuclear_attraction(pl.list, C, &g, &Z, 1, 1, true);
  const double once = pl.list[0].herm2[0];
  kern_nuclear_attraction(pl.list, C, &g, &Z, 1, 1, false);
  EXPECT_DOUBLE_EQ(pl.list[0].herm2[0], 2 * once);
}

// Several charges at once: block i of herm2 holds charge i's potential components.
TEST(KernCharges, ChargeBlocks) {
  std::mt19937 rng(31);
  atom_basis A = random_atom(rng, {1, 2}, 2, random_position(rng, 2.0));
  atom_basis B = random_atom(rng, {0, 1}, 2, random_position(rng, 2.0));
  const double C[6] = {0.3, 0.1, -1.0, 1.2, -0.4, 0.5}, g[2] = {0.0, 3.0}, Z[2] = {1.0, -2.0};
  pair_list both(A, B, 0, 2, true), one(A, B, 0, 1, true);
  kern_nuclear_attraction(both.list, C, g, Z, both.count, 2, true);
  for (int i = 0; i < 2; ++i) {
    kern_nuclear_attraction(one.list, C + 3 * i, g + i, Z + i, one.count, 1, true);
    for (int r = 0; r < one.count; ++r) {
      const int n = packed_count(one.list[r].L);
      for (int k = 0; k < n; ++k) EXPECT_EQ(both.list[r].herm2[i * n + k], one.list[r].herm2[k]);
    }
  }
}

// kern_potential_points: orders 1 and 2 are the derivatives of order 0 with respect to the
// point; probes with a null exponent array are point probes; the caller's out is added to.
TEST(KernCharges, PotentialDerivativesAtPoints) {
  std::mt19937 rng(32);
  atom_basis A = random_atom(rng, {0, 2}, 3, random_position(rng, 2.0));
  atom_basis B = random_atom(rng, {1, 3}, 2, random_position(rng, 2.0));
  const auto D = random_vector(rng, std::size_t(A.functions()) * B.functions());
  pair_list pl(A, B, 0, 1, false);
  pair_hermite_from_density(pl.list, pl.count, nullptr, A.position(), B.position(), A.block(),
                            B.block(), D.data(), 1);
  const double points[6] = {0.7, -0.3, 1.4, -1.1, 0.9, -0.2};
  for (bool gaussian : {false, true}) {
    const double exps[2] = {gaussian ? 2.0 : 0.0, gaussian ? 0.5 : 0.0};
    const double* e = gaussian ? exps : nullptr;
    // The potential at one point with the exponent of probe p.
    auto potential = [&](const double* pt, int p) {
      double v = 0;
      kern_potential_points(&v, pt, e ? e + p : nullptr, pl.list, pl.count, 1, 0);
      return v;
    };
    std::vector<double> first(8, 0.0), second(20, 0.0);
    kern_potential_points(first.data(), points, e, pl.list, pl.count, 2, 1);
    second.assign(20, 0.25); // added to
    kern_potential_points(second.data(), points, e, pl.list, pl.count, 1, 2);
    for (double& x : second) x -= 0.25;
    const double h = 1e-4;
    for (int p = 0; p < 2; ++p) {
      double pt[3] = {points[3 * p], points[3 * p + 1], points[3 * p + 2]};
      EXPECT_DOUBLE_EQ(first[4 * p], potential(pt, p));
      for (int axis = 0; axis < 3; ++axis) {
        const double keep = pt[axis];
        pt[axis] = keep + h;
        const double up = potential(pt, p);
        pt[axis] = keep - h;
        const double down = potential(pt, p);
        pt[axis] = keep;
        EXPECT_NEAR(first[4 * p + 1 + axis], (up - down) / (2 * h), 1e-7) << gaussian;
      }
      if (p == 0) {
        // Second derivatives xx, yy, zz, xy from central differences of the first.
        auto grad = [&](const double* q, int axis) {
          double v[4] = {};
          kern_potential_points(v, q, e, pl.list, pl.count, 1, 1);
          return v[1 + axis];
        };
        const int pos[4][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}}; // packed 4..7
        for (int k = 0; k < 4; ++k) {
          double q[3] = {pt[0], pt[1], pt[2]};
          q[pos[k][1]] += h;
          const double up = grad(q, pos[k][0]);
          q[pos[k][1]] -= 2 * h;
          const double down = grad(q, pos[k][0]);
          EXPECT_NEAR(second[4 + k], (up - down) / (2 * h), 1e-6) << gaussian << k;
        }
      }
    }
  }
}

TEST(KernCharges, EmptyListAndSemiEmpiricalLayout) {
  double out[3] = {5, 5, 5};
  const double C[3] = {0, 0, 0};
  kern_point_charge_potential(nullptr, 0, C, 0.0, 1.0, 3, out);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[2], 0.0);
  // The gradient wrapper puts block c of vector i at out[c nvec + i]: the potential of that
  // block as a vector of its own.
  std::mt19937 rng(33);
  atom_basis A = random_atom(rng, {1}, 2, random_position(rng, 2.0));
  atom_basis B = random_atom(rng, {1}, 2, random_position(rng, 2.0));
  const int nvec = 2;
  pair_list pl(A, B, 0, 7 * nvec, false);
  for (int r = 0; r < pl.count; ++r) {
    const auto x = random_vector(rng, std::size_t(7 * nvec) * packed_count(pl.list[r].L));
    std::copy(x.begin(), x.end(), pl.list[r].herm);
  }
  const double P[3] = {0.4, -0.6, 0.9};
  std::vector<double> grad(7 * nvec), each(7 * nvec), plain(nvec);
  kern_point_potential_nddo_grad(grad.data(), P, pl.list, pl.count, nvec);
  kern_point_charge_potential(pl.list, pl.count, P, 0.0, 1.0, 7 * nvec, each.data());
  for (int i = 0; i < nvec; ++i)
    for (int c = 0; c < 7; ++c)
      EXPECT_NEAR(grad[c * nvec + i], each[7 * i + c], 1e-13 * std::fabs(each[7 * i + c]));
  pair_list pv(A, B, 0, nvec, false);
  for (int r = 0; r < pv.count; ++r)
    for (int k = 0; k < nvec * packed_count(pv.list[r].L); ++k)
      pv.list[r].herm[k] = pl.list[r].herm[k];
  kern_point_potential_nddo(plain.data(), P, pv.list, pv.count, nvec);
  std::vector<double> ref(nvec);
  kern_point_charge_potential(pv.list, pv.count, P, 0.0, 1.0, nvec, ref.data());
  for (int i = 0; i < nvec; ++i) EXPECT_NEAR(plain[i], ref[i], 1e-13 * std::fabs(ref[i]));
}

} // namespace
} // namespace molvane
