// Blocks of grid points for the integrators that form densities and potentials as matrix
// products over the functions of a block instead of point by point.
//
// grid_point_block::gather takes up to `capacity` points of one shell that this node handles
// (i = start, start + node_step, ... with start on this node's sequence) whose weight
// w[first + i] is not zero, and with `skip_empty` also not those that list no function: each
// point's weight, its basis values (`components` per function: 1 values, 4 with the first
// derivatives, 10 with the second, as dft/grid/basis_values.h lists them) and its listed
// functions; then the union of the listed functions, ascending (nb of them in `functions`).
// The points of a shell share its neighbour list, so the union stays among the functions of
// the neighbour atoms. With `partition` each point's weight first passes through it (after the
// point's values are formed) and a point it leaves at zero is not taken. It returns false, having
// taken nothing, when the shell has no point left; i is left after the last point looked at. With
// the atoms' coordinates `xyz` the node's points of a shell are taken by direction from the shell's
// centre instead (the octants one after the other, index order within each; i then steps through
// the node's points in that order), so that a block's points lie near each other and list fewer
// functions between them.
//
// The block's values as dense matrices over the union, zero where a function is not listed at
// a point, for the first `columns` value columns (0 value, 1-3 first derivatives; column 4 the
// Laplacian xx + yy + zz, which needs 10 components):
//   by_component(phi, columns)   phi[c np nb + j np + p]: per column an np x nb column-major
//                                matrix (points down, functions across)
//   by_function(phi, columns)    phi[(c np + p) nb + j]: one nb x (columns np) column-major
//                                matrix (functions down, then the points of each column), so
//                                that any leading set of columns is one contiguous operand
// The buffers hold columns x capacity x nbasis doubles. Nothing is allocated per block.
#pragma once

#include "chem/basis.h"
#include "dft/grid/grid_points.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace molvane {

class grid_point_block {
public:
  grid_point_block(const basis_record& basis, int atoms, int components, int capacity,
                   bool skip_empty, const double* xyz = nullptr);
  // A point's weight through the partition: weight, the point's values, listed functions, the
  // starts of the neighbour atoms' functions in that list, and the count listed.
  using partition_hook = std::function<void(double&, const double*, const int*, const int*, int)>;
  bool gather(const grid_shell& s, int& i, const double* w,
              const partition_hook* partition = nullptr);

  int points() const { return np_; }
  int count() const { return nb_; }
  const int* functions() const { return union_.data(); }
  double weight(int p) const { return weight_[p]; }
  int index(int p) const { return index_[p]; }
  // The point's own values and listed functions (the layout of dft/grid/basis_values.h).
  const double* values(int p) const { return values_.data() + std::int64_t{p} * slot_; }
  const int* listed(int p) const { return listed_.data() + std::int64_t{p} * (n_ + 1); }
  int listed_count(int p) const { return counts_[p]; }

  void by_component(double* phi, int columns) const;
  void by_function(double* phi, int columns) const;

private:
  // Value column c (< 5) of the k-th listed function of point p.
  double column(int c, int p, int k) const;

  const basis_record& basis_;
  int n_, components_, capacity_;
  bool skip_empty_;
  std::int64_t slot_;
  int np_ = 0, nb_ = 0;
  std::vector<double> values_, weight_;
  std::vector<int> listed_, counts_, index_, union_, position_, starts_, order_;
  const double* xyz_;
};

} // namespace molvane
