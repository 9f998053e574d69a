// Subspace solvers by reverse communication, shared by every iterative
// response, excited-state and relaxation method: unit trial vectors on the
// smallest orbital-energy gaps, linear equations A x = -b, and the lowest
// eigenpairs of A (Davidson).
//
// The operator is never passed. Every vector lives in node 0's store, in
// vector-set records (vector k of length c at byte 8 k c): trial vectors b_k
// (orthonormal, new ones appended), the caller's products p_k = A b_k at the
// same positions, solutions, right-hand sides. The subspace matrix record
// holds the packed lower triangle G[j][k] = b_k . p_j (k <= j); the
// projection record of the linear solver the n x m column-major R[k][i] =
// b_k . rhs_i. The caller creates the records, sized for the largest
// subspace it allows, and keeps two counts: m_old (vectors whose products are
// in G) and m_new (vectors appended by the last call, whose products it
// computes next). It loops until m_new is 0 or its own limit is reached; the
// subspace only grows.
//
// Occupied-virtual vectors: alpha element (i, a) at i nva + a, then in
// unrestricted runs the beta block at noa nva + i nvb + a.
//
// The work runs on node 0; the solvers end by broadcasting m_old and m_new,
// so every node must make the same calls. Vectors are streamed in row chunks,
// the rows of the chunks ahead requested from a store on disk before they are
// needed: the linear solver holds max(m, m_new) vectors plus two, the
// eigensolver `block` plus two. The threshold serves as the convergence test
// of a residual and as the test of a dependent direction; a norm must exceed
// it to go on.
// Tests: tests/properties/test_resp_solvers.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace molvane {

// Node 0 (the other nodes return at once): writes the c gaps (alpha element
// (i, a) = ea[first + noa + a] - ea[first + i], beta likewise from eb unless
// `restricted`, c = noa nva (+ nob nvb)) to `diagonal` and `count` unit
// vectors on the smallest gaps to `trial` (ties: lower occupied, then lower
// virtual index). With `print`, lists them under " initial vectors:". A
// count outside 0..c stops the run.
void resp_initial_vectors(std::string_view trial, std::string_view diagonal, std::string_view ea,
                          std::string_view eb, int first, int noa, int nob, int nva, int nvb,
                          bool restricted, int count, bool print);

// Collective. Solves A x_i = -rhs_i for the m right-hand sides. The first
// call (m_old = m_new = 0) only builds the trial vectors from the
// preconditioned right-hand sides (`preconditioner` holds the inverse of A's
// diagonal and is multiplied in). Later calls take in the m_new products,
// write the solutions, |x_i| and the residual norms |A x_i + mu_i x_i +
// rhs_i|, and append the new trial vectors. With a step `radius` (null: none)
// each subspace solution is the level-shifted step of at most that length,
// mu_i its shift. Subspace eigenvalues |l| <= 1e-12 max|l| contribute nothing.
void resp_subspace_linear(std::string_view solution, std::string_view rhs, std::string_view trial,
                          std::string_view product, std::string_view preconditioner,
                          std::string_view subspace, std::string_view projection,
                          std::span<double> x_norms, std::span<double> r_norms, double threshold,
                          const double* radius, int& m_old, int& m_new, int m, std::int64_t c);

// Collective. The lowest `nroots` eigenvalues of the subspace matrix
// (ascending), the Ritz vectors (root j at 8 j c of `solution`) and the
// residual norms |A x_j - l_j x_j|; the residuals divided by the diagonal in
// `preconditioner` (squared first when mode is 2) give the new trial
// vectors. `block` vectors are held at once. A subspace of fewer than nroots
// vectors stops the run.
void resp_subspace_eigen(std::string_view solution, std::string_view trial,
                         std::string_view product, std::string_view preconditioner,
                         std::string_view subspace, std::span<double> eigenvalues,
                         std::span<double> r_norms, double threshold, int& m_old, int& m_new,
                         std::int64_t c, int nroots, int block, int mode);

} // namespace molvane
