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

void fit_lists::collect(const basis_record& fit, double* out) const {
  const std::int64_t n = count_ * static_cast<std::int64_t>(fit.nbasis);
  mem_array<double> own(mp_master() ? 0 : n);
  double* target = mp_master() ? out : own.data();
  mem_array<double> values(count_ * static_cast<std::int64_t>(fit_atom_max(fit)));
  for (int k = atoms_ - 1; k >= 0; --k) {
    const int first = fit.atom_first[k], nk = fit.atom_first[k + 1] - first;
    fit_prim_lists_fill(list1(k), list2(k), *fit.atom_block[k], values.data(), count_);
    block_get_put(target, values.data(), fit.nbasis, count_, mode_dense, first, 0, nk, count_, 0);
  }
  mp_sum(target, n);
}

} // namespace molvane
