// Pieces shared by the tasks that work between two input structures (the
// saddle search and the synchronous transit), on node 0.
#pragma once

#include "chem/print.h"
#include "coordinates/ic_record.h"

#include <initializer_list>
#include <vector>

namespace molvane {

// Structure `index` (0-based) of the input structures (rec::path_xguess),
// 3N doubles in bohr; an index beyond rec::path_nguess stops with a message
// naming the task.
void path_input_structure(double* x, int index, int nx, const char* task);

// The coordinate list of the task with its terminator: the given one
// (rec::opt_k) when rec::opt_nk > 0, else one list valid for both
// structures (ic_build_coordinates_pair, room for max_k records), stored as
// rec::opt_k with its terminator.
std::vector<ic_record> path_pair_coordinates(const double* x1, const double* x2, const int* z,
                                             int atoms, int max_k);

// The "INTERNAL COORDINATES" table of the list with the given columns.
void path_print_coordinates(const std::vector<ic_record>& list,
                            std::initializer_list<ic_column> columns);

// d := wrapped(b - a) for every coordinate (torsion differences in
// (-pi, pi]).
void path_difference(const std::vector<ic_record>& list, const double* b, const double* a,
                     double* d);

} // namespace molvane
