/*
 * Generates the points and weights of an atom-centred integration grid, one spherical shell at a
 * time. The walker goes through the atoms and their radial shells in a fixed order, numbering
 * shells and points globally, and fills in radius, weight, neighbour list and then points. Work is
 * divided either by a plan that gives whole shells to nodes or by the offset and stride recorded
 * in the shell. The walker reuses its buffers, so each step overwrites the last shell.
 */
#include "dft/grid/grid_points.h"

#include "linalg/jacobi.h"
#include "runtime/fatal.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace molvane {

// Maps x = (j+1)/(n+1) to r = -s ln(1 - x^3); the weight is dr/dx times the step 1/(n+1), with no
// r^2 in it. For j in 0..n-1, x stays strictly between 0 and 1, so both are finite. With n = 1, j
// = 0: x = 0.5, r = 0.134 s, w = 0.429 s.
grid_radial grid_radial_point(double s, int n, int j) {
  const double x = double(j + 1) / double(n + 1);
  const double x3 = x * x * x;
  return {-s * std::log1p(-x3), 3 * s * x * x / ((n + 1) * (1 - x3))};
}

int grid_neighbour_atoms(std::span<const double> xyz, std::span<const double> extents, int a,
                         double r, std::span<int> list, int& owner) {
  const int count = int(extents.size());
  assert(xyz.size() >= std::size_t(3 * count) && list.size() > std::size_t(count));
  const double* ra = xyz.data() + 3 * a;
  int n = 0;
  for (int j = 0; j < count; ++j) {
    const double* rj = xyz.data() + 3 * j;
    const double dx = rj[0] - ra[0], dy = rj[1] - ra[1], dz = rj[2] - ra[2];
    // Distance from nucleus j to the nearest point of the sphere, negative when j lies inside it;
    // such atoms are kept untested. At separation 5 and r = 2, d = 3, so j is listed when its
    // squared extent exceeds 9.
    const double d = std::sqrt(dx * dx + dy * dy + dz * dz) - r;
    if (j == a) owner = n;
    if (d < 0 || d * d < extents[j] || j == a) list[n++] = j;
  }
  list[n] = -1;
  return n;
}

void grid_orientation(std::span<double, 9> frame, std::span<const double> xyz, int a) {
  const std::size_t atoms = xyz.size() / 3;
  // The packed lower triangle: xx, xy, yy, xz, yz, zz.
  double m[6] = {};
  const double* ra = xyz.data() + 3 * a;
  for (std::size_t i = 0; i < atoms; ++i) {
    if (int(i) == a) continue;
    const double d[3] = {ra[0] - xyz[3 * i], ra[1] - xyz[3 * i + 1], ra[2] - xyz[3 * i + 2]};
    const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    // The Gaussian lets near atoms dominate the axes: a neighbour at distance 4 counts with
    // exp(-2) = 0.135.
    const double h = std::exp(-d2 / 8);
    m[0] -= h * (d2 - d[0] * d[0]);
    m[1] += h * d[0] * d[1];
    m[2] -= h * (d2 - d[1] * d[1]);
    m[3] += h * d[0] * d[2];
    m[4] += h * d[1] * d[2];
    m[5] -= h * (d2 - d[2] * d[2]);
  }
  double e[3];
  jacobi(m, frame.data(), e, 3, 0);
}

void grid_lebedev_shell(int n, std::span<double> points, std::span<double> weights,
                        const double* centre, std::span<const double, 9> frame, double r,
                        double wr) {
  if (lebedev_sphere(n, points, weights) != n)
    mp_fatal("\n grid: no Lebedev sphere of %d points\n", n);
  const double c[3] = {centre ? centre[0] : 0.0, centre ? centre[1] : 0.0,
                       centre ? centre[2] : 0.0};
  const double scale = grid_sphere_scale(r, wr);
  double* p = points.data();
  for (int i = 0; i < n; ++i, p += 3) {
    grid_sphere_point(p, c, frame.data(), r, p);
    weights[i] *= scale;
  }
}

grid_shell_plan grid_plan_shells(std::span<const double> cost, std::int64_t points, int nodes) {
  const std::int64_t shells = std::int64_t(cost.size());
  std::vector<std::int64_t> order(static_cast<std::size_t>(shells));
  for (std::int64_t s = 0; s < shells; ++s) order[std::size_t(s)] = s;
  // Stable, so equal costs keep shell order and nodes given the same costs derive the same plan.
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) {
    return cost[std::size_t(x)] > cost[std::size_t(y)];
  });
  grid_shell_plan plan;
  plan.points = points;
  plan.owner.resize(static_cast<std::size_t>(shells));
  for (std::int64_t k = 0; k < shells; ++k) {
    // Deals in alternating directions to even out the cost: with 3 nodes, ranks 0 to 5 go to nodes
    // 0, 1, 2, 2, 1, 0.
    const std::int64_t row = k / nodes, column = k % nodes;
    plan.owner[std::size_t(order[std::size_t(k)])] =
        static_cast<std::int32_t>(row % 2 == 0 ? column : nodes - 1 - column);
  }
  return plan;
}

grid_walker::grid_walker(const grid_record& grid, int g, std::span<const double> xyz,
                         std::span<const double> extents, int node, int nodes)
    : grid_(grid), g_(g), xyz_(xyz), extents_(extents), sphere_(4 * lebedev_max_size),
      list_(std::int64_t{grid.atoms} + 1), node_(node) {
  assert(g == 0 || g == 1);
  assert(extents.size() == std::size_t(grid.atoms) && xyz.size() >= 3 * extents.size());
  shell_.node_first = node;
  shell_.node_step = nodes;
  shell_.points = sphere_.data();
  shell_.weights = sphere_.data() + 3 * lebedev_max_size;
  shell_.neighbours = list_.data();
}

grid_walker::grid_walker(const grid_record& grid, int g, std::span<const double> xyz,
                         std::span<const double> extents, const grid_shell_plan* plan)
    : grid_walker(grid, g, xyz, extents) {
  if (plan == nullptr || !plan->usable(grid, g)) return;
  owner_ = plan->owner;
  // With a plan the walk passes over other nodes' shells, so a shell it returns is taken whole,
  // not by stride.
  shell_.node_first = 0;
  shell_.node_step = 1;
}

bool grid_walker::next() {
  for (;;) {
    // Skipped shells count too, so a shell's first point number does not depend on the node: after
    // sizes 50 and 110 the third starts at 160.
    count_ += radial_ >= 0 ? shell_.size : 0;
    ++radial_;
    while (atom_ < grid_.atoms && radial_ >= grid_.nradial[atom_]) {
      ++atom_;
      radial_ = 0;
    }
    if (atom_ >= grid_.atoms) {
      // With these reset, a further call adds nothing to count_ and returns false again.
      radial_ = -1;
      shell_.size = 0;
      return false;
    }
    ++index_;
    shell_.size = grid_.angular[atom_][2 * radial_ + g_];
    assert(owner_.empty() || index_ < std::int64_t(owner_.size()));
    if (owner_.empty() || owner_[std::size_t(index_)] == node_) break;
  }
  place(index_, atom_, radial_, count_);
  return true;
}

void grid_walker::place(std::int64_t index, int a, int j, std::int64_t first) {
  // Must come first: it sets the size, r and wr from which the sphere is built.
  locate(index, a, j, first);
  double* points = sphere_.data();
  grid_lebedev_shell(shell_.size, std::span<double>(points, 3 * lebedev_max_size),
                     std::span<double>(points + 3 * lebedev_max_size, lebedev_max_size),
                     xyz_.data() + 3 * a, std::span<const double, 9>(grid_.frame + 9 * a, 9),
                     shell_.r, shell_.wr);
}

void grid_walker::locate(std::int64_t index, int a, int j, std::int64_t first) {
  const grid_radial rw = grid_radial_point(grid_.size[a], grid_.nradial[a], j);
  shell_.size = grid_.angular[a][2 * j + g_];
  shell_.atom = a;
  shell_.radial = j;
  shell_.index = index;
  shell_.r = rw.r;
  shell_.wr = rw.w;
  shell_.first = first;
  shell_.neighbour_count = grid_neighbour_atoms(
      xyz_, extents_, a, rw.r, std::span<int>(list_.data(), list_.size()), shell_.owner);
}

} // namespace molvane
