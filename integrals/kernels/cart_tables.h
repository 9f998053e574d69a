// Cartesian component tables: exponents, cube keys and positions in the packed order.
//
// The tables cover every component of order 0..22 in the packed order of packed_order.h,
// orders one after another (2300 components in all):
//   - x, y and z exponents, with per-order pointers so that the exponents of order L read as
//     three arrays indexed by the position within order L;
//   - the key x + 41y + 1681z of each component, its offset in the Hermite auxiliary cube;
//   - the inverse table: at x + 23y + 529z, the global position of component (x, y, z)
//     (entries with x + y + z > 22 hold 0 and are never consulted).
// The tables are constants of the program; they are read-only for callers.
#pragma once

#include "integrals/kernels/packed_order.h"

#include <array>
#include <cstdint>

namespace molvane {

inline constexpr int cart_inverse_stride_y = 23;
inline constexpr int cart_inverse_stride_z = 23 * 23;
inline constexpr int cart_inverse_size = 23 * 23 * 23;

// Index of (x, y, z) in the inverse table.
constexpr int cart_inverse_index(int x, int y, int z) {
  return x + cart_inverse_stride_y * y + cart_inverse_stride_z * z;
}

struct cart_component_tables {
  static constexpr int components = packed_count(packed_max_order);
  std::array<std::int32_t, components> x{}, y{}, z{}; // exponents, global position
  // Entry L points to the first component of order L; entry L+1 = entry L + (L+1)(L+2)/2.
  std::array<const std::int32_t*, packed_max_order + 2> x_of_order{}, y_of_order{}, z_of_order{};
  std::array<std::int32_t, components> key{};
  std::array<std::int32_t, cart_inverse_size> inverse{};
};

// The tables, built once.
const cart_component_tables& cart_tables();

// The same tables through five optional out-pointers: the x, y and z pointer arrays (all three
// or none), the inverse table and the key table. Null pointers are skipped.
void cart_tables_get(const std::int32_t* const** x, const std::int32_t* const** y,
                     const std::int32_t* const** z, const std::int32_t** inverse,
                     const std::int32_t** keys);

} // namespace molvane
