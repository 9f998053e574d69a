#include "integrals/two_electron/eri_direct.h"

#include "integrals/two_electron/sint_layout.h"
#include "runtime/dic.h"

#include <algorithm>
#include <cmath>

namespace molvane {

using i64 = std::int64_t;

eri_direct_setup::eri_direct_setup(const basis_record& basis,
                                   std::span<const double* const> densities,
                                   std::string_view estimate_record)
    : basis(basis), ns(basis.shells), nspin(static_cast<int>(densities.size())),
      pairs(i64{basis.shells} * (basis.shells + 1) / 2),
      first(basis.shell_first_block, basis.shell_first_block + basis.shells + 1),
      size(ns > 0 ? ns : 1), off(i64{ns} * ns + 1), Q(pairs + 1), X(pairs + 1),
      D(nspin * i64{basis.nbasis} * basis.nbasis + 1) {
  const int n = basis.nbasis;
  const i64 P = i64{n} * (n + 1) / 2;
  sint_shell_pair_offsets(off.data(), size.data(), first.data(), ns);
  std::fill(X.begin(), X.end(), 0.0);
  {
    mem_array<double> packed(P + 1);
    for (int t = 0; t < nspin; ++t) {
      if (mp_master()) std::copy(densities[t], densities[t] + P, packed.data());
      mp(packed.data(), P, mp_double, 0, 'b');
      sint_gather_scatter(packed.data(), D.data(), first.data(), off.data(), t, ns, nspin,
                          sint_packed, 1);
      sint_pair_abs_sums(packed.data(), X.data(), first.data(), ns, 0);
    }
  }
  if (mp_master()) dic_read(estimate_record, 0, Q.data(), 8 * pairs);
  mp(Q.data(), pairs, mp_double, 0, 'b');
  qmax = eri_estimates_largest(q());
  for (i64 p = 0; p < pairs; ++p) xmax = std::max(xmax, std::fabs(X[p]));
}

void eri_direct_plan(const eri_direct_setup& setup, double threshold, eri_plan& plan,
                     eri_counts& predicted) {
  const std::vector<std::int32_t> groups = eri_atom_groups(setup.basis);
  eri_quartet_plan(setup.q(), setup.first, groups, 1, threshold / setup.xmax, plan, predicted);
}

} // namespace molvane
