// The numeric one-centre expansions: the radial grids (interval counts, first step, the stored
// record read back), the rebuild beyond the last radius, the refused basis with g functions, the
// sphere overlaps of one atom (neon def2-SVP) against the sphere integrals of the orbitals'
// one-centre parts, and on several processes the overlaps of every atom of water in atom order,
// as one node computes them; on 1, 2 and 3 processes.
#include "chem/records.h"
#include "dft/grid/grid_points.h"
#include "properties/prop_numeric.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using namespace eri_store_test;

class PropNumeric : public store_test {};

numeric_radial task_grids(const std::vector<std::int32_t>& z) {
  return numeric_radial_build(z, 0.001, 20.0, 1.1, 3, 1);
}

TEST_F(PropNumeric, RadialGrids) {
  struct row {
    int z, n;
  };
  for (const row& r : {row{1, 80}, row{6, 99}, row{8, 102}, row{0, 80}}) {
    const numeric_radial g = task_grids({r.z});
    ASSERT_EQ(g.header.size(), 1u);
    EXPECT_EQ(g.header[0].n, r.n) << "Z = " << r.z;
    EXPECT_EQ(g.header[0].functions, 16 * (r.n + 1));
    EXPECT_EQ(g.functions, 16 * (r.n + 1));
    EXPECT_EQ(g.radii.front(), 0.0);
    EXPECT_NEAR(g.radii.back(), 20.0, 1e-13);
    // The first step is close to a/Z.
    EXPECT_NEAR(g.radii[1] * std::max(r.z, 1), 0.001, 0.0001) << "Z = " << r.z;
  }
  EXPECT_NEAR(task_grids({1}).radii[1], 9.77e-4, 1e-6);
  EXPECT_NEAR(task_grids({1}).radii[1], 20 * 0.1 / (std::pow(1.1, 80) - 1), 1e-18);
}

TEST_F(PropNumeric, RecordReadsBack) {
  const numeric_radial g = task_grids({8, 1, 6});
  numeric_radial_store("Radial", g);
  const numeric_radial back = numeric_radial_load("Radial", 3);
  ASSERT_EQ(back.header.size(), 3u);
  for (int a = 0; a < 3; ++a) {
    const auto &x = g.header[a], &y = back.header[a];
    EXPECT_EQ(std::vector<int>({x.n, x.h, x.L, x.functions, x.reserved[0], x.reserved[1]}),
              std::vector<int>({y.n, y.h, y.L, y.functions, y.reserved[0], y.reserved[1]}));
  }
  EXPECT_EQ(back.radii, g.radii);
  EXPECT_EQ(back.first, g.first);
  EXPECT_EQ(back.functions, g.functions);
  if (mp_master()) EXPECT_EQ(dic_size("Radial"), 3 * 24 + 12 * std::int64_t(g.radii.size()));
}

TEST_F(PropNumeric, NothingBeyondTheLastRadius) {
  const numeric_radial g = task_grids({8, 1});
  const std::vector<double> xyz = {0, 0, 0, 0, 0, 1.8};
  const int na = 3;
  const auto expansion = random_values(std::size_t(g.functions) * na, 4);
  std::vector<double> v(na, 1.0);
  const double far[3] = {0.0, 0.0, 21.81}; // 21.81 from the first atom, 20.01 from the second
  numeric_orbital_values(g, xyz, far, expansion.data(), v.data(), na);
  EXPECT_EQ(v, std::vector<double>(na, 0.0));
  const double near[3] = {0.0, 0.0, -19.9};
  numeric_orbital_values(g, xyz, near, expansion.data(), v.data(), na);
  EXPECT_GT(max_abs(v), 0.0) << "within 20 bohr of the first atom";
}

TEST_F(PropNumeric, RefusesShellsAboveF) {
  make_system({10}, {0, 0, 0}, "$basis\n 10 2\n  0 1\n   1.0 1.0\n  4 1\n   1.5 1.0\n$end\n");
  expect_collective_stop([] { numeric_check_basis("Molecule", "Basis"); },
                         "NUMERIC: shell 2 of atom 1 has l = 4");
}

// One atom: at a grid radius the rebuilt orbitals are the expansion itself, and the 26-point
// sphere integrates the products of harmonics up to l = 3 exactly, so the printed overlaps are
// 4 pi r^2 sum_lm f_ilm(r) f_jlm(r) with f the one-centre parts of the orbitals.
TEST_F(PropNumeric, OneAtomOverlapsAreSphereIntegrals) {
  system s = make_system({10}, {0.3, -0.2, 0.1}, library_basis("def2-svp.in", false));
  const int n = s.n(), na = 5;
  const auto c = random_values(std::size_t(n) * na, 12);
  const numeric_radial g = task_grids({10});
  std::vector<double> expansion(std::size_t(g.functions) * na);
  if (mp_master())
    capture_stdout(
        [&] { numeric_orbital_projections(g, *s.basis, expansion.data(), c.data(), na); });
  std::vector<double> overlaps;
  const std::vector<double> xyz(s.mol->xyz, s.mol->xyz + 3);
  const std::string out =
      node0_output([&] { numeric_shell_overlaps(g, xyz, expansion, na, &overlaps); });
  if (!mp_master()) return;
  const int shells = g.header[0].n - 1;
  ASSERT_EQ(overlaps.size(), std::size_t(shells) * na * (na + 1) / 2);
  double worst = 0, largest = 0;
  for (int k = 1; k <= shells; ++k) {
    const double r = g.radii[k];
    // f_i,lm(r) from the shells of the basis directly.
    std::vector<double> f(16 * na, 0.0);
    for (int sh = 0; sh < s.basis->shells; ++sh) {
      const shell_record& x = s.basis->shell[sh];
      double radial = 0;
      for (int p = 0; p < x.n; ++p) radial += x.coef[0][p] * std::exp(-x.exponent[p] * r * r);
      radial *= std::pow(r, x.l);
      for (int m = 0; m < 2 * x.l + 1; ++m)
        for (int i = 0; i < na; ++i) f[(x.l * x.l + m) * na + i] += radial * c[i * n + x.first + m];
    }
    for (int i = 0, q = 0; i < na; ++i)
      for (int j = 0; j <= i; ++j, ++q) {
        double expected = 0;
        for (int slot = 0; slot < 16; ++slot) expected += f[slot * na + i] * f[slot * na + j];
        expected *= 4 * std::numbers::pi * r * r;
        const double got = overlaps[std::size_t(k - 1) * na * (na + 1) / 2 + q];
        worst = std::max(worst, std::abs(got - expected));
        largest = std::max(largest, std::abs(expected));
      }
  }
  EXPECT_GT(largest, 0.1);
  EXPECT_LT(worst, 1e-10 * largest) << "largest " << largest;
  char first[32];
  std::snprintf(first, sizeof first, "r=%12.8f\n", g.radii[1]);
  EXPECT_EQ(out.rfind(first, 0), 0u) << out.substr(0, 200);
}

// Water on any number of processes: node 0 prints the spheres of every atom in atom order, and
// their overlaps are those one node computes alone.
TEST_F(PropNumeric, EveryAtomInOrder) {
  system s = make_system(water_z, water_xyz, library_basis("def2-svp.in", false));
  const int n = s.n(), na = 5;
  const auto c = random_values(std::size_t(n) * na, 21);
  const numeric_radial g = task_grids({8, 1, 1});
  std::vector<double> expansion(std::size_t(g.functions) * na);
  if (mp_master())
    capture_stdout(
        [&] { numeric_orbital_projections(g, *s.basis, expansion.data(), c.data(), na); });
  std::vector<double> overlaps;
  const std::vector<double> xyz(s.mol->xyz, s.mol->xyz + 9);
  const std::string out =
      node0_output([&] { numeric_shell_overlaps(g, xyz, expansion, na, &overlaps); });
  if (!mp_master()) return;
  // The reference: every sphere summed here, in order.
  std::vector<double> expected, v(na), points(3 * 26), weights(26);
  const std::array<double, 9> frame = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<double> radii_printed;
  for (int a = 0; a < 3; ++a)
    for (int k = 1; k < g.header[a].n; ++k) {
      const double r = g.radii[g.first[a] + k];
      radii_printed.push_back(r);
      grid_lebedev_shell(26, points, weights, xyz.data() + 3 * a, frame, r, 1.0);
      std::vector<double> acc(na * (na + 1) / 2, 0.0);
      for (int p = 0; p < 26; ++p) {
        numeric_orbital_values(g, xyz, points.data() + 3 * p, expansion.data(), v.data(), na);
        for (int i = 0, q = 0; i < na; ++i)
          for (int j = 0; j <= i; ++j, ++q) acc[q] += weights[p] * v[i] * v[j];
      }
      expected.insert(expected.end(), acc.begin(), acc.end());
    }
  ASSERT_EQ(overlaps.size(), expected.size());
  EXPECT_LT(max_difference(overlaps, expected), 1e-12 * max_abs(expected));
  // The "r=" lines in atom order.
  std::vector<double> printed;
  for (std::size_t p = 0; (p = out.find("r=", p)) != std::string::npos; p += 2)
    if (p == 0 || out[p - 1] == '\n') printed.push_back(std::stod(out.substr(p + 2, 12)));
  ASSERT_EQ(printed.size(), radii_printed.size());
  for (std::size_t i = 0; i < printed.size(); ++i)
    EXPECT_NEAR(printed[i], radii_printed[i], 5e-9) << i;
}

} // namespace
} // namespace molvane
