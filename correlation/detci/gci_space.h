// The configuration space of the general configuration interaction (theory GCI): determinants
// around a complete-active-space reference of No doubly occupied orbitals o, Nf active orbitals f
// holding Na alpha and Nb beta electrons, and Nv empty virtual orbitals v, correlated orbitals
// numbered o = 0 .. No-1, f = No .. No+Nf-1, v = No+Nf .. M-1.
//
// A configuration is an ascending alpha list of No + Na and an ascending beta list of No + Nb
// orbitals. For one spin, h holes are the o orbitals missing from its list and p particles the
// v orbitals in it; the space holds every configuration with h <= 2 and p <= 2 for each spin and
// max(ha, pa) + max(hb, pb) <= 2, in 26 classes (class 0: the reference space):
//
//   class  ha hb pa pb   class  ha hb pa pb   class  ha hb pa pb
//     0     0  0  0  0     9     2  0  0  0    18     1  1  1  0
//     1     1  0  0  0    10     0  2  0  0    19     1  0  2  0
//     2     0  1  0  0    11     1  1  0  0    20     0  1  0  2
//     3     0  0  1  0    12     0  0  2  0    21     0  1  1  1
//     4     0  0  0  1    13     0  0  0  2    22     1  0  1  1
//     5     1  0  1  0    14     0  0  1  1    23     2  0  2  0
//     6     0  1  0  1    15     2  0  1  0    24     0  2  0  2
//     7     0  1  1  0    16     0  2  0  1    25     1  1  1  1
//     8     1  0  0  1    17     1  1  0  1
//
// Order: class by class; inside a class the beta active strings (colexicographic, outermost),
// then the alpha strings, then the class's hole and particle loops (gci_class_loops, first named
// outermost; a same-spin pair runs its larger orbital outside, the smaller inside it). The
// position in this order is a configuration's index in every GCI vector.
//
// Counts are 64-bit: counts[0 .. 25] the class sizes, counts[26] their sum NT; they stop growing
// at 2^62 (no wrap-round for absurd spaces).
// Tests: tests/correlation/test_gci.cpp.
#pragma once

#include <array>
#include <cstdint>

namespace molvane {

inline constexpr int gci_class_count = 26;
using gci_counts = std::array<std::int64_t, gci_class_count + 1>;

struct gci_dimensions {
  int no = 0, nf = 0, na = 0, nb = 0, nv = 0;
  int la() const { return no + na; } // alpha list length
  int lb() const { return no + nb; } // beta list length
  int m() const { return no + nf + nv; }
};

// Holes and particles of each spin of a class.
struct gci_class_shape {
  int ha, hb, pa, pb;
};
gci_class_shape gci_class_of(int c);

// The class counts; with `list` (room for NT (La + Lb) integers) every configuration as its
// alpha list followed by its beta list, in configuration order. Runs on the calling node.
gci_counts gci_configurations(std::int32_t* list, const gci_dimensions& d);

} // namespace molvane
