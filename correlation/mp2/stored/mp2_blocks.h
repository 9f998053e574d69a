// Second-order Moller-Plesset energy, unrelaxed density, Lagrangian and half-transformed
// two-particle density from the first-quarter-transformed integral blocks (sint_transform.h).
//
// Block of occupied orbital j (N P doubles, P = N(N+1)/2): N packed matrices, the k-th holding
// (mn|kj) over the function pair (m, n) (k a function). A node's record holds the blocks of its
// orbitals q = node, node + nodes, ... (q counting the correlated occupied orbitals from 0), slot
// u = q div nodes at u N P 8 bytes. Orbitals: coefficients N x N, element (function m, orbital
// p) at p N + m; frozen core 0 .. Nc-1, correlated occupied Nc .. Nc+No-1, virtual Nc+No .. N-1
// (each spin with its own No). i, k occupied and a, b, c virtual orbitals, Phi_o and Phi_v the
// column blocks, K(a, b) = (ai|bj), D(a, b) = e_i + e_j - e_a - e_b.
//
// Kernels (serial, one block in memory; q the block's orbital among the correlated ones):
//   mp2_block_kernel_closed: X_i(m, k) = (mi|kj) = sum_n (mn|kj) Phi_ni; K = Phi_v^T X_i Phi_v;
//     T = K / D, A = (K - K^T) / D; same-spin sum += 1/2 sum_{a<b} (K - K^T)^2 / D,
//     opposite-spin sum += 1/2 sum T K; Lagrangian (element (m, p) at p N + m), virtual columns
//     Y(m, a) += sum_b [(mi|bj)(A + 2T)(a, b) - (bi|mj) A(a, b)]; the AO amplitude
//     Tt_i = Phi_v (A + T) Phi_v^T; density (packed MO) occupied (i, k) -= 1/2 <A_i, A_k> +
//     <T_i, T_k>, virtual (a, c) += sum_{i,b} 1/2 A_i(a, b) A_i(c, b) + T_i(a, b) T_i(c, b);
//     occupied columns Y(m, i) += 2 sum_{n,k} (mn|kj) Tt_i(n, k); and the k-th packed matrix
//     becomes 1/2 sum_i [Tt_i(m, k) Phi_ni + Phi_mi Tt_i(n, k)].
//   mp2_block_kernel_uhf (block of spin s, other spin s', primes on its orbitals): the same-spin
//     part as above without T (Tt_i = Phi_v A Phi_v^T, density -1/2 <A_i, A_k>, 1/2 A A^T);
//     the opposite-spin part K'(a', b) = (a'i'|bj), T' = K' / (e_j + e'_i' - e'_a' - e_b),
//     opposite-spin sum += 1/2 sum T' K', Y'(m, a') += 2 sum_b T'(a', b)(mi'|bj),
//     Tt'_i' = Phi'_v T' Phi_v^T, density of s' occupied (i', k') -= <T'_i', T'_k'>, virtual
//     (a', c') += sum T'(a', b) T'(c', b); the occupied columns of Y and Y' gain
//     2 sum (mn|kj) Tt(n, k), and the block becomes the sum of both spins' halves.
// The closed sums over ordered (i, j) give E2(aa) = S, E2(ab) = 2 O; over the alpha and the beta
// blocks the unrestricted ones give E2(aa) = S_a, E2(bb) = S_b, E2(ab) = O_a + O_b.
//
// Drivers (collective; record names): node 0 reads the orbitals and energies and broadcasts
// them; each node runs the kernel on its own blocks (read, kernel, written back in place: the
// closed driver doubles the block first); the sums, densities and Lagrangians are summed onto
// node 0, which writes the density (packed MO, P doubles) and the Lagrangian (N^2 doubles). The
// energy array (node 0): [0] E2, [1] E2(aa), [2] E2(bb), [3] E2(ab).
// An orbital-energy denominator must be negative: a reference whose lowest virtual energy does
// not lie above its highest occupied one is refused before any block by mp2_check_gap.
//
// Tests: tests/correlation/test_mp2_stored.cpp (energies and components against psi4 for water
// and the methyl radical; one correlated occupied orbital; the unrestricted kernel on a closed
// shell against the closed one), on 1, 2 and 3 processes.
#pragma once

#include <string_view>

namespace molvane {

void mp2_block_kernel_closed(double& same, double& opposite, double* density, double* lagrangian,
                             double* block, const double* phi, const double* e, int q, int nc,
                             int no, int n);
void mp2_block_kernel_uhf(double& same, double& opposite, double* density, double* density_other,
                          double* lagrangian, double* lagrangian_other, double* block,
                          const double* phi, const double* phi_other, const double* e,
                          const double* e_other, int q, int nc, int no, int no_other, int n);

void mp2_energy_density_blocks(std::string_view blocks, std::string_view C, std::string_view e,
                               std::string_view density, std::string_view lagrangian,
                               double energy[8], int nc, int no, int n);
void mp2_energy_density_blocks_uhf(std::string_view blocks_a, std::string_view blocks_b,
                                   std::string_view Ca, std::string_view Cb, std::string_view ea,
                                   std::string_view eb, std::string_view density_a,
                                   std::string_view density_b, std::string_view lagrangian_a,
                                   std::string_view lagrangian_b, double energy[8], int nc, int na,
                                   int nb, int n);

// Node 0 reads the energies and stops, naming both, when the lowest virtual orbital (index
// occupied) does not lie above the highest occupied one (occupied - 1); `spin` names the set.
void mp2_check_gap(std::string_view e, int occupied, int n, const char* spin);

} // namespace molvane
