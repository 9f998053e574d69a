// The packed order of Cartesian and Hermite components.
//
// Every vector over the components x^a y^b z^c (Cartesian) or Lambda_tuv (Hermite) of total
// order 0..L is stored in one fixed order: order 0, then order 1, ..., then order L. Within one
// order l the components come by the partitions a >= b >= c >= 0 of l in descending
// lexicographic order; within one partition a is placed on x, y, z in turn, and for each place
// of a, b on each remaining axis in x, y, z order, c taking the last axis; a triple already
// listed is skipped. So order 2 reads xx, yy, zz, xy, xz, yz and in order 6 the partition
// (4,1,1) comes before (3,3,0).
//
// This header is the one implementation of that order: the component tables of the kernels and
// the generator of the straight-line Hermite kernels both take it from here. It has no
// dependencies so that the generator, a host program of the build, can include it alone.
#pragma once

#include <array>
#include <cstdint>

namespace molvane {

// Highest order of any packed vector (pair expansions of two L <= 11 shells).
inline constexpr int packed_max_order = 22;

// Stride of the Hermite auxiliary cube: R_tuv sits at t + 41u + 1681v.
inline constexpr int cube_stride_u = 41;
inline constexpr int cube_stride_v = 41 * 41;
inline constexpr int cube_size = 41 * 41 * 41;

// Components of order exactly l, and of orders 0..L (n(L) = (L+1)(L+2)(L+3)/6).
constexpr int packed_shell_size(int l) {
  return (l + 1) * (l + 2) / 2;
}
constexpr int packed_count(int L) {
  return L < 0 ? 0 : (L + 1) * (L + 2) * (L + 3) / 6;
}

// Cube offset of the Hermite component (t, u, v).
constexpr int cube_key(int t, int u, int v) {
  return t + cube_stride_u * u + cube_stride_v * v;
}

// Calls emit(a, b, c) with the x, y and z exponents of every component of order l, in packed
// order.
template <class F> constexpr void packed_order_visit(int l, F&& emit) {
  for (int a = l; 3 * a >= l; --a) {
    const int rest = l - a;
    for (int b = rest < a ? rest : a; 2 * b >= rest; --b) {
      const int c = rest - b;
      if (b == c && a == b) {
        emit(a, a, a);
      } else if (b == c) {
        emit(a, b, b), emit(b, a, b), emit(b, b, a);
      } else if (a == b) {
        emit(a, a, c), emit(a, c, a), emit(c, a, a);
      } else {
        emit(a, b, c), emit(a, c, b), emit(b, a, c);
        emit(c, a, b), emit(b, c, a), emit(c, b, a);
      }
    }
  }
}

// The exponents of all components of orders 0..packed_max_order, concatenated.
struct packed_components {
  std::array<std::int32_t, packed_count(packed_max_order)> x{}, y{}, z{};
};

constexpr packed_components packed_components_make() {
  packed_components p;
  int k = 0;
  for (int l = 0; l <= packed_max_order; ++l)
    packed_order_visit(l, [&](int a, int b, int c) {
      p.x[k] = a, p.y[k] = b, p.z[k] = c;
      ++k;
    });
  return p;
}

} // namespace molvane
