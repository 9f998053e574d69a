/*
 * Fills a complete array of three-index Coulomb integrals, one orbital atom pair and one fitting
 * atom at a time. The primitive-pair list is built once per atom pair and reused for every fitting
 * atom. Each kernel call fills a scratch block, from which the rows of the packed lower triangle
 * are copied to their final place.
 */
#include "integrals/two_electron/ri3c_direct.h"

#include "integrals/kernels/kern_fit_blocks.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/fit_metric_records.h"
#include "integrals/two_electron/rihf_pair_list.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdint>

namespace molvane {

void ri3c_direct_rihf(const basis_record& basis, const basis_record& fit, double* out,
                      double threshold) {
  if (mp_nodes() > 1)
    mp_fatal("\n the in-core three-index integrals (tasks RIOPT and RITEST) run on one process "
             "only, not on %d\n",
             mp_nodes());
  timed_step timer("Coulomb-type Integrals");
  const std::int64_t nfit = fit.nbasis;
  const int mA = basis.max_atom_functions, mF = fit2c_atom_max(fit);
  mem_array<double> work(static_cast<std::int64_t>(mA) * mA * mF);
  // Skipped pairs are not written later, so their zeros must be set here.
  vec_fill(out, 0.0, packed_size(basis.nbasis) * nfit);
  for (int a = 0; a < basis.atoms; ++a) {
    const int first_a = basis.atom_first[a], na = basis.atom_first[a + 1] - first_a;
    if (na == 0) continue;
    for (int b = 0; b <= a; ++b) {
      const int first_b = basis.atom_first[b], nb = basis.atom_first[b + 1] - first_b;
      if (nb == 0) continue;
      const rihf_pair_list pairs(basis, a, b, threshold);
      if (pairs.count() == 0) continue;
      for (int c = 0; c < fit.atoms; ++c) {
        const int first_c = fit.atom_first[c], nc = fit.atom_first[c + 1] - first_c;
        if (nc == 0) continue;
        const fit_prim_records fc(*fit.atom_block[c], fit.positions + 3 * c);
        // (m n | P) for m of a, n of b at ((m nb + n) nc + P).
        kern_ri3c_hermite_rihf_b(work.data(), fc.list(), pairs.list(), pairs.count(),
                                 *fit.atom_block[c], *basis.atom_block[b], *basis.atom_block[a]);
        for (int m = 0; m < na; ++m)
          for (int n = 0; n < nb; ++n) {
            const int gm = first_a + m, gn = first_b + n;
            // Happens for a == b, where the block holds both (m n) and (n m); the packed array
            // keeps gm >= gn.
            if (gn > gm) continue;
            // One run of nc values per pair: gm = 2, gn = 1 is slot 4, so with nfit = 50 and
            // first_c = 20 it starts at out + 220.
            vec_copy(out + packed_slot(gm, gn) * nfit + first_c,
                     work.data() + (static_cast<std::int64_t>(m) * nb + n) * nc, nc);
          }
      }
    }
  }
}

} // namespace molvane
