// Pieces shared by the fit-integral drivers over the atom-pair frame (pair_frame.h): the
// primitive lists of every fitting atom, arrays that live on node 0 and are copied or summed on
// the other nodes.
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
// atom to the first. `cut` holds count x fit_atom_max doubles.
class fit_lists {
public:
  fit_lists(const basis_record& fit, const double* coefficients, int count, double* cut,
            bool with_list2 = true);
  ~fit_lists();
  fit_lists(const fit_lists&) = delete;
  fit_lists& operator=(const fit_lists&) = delete;

  int atoms() const { return atoms_; }
  prim_pair_record* list1(int k) const { return lists_[2 * k]; }
  prim_pair_record* list2(int k) const { return lists_[2 * k + 1]; } // null when left out
  int primitives(int k) const { return counts_[k]; }

private:
  int atoms_;
  mem_array<prim_pair_record*> lists_;
  mem_array<int> counts_;
};

// An array given on node 0 and broadcast into a private copy on the other nodes.
class node0_broadcast {
public:
  node0_broadcast(const double* values, std::int64_t n);
  const double* data() const { return data_; }

private:
  mem_array<double> own_;
  double* data_;
};

} // namespace molvane
