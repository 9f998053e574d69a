// Small collective operations on orbital records shared by the post-Hartree-Fock dispatcher
// and the correlated methods: the square roots of the overlap, traces of packed matrices, the
// frozen-core order of the occupied orbitals, <S^2> of an unrestricted determinant, the
// rotation of orbitals by the exponential of an antisymmetric generator, the re-diagonalisation
// of a block of orbitals and the split of the virtual space by a second basis.
//
// Storage: packed symmetric matrices of order n (P = n(n+1)/2 doubles, linalg/storage.h);
// orbital records n x n column-major, orbital k at k n, occupied first; orbital energies n
// doubles. Node 0 reads, computes and writes the records; the products and eigen-solvers are
// collective (linalg/mult.h, linalg/eigen.h), so every node calls each operation with the same
// scalar arguments (packed_expectation_values alone works on node 0 and returns at once
// elsewhere).
//
// corr_overlap_roots(S, out, n): S = U diag(s) U^T (s ascending); node 0 prints " s=%7.1e"
//   with s[0]; out (2P) := S^1/2 = S S^-1/2, then S^-1/2 = U diag(s^-1/2) U^T. An overlap whose
//   smallest eigenvalue is not positive (at most 1e-14 of the largest, i.e. zero within
//   rounding: linearly dependent functions) stops all nodes with a message giving it.
// packed_expectation_values(X, Y, values, a, count, n): node 0, values[i] = Tr(X_a Y_i) for the
//   packed matrices number a of X and i < count of Y (P apart); other nodes leave values as is.
// corr_reorder_core_orbitals(S, Ccore, Cmo, e, n, ncore, nocc): the occupied orbital i weighs
//   sum_k (Ccore^T S Cmo)_ki^2 over the first ncore core orbitals; the ncore heaviest come
//   first, each group keeping its relative order, energies alike; virtual orbitals untouched.
//   ncore = 0 changes nothing. A core record with fewer than ncore orbitals (more frozen
//   orbitals than the atoms' core orbitals) matches the ones it has. ncore above nocc stops all
//   nodes with a message.
// corr_natural_orbitals(D, D2, S, Cmo, Cout, occupations, n): the density D (+ D2 unless empty),
//   both packed, in the orbital basis, P = Cmo^T S D S Cmo, is diagonalised: P = U diag(occ) U^T;
//   Cout (n x n) := Cmo U and occupations (n doubles) := occ, largest first (records that exist
//   on node 0). With Cmo S-orthonormal, Cout is too and the occupations sum to Tr(D S).
// corr_spin_squared(S, Ca, Cb, n, na, nb): returns on node 0 (0 elsewhere)
//   <S^2> = (na - nb)^2 / 4 + (na + nb) / 2 - sum_ij (Ca_i^T S Cb_j)^2.
// corr_rotate_orbitals(out, in, Koc, Kvc, Kvo, n, nc, no, nv), n = nc + no + nv: out (n x n,
//   written on node 0, may be `in`) := in exp(K) for the antisymmetric generator K whose lower
//   blocks are K[nc + i][c] = Koc(i, c), K[nc + no + a][c] = Kvc(a, c), K[nc + no + a][nc + i] =
//   Kvo(a, i) (each record column-major, the later space fastest; Koc and Kvc may be empty names:
//   zero blocks), K[q][p] = -K[p][q]. So orbital p of out is in_p + sum_q K[q][p] in_q + ...: an
//   occupied orbital i takes Kvo(a, i) of virtual a to first order. exp(K) without a series:
//   K K = V diag(l) V^T (collective eigen-solver; l <= 0), and with s = sqrt|l|: c = cos s,
//   d = sin s / s for l < 0, cosh s and sinh s / s for l > 0, 1 + l / 2 and 1 + l / 6 for
//   |l| <= 1e-8; exp(K) = (K V diag(d) + V diag(c)) V^T (exact: K f(K K) + g(K K) with
//   f(x) = sinh(sqrt x) / sqrt x, g(x) = cosh(sqrt x)), orthogonal to rounding, so an
//   S-orthonormal `in` gives an S-orthonormal `out`. K = 0 gives out = in.
//
// corr_subspace_diagonalization(M, V, values, a, b): orbitals b .. a-1 of V (a x a) made
//   canonical for the packed a x a matrix M (semicanonicalize_block, relax/semicanonical.h),
//   their eigenvalues into values[b .. a-1]; the eigen-solver runs under the timer
//   "Diagonalization". b >= a does nothing.
// corr_second_virtual_space(out, Cmo, F, Sfp, Spp, nocc, n, m): the nv = n - nocc virtual
//   orbitals V of Cmo split by a second basis of m functions (Sfp the n x m overlap, column-major,
//   with the orbital basis; Spp its packed overlap): Q := the eigenvectors of Spp scaled by
//   |q|^-1/2; B := V^T Sfp Q; the nu = m - nocc eigenvectors of B^T B with the largest
//   eigenvalues r, scaled by r^-1/2, give T = B R (nv x nu, orthonormal): the v space, which
//   the second basis spans best. G := V^T F V without its couplings between the v space and its
//   complement u (G - PG - GP + 2PGP, P = T T^T) is diagonalised; out (n x n, existing on node 0)
//   := the occupied orbitals of Cmo, then V Z in the order: the eigenvectors lying in the v
//   space (weight |T^T z|^2 >= 1/2) by ascending eigenvalue, then the u space likewise. So each
//   of the two spaces is canonical for F within itself (the couplings between them are those
//   of F). A second basis whose overlap is singular (smallest eigenvalue at most 1e-14 of the
//   largest), nu outside 0 .. nv, or a v space the second basis does not span (an r of those
//   nu that vanishes) stops all nodes with a message.
//
// Tests: tests/correlation/test_corr_orbitals.cpp (S^1/2 S^-1/2 = 1 and S^-1/2 S S^-1/2 = 1,
// the singular overlap, traces, core order with and without moves, <S^2> of a closed shell and
// of a triplet, natural orbitals of a determinant and of a mixed density, the rotation against
// a Taylor series of exp(K), K = 0, orthonormality and the empty core blocks, the subspace
// diagonalisation, the second virtual space with the second basis equal to the first and with a
// part of it, its singular overlap), on 1 and 3 processes.
#pragma once

#include <span>
#include <string_view>

namespace molvane {

void corr_overlap_roots(std::string_view S, std::string_view out, int n);

void packed_expectation_values(std::string_view X, std::string_view Y, std::span<double> values,
                               int a, int count, int n);

void corr_reorder_core_orbitals(std::string_view S, std::string_view Ccore, std::string_view Cmo,
                                std::string_view e, int n, int ncore, int nocc);

void corr_natural_orbitals(std::string_view D, std::string_view D2, std::string_view S,
                           std::string_view Cmo, std::string_view Cout,
                           std::string_view occupations, int n);

double corr_spin_squared(std::string_view S, std::string_view Ca, std::string_view Cb, int n,
                         int na, int nb);

void corr_rotate_orbitals(std::string_view out, std::string_view in, std::string_view Koc,
                          std::string_view Kvc, std::string_view Kvo, int n, int nc, int no,
                          int nv);

void corr_subspace_diagonalization(std::string_view M, std::string_view V, std::string_view values,
                                   int a, int b);

void corr_second_virtual_space(std::string_view out, std::string_view Cmo, std::string_view F,
                               std::string_view Sfp, std::string_view Spp, int nocc, int n, int m);

} // namespace molvane
