// The isodensity surface and the potential on it: a spherical atom's points at one radius with
// the area and volume of that sphere, the search from where there is no density, the potential
// of one bare nucleus and of a neutral atom far away, on 1, 2 and 3 processes.
#include "chem/basis.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/lebedev.h"
#include "linalg/storage.h"
#include "properties/prop_critical_points.h"
#include "properties/prop_esp.h"
#include "properties/prop_vdw.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;
using i64 = std::int64_t;

class PropEsp : public testing::store_test {};

// One normalised s function of exponent 0.8 on a helium nucleus, doubly occupied.
const std::string he_basis = "$basis\n 2 1\n  0 1\n   0.8 1.0\n$end\n";
const std::vector<double> he_xyz = {0.3, -0.2, 0.1};

// rho(r) = 2 (2 a / pi)^(3/2) exp(-2 a r^2): the radius where it equals f.
double he_radius(double f) {
  const double a = 0.8, n = 2 * std::pow(2 * a / std::numbers::pi, 1.5);
  return std::sqrt(std::log(n / f) / (2 * a));
}

TEST_F(PropEsp, SphericalAtomSurface) {
  system s = make_system({2}, he_xyz, he_basis);
  if (mp_master()) testing::write_doubles("D", {2.0});
  for (int n : {6, 50, 302}) {
    SCOPED_TRACE(n);
    const double f = 1e-3;
    const std::string record = "iso" + std::to_string(n);
    const std::string out = testing::node0_output(
        [&] { prop_isodensity_surface("Molecule", "Basis", "D", record, n, f, 1e-10, 1e-12); });
    if (!mp_master()) continue;
    const double r = he_radius(f), pi = std::numbers::pi;
    const std::vector<double> rec = testing::read_doubles(record, 7 * std::size_t(n));
    double area = 0;
    for (int i = 0; i < n; ++i) {
      double r2 = 0, along = 0;
      for (int k = 0; k < 3; ++k) {
        const double d = rec[3 * i + k] - he_xyz[k];
        r2 += d * d;
        along += d * rec[4 * n + 3 * i + k];
      }
      EXPECT_NEAR(std::sqrt(r2), r, 1e-9);
      EXPECT_NEAR(along, r, 1e-9); // the normal points outward along the radius
      area += rec[3 * n + i];
    }
    EXPECT_NEAR(area, 4 * pi * r * r, 1e-8);
    char line[96];
    std::snprintf(line, sizeof line, " surface area = %8.6lf, volume = %8.6lf\n", 4 * pi * r * r,
                  4 * pi * r * r * r / 3);
    EXPECT_NE(out.find(line), std::string::npos) << out.substr(0, 400);
    EXPECT_NE(out.find("\n Isodensity Surface: f=0.00100000 N=" + std::to_string(n) + "\n"),
              std::string::npos);
    EXPECT_NE(out.find("   2     0.15875317  -0.10583545   0.05291772\n"), std::string::npos);
    EXPECT_NE(out.find("\n #\n"), std::string::npos);
  }
}

// Where density and gradient vanish the search moves inward by 0.1 bohr per step: 64 steps,
// 6.4 bohr.
TEST_F(PropEsp, SearchWithoutDensityMovesInward) {
  system s = make_system({2}, he_xyz, he_basis);
  basis_shell_extents(*s.basis, 1e-10);
  const double D[1] = {2.0}, direction[3] = {0.0, 0.6, 0.8};
  double point[3] = {he_xyz[0], he_xyz[1] + 60.0, he_xyz[2] + 80.0}, gradient[3];
  int moves = 0;
  testing::capture_stdout([&] {
    moves = prop_isodensity_search(*s.basis, D, point, direction, gradient, 1e-4, 1e-12);
  });
  EXPECT_EQ(moves, 64);
  EXPECT_NEAR(point[1], he_xyz[1] + 60.0 - 6.4 * 0.6, 1e-12);
  EXPECT_NEAR(point[2], he_xyz[2] + 80.0 - 6.4 * 0.8, 1e-12);
}

// Without electrons the potential of one nucleus is Z / r; with the neutral atom's density it
// vanishes far away and exceeds that of the bare nucleus nowhere.
TEST_F(PropEsp, PotentialOfBareAndNeutralAtom) {
  system s = make_system({2}, he_xyz, he_basis);
  const std::vector<double> points = {he_xyz[0] + 1.0, he_xyz[1],        he_xyz[2],
                                      he_xyz[0],       he_xyz[1] + 12.0, he_xyz[2],
                                      he_xyz[0],       he_xyz[1],        he_xyz[2] - 0.5};
  const std::vector<double> r = {1.0, 12.0, 0.5};
  if (mp_master()) {
    testing::write_doubles("pts", points);
    testing::write_doubles("D0", {0.0});
    testing::write_doubles("D", {2.0});
  }
  for (const char* density : {"D0", "D"}) {
    SCOPED_TRACE(density);
    testing::node0_output(
        [&] { esp_potential("Molecule", "Basis", density, "pts", "v", 3, false, 1e-16); });
    if (!mp_master()) continue;
    const std::vector<double> v = testing::read_doubles("v", 3);
    for (int i = 0; i < 3; ++i) {
      if (std::string(density) == "D0") {
        EXPECT_NEAR(v[i], 2.0 / r[i], 1e-14);
      } else {
        EXPECT_LT(v[i], 2.0 / r[i]);
        if (i != 1) EXPECT_GT(v[i], 0.1);
      }
    }
    if (std::string(density) == "D") EXPECT_LT(v[1], 1e-12);
  }
}

// The pair sum of the VDW integral against a direct double loop over all pairs, with points
// below the density floor and a coincident pair (whose damped term vanishes) among them; node
// 0's arrays are the ones that count.
TEST(Prop6dIntegral, PairSumAgainstADoubleLoop) {
  const int n = 41;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-3, 3), w(0.1, 1), rho(0, 0.5);
  std::vector<double> r(3 * n), wt(n), d(n);
  for (double& x : r) x = u(gen);
  for (int i = 0; i < n; ++i) {
    wt[i] = w(gen);
    d[i] = i % 7 == 3 ? 1e-21 : rho(gen);
  }
  for (int k = 0; k < 3; ++k) r[3 * 10 + k] = r[3 * 20 + k]; // points 10 and 20 coincide
  double want = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) {
      if (d[i] < 1e-20 || d[j] < 1e-20 || (i == 20 && j == 10)) continue;
      double r2 = 0;
      for (int k = 0; k < 3; ++k) r2 += std::pow(r[3 * i + k] - r[3 * j + k], 2);
      const double r6 = r2 * r2 * r2;
      want -= wt[i] * wt[j] * std::sqrt(d[i] * d[j]) / (std::sqrt(d[i]) + std::sqrt(d[j])) *
              std::exp(-1000 / r6) / r6;
    }
  std::vector<double> rr = r, ww = wt, dd = d;
  if (!mp_master()) std::fill(rr.begin(), rr.end(), 0.0); // replaced by node 0's
  const double got = prop_6d_integral(rr.data(), ww.data(), dd.data(), n);
  if (mp_master()) {
    EXPECT_LT(want, 0.0);
    EXPECT_NEAR(got, want, 1e-12 * std::abs(want));
  }
  std::fill(dd.begin(), dd.end(), 1e-21);
  const double none = prop_6d_integral(rr.data(), ww.data(), dd.data(), n);
  if (mp_master()) EXPECT_EQ(none, 0.0);
}

// Two hydrogen atoms with one s function each and a bonding density: from a start off the bond
// midpoint the search converges there, with two negative curvatures across the bond and one
// positive along it; a start without density ends at once, unconverged.
TEST_F(PropEsp, CriticalPointSearchFindsTheBondMidpoint) {
  const std::string basis_text = "$basis\n 1 1\n  0 1\n   2.0 1.0\n$end\n";
  system s = make_system({1, 1}, {0.2, 0.1, -0.3, 0.2, 0.1, 1.1}, basis_text);
  basis_shell_extents(*s.basis, 1e-20);
  const double D[3] = {0.6, 0.6, 0.6};
  double entry[10] = {0.25, 0.13, 0.45};
  ASSERT_TRUE(prop_cp_search(*s.basis, D, false, entry, 1e-6, 0.2));
  EXPECT_NEAR(entry[0], 0.2, 1e-6);
  EXPECT_NEAR(entry[1], 0.1, 1e-6);
  EXPECT_NEAR(entry[2], 0.4, 1e-6);
  EXPECT_GT(entry[3], 0.0);
  // Packed Hessian xx, xy, yy, xz, yz, zz: the bond runs along z.
  EXPECT_LT(entry[4], 0.0);
  EXPECT_LT(entry[6], 0.0);
  EXPECT_GT(entry[9], 0.0);
  double far[10] = {200.0, 0.0, 0.0};
  EXPECT_FALSE(prop_cp_search(*s.basis, D, false, far, 1e-6, 0.2));
  EXPECT_EQ(far[0], 200.0);
  // A start more than 0.2 bohr from the point it would reach ends unconverged.
  double away[10] = {0.2, 0.1, 0.75};
  EXPECT_FALSE(prop_cp_search(*s.basis, D, false, away, 1e-6, 0.2));
}

} // namespace
} // namespace molvane
