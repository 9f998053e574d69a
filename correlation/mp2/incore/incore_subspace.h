// Subspace steps shared by the Davidson iterations of the in-core CI drivers. Vectors of one
// set lie one after the other, vector k at base + k len.
//
//   incore_subspace_matrix(S, X, Sg, m, len): packed S(j, i) = x_i . sigma_j, i <= j < m.
//   incore_subspace_rotate(V, W, m, keep, len): v_r := sum_k W(k, r) v_k for r < keep, k < m,
//     W the eigenvectors of eigen_serial (vector r at r m); in place, through a work block of m
//     rows of a few hundred elements.
//   incore_orthonormalise_against(t, X, m, len): t minus its projections on the orthonormal
//     x_0 .. x_{m-1} (two Gram-Schmidt sweeps); returns the norm left, t not rescaled.
//   incore_report_no_convergence(passes, g): one line saying the limit was reached, with the
//     last residual norm.
// Tests: through the drivers (tests/incore/test_incore_ci.cpp).
#pragma once

#include <cstdint>

namespace molvane {

void incore_subspace_matrix(double* S, const double* X, const double* Sg, int m, std::int64_t len);
void incore_subspace_rotate(double* V, const double* W, int m, int keep, std::int64_t len);
double incore_orthonormalise_against(double* t, const double* X, int m, std::int64_t len);
void incore_report_no_convergence(int passes, double g);

} // namespace molvane
