// The three-index and fit-space densities of a density-fitted gradient from a reference density A
// and a relaxed density D of the same kind (packed AO, node 0), with B = 2 D - A.
//
// ri_gradient_coulomb_density(A, D, index, target, data, packed, metric, accumulate): the
//   separable part. gamma_A, gamma_B the fit vectors of A and B over the stored blocks of the
//   data record, c_A = V^-1 gamma_A, c_B = V^-1 gamma_B (V^-1 applied as V^-1/2 V^-1/2); node 0's
//   packed record (+)= -1/4 (c_A c_B^T + c_B c_A^T); then every block array of the target data
//   record (the index's layout) := Gamma[p][m] = 1/2 (c_A[m] B(j, p) + c_B[m] A(j, p)) for own
//   function j and partner p. The target may be the data record itself: all of it is read first.
// ri_gradient_exchange_density(A, D, out, R, packed, metric, no, accumulate): the exchange part
//   for the (m|no) record R of the first `no` orbitals: out(m|j o) (+)= -sum_nu (V^-1 R)(m|nu o)
//   B(nu, j) at R's fit lists (without accumulate out is created with them), and node 0's packed
//   record gains 1/2 sum_o S_o B S_o^T, S_o(m, nu) = (V^-1 R)(m|nu o). It goes through the (m|po)
//   record "ri.S" of the rows S_o (all N functions) and node 0's work records "ri.I" (unit) and
//   "ri.B" (-B), freed before it returns.
// Collective.
//
// ri_fit_packed_update(packed, x, y, S, M, accumulate), node 0 only: the packed M x M record
//   (+)= -1/4 (x y^T + y x^T) (x, y may be null) + the symmetric part of the dense M x M S (may
//   be null); the metric terms of the gradient densities and of the RI-MP2 energy.
//
// Tests: tests/correlation/test_rimp2.cpp (A = D gives Gamma = c_D D and -1/2 c_D c_D^T; the
// exchange part against a dense contraction; 1 to 3 processes).
#pragma once

#include <string_view>

namespace molvane {

void ri_gradient_coulomb_density(std::string_view A, std::string_view D, std::string_view index,
                                 std::string_view target, std::string_view data,
                                 std::string_view packed, std::string_view metric, int accumulate);

// ri_gradient_coulomb_weights(index, target, a, b, cA, cB): the writing step of the above for
//   given vectors: every block array of the target data record := 1/2 (cA[m] b(j, p) + cB[m]
//   a(j, p)); a, b packed N x N and cA, cB (M) on every node. Collective only through the caller.
void ri_gradient_coulomb_weights(std::string_view index, std::string_view target, const double* a,
                                 const double* b, const double* cA, const double* cB);

void ri_fit_packed_update(std::string_view packed, const double* x, const double* y,
                          const double* S, int M, int accumulate);

void ri_gradient_exchange_density(std::string_view A, std::string_view D, std::string_view out,
                                  std::string_view R, std::string_view packed,
                                  std::string_view metric, int no, int accumulate);

} // namespace molvane
