// Operations on a whole coordinate list (records of ic_record.h ended by a
// type-0 record).
#pragma once

#include "coordinates/ic_record.h"

namespace molvane {

// For every record until the terminator: its value into values[k]; with
// `first` given, its 12-double derivative block (cleared, then filled); with
// `first` and `second` given, its 78-double second-derivative block too. A
// `second` array without `first` is cleared but not filled. A record whose
// type lies outside 1 to 5 keeps its value entry and gets cleared blocks.
// Atoms are indices into `x` (3N doubles, atom a at 3a).
void ic_evaluate(const ic_record* list, const double* x, double* values, double* first,
                 double* second);

// values[k] := stretch, bend or other for types 1, 2 and 3-5; other types
// keep their entry.
void ic_fill_by_type(const ic_record* list, double* values, double stretch, double bend,
                     double other);

// Torsion entries (type 3 only) wrapped into (-pi, pi]: one shift of 2 pi
// down when >= pi, then one up when <= -pi. Entries in [-3 pi, 3 pi) land in
// (-pi, pi]; -pi becomes +pi.
void ic_wrap_torsions(const ic_record* list, double* values);

} // namespace molvane
