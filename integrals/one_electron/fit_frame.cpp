#include "integrals/one_electron/fit_frame.h"

#include "integrals/kernels/fit_atom_lists.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mp.h"

#include <algorithm>

namespace molvane {

int fit_atom_max(const basis_record& fit) {
  int m = 0;
  for (int k = 0; k < fit.atoms; ++k) m = std::max(m, fit.atom_first[k + 1] - fit.atom_first[k]);
  return m;
}

fit_lists::fit_lists(const basis_record& fit, const double* coefficients, int count, double* cut,
                     bool with_list2)
    : atoms_(fit.atoms), lists_(2 * static_cast<std::int64_t>(fit.atoms)), counts_(fit.atoms) {
  for (int k = 0; k < atoms_; ++k) {
    const int first = fit.atom_first[k], nk = fit.atom_first[k + 1] - first;
    if (coefficients)
      block_get_put(const_cast<double*>(coefficients), cut, fit.nbasis, count, mode_dense, first, 0,
                    nk, count, 1);
    lists_[2 * k + 1] = nullptr;
    fit_prim_lists_build(&lists_[2 * k], with_list2 ? &lists_[2 * k + 1] : nullptr, &counts_[k],
                         fit.positions + 3 * k, *fit.atom_block[k], coefficients ? cut : nullptr,
                         count);
  }
}

fit_lists::~fit_lists() {
  for (int k = atoms_ - 1; k >= 0; --k) mem_free(lists_[2 * k]);
}

node0_broadcast::node0_broadcast(const double* values, std::int64_t n) : own_(mp_master() ? 0 : n) {
  data_ = mp_master() ? const_cast<double*>(values) : own_.data();
  mp_bcast(data_, n);
}

} // namespace molvane
