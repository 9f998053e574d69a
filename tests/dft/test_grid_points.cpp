// Tests of the grid points: radial rule, neighbour lists, orientation frames, sphere placement,
// the point walk and its dealing to the nodes, the Grid record and the set-up's point bound.
#include "chem/molecule.h"
#include "control/grid_options.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/grid_record.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::capture_stdout;
using testing::temp_file;

constexpr double pi = std::numbers::pi;

// Water (bohr) and a less symmetric four-atom molecule.
const std::vector<double> water = {0, 0, 0.2226, 0, 1.4309, -0.8867, 0, -1.4309, -0.8867};
const std::vector<double> four_atoms = {0.1,  -0.2, 0.3, 2.4, 0.5,  -0.1,
                                        -0.7, 2.1,  0.9, 0.8, -1.3, -2.0};

TEST(GridRadial, OnePointRule) {
  for (double s : {5.0, 7.0, 1.5}) {
    const grid_radial p = grid_radial_point(s, 1, 0);
    EXPECT_NEAR(p.r, -s * std::log(7.0 / 8.0), 1e-15 * s);
    EXPECT_NEAR(p.w, 3 * s / 7, 1e-15 * s);
  }
}

// sum_j 4 pi r_j^2 w_j exp(-r_j^2) = pi^(3/2) for every default shell count and both scales.
TEST(GridRadial, GaussianIntegralWithTheDefaultShellCounts) {
  for (int n : {30, 40, 60, 80, 110, 150, 200})
    for (double s : {5.0, 7.0}) {
      double sum = 0;
      for (int j = 0; j < n; ++j) {
        const grid_radial p = grid_radial_point(s, n, j);
        sum += 4 * pi * p.r * p.r * p.w * std::exp(-p.r * p.r);
        if (j > 0) {
          EXPECT_GT(p.r, grid_radial_point(s, n, j - 1).r);
        }
      }
      EXPECT_NEAR(sum, std::pow(pi, 1.5), n >= 40 ? 1e-12 : 1e-9) << n << " shells, s = " << s;
    }
}

struct neighbour_case {
  const char* what;
  std::vector<double> xyz, extents;
  int atom;
  double r;
  std::vector<int> list; // without the closing -1
  int owner;
};

TEST(GridNeighbours, Lists) {
  const std::vector<double> line = {0, 0, 0, 0, 0, 2, 0, 0, 5, 0, 0, 9};
  const neighbour_case cases[] = {
      {"a single atom", {1, 2, 3}, {0.0}, 0, 0.7, {0}, 0},
      {"owner listed whatever its extent", line, {0, 0, 0, 0}, 2, 0.5, {2}, 0},
      // Atom 1 is 2 from atom 0: d = 2 - 3 < 0, inside the sphere whatever its extent; atom 2
      // (d = 2) reaches with extent 4.1 > 4; atom 3 (d = 6) does not with 35.9 < 36.
      {"inside, reaching, not reaching", line, {0, 0, 4.1, 35.9}, 0, 3.0, {0, 1, 2}, 0},
      {"extent just short", line, {0, 0, 3.9, 36.1}, 0, 3.0, {0, 1, 3}, 0},
      {"owner in the middle", line, {1, 1, 1, 1}, 2, 3.5, {1, 2, 3}, 1},
      {"large shell holds all", line, {0, 0, 0, 0}, 3, 9.5, {0, 1, 2, 3}, 3},
  };
  for (const neighbour_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> list(c.extents.size() + 1, 99);
    int owner = -7;
    const int n = grid_neighbour_atoms(c.xyz, c.extents, c.atom, c.r, list, owner);
    ASSERT_EQ(n, int(c.list.size()));
    EXPECT_EQ(std::vector<int>(list.begin(), list.begin() + n), c.list);
    EXPECT_EQ(list[n], -1);
    EXPECT_EQ(owner, c.owner);
    EXPECT_EQ(list[owner], c.atom);
  }
}

using frame9 = std::array<double, 9>;

frame9 frame_of(const std::vector<double>& xyz, int a) {
  frame9 f;
  grid_orientation(f, xyz, a);
  return f;
}

TEST(GridOrientation, SingleAtomAndDiatomicOnZGiveTheUnitMatrix) {
  const frame9 unit = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(frame_of({0.3, -1, 2}, 0), unit);
  const std::vector<double> diatomic = {0, 0, -0.7, 0, 0, 1.9};
  EXPECT_EQ(frame_of(diatomic, 0), unit);
  EXPECT_EQ(frame_of(diatomic, 1), unit);
}

// Orthonormal axes of ascending eigenvalue, each an eigenvector of the tensor M, and the frames
// turn with the molecule (up to signs; the eigenvalues of this molecule are distinct).
TEST(GridOrientation, OrthonormalEigenvectorsThatTurnWithTheMolecule) {
  const double t = 0.7, u = -1.1;
  // Rotation about z by t, then about x by u.
  const double rz[9] = {std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t), 0, 0, 0, 1};
  const double rx[9] = {1, 0, 0, 0, std::cos(u), -std::sin(u), 0, std::sin(u), std::cos(u)};
  double rot[9] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) rot[3 * i + j] += rx[3 * i + k] * rz[3 * k + j];
  std::vector<double> turned(four_atoms.size());
  for (std::size_t a = 0; a < four_atoms.size() / 3; ++a)
    for (int i = 0; i < 3; ++i)
      turned[3 * a + i] = rot[3 * i] * four_atoms[3 * a] + rot[3 * i + 1] * four_atoms[3 * a + 1] +
                          rot[3 * i + 2] * four_atoms[3 * a + 2];
  for (int a = 0; a < 4; ++a) {
    SCOPED_TRACE("atom " + std::to_string(a));
    const frame9 f = frame_of(four_atoms, a), g = frame_of(turned, a);
    // M from its definition.
    double m[3][3] = {};
    for (int i = 0; i < 4; ++i) {
      if (i == a) continue;
      double d[3], d2 = 0;
      for (int k = 0; k < 3; ++k)
        d[k] = four_atoms[3 * a + k] - four_atoms[3 * i + k], d2 += d[k] * d[k];
      const double h = std::exp(-d2 / 8);
      for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) m[p][q] -= h * ((p == q ? d2 : 0.0) - d[p] * d[q]);
    }
    double previous = -1e300;
    for (int k = 0; k < 3; ++k) {
      const double* e = f.data() + 3 * k;
      for (int l = 0; l < 3; ++l) {
        const double dot = e[0] * f[3 * l] + e[1] * f[3 * l + 1] + e[2] * f[3 * l + 2];
        EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, 1e-14);
      }
      double me[3] = {}, lambda = 0;
      for (int p = 0; p < 3; ++p) {
        for (int q = 0; q < 3; ++q) me[p] += m[p][q] * e[q];
        lambda += e[p] * me[p];
      }
      for (int p = 0; p < 3; ++p) EXPECT_NEAR(me[p], lambda * e[p], 1e-13);
      EXPECT_GT(lambda, previous);
      previous = lambda;
      // The turned molecule's axis k is the turned axis, up to its sign.
      double re[3] = {};
      for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) re[p] += rot[3 * p + q] * e[q];
      const double* h = g.data() + 3 * k;
      EXPECT_NEAR(std::fabs(re[0] * h[0] + re[1] * h[1] + re[2] * h[2]), 1.0, 1e-12);
    }
  }
}

TEST(GridSphere, PlacedSphereWeightsPositionsAndFrame) {
  const frame9 f = frame_of(four_atoms, 1);
  const double centre[3] = {0.5, -1.0, 2.0}, r = 1.7, wr = 0.3;
  for (int n : {6, 50, 302, 5810}) {
    std::vector<double> unit(3 * n), unit_w(n), p(3 * n), w(n), q(3 * n), v(n);
    lebedev_sphere(n, unit, unit_w);
    grid_lebedev_shell(n, p, w, centre, f, r, wr);
    grid_lebedev_shell(n, q, v, nullptr, f, r, wr);
    long double sum = 0;
    for (int i = 0; i < n; ++i) {
      sum += w[i];
      EXPECT_EQ(w[i], v[i]);
      for (int k = 0; k < 3; ++k) {
        const double expected =
            r * (unit[3 * i] * f[k] + unit[3 * i + 1] * f[3 + k] + unit[3 * i + 2] * f[6 + k]);
        EXPECT_NEAR(q[3 * i + k], expected, 1e-15 * r);
        EXPECT_NEAR(p[3 * i + k], centre[k] + q[3 * i + k], 1e-15);
      }
    }
    EXPECT_NEAR(double(sum), 4 * pi * r * r * wr, 1e-14) << n;
  }
}

TEST(GridSphere, SizeOutsideTheTableStops) {
  std::vector<double> p(3 * lebedev_max_size), w(lebedev_max_size);
  const frame9 unit = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_FATAL(grid_lebedev_shell(7, p, w, nullptr, unit, 1.0, 1.0), "7 points");
  EXPECT_FATAL(grid_lebedev_shell(-302, p, w, nullptr, unit, 1.0, 1.0), "-302 points");
}

// A three-atom grid with mixed Lebedev sizes on both grids, frames set.
pool_ptr<grid_record> small_grid(const std::vector<double>& xyz) {
  const int nradial[3] = {5, 3, 4};
  pool_ptr<grid_record> grid(grid_alloc(3, 12));
  const int sizes[2][12] = {{6, 14, 26, 302, 110, 38, 50, 74, 86, 6, 194, 14},
                            {26, 6, 38, 50, 6, 14, 266, 6, 26, 50, 74, 6}};
  grid->accuracy[0] = 1e-8, grid->accuracy[1] = 1e-5;
  grid->cutoff[0] = 1e-10, grid->cutoff[1] = 1e-7;
  grid->small[0] = grid->small[1] = 1e-7;
  grid->use43 = 1;
  for (int a = 0; a < 3; ++a) {
    grid->nradial[a] = nradial[a];
    grid->size[a] = a == 1 ? 7.0 : 5.0;
    grid_orientation(std::span<double, 9>(grid->frame + 9 * a, 9), xyz, a);
  }
  for (int s = 0; s < 12; ++s)
    for (int g = 0; g < 2; ++g) grid->shell_angular[2 * s + g] = sizes[g][s];
  grid_set_views(*grid);
  int first = 0;
  for (int a = 0; a < 3; ++a) {
    for (int g = 0; g < 2; ++g) {
      int points = 0;
      for (int j = 0; j < nradial[a]; ++j) points += sizes[g][first + j];
      grid->atom_points[2 * a + g] = points;
      grid->points[g] += points;
    }
    first += nradial[a];
  }
  return grid;
}

// Every point is handled by exactly one node, at the running index of the single-node walk, with
// the same position and weight; every node counts all points.
TEST(GridWalk, EveryPointOnceAtTheSingleNodeIndex) {
  pool_ptr<grid_record> grid = small_grid(water);
  const std::vector<double> extents = {30.0, 12.0, 0.5};
  for (int g = 0; g < 2; ++g) {
    SCOPED_TRACE("grid " + std::to_string(g));
    const std::int64_t total = grid->points[g];
    // The reference: one node walking all points.
    std::vector<double> reference(4 * total);
    std::vector<std::int32_t> atom_of(total);
    {
      grid_walker walk(*grid, g, water, extents, 0, 1);
      while (walk.next()) {
        const grid_shell& s = walk.shell();
        EXPECT_EQ(s.node_first, 0);
        EXPECT_EQ(s.node_step, 1);
        EXPECT_EQ(s.neighbours[s.owner], s.atom);
        EXPECT_EQ(s.neighbours[s.neighbour_count], -1);
        EXPECT_TRUE(std::is_sorted(s.neighbours, s.neighbours + s.neighbour_count));
        for (int i = 0; i < s.size; ++i) {
          for (int k = 0; k < 3; ++k) reference[4 * (s.first + i) + k] = s.points[3 * i + k];
          reference[4 * (s.first + i) + 3] = s.weights[i];
          atom_of[s.first + i] = s.atom;
        }
      }
      EXPECT_EQ(walk.count(), total);
    }
    // The collective walk, points dealt within each shell and then whole shells by a plan made
    // from the shell sizes: each node adds what it handled.
    std::vector<double> cost(static_cast<std::size_t>(grid->shells));
    for (std::size_t k = 0; k < cost.size(); ++k) cost[k] = grid->shell_angular[2 * k + g];
    const grid_shell_plan plan = grid_plan_shells(cost, grid->points[g], mp_nodes());
    ASSERT_TRUE(plan.usable(*grid, g));
    for (const grid_shell_plan* dealing : {static_cast<const grid_shell_plan*>(nullptr), &plan}) {
      SCOPED_TRACE(dealing ? "shells by plan" : "points of each shell");
      std::vector<double> handled(total, 0.0), seen(4 * total, 0.0);
      grid_walker walk(*grid, g, water, extents, dealing);
      std::int64_t shell = -1;
      while (walk.next()) {
        const grid_shell& s = walk.shell();
        EXPECT_GT(s.index, shell);
        shell = s.index;
        if (dealing) EXPECT_EQ(plan.owner[std::size_t(s.index)], mp_node());
        EXPECT_EQ(s.node_first, dealing ? 0 : mp_node());
        EXPECT_EQ(s.node_step, dealing ? 1 : mp_nodes());
        for (int i = s.node_first; i < s.size; i += s.node_step) {
          handled[s.first + i] += 1;
          for (int k = 0; k < 3; ++k) seen[4 * (s.first + i) + k] = s.points[3 * i + k];
          seen[4 * (s.first + i) + 3] = s.weights[i];
        }
      }
      EXPECT_EQ(walk.count(), total);
      mp_sum(handled.data(), total);
      mp_sum(seen.data(), 4 * total);
      if (mp_master()) {
        EXPECT_TRUE(std::all_of(handled.begin(), handled.end(), [](double c) { return c == 1; }));
        EXPECT_EQ(seen, reference);
        // Points of atom a at their radii, atom by atom.
        EXPECT_TRUE(std::is_sorted(atom_of.begin(), atom_of.end()));
      }
    }
  }
}

// Dealing by running index hands every point of a walk to one node, and the nodes' counts differ
// by at most one over the walk, where point i of each shell on node i mod nodes leaves node 0 one
// point ahead in every shell whose size is not a multiple of the node count.
TEST(GridWalk, RunningIndexDealsEveryPointOnceAndEvenly) {
  const std::vector<int> sizes = {26, 50, 110, 26, 194, 302, 26, 1};
  for (int nodes : {1, 2, 3, 8, 10}) {
    SCOPED_TRACE("nodes " + std::to_string(nodes));
    std::vector<int> handled, count(nodes, 0), per_shell(nodes, 0);
    std::int64_t first = 0;
    for (int size : sizes) {
      handled.resize(handled.size() + size, 0);
      for (int node = 0; node < nodes; ++node) {
        for (int i = grid_running_first(first, node, nodes); i < size; i += nodes) {
          ++handled[first + i];
          ++count[node];
        }
        for (int i = node; i < size; i += nodes) ++per_shell[node];
      }
      first += size;
    }
    EXPECT_TRUE(std::all_of(handled.begin(), handled.end(), [](int c) { return c == 1; }));
    const auto [low, high] = std::minmax_element(count.begin(), count.end());
    EXPECT_LE(*high - *low, 1);
    if (nodes == 8) EXPECT_EQ(per_shell[0] - per_shell[7], 8);
  }
}

// The plan reads the shells by falling cost in rows of `nodes`, forward and backward in turn:
// every node gets the same number of shells (one fewer for the last ones) and the loads differ
// by at most the largest cost. A plan is usable only for a grid of its point and shell counts.
TEST(GridPlan, ShellsByFallingCostForwardAndBackward) {
  const std::vector<double> cost = {1, 9, 4, 7, 7, 2, 8, 3};
  // Order by cost (ties by shell): 1 (9), 6 (8), 3 (7), 4 (7), 2 (4), 7 (3), 5 (2), 0 (1).
  struct want {
    int nodes;
    std::vector<std::int32_t> owner;
  };
  for (const want& w : {want{1, {0, 0, 0, 0, 0, 0, 0, 0}}, want{3, {1, 0, 1, 2, 2, 0, 1, 0}},
                        want{8, {7, 0, 4, 2, 3, 6, 1, 5}}, want{10, {7, 0, 4, 2, 3, 6, 1, 5}}}) {
    SCOPED_TRACE("nodes " + std::to_string(w.nodes));
    const grid_shell_plan plan = grid_plan_shells(cost, 41, w.nodes);
    EXPECT_EQ(plan.owner, w.owner);
    EXPECT_EQ(plan.points, 41);
    std::vector<double> load(w.nodes, 0.0);
    for (std::size_t k = 0; k < cost.size(); ++k) load[plan.owner[k]] += cost[k];
    const int busy = std::min<int>(w.nodes, int(cost.size()));
    EXPECT_LE(*std::max_element(load.begin(), load.begin() + busy) -
                  *std::min_element(load.begin(), load.begin() + busy),
              9.0);
  }
  pool_ptr<grid_record> grid = small_grid(water);
  std::vector<double> shells(static_cast<std::size_t>(grid->shells), 1.0);
  EXPECT_TRUE(grid_plan_shells(shells, grid->points[0], 2).usable(*grid, 0));
  EXPECT_FALSE(grid_plan_shells(shells, grid->points[0] + 1, 2).usable(*grid, 0));
  shells.pop_back();
  EXPECT_FALSE(grid_plan_shells(shells, grid->points[0], 2).usable(*grid, 0));
}

TEST(GridWalk, UnknownLebedevSizeInTheRecordStops) {
  pool_ptr<grid_record> grid = small_grid(water);
  grid->angular[1][2 * 2 + 1] = 1201; // atom 1, shell 2, coarse grid
  const std::vector<double> extents = {1.0, 1.0, 1.0};
  {
    grid_walker walk(*grid, 0, water, extents);
    while (walk.next()) {
    }
  }
  EXPECT_FATAL(
      {
        grid_walker walk(*grid, 1, water, extents);
        while (walk.next()) {
        }
      },
      "1201 points");
}

class GridRecordTest : public testing::store_test {};

// The record is 68 + 92 A + 8 S bytes; reading it back, with and without broadcast, gives the
// same values and the per-atom views at the cumulative shell offsets.
TEST_F(GridRecordTest, WriteAndReadBack) {
  pool_ptr<grid_record> grid = small_grid(water);
  if (mp_master()) {
    grid_write("Grid", *grid);
    EXPECT_EQ(dic_size("Grid"), 68 + 92 * 3 + 8 * 12);
  }
  for (bool broadcast : {true, false}) {
    if (!broadcast && !mp_master()) continue;
    pool_ptr<grid_record> back(grid_read(broadcast, "Grid"));
    EXPECT_EQ(back->atoms, 3);
    EXPECT_EQ(back->shells, 12);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(back->accuracy[k], grid->accuracy[k]);
      EXPECT_EQ(back->cutoff[k], grid->cutoff[k]);
      EXPECT_EQ(back->small[k], grid->small[k]);
      EXPECT_EQ(back->points[k], grid->points[k]);
    }
    EXPECT_EQ(back->use43, 1);
    EXPECT_TRUE(std::equal(grid->frame, grid->frame + 27, back->frame));
    EXPECT_TRUE(std::equal(grid->size, grid->size + 3, back->size));
    EXPECT_TRUE(std::equal(grid->nradial, grid->nradial + 3, back->nradial));
    EXPECT_TRUE(std::equal(grid->atom_points, grid->atom_points + 6, back->atom_points));
    EXPECT_TRUE(std::equal(grid->shell_angular, grid->shell_angular + 24, back->shell_angular));
    EXPECT_EQ(back->angular[0], back->shell_angular);
    EXPECT_EQ(back->angular[1], back->shell_angular + 2 * 5);
    EXPECT_EQ(back->angular[2], back->shell_angular + 2 * 8);
  }
}

// The set-up bound 5810 x radial shells is summed in 64 bits: a grid whose bound exceeds
// 2^31 - 1 is refused, also when the 32-bit product would wrap to a small count (739241 shells
// give 4,294,990,210 = 2^32 + 22,914 points).
TEST_F(GridRecordTest, SetupRefusesMorePointsThanTheRecordCounts) {
  if (!mp_master()) return;
  pool_ptr<molecule> mol(mol_alloc(3, 1));
  mol->z[0] = 8, mol->z[1] = 1, mol->z[2] = 1;
  auto setup = [&](const std::string& text) {
    temp_file input(text);
    capture_stdout([&] { setup_read_grid_options(*mol, input.stream()); });
  };
  EXPECT_FATAL(setup("$grid\n nradial(1)=739241\n$end\n"), "too many points for 3 atoms");
  EXPECT_FATAL(setup("$grid\n nradial(1)=200000\n$end\n"), "too many points for 3 atoms");
  EXPECT_FALSE(dic_exists("Grid"));
  EXPECT_FALSE(dic_exists("Ngrid"));
}

} // namespace
} // namespace molvane
