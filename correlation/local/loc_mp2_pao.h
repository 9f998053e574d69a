// The pair virtual spaces of local MP2 in projected atomic orbitals (the first step of theory
// RILMP2_NO; its driver is not built): the atom form of the pair index record and, per pair
// block, an orthonormal basis of the pair domain's projected functions in which the Fock matrix
// is diagonal.
//
// Pair index record, atom form (int32, one per node): No, nown, W (= Natom), first[Natom + 1]
// (first basis function of each atom), owned[nown], size[No], list[No W] (atom domains),
// offset[No nown + 1] (block (i, jloc) of n_ij^2 doubles at offset[i + No jloc], n_ij the basis
// functions of the atoms of [ij] = dom(i) U dom(j), atoms ascending), nv[No nown] (the kept pair
// virtuals of every block, written by loc_pair_virtual_spaces); the record is created at its full
// size.
//
// loc_pair_virtual_spaces(C, index, S, F, threshold), collective: node 0 reads the packed N x N
//   overlap S and Fock matrix F of the projected functions, every node receives them. Per owned
//   block, in offset order: S_ij over the functions of [ij] is diagonalised, its eigenpairs put in
//   descending order, nv = the number of leading eigenvalues >= threshold, those eigenvectors
//   scaled by 1/sqrt(s) (X, so X^T S_ij X = 1); F' = X^T F_ij X is diagonalised with the rotations
//   applied to X, giving ascending energies e and Q (Q^T S_ij Q = 1, Q^T F_ij Q = diag e). C (one
//   per node, created: sum over the blocks of n + n^2 doubles) receives per block the n energies
//   then the n x n column-major Q, zero past nv. Every node prints "nv:" and its nv table (No
//   rows, nown columns) and writes it into the index record right after the offsets.
// loc_pao_precondition(Z, X, C, index, Foo), collective: node 0 reads the packed occupied Fock
//   matrix Foo, every node receives it; per owned block (i, j) with the energies e and the m = nv
//   columns of Q from C: Z_ij = Q D Q^T, D(u, w) = (Q^T X_ij Q)(u, w) / (F_ii + F_jj - e_u - e_w)
//   (Z created when missing, overwritten).
// loc_pao_virtual_coupling(Y, X, index, S, F), collective: Y_ij += F_ij X_ij S_ij + S_ij X_ij F_ij
//   with S_ij, F_ij the packed overlap and Fock matrix over the functions of [ij].
// loc_pao_occupied_coupling(Y, X, index, S, Foo, t), collective: Y_hj := -2 sum_k F_kh P_kj over
//   the function pairs whose atoms lie in both [hj] and ext[kj], P_kj = S_e X_kj S_e^T with S_e
//   the overlap of ext[kj] x [kj]; ext[kj] the atoms b with sum over an atom a of [kj] of S_ab^2
//   >= t^2; only |F_kh| >= t. Y created (or re-created at the index's size) and overwritten.
// loc_pao_pair_axpby, loc_pao_pair_symmetrize, loc_pao_pair_dot: loc_pair_axpby,
//   loc_pair_symmetrize and loc_pair_dot (loc_mp2.h) on the blocks of the atom form.
// So Q^T (F Z S + S Z F - (F_ii + F_jj) S Z S) Q = -Q^T X Q in every kept pair space.
//
// Tests: tests/correlation/test_loc_mp2.cpp (a linearly dependent domain, the two identities,
// the nv table read back, the preconditioner as the inverse of the pair operator in the kept
// space; 1 to 3 processes).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace molvane {

struct loc_pao_pair_index {
  int No = 0, nown = 0, W = 0;
  std::vector<int> first, owned, size, list, offset, nv;
  const int* row(int i) const { return list.data() + std::int64_t{i} * W; }
  // The atoms of [ij] into out (at least W entries); returns their count.
  int pair_atoms(int i, int j, int* out) const;
  std::int64_t block(int i, int jloc) const { return offset[i + std::int64_t{No} * jloc]; }
};
// Reads the record; nv is read only with `with_nv`.
loc_pao_pair_index loc_read_pao_pair_index(std::string_view index, bool with_nv);
// Creates the record at its full size and writes every field but nv (zeros there).
void loc_write_pao_pair_index(std::string_view index, const loc_pao_pair_index& p);

void loc_pair_virtual_spaces(std::string_view C, std::string_view index, std::string_view S,
                             std::string_view F, double threshold);
void loc_pao_precondition(std::string_view Z, std::string_view X, std::string_view C,
                          std::string_view index, std::string_view Foo);
void loc_pao_virtual_coupling(std::string_view Y, std::string_view X, std::string_view index,
                              std::string_view S, std::string_view F);
void loc_pao_occupied_coupling(std::string_view Y, std::string_view X, std::string_view index,
                               std::string_view S, std::string_view Foo, double t);
void loc_pao_pair_axpby(std::string_view Z, std::string_view X, std::string_view index, double a,
                        double b);
void loc_pao_pair_symmetrize(std::string_view Y, std::string_view index);
void loc_pao_pair_dot(std::string_view A, std::string_view B, std::string_view index,
                      double* result);

} // namespace molvane
