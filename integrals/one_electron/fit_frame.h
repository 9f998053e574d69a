// The primitive lists of every fitting atom, shared by the fit-integral drivers over the
// atom-pair frame (pair_frame.h).
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/pair_list.h"
#include "runtime/fixed_sum.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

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
  int count() const { return count_; }
  prim_pair_record* list1(int k) const { return lists_[2 * k]; }
  prim_pair_record* list2(int k) const { return lists_[2 * k + 1]; } // null when left out
  int primitives(int k) const { return counts_[k]; }

  // The fit values of every atom's lists (fit_prim_lists_fill, from the last atom to the first)
  // as `count` vectors of Nfit doubles written whole into `out`, and every list vector set back
  // to 0.
  void take(const basis_record& fit, double* out) const;

private:
  int atoms_, count_;
  mem_array<prim_pair_record*> lists_;
  mem_array<int> counts_;
};

// The parts of a fit-vector sum over the atom pairs of a frame walk (pair_frame.h): the terms of
// the pairs of one strip atom a, which one node visits in one order (b = 0 .. a) on any number
// of nodes. open(a) before the terms of a pair of atom a go into the lists: when a is not the
// open part, the open one's fit values (and `extra` doubles the walk sums beside them, at
// extra()) are taken into the exact sums and the lists cleared.
class fit_parts {
public:
  fit_parts(const basis_record& fit, const fit_lists& lists, std::int64_t extra, fixed_sum& sums);
  fit_parts(const fit_parts&) = delete;
  fit_parts& operator=(const fit_parts&) = delete;

  void open(int a) {
    if (a != part_) next(a);
  }
  double* extra() const { return values_.data() + fit_.nbasis * std::int64_t{count_}; }
  // The open part taken; whether every part fitted the sums' range.
  bool close();

private:
  void next(int a);

  const basis_record& fit_;
  const fit_lists& lists_;
  fixed_sum& sums_;
  int count_, part_ = -1;
  bool fits_ = true;
  mem_array<double> values_;
};

// `count` fit vectors of Nfit doubles summed over the atom pairs of a frame walk onto node 0's
// `out`, with `extra` further sums onto node 0's extra_out (none when null): walk(lists, parts)
// runs this node's share of the walk on lists of `count` vectors at 0 (list 2 left out unless
// `with_list2`), calling parts.open(a) before it adds the terms of a pair of strip atom a (and
// adds the extra terms into parts.extra()). Each strip atom's terms are summed alone and the
// atoms added exactly (fixed_sum_over_nodes, `who` names the caller), so the results have the
// same bits whichever node held which atom, on any number of nodes; the walk runs again only for
// sums beyond 2^40. Collective.
template <class Walk>
void fit_parts_sum(const basis_record& fit, int count, bool with_list2, double* out,
                   double* extra_out, std::int64_t extra, const char* who, Walk&& walk) {
  const std::int64_t n = count * std::int64_t{fit.nbasis};
  mem_array<double> total(mp_master() ? n + extra : 0);
  fixed_sum_over_nodes(total.data(), n + extra, who, [&](fixed_sum& sums) {
    const fit_lists lists(fit, nullptr, count, with_list2);
    fit_parts parts(fit, lists, extra, sums);
    walk(lists, parts);
    return parts.close();
  });
  if (!mp_master()) return;
  for (std::int64_t e = 0; e < n; ++e) out[e] = total[e];
  if (extra_out)
    for (std::int64_t e = 0; e < extra; ++e) extra_out[e] = total[n + e];
}

} // namespace molvane
