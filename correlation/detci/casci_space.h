// The complete-active-space determinant space: Na alpha and Nb beta electrons in m orbitals.
//
// A string is an ascending list of the N occupied orbitals of one spin, ranked
// colexicographically (detci_strings.h); the determinant of alpha rank a and beta rank b has
// the index I = b C(m, Na) + a, so alpha strings run fastest, and stands for the alpha creators
// in ascending order followed by the beta creators in ascending order. A CAS vector holds the
// NT = C(m, Na) C(m, Nb) coefficients in index order; k vectors follow each other (vector s at
// s NT).
//
// The excitations of a string, which every kernel walks (casci_string_tables):
//   - single: the electron at position i (orbital q) moves to orbital p, which lands at
//     position k of the new string: phase (-1)^(i + k); p = q gives the string itself with +1;
//   - same-spin double: the electrons at positions k < j (orbitals u < v) leave and x < y enter
//     at final positions w < w': phase (-1)^(k + j + w + w'); x = u, y = v gives the string
//     itself with +1.
// The phase of an opposite-spin double is the product of the two singles' phases.
// Tests: tests/correlation/test_casci.cpp.
#pragma once

#include "runtime/mem.h"

#include <cstdint>

namespace molvane {

struct casci_dimensions {
  int na = 0, nb = 0, m = 0;
  std::int64_t ca = 1, cb = 1; // alpha and beta strings
  std::int64_t nt = 1;         // determinants
};
casci_dimensions casci_space(int na, int nb, int m);

// Single excitation q -> p of a string to the string of rank `target`; pair = pair(p, q).
struct casci_single {
  std::int32_t target, sign, q, p, pair;
};
// Same-spin double excitation: u < v leave, x < y enter.
struct casci_double {
  std::int32_t target, sign, u, v, x, y;
};

// Every string of N electrons in m orbitals with its singles and same-spin doubles, in the
// walk order (removal positions ascending, then the new orbitals ascending); pool blocks,
// released with the record. With stride > 1 the doubles are listed only for the strings whose
// rank is `own` mod stride (a node's share), and doubles(rank) exists for those alone.
class casci_string_tables {
public:
  casci_string_tables(int electrons, int m, int stride = 1, int own = 0);
  std::int64_t strings() const { return count_; }
  int electrons() const { return n_; }
  std::int64_t singles_per_string() const { return ns_; }
  std::int64_t doubles_per_string() const { return nd_; }
  const std::int32_t* string(std::int64_t rank) const { return lists_.data() + rank * n_; }
  const casci_single* singles(std::int64_t rank) const { return singles_.data() + rank * ns_; }
  const casci_double* doubles(std::int64_t rank) const {
    return doubles_.data() + rank / stride_ * nd_;
  }

private:
  int n_, m_, stride_;
  std::int64_t count_, ns_, nd_;
  mem_array<std::int32_t> lists_;
  mem_array<casci_single> singles_;
  mem_array<casci_double> doubles_;
};

// For every determinant in index order its alpha orbitals, then its beta orbitals, ascending:
// NT (Na + Nb) integers. Runs on the calling node.
void casci_occupation_lists(int* destination, int na, int nb, int m);

// Lists k CAS vectors with their energies: the header "  <m blanks>E " with each energy as
// "%12.5lf", then for every determinant whose largest |coefficient| over the k vectors (0 for
// k = 0) is at least the threshold " |<codes>| " and each coefficient as "%12.7lf"; one code
// per orbital: '0' empty, 'A' alpha only, 'B' beta only, '2' both. Runs on the calling node.
void casci_print_vector(const double* vectors, const double* energies, int na, int nb, int m, int k,
                        double threshold);

} // namespace molvane
