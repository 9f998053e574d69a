// Orbital and pair domains of the local correlation methods in localised orbitals (LMP2_N5,
// LCCD): which virtual orbitals a localised occupied orbital, and a pair of them, may excite to;
// and the order of localised orbitals by their population on a fragment (LCCD+MP2).
//
// corr_local_pair_integrals(R, q, No, Nv), collective: q_ia = (ia|ia), the diagonal of the pair
//   block (i, i) of the row-cyclic integral record R ((ia|jb) at b Nv + a of block i of row j),
//   gathered into the master-only record q (element (i, a) at i Nv + a); node 0 prints
//   "%s:\n" with q's name and q as an Nv x No matrix.
// corr_local_orbital_domains(q, eo, ev, K, No, Nv, cutoff), node 0 only:
//   e_ia = q_ia^2 / (e_a - e_i) (printed "Evo:", Nv x No); the domain of i holds the virtual
//   orbitals a with e_ia >= cutoff in ascending order. K (plain int record of No + No Nv ints):
//   the counts n_i, then one list of Nv ints per i: the members, a -1 after the last member when
//   the list is not full, zeros after that. Prints "Lv:" (the counts, No x 1) and "Kvo:" with
//   one picture row per orbital.
// corr_local_orbital_domains_ri(q, Foo, Fvv, K, No, Nv, cutoff), node 0 only: the same with the
//   orbital energies the diagonals of the packed Fock blocks Foo (No) and Fvv (Nv).
// Both stop the run with a message naming the two orbitals when e_a = e_i.
// corr_transform_packed_block(Z, A, U, N, first, m), collective (mat_mult): Z = Us^T A Us, packed
//   m x m, A packed N x N, Us the m columns of U from column `first` (N doubles each); node 0
//   reads and writes.
// corr_local_domains_ri(S, V, offsets, K, N, first, No, M, threshold), collective (mat_mult):
//   atom domains. P = S C (S packed N x N, C the No columns of V from column `first`), q(i, A) =
//   sum over the functions of atom A (offsets[A] .. offsets[A + 1] - 1) of P(mu, i)^2; atom A
//   joins the domain of i when q(i, A) >= threshold max_B q(i, B) (the maximum taken from 0, so
//   all-zero measures keep every atom). Node 0 writes K (No counts, then No lists of M ints,
//   ascending, zeros after the last) and prints "Qro:" (q as an M x No matrix) and "kro:" (the
//   lists as an integer matrix).
// corr_project_orbital_space(S, F, U, S_out, F_out, P_out, N, m), collective (mat_mult): with
//   the packed N x N S and F and the m columns of U (N doubles each, from column 0), A = S U,
//   B = F U: S_out = S - A A^T and F_out = F - A B^T - B A^T + A (U^T F U) A^T (packed), P_out =
//   1 - U A^T (dense N x N, column-major); node 0 reads and writes P_out, S_out, F_out. m = 0
//   gives S, F and 1.
// corr_local_pair_domains(P, K, No, Nv), node 0 only: the domain of the ordered pair (i, j) is
//   the ascending union of the domains of i and j, each member once. P (No^2 + No^2 Nv ints):
//   the counts n_ij (pair (i, j) at i No + j), then per pair the members, zeros after the last
//   (the form rec_mask_pair_domains reads). Prints "Lvoo:" (No x No) and "Kvoo:" with one
//   picture row per pair.
// Picture rows: " '%s'\n" with a string of Nv blanks carrying '*' at each member.
//
// corr_sort_by_population(S, C, N, M, first, k), collective (S C by mat_mult): the population
//   of vector l of the k vectors of the orbital record C (N x N, column l at l N) from `first`
//   on the first M basis functions is p_l = sum_{mu < M} c_mu (S c)_mu (S packed); node 0 puts
//   the vectors in descending order of p by an exchange sort (position i is exchanged with
//   every later position whose p is strictly larger), writes them back in their places and
//   prints "N=%d, M=%d\n" (N, M), "pop:" and the sorted populations (k x 1). With M = N the
//   populations are the S-norms.
//
// A cutoff no e_ia reaches leaves every domain empty; a cutoff of 0 (with e_a > e_i) keeps
// every virtual in every domain. Both int records must exist on node 0 (dic_alloc).
//
// Tests: tests/correlation/test_local_domains.cpp (the edge cases as one table: empty and full
// domains, (i, j) = (j, i), (i, i) = the domain of i, the union against a plain set union), and
// tests/e2e/test_local_cc.py (the printed domains of water); the population order in
// tests/correlation/test_lccd_mp2.cpp.
#pragma once

#include <string_view>

namespace molvane {

void corr_local_pair_integrals(std::string_view R, std::string_view q, int No, int Nv);
void corr_local_orbital_domains(std::string_view q, std::string_view eo, std::string_view ev,
                                std::string_view K, int No, int Nv, double cutoff);
void corr_local_orbital_domains_ri(std::string_view q, std::string_view Foo, std::string_view Fvv,
                                   std::string_view K, int No, int Nv, double cutoff);
void corr_transform_packed_block(std::string_view Z, std::string_view A, std::string_view U, int N,
                                 int first, int m);
void corr_local_domains_ri(std::string_view S, std::string_view V, const int* offsets,
                           std::string_view K, int N, int first, int No, int M, double threshold);
void corr_project_orbital_space(std::string_view S, std::string_view F, std::string_view U,
                                std::string_view S_out, std::string_view F_out,
                                std::string_view P_out, int N, int m);
void corr_local_pair_domains(std::string_view P, std::string_view K, int No, int Nv);
void corr_sort_by_population(std::string_view S, std::string_view C, int N, int M, int first,
                             int k);

} // namespace molvane
