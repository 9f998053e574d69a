/*
 * Walks a record list up to its type-0 terminator and works on the entry at the same index in the
 * caller's arrays. Evaluation hands each record to the primitive for its type, passing pointers
 * straight into the caller's derivative blocks, so no result is copied. The other two loops need
 * no geometry and set or shift entries by record type alone. No state is kept between calls.
 */
#include "coordinates/ic_list.h"

#include "coordinates/ic_linear_bend.h"
#include "coordinates/ic_primitives.h"

#include <algorithm>

namespace molvane {

void ic_evaluate(const ic_record* list, const double* x, double* values, double* first,
                 double* second) {
  for (int n = 0; list[n].type != 0; ++n) {
    const ic_record& r = list[n];
    double* rows = first ? first + ic_block_size * n : nullptr;
    double* sub = second ? second + ic_second_block_size * n : nullptr;
    if (rows) std::fill(rows, rows + ic_block_size, 0.0);
    if (sub) std::fill(sub, sub + ic_second_block_size, 0.0);
    if (!rows) sub = nullptr;
    // A null row or sub-block pointer makes the primitive stop after the value or after the first
    // derivatives, so the same call serves all three levels of output.
    auto row = [&](int slot) { return rows ? rows + 3 * slot : nullptr; };
    auto blk = [&](int index) { return sub ? sub + ic_subblock_offsets[index] : nullptr; };
    auto at = [&](int atom) { return x + 3 * static_cast<long>(atom); };
    switch (r.type) {
    case ic_stretch_type:
      values[n] = ic_stretch(at(r.i), at(r.j), row(0), row(1), blk(0), blk(1), blk(2));
      break;
    case ic_bend_type:
      values[n] = ic_bend(at(r.i), at(r.j), at(r.k), row(0), row(1), row(2), blk(0), blk(1), blk(2),
                          blk(3), blk(4), blk(5));
      break;
    case ic_torsion_type:
    case ic_bend1_type:
    case ic_bend2_type: {
      // One atom named twice as i and j passes the same point twice: the
      // linear bends then take the fixed-axis reference.
      auto f = r.type == ic_torsion_type ? ic_torsion
               : r.type == ic_bend1_type ? ic_bend1
                                         : ic_bend2;
      values[n] = f(at(r.i), at(r.j), at(r.k), at(r.l), row(0), row(1), row(2), row(3), blk(0),
                    blk(1), blk(2), blk(3), blk(4), blk(5), blk(6), blk(7), blk(8), blk(9));
      break;
    }
    default:
      break;
    }
  }
}

void ic_fill_by_type(const ic_record* list, double* values, double stretch, double bend,
                     double other) {
  for (int n = 0; list[n].type != 0; ++n) {
    const int t = list[n].type;
    if (t == ic_stretch_type)
      values[n] = stretch;
    else if (t == ic_bend_type)
      values[n] = bend;
    else if (t >= ic_torsion_type && t <= ic_bend2_type)
      values[n] = other;
  }
}

void ic_wrap_torsions(const ic_record* list, double* values) {
  constexpr double pi = 3.141592653589793, two_pi = 6.283185307179586;
  for (int n = 0; list[n].type != 0; ++n) {
    if (list[n].type != ic_torsion_type) continue;
    if (values[n] >= pi) values[n] -= two_pi;
    // Has to follow the downward shift: an entry of exactly pi first becomes -pi, and this line
    // brings it back to +pi. An entry of 3.5 becomes about -2.783 and stays there.
    if (values[n] <= -pi) values[n] += two_pi;
  }
}

} // namespace molvane
