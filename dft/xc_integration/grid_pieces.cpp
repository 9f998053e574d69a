/*
 * Splits the spherical shells of a molecular grid into pieces and shares the pieces out. A
 * grid_walk_pieces numbers the pieces of one grid consecutively, shell after shell; a
 * grid_piece_round gives each host a contiguous range of numbers and draws from it; shell_of turns
 * a drawn number back into its shell, and grid_piece_view::cut places that piece's points. Cutting
 * relies on a cached copy of each Lebedev set, sorted by octant.
 */
#include "dft/xc_integration/grid_pieces.h"

#include "dft/grid/lebedev.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"

#include <algorithm>
#include <array>

namespace molvane {
namespace {

bool drawn_pieces = true;

// A Lebedev set in piece order: unit vectors, weights, the set's index of each point.
struct ordered_set {
  std::vector<double> unit, weights;
  std::vector<int> index;
};

// The set of n points in piece order, made at its first use.
const ordered_set& ordered(int n) {
  // Entries are filled once and the array never grows, so references and index pointers handed out
  // stay valid.
  static std::array<ordered_set, lebedev_set_count> sets;
  const int k = lebedev_set_index(n);
  if (k < 0) mp_fatal("\n grid: no Lebedev sphere of %d points\n", n);
  ordered_set& set = sets[std::size_t(k)];
  if (!set.index.empty()) return set;
  std::vector<double> unit(3 * static_cast<std::size_t>(n)), weights(static_cast<std::size_t>(n));
  lebedev_sphere(n, unit, weights);
  set.unit.resize(3 * std::size_t(n));
  set.weights.resize(std::size_t(n));
  set.index.resize(std::size_t(n));
  const double zero[3] = {0.0, 0.0, 0.0};
  int at = 0;
  // Octants are taken on the bare unit vectors, before any atom's frame is applied, so one order
  // serves every atom. Within an octant the points keep their original order.
  for (int octant = 0; octant < 8; ++octant)
    for (int i = 0; i < n; ++i)
      if (grid_octant(unit.data() + 3 * i, zero) == octant) {
        std::copy(unit.data() + 3 * i, unit.data() + 3 * i + 3, set.unit.data() + 3 * at);
        set.weights[std::size_t(at)] = weights[std::size_t(i)];
        set.index[std::size_t(at++)] = i;
      }
  return set;
}

} // namespace

grid_piece_round::grid_piece_round(std::int64_t count) {
  const int hosts = mp_hosts(), host = mp_host_index();
  // Neighbouring hosts share the same bound, so the ranges have no gap or overlap: 10 pieces on 3
  // hosts give 0-2, 3-5 and 6-9.
  first_ = count * host / hosts;
  end_ = count * (host + 1) / hosts;
  round_ = mp_host_round_open(end_ - first_);
}

grid_piece_round::grid_piece_round(std::int64_t count, bool drawn_out) : reset_(true) {
  const int hosts = mp_hosts(), host = mp_host_index();
  first_ = count * host / hosts;
  end_ = count * (host + 1) / hosts;
  mp_host_counter_reset(drawn_out);
}

bool grid_piece_round::next(std::int64_t& piece) {
  if (first_ >= end_) return false;
  std::int64_t k = 0;
  if (reset_) {
    k = mp_host_counter_draw();
    // The counter was reset without a length, so the end of the range has to be checked here.
    if (first_ + k >= end_) return false;
  } else if (!mp_host_round_draw(round_, k)) {
    return false;
  }
  piece = first_ + k;
  return true;
}

bool grid_pieces_drawn() {
  return drawn_pieces;
}

void grid_pieces_drawn_for_tests(bool drawn) {
  drawn_pieces = drawn;
}

const int* grid_piece_order(int n) {
  return ordered(n).index.data();
}

grid_piece_view::grid_piece_view(const double* xyz, const double* frames)
    : xyz_(xyz), frames_(frames), points_(3 * std::size_t(grid_piece_points)),
      weights_(grid_piece_points) {}

// The result points into this view's own buffers, so the next cut overwrites it.
const grid_shell& grid_piece_view::cut(const grid_shell& s, int k) {
  const ordered_set& set = ordered(s.size);
  const auto [lo, hi] = grid_shell_piece(s.size, k);
  const double* centre = xyz_ + 3 * s.atom;
  const double* frame = frames_ + 9 * s.atom;
  const double scale = grid_sphere_scale(s.r, s.wr);
  for (int i = lo; i < hi; ++i) {
    grid_sphere_point(set.unit.data() + 3 * i, centre, frame, s.r, points_.data() + 3 * (i - lo));
    weights_[std::size_t(i - lo)] = set.weights[std::size_t(i)] * scale;
  }
  index_ = set.index.data() + lo;
  part_ = s;
  part_.points = points_.data();
  part_.weights = weights_.data();
  part_.size = hi - lo;
  part_.first = 0;
  // Start 0 and step 1 make a node_first/node_step loop visit the whole piece, not one node's
  // share of it.
  part_.node_first = 0;
  part_.node_step = 1;
  return part_;
}

grid_walk_pieces::grid_walk_pieces(const grid_record& grid, int g) {
  start.push_back(0);
  std::int64_t point = 0;
  for (int a = 0; a < grid.atoms; ++a)
    for (int j = 0; j < grid.nradial[a]; ++j) {
      const int size = grid.angular[a][2 * j + g];
      atom.push_back(a);
      radial.push_back(j);
      first.push_back(point);
      start.push_back(start.back() + grid_shell_pieces(size));
      point += size;
    }
}

std::int64_t grid_walk_pieces::shell_of(std::int64_t piece) const {
  // With start = {0, 1, 4}, piece 3 gives shell 1. The piece must lie below start.back().
  return std::upper_bound(start.begin(), start.end(), piece) - start.begin() - 1;
}

} // namespace molvane
