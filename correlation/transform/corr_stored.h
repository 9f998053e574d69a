// Routines of the correlated methods that work on the stored two-electron integral record
// (integrals/two_electron/eri_record.h) itself, without an MO transformation. Every node reads
// only its own record, in one sequential pass (eri_record_stream, buffers of at least 32,768
// words); results are summed onto node 0 or onto the owner of an output row.
//
// corr_unfold_stored_integrals(out, integrals, n), collective: node 0 writes `out` (created when
// missing) as the eightfold-packed array of the plain integrals, (ij|kl) for i >= j, k >= l,
// ij >= kl (ij = i(i+1)/2 + j) at ij(ij+1)/2 + kl, corr_unfolded_size(n) doubles. Every stored
// value is spread over the eight index permutations of its quartet, so the weights of the record
// are undone whatever they are (unique or unfolded record); quartets the record does not hold stay
// zero. corr_unfold_stored_integrals_everywhere puts the same array into `out` on every node.
//
// Tests: tests/correlation/test_corr_unfold.cpp (against libint2 on water/STO-3G and an spd basis;
// distinct shells copied unchanged); tests/correlation/test_corr_active.cpp (the active-space
// integrals and density, the three-index routines and rec_fill_rows against dense formulas); on
// 1, 2 and 3 processes.
#pragma once

#include <cstdint>
#include <string_view>

namespace molvane {

// P(P + 1)/2 with P = n(n + 1)/2.
std::int64_t corr_unfolded_size(int n);
void corr_unfold_stored_integrals(std::string_view out, std::string_view integrals, int n);
void corr_unfold_stored_integrals_everywhere(double* out, std::string_view integrals, int n);

// The Fock matrix of a density and the Coulomb and exchange integrals of every pair of a active
// MOs (from first_active of the coefficient record `mos`), in one pass over every node's record
// (sint_kernel_active_fock over 2A + 1 matrices, A = a(a+1)/2; pair p = t(t+1)/2 + u for t >= u):
// node 0 reads the packed density D and the columns and broadcasts them, and writes
//   fock           packed 2 J(D) - K(D), J(D)[mu,nu] = sum (mu nu|lambda sigma) D[lambda,sigma],
//                  K(D)[mu,nu] = sum (mu lambda|nu sigma) D[lambda,sigma]
//   pair_coulomb   A packed matrices (mu nu|t u), pair p at p n(n+1)/2
//   pair_exchange  A dense matrices (mu t|nu u) at (mu, nu) = mu n + nu, pair p at p n^2.
// Collective; the outputs exist on node 0.
void corr_active_integrals_stored(std::string_view fock, std::string_view pair_coulomb,
                                  std::string_view pair_exchange, std::string_view density,
                                  std::string_view mos, std::string_view integrals, int n,
                                  int first_active, int a);

// Slots slot + p of a layout of K interleaved n x n matrices (sint_layout.h; first-function table
// `first` of ns shells, pair offsets `off`) receive, for the pairs p = t(t+1)/2 + u (t >= u) of
// the a columns of C (n each), (C_t C_u^T + C_u C_t^T)/2 for flag 0 and C_t C_u^T for flag 1.
void corr_active_pair_densities(const double* C, double* layout, const std::int32_t* first,
                                const std::int64_t* off, int slot, int ns, int K, int a, int flag);

// Replaces every value of this node's record, in place, by the two-particle density of the
// active-space gradient (sint_kernel_cas_density): D1 and Y = 2 D2 - D1 (packed, node 0's, read
// and broadcast), the symmetric pair densities of the a active columns and the A packed matrices
// X_p read one after another from `pair_matrices`. The integrals are gone afterwards. Collective.
void corr_stored_integrals_update(std::string_view d1, std::string_view d2,
                                  std::string_view pair_matrices, std::string_view mos,
                                  std::string_view integrals, int n, int first_active, int a);

// Three-index records (integrals/two_electron/ri3c_store.h, index and data of this node).
// corr_three_index_to_matrix: node 0 writes `out`, M n(n+1)/2 doubles, (mu nu|m) for nu <= mu at
// M (mu(mu+1)/2 + nu) + m, summed over the nodes' records; elements no node holds are zero.
// corr_stored_three_index_transform: node 0 reads `count` packed matrices D_k (one after another)
// and as many fit vectors x_k (M each); every node rewrites its data record, the block of own
// function mu becoming x_1(m) D_1(nu, mu) for count 1 or (x_1(m) D_2(nu, mu) + x_2(m)
// D_1(nu, mu))/2 for count 2; any other count stops the run with a message naming the routine
// and the count. Collective.
void corr_three_index_to_matrix(std::string_view index, std::string_view data,
                                std::string_view out);
void corr_stored_three_index_transform(std::string_view index, std::string_view data,
                                       std::string_view matrices, std::string_view vectors,
                                       int count);

// Creates `out` as a row-cyclic record of count rows of count width doubles (count blocks of
// width) and writes every row i as zeros except block i = s_i v, s_i = b for i < n and a
// otherwise, v the `width` doubles of node 0's `vector`. Collective.
void rec_fill_rows(std::string_view out, std::string_view vector, double a, double b, int count,
                   int n, int width);

} // namespace molvane
