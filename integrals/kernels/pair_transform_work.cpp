/*
 * Lays out and fills the one-dimensional tables of a record, checks its Hermite order and splits
 * spinor table entries. The layout only sets pointers into the caller's storage, so it must
 * precede the fill, which writes through them.
 */
#include "integrals/kernels/pair_transform_work.h"

#include "chem/basis.h"
#include "integrals/kernels/tables_1d.h"
#include "runtime/fatal.h"

namespace molvane {

pair_e1d_set pair_e1d_layout(double* work, int nder) {
  pair_e1d_set set;
  set.kinds = 1 + nder;
  for (int k = 0; k < set.kinds; ++k)
    for (int axis = 0; axis < 3; ++axis) set.table[k][axis] = work + (3L * k + axis) * e1d_size;
  return set;
}

void pair_e1d_fill(pair_e1d_set& set, const pair_deriv_kind* kinds, int nder, int la, int lb,
                   int eA, int eB, int dext, double a, double b, const double A[3],
                   const double B[3], const double P[3]) {
  const double p = a + b;
  for (int axis = 0; axis < 3; ++axis) {
    // E comes first because every derivative table is computed from it.
    double* E = set.table[0][axis];
    hermite_e1d_table(E, la + eA, lb + eB, A[axis] - P[axis], B[axis] - P[axis], p);
    for (int k = 0; k < nder; ++k)
      hermite_e1d_deriv(set.table[k + 1][axis], E, la + dext, lb + dext, kinds[k].nA, kinds[k].nB,
                        a, b);
  }
}

void pair_check_record_order(const char* who, const prim_pair_record& rec, int la, int lb,
                             int order) {
  // Each derivative order raises the Hermite order by one: la = 2, lb = 1, order 1 needs L >= 4,
  // so L = 3 stops here.
  if (rec.L < la + lb + order)
    mp_fatal(" %s: a record of Hermite order %d holds primitives of l = %d and %d, which need "
             "order %d\n",
             who, rec.L, la, lb, la + lb + order);
}

void pair_spinor_sub_blocks(std::complex<double>* entry, int lA, int lB,
                            std::complex<double>* sub[8]) {
  const int rm = 2 * lA, rp = 2 * lA + 2, cm = 2 * lB, cp = 2 * lB + 2;
  const std::int64_t size[4] = {std::int64_t{rm} * cm, std::int64_t{rp} * cm, std::int64_t{rm} * cp,
                                std::int64_t{rp} * cp};
  std::complex<double>* next = entry;
  // Sizes repeat after four blocks, large then small. An s shell has no j- block: lA = 1, lB = 0
  // gives sizes 0, 0, 4, 8, so sub[0..2] coincide and sub[4] starts at 12.
  for (int k = 0; k < 8; ++k) {
    sub[k] = next;
    next += size[k % 4];
  }
}

int pair_cart_max(const basis_atom_block& block) {
  return (block.lmax + 1) * (block.lmax + 2) / 2;
}

} // namespace molvane
