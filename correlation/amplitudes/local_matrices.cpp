/*
 * Node 0 loads A, F and X, all processes join two matrix products with a symmetrisation on node 0
 * between them, and node 0 stores and prints the result. The other processes keep empty vectors,
 * yet must reach both mat_mult calls because these are collective.
 */
#include "correlation/amplitudes/local_matrices.h"

#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {

void corr_local_matrices(std::string_view Z, std::string_view X, std::string_view A,
                         std::string_view F, int N, int m) {
  using i64 = std::int64_t;
  const bool master = mp_master();
  const i64 nn = i64{N} * N, nm = i64{N} * m;
  std::vector<double> a, f, x, t, z;
  if (master) {
    a.resize(static_cast<std::size_t>(packed_size(N)));
    f.resize(static_cast<std::size_t>(nn));
    x.resize(static_cast<std::size_t>(nm));
    t.resize(f.size());
    z.resize(x.size());
    dic_read(A, 0, a.data(), 8 * static_cast<i64>(a.size()));
    dic_read(F, 0, f.data(), 8 * nn);
    if (nm > 0) dic_read(X, 0, x.data(), 8 * nm);
  }
  // T = F A, then T + T^T = F A + A F^T (A symmetric).
  mat_mult(f.data(), a.data(), t.data(), N, N, N, mode_dense, mode_packed, mode_dense, 1, 0);
  // With r < c each off-diagonal pair is met once and both elements take the sum: 3 and 5 both
  // become 8. The diagonal is its own partner and is doubled separately below.
  if (master)
    for (int c = 0; c < N; ++c)
      for (int r = 0; r < c; ++r) {
        double& lo = t[static_cast<std::size_t>(i64{c} * N + r)];
        double& up = t[static_cast<std::size_t>(i64{r} * N + c)];
        lo = up = lo + up;
      }
  if (master)
    for (int c = 0; c < N; ++c) t[static_cast<std::size_t>(i64{c} * N + c)] *= 2;
  mat_mult(t.data(), x.data(), z.data(), N, N, m, mode_dense, mode_dense, mode_dense, -1, 0);
  if (!master) return;
  // m = 0 still creates a record, of one double, which stays unwritten.
  if (!dic_exists(Z)) dic_alloc(Z, 8 * std::max<i64>(nm, 1));
  if (nm > 0) dic_write(Z, 0, z.data(), 8 * nm);
  std::printf("%.*s:\n", static_cast<int>(Z.size()), Z.data());
  if (nm > 0) print_matrix(z.data(), N, m);
  std::fflush(stdout);
}

} // namespace molvane
