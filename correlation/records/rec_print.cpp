/*
 * Selects and prints the largest entries of a record, or dumps it block by block, with the output
 * coming from node 0. The amplitude printers feed values and positions into a bounded sorted list,
 * then turn the surviving positions back into orbital indices. For a distributed record the nodes
 * select locally and node 0 merges their lists; the dump instead passes one row at a time to node
 * 0. Both exchanges need the nodes to call with the same arguments, because sends and receives are
 * paired by loop order.
 */
#include "correlation/records/rec_print.h"

#include "correlation/records/dist_record.h"
#include "linalg/print.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The m entries of largest |value|, ordered by descending |value| and, for equal |value|, by
// ascending position.
class top_list {
public:
  explicit top_list(int m) : m_(m) {
    values_.reserve(m);
    positions_.reserve(m);
  }
  void offer(double value, i64 position) {
    if (m_ == 0) return;
    const double magnitude = std::fabs(value);
    const int n = size();
    // A full list rejects an entry that does not beat its last one; otherwise the last slot is
    // overwritten. With m = 2 and values 5, -3, offering 4 drops -3 and gives 5, 4.
    if (n == m_ && !before(magnitude, position, n - 1)) return;
    int at = n == m_ ? n - 1 : n;
    if (n < m_) {
      values_.push_back(0);
      positions_.push_back(0);
    }
    while (at > 0 && before(magnitude, position, at - 1)) {
      values_[at] = values_[at - 1];
      positions_[at] = positions_[at - 1];
      --at;
    }
    values_[at] = value;
    positions_[at] = position;
  }
  int size() const { return static_cast<int>(values_.size()); }
  std::vector<double>& values() { return values_; }
  std::vector<i64>& positions() { return positions_; }

private:
  bool before(double magnitude, i64 position, int k) const {
    const double other = std::fabs(values_[k]);
    return magnitude > other || (magnitude == other && position < positions_[k]);
  }
  int m_;
  std::vector<double> values_;
  std::vector<i64> positions_;
};

int capped(int m, i64 count) {
  // A negative m becomes 0, and the result never exceeds a non-negative m, so it fits an int.
  return static_cast<int>(std::max<i64>(0, std::min<i64>(m, count)));
}

// Node 0: the largest entries of a master-only record of n doubles; `line` prints one entry.
template <class Line>
void print_master_top(std::string_view X, i64 n, int m, double threshold, Line line) {
  if (!mp_master()) return;
  top_list top(capped(m, n));
  if (n > 0) {
    mem_array<double> x(n);
    dist_read(X, 0, x.data(), n);
    for (i64 k = 0; k < n; ++k) top.offer(x[k], k);
  }
  for (int k = 0; k < top.size(); ++k) {
    // The list is sorted by magnitude, so the entries after the first small one are small too.
    if (std::fabs(top.values()[k]) < threshold) break;
    line(top.positions()[k], top.values()[k]);
  }
  std::fflush(stdout);
}

} // namespace

void print_top_amplitudes_o(std::string_view X, int off, int n, int m, double threshold) {
  print_master_top(X, n, m, threshold, [&](i64 k, double t) {
    std::printf(" %2d    -> *     : %10.7lf\n", off + static_cast<int>(k) + 1, t);
  });
}

void print_top_amplitudes_vo(std::string_view X, int off, int No, int Nv, int m, double threshold) {
  print_master_top(X, static_cast<i64>(No) * Nv, m, threshold, [&](i64 k, double t) {
    const int i = static_cast<int>(k / Nv), a = static_cast<int>(k % Nv);
    std::printf(" %2d    -> %3d     : %10.7lf\n", off + i + 1, off + No + a + 1, t);
  });
}

void print_top_amplitudes(std::string_view X, int off, int No, int Nv, int m, double threshold) {
  const dist_shape shape = dist_record_shape(Nv, Nv, No, No, 1);
  const i64 w = shape.row;
  // A node's own m largest are enough: an entry among the m largest overall is also among the m
  // largest of its node.
  top_list top(capped(m, w * No));
  if (shape.local_rows > 0 && w > 0) {
    mem_array<double> x(w);
    for (i64 l = 0; l < shape.local_rows; ++l) {
      dist_read(X, shape.local_offset(l), x.data(), w);
      // Positions are global, so ties are broken the same way whichever node holds a row.
      const i64 first = w * shape.global_row(l);
      for (i64 k = 0; k < w; ++k) top.offer(x[k], first + k);
    }
  }
  if (mp_master()) {
    for (int node = 1; node < mp_nodes(); ++node) {
      int count = 0;
      // The count comes first because it sizes the buffers; the order count, values, positions
      // must match the sends below.
      mp(&count, 1, mp_int, node, 'r');
      std::vector<double> values(count);
      std::vector<i64> positions(count);
      mp(values.data(), count, mp_double, node, 'r');
      mp(positions.data(), count, mp_int64, node, 'r');
      for (int k = 0; k < count; ++k) top.offer(values[k], positions[k]);
    }
    const i64 vv = static_cast<i64>(Nv) * Nv;
    for (int k = 0; k < top.size(); ++k) {
      const double t = top.values()[k];
      if (std::fabs(t) < threshold) break;
      const i64 g = top.positions()[k];
      // A position is ((j No + i) Nv + b) Nv + a. For No = 2 and Nv = 3, w is 18 and g = 34 gives
      // j = 1, i = 1, b = 2, a = 1.
      const int j = static_cast<int>(g / w), i = static_cast<int>(g % w / vv);
      const int b = static_cast<int>(g % vv / Nv), a = static_cast<int>(g % Nv);
      std::printf(" %2d,%2d -> %3d,%3d : %10.7lf\n", off + i + 1, off + j + 1, off + No + a + 1,
                  off + No + b + 1, t);
    }
    std::fflush(stdout);
  } else {
    int count = top.size();
    mp(&count, 1, mp_int, 0, 's');
    mp(top.values().data(), count, mp_double, 0, 's');
    mp(top.positions().data(), count, mp_int64, 0, 's');
  }
}

void rec_print_blocks(std::string_view X, int P, int Q, int B, int R) {
  const dist_shape shape = dist_record_shape(P, Q <= 0 ? -1 : Q, B, R, 1);
  const i64 w = shape.row;
  mem_array<double> row(w);
  for (int r = 0; r < R; ++r) {
    const int owner = shape.owner(r);
    if (owner == shape.node) dist_read(X, shape.row_offset(r), row.data(), w);
    // Each node walks all rows, so the owner's send meets node 0's receive before the next row
    // reuses the buffer. Rows of node 0 need no transfer.
    if (owner != 0) {
      if (shape.node == owner) mp(row.data(), w, mp_double, 0, 's');
      if (mp_master()) mp(row.data(), w, mp_double, owner, 'r');
    }
    if (!mp_master()) continue;
    for (int b = 0; b < B; ++b) {
      std::printf("%.*s(%d,%d):\n", static_cast<int>(X.size()), X.data(), b, r);
      print_matrix(row.data() + b * shape.block, P, Q <= 0 ? 0 : Q);
    }
  }
  if (mp_master()) std::fflush(stdout);
}

void rec_printf_master(const char* format, ...) {
  if (!mp_master()) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

} // namespace molvane
