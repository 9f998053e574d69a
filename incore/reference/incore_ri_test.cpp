/*
 * Measures how much of the self-repulsion of each product of two basis functions the fitting basis
 * recovers: the exact list, the three-index integrals and the metric are built once, and each
 * printed line then costs one solve with the factored metric.
 */
#include "incore/reference/incore_ri_test.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "incore/reference/incore_scf.h"
#include "integrals/two_electron/eri_incore.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/ri3c_direct.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

#include <cstdint>
#include <cstdio>
#include <span>

namespace molvane {

void rihf_ri_test() {
  incore_single_process("The task RITEST");
  if (!dic_exists(rec::basis2))
    mp_fatal("\n task RITEST needs a fitting basis: give the basis file a basis2 group\n");
  using i64 = std::int64_t;
  pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  const int n = basis->nbasis, m = fit->nbasis;
  const i64 pairs = packed_size(n);
  mem_array<double> list(packed_size(pairs)), B(pairs * m), V(packed_size(m)), y(m);
  eri_incore_all(*basis, std::span<double>(list.data(), list.size()), 1e-16);
  ri3c_direct_rihf(*basis, *fit, B.data(), 1e-16);
  fit2c_metric(*fit, V.data());
  // Factors V in place, so from here on V holds the factor that packed_solve expects and no longer
  // the metric.
  packed_factor(V.data(), m);
  std::printf("\n");
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      const i64 p = packed_slot(i, j);
      const double* b = B.data() + p * m;
      packed_solve(V.data(), y.data(), b, m, 1);
      // Slot of the diagonal element (p, p) in the packed list over pairs, p(p + 1)/2 + p: pair p
      // = 2 reads slot 5.
      const double exact = list[p * (p + 3) / 2];
      std::printf(" %2d %2d %12.8lf %12.8lf\n", j, i, exact, exact - vec_dot(b, y.data(), m));
    }
}

} // namespace molvane
