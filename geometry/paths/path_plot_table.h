// The energy profile of a sequence of structures: a table of the path
// coordinate, the energy and the energy relative to the first structure,
// then a character plot of the energies. Node 0 calls it; it writes to
// standard output and changes nothing.
//
// Layout: nothing for count <= 1. The table lists "  %10.6lf   %14.6lf
// %9.6lf" rows (s, E, E - E[0]) in index order when the last s is positive,
// else from the last structure to the first. The plot (left out when all
// energies are equal) has one line per structure in index order with the
// star in column j = (E - Emin) 75 / (Emax - Emin), truncated: the first
// line is the axis ('0', '-' up to the star, '*', '-' to column 75), the
// others '|', blanks, '*'. tests/geometry/test_opt_parts.cpp pins the
// energies 0, 1, 2 (star in columns 0, 37, 75).
#pragma once

namespace molvane {

void path_plot_table(int count, const double* s, const double* e);

} // namespace molvane
