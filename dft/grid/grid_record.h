// The molecular integration grid as the store keeps it.
//
// Record `Grid` (68 + 92 A + 8 S bytes for A atoms and S radial shells):
// accuracy[2], cutoff[2], small[2] (doubles); use43, atoms, shells,
// points[2] (int32); then per atom the radial-shell counts, the 3x3 frames,
// the radial scales and the point counts of both grids; then per radial
// shell the Lebedev sizes of the accurate and the coarse grid.
//
// The point counts are 32-bit: the set-up refuses a grid whose bound (5810 points on every
// radial shell) exceeds 2^31 - 1. In memory, running point indices and offsets into the weight
// records `grid_W`, `grid_W1` are 64-bit (grid_walker, dft/grid/grid_points.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace molvane {

// In-memory form: one pool block holding the header and its arrays;
// releasing the header (mem_free) releases the whole grid.
struct grid_record {
  double accuracy[2]; // change thresholds of the adaptive construction
  double cutoff[2];   // basis-extent thresholds on the two grids
  double small[2];    // density regularisation
  std::int32_t use43;
  std::int32_t atoms;
  std::int32_t shells;
  std::int32_t points[2];
  std::int32_t* nradial;       // [atoms] radial shells per atom
  double* frame;               // [atoms][9] three axes per atom
  double* size;                // [atoms] radial scale (bohr)
  std::int32_t** angular;      // [atoms] views: atom a's shell j at angular[a][2j + grid]
  std::int32_t* atom_points;   // [atoms][2] points of each atom on both grids
  std::int32_t* shell_angular; // [shells][2] the angular sizes of all shells
};

// Bytes of the stored record.
std::int64_t grid_record_size(std::int32_t atoms, std::int32_t shells);

// A zeroed grid for `atoms` atoms and `shells` radial shells in the pool.
// The caller fills nradial and then calls grid_set_views.
grid_record* grid_alloc(std::int32_t atoms, std::int32_t shells);
// Points each atom's angular view at its first radial shell.
void grid_set_views(grid_record& grid);

// A grid held outside the pool, for a run that keeps it across steps that take and release pool
// blocks: assign() makes it a copy of `grid` (arrays and all) and returns it; get() is null until
// then and after clear().
class grid_copy {
public:
  grid_copy() = default;
  grid_copy(const grid_copy&) = delete;
  grid_copy& operator=(const grid_copy&) = delete;
  grid_record* assign(const grid_record& grid);
  const grid_record* get() const { return grid_; }
  void clear() {
    storage_.clear();
    grid_ = nullptr;
  }

private:
  std::vector<std::int64_t> storage_; // 8-byte aligned
  grid_record* grid_ = nullptr;
};

// Node 0: writes the grid under `name` (created with its exact size, or an
// existing record of that size rewritten).
void grid_write(std::string_view name, const grid_record& grid);

// Reads the record into the pool. With `broadcast` the call is collective
// and every node receives node 0's grid; without it only node 0 calls it.
grid_record* grid_read(bool broadcast, std::string_view name);

// The most points any adaptation can give the grid: 5810 on every radial shell.
std::int64_t grid_point_bound(const grid_record& grid);

} // namespace molvane
