// The localisation response of the local correlation gradients: the local methods work in
// Foster-Boys orbitals B = V T of a block of n canonical orbitals V (occupied or virtual), so
// their orbital Lagrangian W_B = dE/dB has a part that rotates the block among itself, which the
// Boys condition and not the Fock matrix fixes. This module turns W_B into the Lagrangian of the
// canonical orbitals plus the derivative with respect to the AO dipole matrices.
//
// The localisation functional of the block, for the dipole matrices M_x = B^T D_x B (three packed
// n x n, x = 0, 1, 2) rotated by U = exp(K), K antisymmetric with K_ij = kappa_ij (i > j), M'_x =
// U^T M_x U:
//   L(kappa) = -1/4 sum_j sum_x (M'_x,jj)^2,
// minimal at the Boys orbitals. Rotation pairs i > j, a = n(n-1)/2 of them, pair (i, j) at
// i(i-1)/2 + j. With m_j = M_x,jj, C = M K, c_j = C_jj, A = C + C^T, Q_pq = K_pq (m_q - m_p) and
// P = Q M - M Q, summed over x:
//   gradient  g_ij = M_ij (m_i - m_j)
//   H kappa   (H k)_ij = -2 M_ij (c_j - c_i) - 1/2 (m_j - m_i) A_ij + 1/2 P_ij
//   diagonal  H_ij,ij = (m_j - m_i)^2 - 4 M_ij^2
// (the exact second derivative of L(exp K) at K = 0, at any orbitals).
//
// loc_boys_hessian_diagonal(h, M, n), loc_boys_hessian_times(out, v, M, n): the a values above.
// loc_boys_dipole_response(dM, M, kappa, n): dM (3 packed n x n) = the derivative of kappa . g
//   with respect to M_x (off-diagonal elements halved, so that sum over the full symmetric
//   matrices of dM_x . delta M_x is the first-order change): for every pair and x,
//   dM_jj += kappa M_ij, dM_ii -= kappa M_ij, dM_ij += kappa (m_j - m_i) / 2.
// loc_boys_response_solve(M, G, dM, n, threshold): node 0. G packed antisymmetric (slot of (i, j),
//   i > j, holds G_ij; the diagonal is not read). Solves H kappa = 2 G by preconditioned
//   conjugate gradients (preconditioner the diagonal of H; an element below 1e-12 in magnitude
//   is taken as 1, a plain step for that pair, and the header line " Localization response: %d
//   of %d pairs without curvature take a plain step" says how many), printing " it=%3d:
//   g=%7.1e" per iteration from 0 (g the residual norm), converged below the threshold, at most
//   2a iterations; when not converged " Localization response not converged after %d
//   iterations: g=%7.1e" and the last kappa is used. Then dM from kappa. a = 0 (n = 1) solves
//   nothing and prints nothing; dM is zero. Returns the iterations and the last residual.
//
// corr_localisation_response(dipoles, canonical, localised, overlap, W_in, W_out, response,
//   first, n, N, accumulate): collective (distributed products, timer "Localization(1)"); node 0
//   reads and writes every record. V, B: N x n from column `first` of `canonical` and
//   `localised` (N x N records, function fastest); S packed `overlap`; D_x the three packed N x N
//   matrices of `dipoles` one after another. T = V^T S B, M_x = B^T D_x B, W_B the block columns
//   of W_in, G = 1/2 (B^T W_B - W_B^T B); then with dM from loc_boys_response_solve(M, G, dM, n,
//   1e-12) and dM'_x = T dM_x T^T:
//     W_out block := W_B T^T + 2 sum_x D_x V dM'_x
//     R_x := V dM'_x V^T   (accumulate = 0)   or   R_x += V dM'_x V^T   (accumulate = 1)
//   R_x the three packed N x N matrices of `response` (created by the first call when missing).
//   When W_B = dE/dB for an energy E of the localised orbitals, W_out block is dE/dV and R_x =
//   dE/dD_x (full symmetric contraction) with the localisation following V and D_x.
//
// Tests: tests/correlation/test_loc_response.cpp (hessian times against central differences of
// L(exp K) and the diagonal against it; the response against central differences of the
// localised orbitals under perturbed coefficients and dipole matrices; the one-orbital block, the
// accumulating call and the printed iterations), on 1, 2 and 3 processes.
#pragma once

#include <string_view>

namespace molvane {

struct loc_boys_solve_result {
  int iterations = 0;
  double g = 0.0;
  bool converged = true;
};

void loc_boys_hessian_diagonal(double* h, const double* M, int n);
void loc_boys_hessian_times(double* out, const double* v, const double* M, int n);
void loc_boys_dipole_response(double* dM, const double* M, const double* kappa, int n);
loc_boys_solve_result loc_boys_response_solve(const double* M, const double* G, double* dM, int n,
                                              double threshold);

void corr_localisation_response(std::string_view dipoles, std::string_view canonical,
                                std::string_view localised, std::string_view overlap,
                                std::string_view W_in, std::string_view W_out,
                                std::string_view response, int first, int n, int N, int accumulate);

} // namespace molvane
