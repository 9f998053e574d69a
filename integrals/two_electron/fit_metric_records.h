// The fit records of one fitting atom held for the lifetime of an object (released to the pool
// on destruction, so objects must go away in reverse order of construction, as scopes do).
//
//   fit_type_records: one list per l = 0..lmax (fit_shell_records_build with one vector set,
//     filled by fit_shell_records_fill), for kern_coulomb2c_deriv;
//   fit_prim_records: one record per primitive (fit_prim_records_build), for the atom-block
//     kernels of kern_fit_blocks.h.
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/fit_records.h"
#include "integrals/kernels/pair_list.h"
#include "runtime/mem.h"

namespace molvane {

class fit_type_records {
public:
  fit_type_records(const basis_atom_block& block, const double centre[3]) {
    fit_shell_records_build(lists_, counts_, block, centre, 1);
    fit_shell_records_fill(lists_, counts_, block);
  }
  ~fit_type_records() { mem_free(lists_[0]); }
  fit_type_records(const fit_type_records&) = delete;
  fit_type_records& operator=(const fit_type_records&) = delete;

  const prim_pair_record* const* lists() const { return lists_; }
  const int* counts() const { return counts_; }

private:
  static constexpr int max_types = 16; // the builder refuses l > 9
  prim_pair_record* lists_[max_types + 1] = {};
  int counts_[max_types] = {};
};

class fit_prim_records {
public:
  fit_prim_records(const basis_atom_block& block, const double centre[3]) {
    fit_prim_records_build(&list_, centre, block);
  }
  ~fit_prim_records() { mem_free(list_); }
  fit_prim_records(const fit_prim_records&) = delete;
  fit_prim_records& operator=(const fit_prim_records&) = delete;

  const prim_pair_record* list() const { return list_; }

private:
  prim_pair_record* list_ = nullptr;
};

} // namespace molvane
