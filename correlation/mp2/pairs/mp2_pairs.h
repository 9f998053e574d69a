// The pair-sorted closed-shell MP2 energy: the two-electron integrals are transformed directly,
// shell pair by shell pair, into blocks (mu i | nu j) for pairs of correlated occupied orbitals
// (no four-index AO record), sorted on disk by orbital pair and summed pair by pair.
// Orbitals: frozen core 0 .. nc-1, correlated occupied nc .. nc+no-1, virtual nc+no .. N-1 of the
// orbital record (element (function m, orbital p) at p N + m); pair (i, j) counts the correlated
// orbitals from 0 and has the key i no + j.
//
// mp2_energy_pairs(molecule, basis, estimates, orbitals, energies, E, nc, no, threshold)
// (collective):
//   node 0 prints "\n\n Second Order Correlation Energy:";
//   "Integral Transformation (ij)": mp2_pair_transform_setup into "Ronon" at the threshold (the
//     keyword route passes the integral threshold cutij[0]: at 1e-6 water's E2 moves by
//     2.6e-6 Eh, at 1e-10 it meets psi4 to 1e-10), then the counts
//     " %11lld blocks, %12lld integrals on node %2d" (two or more nodes) and " ... total"
//     (eri_print_counts);
//   "Pair Block Sort": mp2_sort_pair_integrals("Rnono", "Ronon", "R_tmp", no) on every node
//     (mp2_pair_sort.h);
//   "Integral Transformation (ab)": mp2_pair_distribute("Rpair", "Rnono", no), then
//     mp2_pair_energy on "Rpair";
//   node 0 adds E2 to E[0] and prints "\n E2 = %15.8lf\n E  = %15.8lf\n\n"; the three records
//   are freed newest first.
// mp2_energy_pairs_keyword(keyword): the dispatcher's "MP2" with direct integrals on a closed
//   shell (records Molecule, Basis, QNN, Ca, ea; frozen core Ncore); node 0 writes "Energy" and
//   "Ec" and the dispatcher goes on to its energy block.
// mp2_local_lmp2_keyword(keyword): "LMP2": the same transformation (no timers, no count lines)
//   and the same sort; it computes no energy and stops every node with a message.
//
// mp2_pair_transform_setup(molecule, basis, out, orbitals, estimates, blocks, integrals, nc, no,
//   threshold) (collective): the correlated occupied orbitals and the packed shell-pair
//   estimates Q read on node 0 and broadcast; S = shell_coef_abs_sums, E = Q S (no numbers per
//   shell) bounds |(mu i | nu j)| <= E(l, i) E(k, j) (mu in l, nu in k); eri_pair_quartet_counts
//   plans the atom pairs and sizes this node's record, eri_transform_mo_pairs writes it. blocks
//   and integrals (nodes + 1 entries) on node 0: entry k node k's counts, entry nodes the total.
// mp2_pair_energy(record, orbitals, energies, E2, nc, no) (collective): on the gathered record,
//   for every i of the node and every j the matrix T(mu, nu) = (mu i | nu j) from the blocks of
//   (i, j) and, transposed, of (j, i); K = Cv^T T Cv (K(a, b) = (ai|bj)) and
//   E2 += sum_ab K(a,b) [2 K(a,b) - K(b,a)] / (e_i + e_j - e_a - e_b); summed onto node 0.
// shell_coef_abs_sums(orbitals, out, first, nsh, no): out[s no + j] = sum over the functions f of
//   shell s of |orbitals[j N + f]|, N = first[nsh].
//
// Tests: tests/correlation/test_mp2_pairs.cpp (the sums by hand); end to end
// tests/e2e/test_mp2_pairs.py (water, ethanol, benzene against the stored MP2 and psi4, one
// occupied orbital, 1 to 3 processes).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace molvane {

void shell_coef_abs_sums(std::span<const double> orbitals, std::span<double> out,
                         std::span<const std::int32_t> first, int nsh, int no);

void mp2_pair_transform_setup(std::string_view molecule, std::string_view basis,
                              std::string_view out, std::string_view orbitals,
                              std::string_view estimates, std::span<std::int64_t> blocks,
                              std::span<std::int64_t> integrals, int nc, int no, double threshold);

void mp2_pair_energy(std::string_view record, std::string_view orbitals, std::string_view energies,
                     double* E2, int nc, int no);

void mp2_energy_pairs(std::string_view molecule, std::string_view basis, std::string_view estimates,
                      std::string_view orbitals, std::string_view energies, double* E, int nc,
                      int no);

void mp2_energy_pairs_keyword(std::string_view keyword);
void mp2_local_lmp2_keyword(std::string_view keyword);

} // namespace molvane
