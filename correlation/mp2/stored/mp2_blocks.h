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

// Restricted open shell: doubly occupied Nc .. Nc+Nd'-1 (Nd' = Nb'), singly occupied
// Nc+Nd' .. Nc+Na'-1 (Ns of them), virtual Nc+Na' .. N-1, from one orbital set (orbital energies
// of the mean Fock matrix); the blocks cover all Na' occupied orbitals. A singly occupied orbital
// s counts as e_s + L_s when excited from and as e_s - L_s when excited into,
// L_s = 1/2 [Phi_s^T (Fa - Fb) Phi_s]_ss. The seven components (sums[0..6]):
//   (i -> a)   u_a = sum_s (as|sj), 1/2 sum_a u_a^2 / (e_j - e_a);
//   (ij -> ab) sum_ab [2 (ai|bj) - (bi|aj)] (ai|bj) / (e_i + e_j - e_a - e_b);
//   (it -> sb) sum_{s,a} (si|at)^2 / (e_i + e_t + L_t - e_s + L_s - e_a);
//   (it -> ab) sum_ab [2 (ai|bt) - (bi|at)] (ai|bt) / (e_i + e_t + L_t - e_a - e_b);
//   (ij -> sb) sum_{a,s} [2 (ai|sj) - (si|aj)] (ai|sj) / (e_i + e_j - e_s + L_s - e_a);
//   (ij -> st) 1/2 sum_{s,t} [(si|tj) - (ti|sj)] (si|tj) / (e_i + e_j - e_s - e_t + L_s + L_t);
//   (st -> ab) 1/2 sum_ab [(as|bt) - (bs|at)] (as|bt) / (e_s + e_t + L_s + L_t - e_a - e_b);
// the first, second, fifth and sixth from the blocks of doubly occupied j, the others from the
// blocks of singly occupied t, over every doubly occupied i and singly occupied s. This is the
// Z-averaged second-order energy (ZAPT2): it meets psi4's zapt2 (tests/tools/
// rohf_mp2_families.py). The driver (collective) reads the coefficients, energies, Fa and Fb on
// node 0, forms the shifts and H = 1/2 (Fa - Fb) Phi_s and broadcasts them; energy[0] = E2,
// energy[1..7] the components.
// mp2_check_gap_rohf refuses (node 0) a highest doubly occupied orbital not below the lowest
// virtual one or below a shifted singly occupied e_s - L_s, and an e_s + L_s not below the lowest
// virtual one.
// The kernel with the density (packed MO, both spins), the Lagrangian
// (element (m, p) at p N + m), the alpha-minus-beta singly occupied diagonal `lzab` (N doubles)
// and the singles amplitudes tau (doubly i, virtual a at i Nv + a), and the half-transformed
// two-particle density in place of the block, as the table of contributions of each family
// prescribes (amplitudes T, r, r', w, R of the families, M = 2T - T^T and the like; the
// singly occupied block's parts R (excited from) and S (excited into), their difference on the
// diagonal into lzab and 2 Omega(s, s) H(:, s) into the Lagrangian, the off-diagonal correction
// for singly occupied pairs at least 1e-8 apart in energy); its driver sums the singles amplitudes
// over the nodes before the first singly occupied block and writes density, Lagrangian and lzab on
// node 0.
void mp2_block_kernel_rohf(double sums[7], double* density, double* lagrangian, double* lzab,
                           double* tau, double* block, const double* phi, const double* e,
                           const double* H, const double* shift, int q, int nc, int nd, int ns,
                           int n);
void mp2_energy_density_blocks_rohf(std::string_view blocks, std::string_view Fa,
                                    std::string_view Fb, std::string_view C, std::string_view e,
                                    std::string_view density, std::string_view lagrangian,
                                    std::string_view lzab, double energy[8], int nc, int na, int nb,
                                    int n);
void mp2_check_gap_rohf(std::string_view C, std::string_view e, std::string_view Fa,
                        std::string_view Fb, int nc, int na, int nb, int n);

// Node 0 reads the energies and stops, naming both, when the lowest virtual orbital (index
// occupied) does not lie above the highest occupied one (occupied - 1); `spin` names the set.
void mp2_check_gap(std::string_view e, int occupied, int n, const char* spin);

} // namespace molvane
