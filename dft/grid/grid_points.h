// The points of the molecular integration grid: radial rule, neighbour atoms of a radial shell,
// orientation of an atom's angular grid, placement of one Lebedev sphere, and the walk that
// visits every point of a grid in one fixed order and deals the points to the nodes.
//
// Point order (the stored weights `grid_W`, `grid_W1` follow it):
//   atoms a = 0 .. A-1; their radial shells j = 0 .. nradial[a]-1 (innermost first), each with
//   the sphere of angular[a][2j + g] points of grid g around atom a in its frame; the points
//   i = 0 .. n-1 of that sphere. A running index counts every point of the walk on every node;
//   point i of a shell belongs to node i mod nodes, which reads its weight at the running index
//   (walks by a shell plan, below, deal whole shells instead).
// Running indices and weight offsets are 64-bit.
#pragma once

#include "dft/grid/grid_record.h"
#include "dft/grid/lebedev.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>
#include <span>
#include <vector>

namespace molvane {

inline constexpr double grid_four_pi = 12.566370614359172;

// Point j (from 0, innermost first) of the n-point radial rule of an atom of scale s (bohr):
//   x = (j+1)/(n+1),  r = -s ln(1 - x^3),  w = 3 s x^2 / ((n+1)(1 - x^3)) = dr/dj.
// The factor r^2 of the volume element is applied by the sphere placement. With n = 1:
// r = -s ln(7/8), w = 3s/7.
struct grid_radial {
  double r, w;
};
grid_radial grid_radial_point(double s, int n, int j);

// The neighbour list of the shell of radius r around atom a: every atom j, ascending, with
// d = |R_j - R_a| - r < 0 (inside the sphere), or d^2 < extents[j] (its basis reaches the
// sphere), or j = a; then -1. Atom count = extents.size(); xyz holds 3 per atom, list room for
// count + 1. Returns the number of atoms listed and sets `owner` to the position of a.
// The extents are the atoms' largest squared basis extents (basis_shell_extents).
int grid_neighbour_atoms(std::span<const double> xyz, std::span<const double> extents, int a,
                         double r, std::span<int> list, int& owner);

// The axes of atom a's angular grid: the eigenvectors, by ascending eigenvalue, of
//   M = -sum_(i != a) h (|d|^2 I - d d^T),   d = R_a - R_i,  h = exp(-|d|^2 / 8),
// found by `jacobi` from the unit matrix (largest component of each made positive). Axis k in
// frame[3k .. 3k+2]. A single atom, or a diatomic on the z axis, gives the unit matrix.
void grid_orientation(std::span<double, 9> frame, std::span<const double> xyz, int a);

// The Lebedev sphere of n points on radius r: point i at r (p_x e1 + p_y e2 + p_z e3), plus the
// centre when one is given, with weight w_i 4 pi r^2 wr; e1, e2, e3 the frame's axes. The spans
// hold 3n and n numbers. A size outside the Lebedev table stops the run naming the size.
void grid_lebedev_shell(int n, std::span<double> points, std::span<double> weights,
                        const double* centre, std::span<const double, 9> frame, double r,
                        double wr);

// One point of such a sphere from its unit vector u (c the centre, zero for none), written to p
// (p may be u), and the factor 4 pi r^2 wr of its weight: the arithmetic of grid_lebedev_shell,
// for code that places some points of a sphere only, with the same bits.
inline void grid_sphere_point(const double* u, const double* c, const double* frame, double r,
                              double* p) {
  const double* e = frame;
  const double x = r * u[0], y = r * u[1], z = r * u[2];
  p[0] = c[0] + x * e[0] + y * e[3] + z * e[6];
  p[1] = c[1] + x * e[1] + y * e[4] + z * e[7];
  p[2] = c[2] + x * e[2] + y * e[5] + z * e[8];
}
inline double grid_sphere_scale(double r, double wr) {
  return grid_four_pi * r * r * wr;
}

// One radial shell of a walk, placed around its atom.
struct grid_shell {
  int atom;                  // owner of the shell
  int radial;                // its index j within the atom
  std::int64_t index;        // the shell's number in the walk (over all atoms, from 0)
  double r, wr;              // radius and radial weight
  int size;                  // Lebedev points n
  std::int64_t first;        // running index of the shell's point 0
  const double* points;      // [3n] positions
  const double* weights;     // [n] 4 pi r^2 wr w_i, without partition weight
  const int* neighbours;     // neighbour list ended by -1
  int neighbour_count;       // atoms listed
  int owner;                 // position of `atom` in the list
  int node_first, node_step; // this node's points: i = node_first, node_first + node_step, ...
};

// Dealing by running index: point q of a walk (over all shells) on node q mod nodes. Returns the
// first of this node's points i = first, first + nodes, ... of a shell whose point 0 has running
// index `first`. Over a walk every node gets the same count to within one point, where point i of
// every shell on node i mod nodes gives the first nodes one more point in most shells (a small
// sphere of 26 points: 4 on nodes 0 and 1, 3 on the other six of eight).
inline int grid_running_first(std::int64_t first, int node, int nodes) {
  return static_cast<int>(((node - first) % nodes + nodes) % nodes);
}

// A dealing of whole shells by cost for the walks of one grid: the shells sorted by falling
// cost (ties by walk number), read as one list in rows of `nodes` that run forward and backward
// in turn, shell k of that list on node k mod nodes; owner[s] is the node of walk shell s.
// Walks that repeat on one grid (the passes of an SCF) use it so that every node gets about the
// same work, where point i of every shell on node i mod nodes gives a node the same directions
// of every sphere, and each node places only its own spheres. `points` is the point count of
// the grid it was made for (-1: none).
struct grid_shell_plan {
  std::vector<std::int32_t> owner;
  std::int64_t points = -1;
  bool usable(const grid_record& grid, int g) const {
    return points == grid.points[g] && owner.size() == std::size_t(grid.shells);
  }
};

// The plan of `cost` (one number per walk shell, the same on every node) for `nodes` nodes.
grid_shell_plan grid_plan_shells(std::span<const double> cost, std::int64_t points, int nodes);

// The plans of both grids of a run, made at their first walk and dropped when the grid changes.
struct grid_shell_plans {
  grid_shell_plan grid[2];
  void clear() { grid[0] = grid[1] = {}; }
};

// Walks grid g (0 accurate, 1 coarse) shell by shell:
//   for (grid_walker walk(grid, g, xyz, extents); walk.next();) {
//     const grid_shell& s = walk.shell();
//     for (int i = s.node_first; i < s.size; i += s.node_step) ... s.first + i ...
//   }
// Every node walks all shells and places every sphere; the dealing decides which points a node
// handles. node and nodes default to the node context. With a plan (usable for the grid) the
// walker returns only this node's shells, every point of them its own (node_first 0, node_step
// 1), and skips the others without placing them; running indices count every point either way.
// The walker holds two pool blocks (the sphere buffers of the largest Lebedev set and the
// neighbour list), taken in the constructor and released by the destructor; nothing is
// allocated per shell or point.
class grid_walker {
public:
  grid_walker(const grid_record& grid, int g, std::span<const double> xyz,
              std::span<const double> extents, int node = mp_node(), int nodes = mp_nodes());
  grid_walker(const grid_record& grid, int g, std::span<const double> xyz,
              std::span<const double> extents, const grid_shell_plan* plan);
  // Places the next shell; false after the last one.
  bool next();
  // Places walk shell `index` (radial shell j of atom a, point 0 at running index `first`) out of
  // turn, for work drawn by pieces; not mixed with next() on one walker.
  void place(std::int64_t index, int a, int j, std::int64_t first);
  // The same without the sphere's points (shell().points not of this shell): its radius, radial
  // weight, size and neighbour list, for work that places only pieces of it (grid_pieces.h).
  void locate(std::int64_t index, int a, int j, std::int64_t first);
  const grid_shell& shell() const { return shell_; }
  // Points of the shells walked so far.
  std::int64_t count() const { return count_; }

private:
  const grid_record& grid_;
  int g_;
  std::span<const double> xyz_, extents_;
  mem_array<double> sphere_;
  mem_array<int> list_;
  std::span<const std::int32_t> owner_;
  int node_ = 0;
  int atom_ = 0, radial_ = -1;
  std::int64_t count_ = 0, index_ = -1;
  grid_shell shell_{};
};

} // namespace molvane
