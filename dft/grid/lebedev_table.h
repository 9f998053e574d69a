// The orbit table of the Lebedev sets, written at build time from data/lebedev.txt by
// dft/grid/tools/lebedev_generate.cpp (lebedev_table.cpp in the build tree).
#pragma once

#include "dft/grid/lebedev.h"

namespace molvane {

// One orbit: its type 1..6, parameters a, b and the weight of each of its points.
struct lebedev_orbit_row {
  int type;
  double a, b, v;
};

// The orbits of set k (size lebedev_sizes[k]) are rows first .. first + count - 1.
struct lebedev_set_row {
  int size, first, count;
};

extern const lebedev_set_row lebedev_set_rows[lebedev_set_count];
extern const lebedev_orbit_row lebedev_orbit_rows[];

} // namespace molvane
