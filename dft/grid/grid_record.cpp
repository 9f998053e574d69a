/*
 * Keeps the integration grid in one zero-filled block and moves it between the pool, a private
 * copy and the store. One layout routine places the arrays for both grid_alloc and grid_copy. The
 * angular views are pointers, so they are neither stored nor copied: grid_set_views rebuilds them
 * once nradial is filled. Writing and reading share one field list, which keeps the stored order
 * the same in both directions.
 */
#include "dft/grid/grid_record.h"

#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace molvane {
namespace {

// The fixed part of the record: accuracy, cutoff, small, use43, atoms,
// shells, points.
constexpr std::int64_t header_bytes = 68;

std::int64_t align8(std::int64_t n) {
  return (n + 7) & ~std::int64_t{7};
}

} // namespace

std::int64_t grid_record_size(std::int32_t atoms, std::int32_t shells) {
  // Per atom 4 + 72 + 8 + 8 = 92 bytes, the sizes in grid_body_fields; 2 atoms with 60 shells give
  // 68 + 184 + 480 = 732.
  return header_bytes + 92 * std::int64_t{atoms} + 8 * std::int64_t{shells};
}

namespace {

// Bytes of the in-memory form: the header, then its arrays.
std::int64_t grid_block_bytes(std::int64_t a, std::int64_t s) {
  return align8(sizeof(grid_record)) + align8(12 * a) + 80 * a + 8 * a + align8(8 * s) + 8;
}

// A zeroed grid laid out in the block at `base` (grid_block_bytes, 8-byte aligned).
grid_record* grid_lay_out(char* base, std::int32_t atoms, std::int32_t shells) {
  const std::int64_t a = atoms, s = shells;
  std::memset(base, 0, static_cast<std::size_t>(grid_block_bytes(a, s)));
  auto* grid = reinterpret_cast<grid_record*>(base);
  char* p = base + align8(sizeof(grid_record));
  grid->atoms = atoms;
  grid->shells = shells;
  grid->nradial = reinterpret_cast<std::int32_t*>(p);
  grid->atom_points = grid->nradial + a;
  // With 3 atoms the int32 arrays take 36 bytes and are padded to 40, so the doubles after them
  // start on an 8-byte boundary.
  p += align8(12 * a);
  grid->frame = reinterpret_cast<double*>(p);
  grid->size = grid->frame + 9 * a;
  p += 80 * a;
  grid->angular = reinterpret_cast<std::int32_t**>(p);
  p += 8 * a;
  grid->shell_angular = reinterpret_cast<std::int32_t*>(p);
  return grid;
}

} // namespace

grid_record* grid_alloc(std::int32_t atoms, std::int32_t shells) {
  return grid_lay_out(static_cast<char*>(mem_alloc(grid_block_bytes(atoms, shells))), atoms,
                      shells);
}

// Copies array by array into a new layout, because a plain copy of the block would keep pointers
// into the source. The storage is zeroed first, so `grid` must not be this object's own copy, and
// a pointer from an earlier call no longer holds.
grid_record* grid_copy::assign(const grid_record& grid) {
  const std::int64_t a = grid.atoms, s = grid.shells;
  storage_.assign(static_cast<std::size_t>((grid_block_bytes(a, s) + 7) / 8), 0);
  grid_record* copy =
      grid_lay_out(reinterpret_cast<char*>(storage_.data()), grid.atoms, grid.shells);
  std::memcpy(copy->accuracy, grid.accuracy, sizeof grid.accuracy);
  std::memcpy(copy->cutoff, grid.cutoff, sizeof grid.cutoff);
  std::memcpy(copy->small, grid.small, sizeof grid.small);
  copy->use43 = grid.use43;
  copy->points[0] = grid.points[0];
  copy->points[1] = grid.points[1];
  std::copy_n(grid.nradial, a, copy->nradial);
  std::copy_n(grid.atom_points, 2 * a, copy->atom_points);
  std::copy_n(grid.frame, 9 * a, copy->frame);
  std::copy_n(grid.size, a, copy->size);
  std::copy_n(grid.shell_angular, 2 * s, copy->shell_angular);
  grid_set_views(*copy);
  grid_ = copy;
  return copy;
}

void grid_set_views(grid_record& grid) {
  std::int32_t* view = grid.shell_angular;
  // The views follow a running sum: nradial {2, 3} puts atom 0 at entry 0 and atom 1 at entry 4.
  for (int a = 0; a < grid.atoms; ++a) {
    grid.angular[a] = view;
    view += 2 * grid.nradial[a];
  }
}

namespace {

// The stored header after the six thresholds.
struct stored_counts {
  std::int32_t use43, atoms, shells, points[2];
};

// The arrays after the header, in stored order.
std::array<dic_field, 5> grid_body_fields(grid_record& grid) {
  const std::int64_t a = grid.atoms, s = grid.shells;
  return {{{grid.nradial, 4 * a},
           {grid.frame, 72 * a},
           {grid.size, 8 * a},
           {grid.atom_points, 8 * a},
           {grid.shell_angular, 8 * s}}};
}

} // namespace

void grid_write(std::string_view name, const grid_record& grid) {
  dic_alloc(name, grid_record_size(grid.atoms, grid.shells));
  stored_counts counts{grid.use43, grid.atoms, grid.shells, {grid.points[0], grid.points[1]}};
  double reals[6];
  // The three threshold pairs are adjacent in the struct, so one copy starting at accuracy takes
  // all six.
  std::memcpy(reals, grid.accuracy, sizeof reals);
  const dic_field header[] = {{reals, sizeof reals}, {&counts, sizeof counts}};
  dic_write_fields(name, 0, header);
  // The fields are only read from; the list type serves both directions.
  dic_write_fields(name, -1, grid_body_fields(const_cast<grid_record&>(grid)));
}

grid_record* grid_read(bool broadcast, std::string_view name) {
  double reals[6] = {};
  stored_counts counts{};
  const dic_field header[] = {{reals, sizeof reals}, {&counts, sizeof counts}};
  // The counts must arrive first, since they size the block that receives the arrays.
  dic_read_fields(name, 0, header, broadcast);
  grid_record* grid = grid_alloc(counts.atoms, counts.shells);
  std::memcpy(grid->accuracy, reals, sizeof reals);
  grid->use43 = counts.use43;
  grid->points[0] = counts.points[0];
  grid->points[1] = counts.points[1];
  dic_read_fields(name, -1, grid_body_fields(*grid), broadcast);
  grid_set_views(*grid);
  return grid;
}

std::int64_t grid_point_bound(const grid_record& grid) {
  std::int64_t bound = 0;
  // The product is 64-bit so that an oversized grid still gets its true bound: 370000 shells give
  // 2149700000, more than an int32 holds.
  for (int a = 0; a < grid.atoms; ++a) bound += std::int64_t{grid.nradial[a]} * 5810;
  return bound;
}

} // namespace molvane
