/*
 * Adds weighted derivatives of the three-index integrals and of the fit metric, taken over the
 * fitting exponents and coefficients, to two caller-owned accumulators. Both drivers walk over
 * atom blocks, gather the weights of one block into a dense work buffer and pass it to a kernel
 * with the primitive records of the centres. Prefix sums over the fitting atoms tell where a
 * kernel adds its results, and the last entries of the same sums give the accumulator lengths. The
 * accumulators are never cleared here, so the pieces of several calls can be added up in them.
 */
#include "integrals/two_electron/ri3c_incore.h"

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

#include <algorithm>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Where each fitting atom's parts of the two accumulators begin (entry atoms = the totals).
struct accumulator_offsets {
  std::vector<i64> exponent, coefficient;
};

// Running sums over the fitting atoms. Two atoms with na = 3, nc = 2 and na = 4, nc = 1 give
// exponent offsets 0, 3, 7 and coefficient offsets 0, 6, 10.
accumulator_offsets offsets_of(const basis_record& fit) {
  accumulator_offsets o;
  o.exponent.assign(fit.atoms + 1, 0);
  o.coefficient.assign(fit.atoms + 1, 0);
  for (int c = 0; c < fit.atoms; ++c) {
    const basis_atom_block& b = *fit.atom_block[c];
    o.exponent[c + 1] = o.exponent[c] + b.na;
    o.coefficient[c + 1] = o.coefficient[c] + i64{b.na} * b.nc;
  }
  return o;
}

} // namespace

std::int64_t ri3c_incore_exponent_count(const basis_record& fit) {
  return offsets_of(fit).exponent.back();
}

std::int64_t ri3c_incore_coefficient_count(const basis_record& fit) {
  return offsets_of(fit).coefficient.back();
}

void ri3c_incore_rihf(const basis_record& basis, const basis_record& fit, const double* X,
                      double* dexp, double* dcoef, double threshold) {
  // The loops below neither divide the atom pairs among nodes nor sum the accumulators, so further
  // processes would only repeat the work.
  if (mp_nodes() > 1)
    mp_fatal("\n the in-core three-index integrals (tasks RIOPT and RITEST) run on one process "
             "only, not on %d\n",
             mp_nodes());
  timed_step timer("Coulomb-type Integrals");
  const accumulator_offsets off = offsets_of(fit);
  const i64 nfit = fit.nbasis;
  const int mA = basis.max_atom_functions, mF = fit2c_atom_max(fit);
  // Sized for the largest atoms, so one buffer serves every triple; smaller blocks are packed
  // tightly at its front.
  mem_array<double> work(i64{mA} * mA * mF);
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
        // X's block in the kernel's layout ((m nb + n) nc + P), m of a, n of b; the pairs
        // n > m of a diagonal atom pair are not in the packed sum.
        for (int m = 0; m < na; ++m)
          for (int n = 0; n < nb; ++n) {
            // With gm = 2, gn = 1, Nfit = 10 and first_c = 3 the copy starts at X + (3 + 1) * 10 +
            // 3 = X + 43. The zero fill is needed because the buffer still holds the previous
            // block.
            double* row = work.data() + (i64{m} * nb + n) * nc;
            const int gm = first_a + m, gn = first_b + n;
            if (gn > gm)
              vec_fill(row, 0.0, nc);
            else
              vec_copy(row, X + packed_slot(gm, gn) * nfit + first_c, nc);
          }
        const fit_prim_records fc(*fit.atom_block[c], fit.positions + 3 * c);
        kern_ri3c_hermite_rihf_c(dexp + off.exponent[c], dcoef + off.coefficient[c], work.data(),
                                 fc.list(), pairs.list(), pairs.count(), *fit.atom_block[c],
                                 *basis.atom_block[b], *basis.atom_block[a]);
      }
    }
  }
}

void ri3c_incore_rihf_metric(const basis_record& fit, const double* M, double* dexp,
                             double* dcoef) {
  if (!mp_master()) return;
  const accumulator_offsets off = offsets_of(fit);
  const int mF = fit2c_atom_max(fit);
  mem_array<double> work(i64{mF} * mF);
  for (int i = 0; i < fit.atoms; ++i) {
    const int fi = fit.atom_first[i], ni = fit.atom_first[i + 1] - fi;
    if (ni == 0) continue;
    const fit_prim_records ri(*fit.atom_block[i], fit.positions + 3 * i);
    // Ordered atom pairs are visited, j = i included; stopping at j = i would lose the terms in
    // which the derivative falls on the atom with the lower index.
    for (int j = 0; j < fit.atoms; ++j) {
      const int fj = fit.atom_first[j], nj = fit.atom_first[j + 1] - fj;
      if (nj == 0) continue;
      // 2 M(P, Q) at [Q nj + P] for P of j, Q of i: the derivative falls on i's side only, and
      // the pair (Q, P) of the full sum gives the same again.
      for (int q = 0; q < ni; ++q)
        for (int p = 0; p < nj; ++p)
          work[i64{q} * nj + p] =
              2.0 * M[packed_slot(std::max(fi + q, fj + p), std::min(fi + q, fj + p))];
      const fit_prim_records rj(*fit.atom_block[j], fit.positions + 3 * j);
      kern_fit_metric_block_dexp(dexp + off.exponent[i], dcoef + off.coefficient[i], work.data(),
                                 rj.list(), ri.list(), *fit.atom_block[j], *fit.atom_block[i]);
    }
  }
}

} // namespace molvane
