// The screened primitive pairs of two orbital atoms for the in-core three-index kernels
// (pair_lists_rihf: atom b the kernels' first atom, a the second), held for the lifetime of the
// object and released to the pool on destruction (objects go away in reverse order of
// construction, as scopes do).
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/pair_lists.h"
#include "runtime/mem.h"

namespace molvane {

class rihf_pair_list {
public:
  rihf_pair_list(const basis_record& basis, int a, int b, double threshold) {
    pair_lists_rihf(&list_, &count_, basis.positions + 3 * b, basis.positions + 3 * a,
                    *basis.atom_block[b], *basis.atom_block[a], threshold);
  }
  ~rihf_pair_list() {
    if (list_) mem_free(list_);
  }
  rihf_pair_list(const rihf_pair_list&) = delete;
  rihf_pair_list& operator=(const rihf_pair_list&) = delete;
  const prim_pair_record* list() const { return list_; }
  int count() const { return count_; }

private:
  prim_pair_record* list_ = nullptr;
  int count_ = 0;
};

} // namespace molvane
