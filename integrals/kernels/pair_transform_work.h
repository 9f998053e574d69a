// Work shared by the pair-density expansions (pair_expand.h) and the matrix elements from pair
// potentials (pair_matrix.h): the one-dimensional tables of one record, per kind and axis, and
// their positions at the powers of one Cartesian component pair.
#pragma once

#include "integrals/kernels/hermite_assemble.h"
#include "integrals/kernels/pair_list.h"

#include <complex>
#include <cstdint>

namespace molvane {

struct basis_atom_block; // chem/basis.h

// A derivative table kind: order nA in centre A and nB in centre B (tables_1d.h).
struct pair_deriv_kind {
  int nA, nB;
};

inline constexpr int pair_max_kinds = 11; // E and the ten derivative kinds

// The tables of one record: kind 0 is E, kinds 1.. the derivative kinds in the member's order.
struct pair_e1d_set {
  int kinds = 0;
  double* table[pair_max_kinds][3] = {};
};

// Doubles of the tables of `kinds` kinds (E included).
constexpr long pair_e1d_doubles(int kinds) {
  return 3L * kinds * (23L * 1058L);
}

// Lays the tables out from `work` (pair_e1d_doubles(1 + nder) doubles).
pair_e1d_set pair_e1d_layout(double* work, int nder);

// Fills E for i <= la + eA, j <= lb + eB and the derivative kinds for i <= la + dext,
// j <= lb + dext, with A - P, B - P and p = a + b of the record.
void pair_e1d_fill(pair_e1d_set& set, const pair_deriv_kind* kinds, int nder, int la, int lb,
                   int eA, int eB, int dext, double a, double b, const double A[3],
                   const double B[3], const double P[3]);

// Kind k of the set positioned at the powers (i[axis] + di, j[axis] + dj).
inline e1d_axes pair_e1d_at(const pair_e1d_set& set, int kind, const int* i, const int* j,
                            int di = 0, int dj = 0) {
  auto at = [&](int axis) {
    return set.table[kind][axis] + (i[axis] + di) * 46 + (j[axis] + dj) * 1058;
  };
  return {at(0), at(1), at(2)};
}

// Record checks of the transforms: the record's primitives' largest l (la, lb) from the
// blocks, and a stop with a message naming `who` when the record's L is below la + lb + order.
void pair_check_record_order(const char* who, const prim_pair_record& rec, int la, int lb,
                             int order);

// Four-component table entries (lA, lB): per density eight complex sub-blocks, large (j-, j-),
// (j+, j-), (j-, j+), (j+, j+), then the same of the small components, each column-major with
// its own row count (2lA or 2lA + 2); pair_spinor_entry_size complex numbers per density
// (16 (2lA+1)(2lB+1) doubles).
inline std::int64_t pair_spinor_entry_size(int lA, int lB) {
  return 2 * std::int64_t{4 * lA + 2} * (4 * lB + 2);
}
void pair_spinor_sub_blocks(std::complex<double>* entry, int lA, int lB,
                            std::complex<double>* sub[8]);

// Largest number of Cartesian components of a shell of the block ((l+1)(l+2)/2, l = lmax).
int pair_cart_max(const basis_atom_block& block);

} // namespace molvane
