// Primitive-pair lists of every contracted shell pair of two atoms, as the direct two-electron
// builds walk them: shell y of the upper atom, x of the lower at y * shells(lower) + x. With
// `gradient` the lists carry one extra order and the derivative vectors
// (pair_hermite_coefs_grad), otherwise the plain Hermite coefficients. Tested through the direct
// Fock build and gradient (tests/integrals/test_eri_fock_direct.cpp).
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "runtime/mem.h"

namespace molvane {

class atom_pair_lists {
public:
  atom_pair_lists(const basis_record& basis, int upper, int lower, double cut, bool gradient)
      : nx_(basis.atom_block[lower]->nc) {
    const basis_atom_block& lo = *basis.atom_block[lower];
    const basis_atom_block& up = *basis.atom_block[upper];
    const double* plo = basis.positions + 3 * lower;
    const double* pup = basis.positions + 3 * upper;
    pair_lists_by_contraction(&starts_, &counts_, lo, up, plo, pup, gradient ? 1 : 0,
                              gradient ? 7 : 1, cut);
    if (gradient)
      pair_hermite_coefs_grad(starts_, lo, up, plo, pup);
    else
      pair_hermite_coefs(starts_, lo, up, plo, pup);
  }
  ~atom_pair_lists() {
    if (starts_) mem_free(starts_);
  }
  atom_pair_lists(const atom_pair_lists&) = delete;
  atom_pair_lists& operator=(const atom_pair_lists&) = delete;
  const prim_pair_record* list(int y, int x) const { return starts_[y * nx_ + x]; }
  int count(int y, int x) const { return counts_[y * nx_ + x]; }

private:
  int nx_;
  prim_pair_record** starts_ = nullptr;
  int* counts_ = nullptr;
};

} // namespace molvane
