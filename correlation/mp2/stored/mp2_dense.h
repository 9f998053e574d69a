// Serial dense products of the MP2 kernels and the Z-vector solver, on row-major matrices.
// Coefficients (element (function m, orbital p) at p N + m) read row-major are Phi^T: the rows
// of an orbital range are contiguous.
#pragma once

#include "linalg/mult.h"
#include "linalg/storage.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace molvane::mp2_dense {

using i64 = std::int64_t;

// C (rows x cols) := alpha op(A) op(B) + beta C over `depth`; A is rows x depth or (ta)
// depth x rows, B depth x cols or (tb) cols x depth.
inline void gemm(bool ta, bool tb, int rows, int cols, int depth, double alpha, const double* A,
                 const double* B, double beta, double* C) {
  if (rows <= 0 || cols <= 0) return;
  if (depth <= 0) {
    for (i64 x = 0; x < i64{rows} * cols; ++x) C[x] = beta == 0.0 ? 0.0 : beta * C[x];
    return;
  }
  mat_mult_serial(A, B, C, rows, depth, cols, ta ? mode_dense : mode_transposed,
                  tb ? mode_dense : mode_transposed, mode_transposed, alpha, beta);
}

// C (n x cols) := P B for the packed symmetric P of order n; B n x cols or (tb) cols x n.
inline void gemm_packed(bool tb, int n, int cols, const double* P, const double* B, double* C) {
  if (cols <= 0) return;
  mat_mult_serial(P, B, C, n, n, cols, mode_packed, tb ? mode_dense : mode_transposed,
                  mode_transposed, 1.0, 0.0);
}

inline double dot(const double* x, const double* y, i64 count) {
  double s = 0.0;
  for (i64 k = 0; k < count; ++k) s += x[k] * y[k];
  return s;
}

inline void unpack(const double* P, double* M, int n) {
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c) M[i64{r} * n + c] = M[i64{c} * n + r] = P[packed_slot(r, c)];
}
// The packed form of (M + M^T) / 2.
inline void pack(const double* M, double* P, int n) {
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c)
      P[packed_slot(r, c)] = 0.5 * (M[i64{r} * n + c] + M[i64{c} * n + r]);
}

// Packed AO matrix Phi M Phi^T of the dense MO matrix M (phi: Phi^T row-major).
inline std::vector<double> mo_to_ao(const std::vector<double>& phi, const std::vector<double>& M,
                                    int n) {
  const i64 nn = i64{n} * n;
  std::vector<double> t(nn), a(nn), p(packed_size(n));
  gemm(true, false, n, n, n, 1.0, phi.data(), M.data(), 0.0, t.data());
  gemm(false, false, n, n, n, 1.0, t.data(), phi.data(), 0.0, a.data());
  pack(a.data(), p.data(), n);
  return p;
}

// Dense MO matrix Phi^T G Phi of the packed AO matrix G.
inline std::vector<double> ao_to_mo(const std::vector<double>& phi, const std::vector<double>& G,
                                    int n) {
  const i64 nn = i64{n} * n;
  std::vector<double> g(nn), t(nn), m(nn);
  unpack(G.data(), g.data(), n);
  gemm(false, false, n, n, n, 1.0, phi.data(), g.data(), 0.0, t.data());
  gemm(false, true, n, n, n, 1.0, t.data(), phi.data(), 0.0, m.data());
  return m;
}

} // namespace molvane::mp2_dense
