#include "integrals/one_electron/fit_frame.h"

#include "integrals/kernels/fit_atom_lists.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mp.h"

#include <algorithm>
#include <vector>

namespace molvane {

int fit_atom_max(const basis_record& fit) {
  int m = 0;
  for (int k = 0; k < fit.atoms; ++k) m = std::max(m, fit.atom_first[k + 1] - fit.atom_first[k]);
  return m;
}

fit_lists::fit_lists(const basis_record& fit, const double* coefficients, int count,
                     bool with_list2)
    : atoms_(fit.atoms), count_(count), lists_(2 * static_cast<std::int64_t>(fit.atoms)),
      counts_(fit.atoms) {
  // The coefficients of one atom, cut out of the vectors (not from the pool: the lists that
  // follow must outlive it).
  std::vector<double> cut(coefficients ? count * static_cast<std::size_t>(fit_atom_max(fit)) : 0);
  for (int k = 0; k < atoms_; ++k) {
    const int first = fit.atom_first[k], nk = fit.atom_first[k + 1] - first;
    if (coefficients)
      block_get_put(const_cast<double*>(coefficients), cut.data(), fit.nbasis, count, mode_dense,
                    first, 0, nk, count, 1);
    lists_[2 * k + 1] = nullptr;
    fit_prim_lists_build(&lists_[2 * k], with_list2 ? &lists_[2 * k + 1] : nullptr, &counts_[k],
                         fit.positions + 3 * k, *fit.atom_block[k],
                         coefficients ? cut.data() : nullptr, count);
  }
}

fit_lists::~fit_lists() {
  for (int k = atoms_ - 1; k >= 0; --k) mem_free(lists_[2 * k]);
}

void fit_lists::take(const basis_record& fit, double* out) const {
  mem_array<double> values(count_ * static_cast<std::int64_t>(fit_atom_max(fit)));
  for (int k = atoms_ - 1; k >= 0; --k) {
    const int first = fit.atom_first[k], nk = fit.atom_first[k + 1] - first;
    fit_prim_lists_fill(list1(k), list2(k), *fit.atom_block[k], values.data(), count_);
    block_get_put(out, values.data(), fit.nbasis, count_, mode_dense, first, 0, nk, count_, 0);
    // Both lists' vectors stand in one run: list 1's from its first record to its end record's
    // pointer, then list 2's (whose records follow list 1's end record) up to its end record's.
    const prim_pair_record* l1 = lists_[2 * k];
    const int np = counts_[k];
    const prim_pair_record* end2 = l1 + np + 1 + np;
    vec_fill(l1[0].herm, 0.0, end2->herm - l1[0].herm);
  }
}

fit_parts::fit_parts(const basis_record& fit, const fit_lists& lists, std::int64_t extra,
                     fixed_sum& sums)
    : fit_(fit), lists_(lists), sums_(sums), count_(lists.count()),
      values_(count_ * std::int64_t{fit.nbasis} + extra) {
  vec_fill(values_.data(), 0.0, values_.size());
}

void fit_parts::next(int a) {
  if (part_ >= 0) {
    lists_.take(fit_, values_.data());
    fits_ = sums_.take(values_.data()) && fits_;
  }
  part_ = a;
}

bool fit_parts::close() {
  next(-1);
  return fits_;
}

} // namespace molvane
