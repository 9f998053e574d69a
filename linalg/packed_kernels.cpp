/*
 * Updates packed triangles in place through row offsets, and merges candidate lists greedily by
 * gap. The routines share no state.
 */
#include "linalg/packed_kernels.h"

#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

#include <cfloat>
#include <cstdint>

namespace molvane {

using i64 = std::int64_t;

void packed_add_energy_sum(double* P, const double* Q, const double* e, double x, int start,
                           int n) {
  for (i64 i = start; i < static_cast<i64>(start) + n; ++i) {
    const i64 row = packed_slot(i, 0);
    // On the diagonal both energies coincide, so the factor becomes 2 x e[i].
    for (i64 j = start; j <= i; ++j) P[row + j] += x * (e[i] + e[j]) * Q[row + j];
  }
}

void packed_add_energy_col(double* P, const double* Q, const double* e, double x, int start, int a,
                           int first, int b) {
  for (i64 i = first; i < static_cast<i64>(first) + b; ++i) {
    const i64 row = packed_slot(i, 0);
    for (i64 j = start; j < static_cast<i64>(start) + a; ++j) P[row + j] += x * e[j] * Q[row + j];
  }
}

void packed_scale_pair_root(double* P, const double* e, int n) {
  // All eigenvalues are checked before P is scaled; the negated test also catches NaN.
  for (int k = 0; k < n; ++k)
    if (!(e[k] > 0 && e[k] <= DBL_MAX))
      mp_fatal("\n the derivative of an inverse square root needs positive eigenvalues: "
               "eigenvalue %d is %g\n",
               k + 1, e[k]);
  mat_scale_invsqrt_differences(P, e, n);
}

void assign_by_smallest_gap(int* pairs, const double* values, const double* values2, int count,
                            int key) {
  if (count <= 0 || key <= 0) return;
  mem_array<int> taken(count);
  for (int j = 0; j < count; ++j) taken[j] = 0;
  const i64 steps = static_cast<i64>(count) * key;
  for (i64 r = 0; r < steps; ++r) {
    // Before step r exactly r < count * key candidates are taken, so some slot is still open and
    // best gets set.
    int best = -1;
    double best_gap = 0;
    for (int j = 0; j < count; ++j) {
      // Skipping full slots also keeps the values2 index below key.
      if (taken[j] >= key) continue;
      const double gap = values2[taken[j]] - values[j];
      if (best < 0 || gap < best_gap) {
        best = j;
        best_gap = gap;
      }
    }
    // With values {1, 2}, values2 {3, 5} and key 2, the pairs come out as (0, 1), (0, 0), (1, 1),
    // (1, 0).
    pairs[2 * r] = taken[best];
    pairs[2 * r + 1] = best;
    ++taken[best];
  }
}

} // namespace molvane
