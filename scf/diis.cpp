/*
 * Turns the packed overlaps of error vectors into weights that sum to one, and prints them by age.
 */
#include "scf/diis.h"

#include "linalg/jacobi.h"
#include "linalg/storage.h"
#include "runtime/mem.h"

#include <cstdint>
#include <cstdio>

namespace molvane {

void diis_solve(std::span<const double> B, std::span<double> c, int n) {
  if (n <= 0) return;
  const std::int64_t p = packed_size(n);
  mem_array<double> a(p), u(std::int64_t{n} * n), e(n), w(n);
  double largest = B[0];
  for (std::int64_t x = 0; x < p; ++x) {
    a[x] = B[x];
    if (B[x] > largest) largest = B[x];
  }
  if (largest > 0.0)
    for (double& x : a) x /= largest;
  jacobi(a.data(), u.data(), e.data(), n, 0);
  for (int j = 0; j < n; ++j) w[j] = 0.0;
  // For B = diag(1, 4) the scaled eigenvalues 0.25 and 1 give w = (4, 1) and so c = (0.8, 0.2).
  for (int i = 0; i < n; ++i) {
    // Skipping these keeps 1 / e[i] bounded; if none remains, w stays zero.
    if (e[i] < 1e-10) continue;
    const double* ui = u.data() + std::int64_t{i} * n;
    double ones = 0.0;
    for (int j = 0; j < n; ++j) ones += ui[j];
    for (int j = 0; j < n; ++j) w[j] += ones / e[i] * ui[j];
  }
  double sum = 0.0;
  for (int j = 0; j < n; ++j) sum += w[j];
  for (int j = 0; j < n; ++j) c[j] = sum > 0.0 ? w[j] / sum : 1.0 / n;
}

void diis_print(std::span<const double> c, int k, int n) {
  std::printf(" diis:");
  // With n = 4 and k = 1 the order is c[1], c[0], c[3], c[2].
  for (int j = k; j >= 0; --j) std::printf(" %9.5lf", c[j]);
  for (int j = n - 1; j > k; --j) std::printf(" %9.5lf", c[j]);
  std::printf("\n");
  std::fflush(stdout);
}

} // namespace molvane
