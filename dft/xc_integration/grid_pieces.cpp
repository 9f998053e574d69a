#include "dft/xc_integration/grid_pieces.h"

#include "dft/grid/lebedev.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"

#include <algorithm>

namespace molvane {
namespace {

bool drawn_pieces = true;

} // namespace

grid_piece_round::grid_piece_round(std::int64_t count, bool drawn_out) {
  const int hosts = mp_hosts(), host = mp_host_index();
  first_ = count * host / hosts;
  end_ = count * (host + 1) / hosts;
  mp_host_counter_reset(drawn_out);
}

bool grid_piece_round::next(std::int64_t& piece) {
  if (first_ >= end_) return false;
  piece = first_ + mp_host_counter_draw();
  return piece < end_;
}

bool grid_pieces_drawn() {
  return drawn_pieces;
}

void grid_pieces_drawn_for_tests(bool drawn) {
  drawn_pieces = drawn;
}

grid_piece_view::grid_piece_view()
    : index_(lebedev_max_size), points_(3 * std::size_t(grid_piece_points)),
      weights_(grid_piece_points) {}

void grid_piece_view::order(const grid_shell& s, const double* centre) {
  shell_ = s;
  int at = 0;
  for (int octant = 0; octant < 8; ++octant)
    for (int i = 0; i < s.size; ++i)
      if (grid_octant(s.points + 3 * i, centre) == octant) index_[std::size_t(at++)] = i;
}

const grid_shell& grid_piece_view::cut(int k) {
  const auto [lo, hi] = grid_shell_piece(shell_.size, k);
  lo_ = lo;
  for (int i = lo; i < hi; ++i) {
    const int p = index_[std::size_t(i)];
    std::copy(shell_.points + 3 * p, shell_.points + 3 * p + 3, points_.data() + 3 * (i - lo));
    weights_[std::size_t(i - lo)] = shell_.weights[p];
  }
  part_ = shell_;
  part_.points = points_.data();
  part_.weights = weights_.data();
  part_.size = hi - lo;
  part_.first = 0;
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
  return std::upper_bound(start.begin(), start.end(), piece) - start.begin() - 1;
}

} // namespace molvane
