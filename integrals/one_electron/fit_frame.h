// The primitive lists of every fitting atom, shared by the fit-integral drivers over the
// atom-pair frame (pair_frame.h).
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/pair_list.h"
#include "runtime/mem.h"

#include <cstdint>

namespace molvane {

// Largest function count of one atom of the fitting basis.
int fit_atom_max(const basis_record& fit);

// The primitive lists of every fitting atom (fit_atom_lists.h) with `count` vectors each, empty
// or holding the expansion of `count` coefficient vectors of Nfit doubles (vector after vector);
// list 2 kept or left out (the overlap-type kernels use list 1 alone). Released from the last
// atom to the first.
class fit_lists {
public:
  fit_lists(const basis_record& fit, const double* coefficients, int count, bool with_list2 = true);
  ~fit_lists();
  fit_lists(const fit_lists&) = delete;
  fit_lists& operator=(const fit_lists&) = delete;

  int atoms() const { return atoms_; }
  prim_pair_record* list1(int k) const { return lists_[2 * k]; }
  prim_pair_record* list2(int k) const { return lists_[2 * k + 1]; } // null when left out
  int primitives(int k) const { return counts_[k]; }

  // The fit values of every atom's lists (fit_prim_lists_fill, from the last atom to the first)
  // as `count` vectors of Nfit doubles, written whole into node 0's `out` (into a private array
  // on the other nodes), then summed onto node 0. Collective.
  void collect(const basis_record& fit, double* out) const;

private:
  int atoms_, count_;
  mem_array<prim_pair_record*> lists_;
  mem_array<int> counts_;
};

} // namespace molvane
