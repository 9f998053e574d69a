/*
 * Collects the points of one shell into fixed buffers and renumbers the functions they list into
 * one dense index. gather is called again with the same i until it returns false, and each call
 * replaces the block before it. The dense fills then scatter the per-point values through
 * position_, which holds a function's place in the union, or -1. With coordinates, a shell has to
 * be started at node_first, because the point order built there serves its later blocks.
 */
#include "dft/xc_integration/xc_point_block.h"

#include "dft/grid/basis_values.h"
#include "dft/xc_integration/grid_pieces.h"

#include <algorithm>
#include <span>

namespace molvane {

grid_point_block::grid_point_block(const basis_record& basis, int atoms, int components,
                                   int capacity, bool skip_empty, const double* xyz)
    : basis_(basis), n_(basis.nbasis), components_(components), capacity_(capacity),
      skip_empty_(skip_empty), slot_(std::int64_t{components} * basis.nbasis + 1),
      values_(std::size_t(capacity) * slot_), weight_(capacity),
      listed_(std::size_t(capacity) * (basis.nbasis + 1)), counts_(capacity), index_(capacity),
      union_(basis.nbasis + 1), position_(basis.nbasis + 1, -1), starts_(atoms + 1), xyz_(xyz) {}

bool grid_point_block::gather(const grid_shell& s, int& i, const double* w,
                              const partition_hook* partition) {
  // Only the entries of the previous union are reset, so the cost follows the block and not the
  // basis. This has to come before nb_ is cleared.
  for (int j = 0; j < nb_; ++j) position_[union_[j]] = -1;
  np_ = nb_ = 0;
  const auto routine = components_ == 1   ? grid_basis_values
                       : components_ == 4 ? grid_basis_values_d1
                                          : grid_basis_values_d2;
  if (xyz_ && i == s.node_first) {
    // This node's points of the shell by octant around the centre, index order within each.
    const double* centre = xyz_ + 3 * s.atom;
    order_.clear();
    for (int octant = 0; octant < 8; ++octant)
      for (int k = s.node_first; k < s.size; k += s.node_step) {
        if (grid_octant(s.points + 3 * k, centre) == octant) order_.push_back(k);
      }
  }
  for (; i < s.size && np_ < capacity_; i += s.node_step) {
    // With coordinates i only counts: for node_first 1 and step 4, i = 9 picks order_[2].
    const int point = xyz_ ? order_[(i - s.node_first) / s.node_step] : i;
    double weight = w[s.first + point];
    if (weight == 0.0) continue;
    int* f = listed_.data() + std::int64_t{np_} * (n_ + 1);
    double* x = values_.data() + np_ * slot_;
    const int m = routine(basis_, s.points + 3 * point, s.neighbours, std::span<double>(x, slot_),
                          std::span<int>(f, n_ + 1), std::span<int>(starts_));
    if (m == 0 && skip_empty_) continue;
    // A point dropped here has already written its buffers, but np_ has not advanced, so the next
    // point overwrites them.
    if (partition) {
      (*partition)(weight, x, f, starts_.data(), m);
      if (weight == 0.0) continue;
    }
    counts_[np_] = m;
    weight_[np_] = weight;
    index_[np_] = point;
    // Zero is only a mark here; the ascending pass below replaces it with the final place, which
    // keeps the union sorted and free of duplicates.
    for (int k = 0; k < m; ++k) position_[f[k]] = 0;
    ++np_;
  }
  if (np_ == 0) return false;
  for (int mu = 0; mu < n_; ++mu)
    if (position_[mu] == 0) {
      position_[mu] = nb_;
      union_[nb_++] = mu;
    }
  return true;
}

double grid_point_block::column(int c, int p, int k) const {
  const double* x = values(p) + std::int64_t{k} * components_;
  return c < 4 ? x[c] : x[4] + x[5] + x[6];
}

void grid_point_block::by_component(double* phi, int columns) const {
  const std::int64_t block = std::int64_t{np_} * nb_;
  std::fill(phi, phi + columns * block, 0.0);
  for (int p = 0; p < np_; ++p) {
    const int* f = listed(p);
    for (int k = 0; k < counts_[p]; ++k)
      for (int c = 0; c < columns; ++c)
        phi[c * block + std::int64_t{position_[f[k]]} * np_ + p] = column(c, p, k);
  }
}

void grid_point_block::by_function(double* phi, int columns) const {
  std::fill(phi, phi + std::int64_t{columns} * np_ * nb_, 0.0);
  for (int p = 0; p < np_; ++p) {
    const int* f = listed(p);
    for (int c = 0; c < columns; ++c) {
      double* row = phi + (std::int64_t{c} * np_ + p) * nb_;
      for (int k = 0; k < counts_[p]; ++k) row[position_[f[k]]] = column(c, p, k);
    }
  }
}

} // namespace molvane
