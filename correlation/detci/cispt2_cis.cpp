/*
 * Builds the packed matrix of the single excitations of one determinant by adding separate
 * contributions into a zeroed triangle. Each spin's block takes its Fock terms and then its
 * two-electron terms; the beta-alpha block comes last and has a Coulomb-type integral only.
 */
#include "correlation/detci/cispt2_cis.h"

#include "correlation/detci/casci_walk.h"
#include "linalg/vec.h"
#include "runtime/mp.h"

#include <cstdint>

namespace molvane {

void cispt2_cis_matrix(double* matrix, const double* fa, const double* fb, const double* v, int na,
                       int nb, int m) {
  if (!mp_master()) return;
  using i64 = std::int64_t;
  const int occupied[2] = {na, nb};
  const i64 va = m - na, vb = m - nb;
  // Beta excitations follow all alpha ones: na = 2, nb = 1, m = 4 gives offset 4, dimension 7 and
  // 28 packed elements.
  const i64 first[2] = {0, i64{na} * va};
  const i64 virtuals[2] = {va, vb};
  const i64 dimension = first[1] + i64{nb} * vb;
  vec_fill(matrix, 0.0, dimension * (dimension + 1) / 2);
  // Both orders of x and y reach the same storage, so the loops below must visit each unordered
  // pair once or its terms would be added twice.
  const auto element = [&](i64 x, i64 y) -> double& {
    return x >= y ? matrix[x * (x + 1) / 2 + y] : matrix[y * (y + 1) / 2 + x];
  };
  const auto eri = [v](int p, int q, int r, int s) {
    return v[casci_pair(casci_pair(p, q), casci_pair(r, s))];
  };
  const double* fock[2] = {fa, fb};
  for (int s = 0; s < 2; ++s) {
    const int n = occupied[s];
    const auto index = [&](int i, int a) { return first[s] + i * virtuals[s] + (a - n); };
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        for (int a = n; a < m; ++a) element(index(i, a), index(j, a)) -= fock[s][casci_pair(i, j)];
    for (int i = 0; i < n; ++i)
      for (int a = n; a < m; ++a)
        for (int b = n; b <= a; ++b) element(index(i, a), index(i, b)) += fock[s][casci_pair(a, b)];
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        for (int a = n; a < m; ++a)
          for (int b = n; b < m; ++b) {
            // Takes effect only for i = j with b > a, where the mirrored pair is also visited; for
            // j < i the column index is already the smaller.
            if (index(j, b) > index(i, a)) continue;
            element(index(i, a), index(j, b)) += eri(b, j, a, i) - eri(i, j, b, a);
          }
  }
  for (int i = 0; i < nb; ++i)
    for (int a = nb; a < m; ++a)
      for (int j = 0; j < na; ++j)
        for (int b = na; b < m; ++b)
          element(first[1] + i * vb + (a - nb), j * va + (b - na)) += eri(b, j, a, i);
}

} // namespace molvane
