// Angular-momentum groups of an atom block shared by the three-index writers (ri3c_store.h) and
// their derivative readers (ri3c_grad.h): the shells of one l, the first function of the group
// within the atom, the largest group (2l + 1) n_l of a basis, and the fit records of one fitting
// group (fit_records_build and fit_records_fill with one vector set; released on destruction).
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/fit_records.h"
#include "runtime/mem.h"

#include <algorithm>

namespace molvane {

inline int ri3c_shells_of(const basis_atom_block& b, int l) {
  return l <= b.lmax ? b.shells_per_l[l] : 0;
}
inline int ri3c_group_offset(const basis_atom_block& b, int l) {
  return b.shell_first[b.shells_cum[l]];
}
inline int ri3c_largest_group(const basis_record& basis) {
  int w = 1;
  for (int a = 0; a < basis.atoms; ++a) {
    const basis_atom_block& A = *basis.atom_block[a];
    for (int l = 0; l <= A.lmax; ++l) w = std::max(w, ri3c_shells_of(A, l) * (2 * l + 1));
  }
  return w;
}

class ri3c_group_fit_records {
public:
  ri3c_group_fit_records(const basis_atom_block& block, const double* centre, int l) {
    fit_records_build(&list_, &count_, block, centre, l, 1);
    fit_records_fill(list_, count_, block, l);
  }
  ~ri3c_group_fit_records() { mem_free(list_); }
  ri3c_group_fit_records(const ri3c_group_fit_records&) = delete;
  ri3c_group_fit_records& operator=(const ri3c_group_fit_records&) = delete;
  const prim_pair_record* list() const { return list_; }
  int count() const { return count_; }

private:
  prim_pair_record* list_ = nullptr;
  int count_ = 0;
};

} // namespace molvane
