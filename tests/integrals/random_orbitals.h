// A random orthonormal matrix for the transformation tests and benchmarks (header only, so that
// the benchmarks can use it without the test libraries).
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace molvane::testing {

// n x n, column m at m n: uniform elements in [-1, 1] (std::mt19937 seeded with `seed`, the
// same on every node), orthonormalised column by column by Gram-Schmidt taken twice.
inline std::vector<double> random_orthonormal(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> C(std::size_t(n) * n);
  for (double& x : C) x = u(gen);
  for (int m = 0; m < n; ++m) {
    double* c = &C[std::size_t(m) * n];
    for (int pass = 0; pass < 2; ++pass)
      for (int o = 0; o < m; ++o) {
        const double* b = &C[std::size_t(o) * n];
        double dot = 0;
        for (int r = 0; r < n; ++r) dot += b[r] * c[r];
        for (int r = 0; r < n; ++r) c[r] -= dot * b[r];
      }
    double norm = 0;
    for (int r = 0; r < n; ++r) norm += c[r] * c[r];
    for (int r = 0; r < n; ++r) c[r] /= std::sqrt(norm);
  }
  return C;
}

} // namespace molvane::testing
