/*
 * Projects, rotates and orthogonalises sets of long vectors for a subspace eigenvalue iteration,
 * using dot products, copies and scaled additions on consecutive storage.
 */
#include "correlation/mp2/incore/incore_subspace.h"

#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace molvane {

using i64 = std::int64_t;

void incore_subspace_matrix(double* S, const double* X, const double* Sg, int m, i64 len) {
  // Only i <= j is computed, which relies on the projected matrix being symmetric.
  for (int j = 0; j < m; ++j)
    for (int i = 0; i <= j; ++i) S[packed_slot(j, i)] = vec_dot(X + i * len, Sg + j * len, len);
}

void incore_subspace_rotate(double* V, const double* W, int m, int keep, i64 len) {
  constexpr i64 chunk = 256;
  mem_array<double> work(i64{m} * chunk);
  for (i64 e0 = 0; e0 < len; e0 += chunk) {
    const i64 n = std::min(chunk, len - e0);
    // The slices of all m vectors are saved first, because the outputs overwrite storage that the
    // sums still need.
    for (int k = 0; k < m; ++k) vec_copy(work.data() + k * chunk, V + k * len + e0, n);
    for (int r = 0; r < keep; ++r) {
      double* out = V + r * len + e0;
      vec_fill(out, 0.0, n);
      for (int k = 0; k < m; ++k) vec_axpy(out, work.data() + k * chunk, W[i64{r} * m + k], n);
    }
  }
}

double incore_orthonormalise_against(double* t, const double* X, int m, i64 len) {
  // The second sweep removes the overlap that rounding leaves when t lies almost in the span of X.
  for (int sweep = 0; sweep < 2; ++sweep)
    for (int k = 0; k < m; ++k) vec_axpy(t, X + k * len, -vec_dot(X + k * len, t, len), len);
  return std::sqrt(vec_dot(t, t, len));
}

void incore_report_no_convergence(int passes, double g) {
  std::printf(" no convergence after %d passes: residual norm %.3e\n", passes, g);
}

} // namespace molvane
