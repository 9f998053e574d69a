// Local MP2 in projected atomic orbitals (theory RILMP2_NO): the projected-AO three-index records
// and pair exchange integrals, the atom form of the pair index record, per pair block an
// orthonormal basis of the pair domain's projected functions in which the Fock matrix is
// diagonal, the kernels of the amplitude solve and the driver.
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
// loc_transform_pao_RmnoCnn(out, out_index, in, in_index, P, atoms, Natom, t), collective, timer
//   "RmnoCnn": the owner record in/in_index (AO index by shells, loc_records.h) turned into the
//   owner record out/out_index over the projected functions of Natom atom segments (first
//   functions from the int record `atoms`, node 0): L(s) = the atoms b whose block of the
//   projector P (N x N, P(nu, mu) at mu N + nu, AO nu, projected function mu) on shell s has a
//   squared Frobenius norm >= t^2; the atom domain of an owned orbital is the union of L(s) over
//   its shells; out_o(m, mu) = sum_nu in_o(m, nu) P(nu, mu) over the kept (s, b) blocks. Every
//   node prints "Kn:" (its orbitals' shells), "Kc:" (L(s)) and "Kv:" (the atom domains).
// loc_pao_pair_integrals(K, index, R, R_index, metric, domains), collective: the atom form of the
//   pair index record from the atom domains (int record on node 0: No counts, then No rows of
//   Natom atoms) and K_kj = Bk^T V_kj Bj over the functions of [kj] from the records of
//   loc_transform_pao_RmnoCnn (loc_pair_exchange, loc_mp2.h); prints "Kno:" (the domains),
//   "kpo:", "mn:" and "io=%d, no=%d" per batch on every node.
// Densities of the amplitudes T (collective; node 0 reads the packed inputs and writes the
// results, created when missing; T~ = 2 T - T^T per block):
// loc_pao_virtual_density(T, index, S, F, W, D): D = sum over the blocks of the lower triangle of
//   2 T~_ij^T S_ij T_ij, W the same with F_ij, added at the functions of [ij]; prints "Wnn:" and
//   W, "Dnn:" and D (packed N x N).
// loc_pao_occupied_density(T, index, S, Foo, W, Doo, t): for every block (i, j) and every k with
//   |F_ik| >= t: D_ik = -2 sum_j <T_kj, S T~_ij S> over the functions of [kj] whose atoms lie in
//   ext[ij] (Doo packed No x No, zero elsewhere); W (read from the record) += R + R^T on
//   ext[ij] x [ij] with R = A^T S_e T~_ij + A S_e T~_ij^T, A = -sum_k F_ik T_kj on ext[ij], S_e
//   the overlap of ext[ij] x [ij].
// loc_pao_three_index_density(T, P, R, R_index, PMM, VMM, domains): with the chunks of
//   loc_transform_pao_RmnoCnn and the domains of loc_pao_pair_integrals, H = Bk T~_kj over [kj]:
//   PMM += Q + Q^T with Q = H Bj^T (packed M x M), and P (the layout of R) the chunks Gamma_j =
//   sum_k V_kj^T H restricted to the atoms of chunk j; the batches of loc_pair_batches. Both
//   products are linear in H: the sum over k of H on chunk j's columns (every fitting function
//   as a row, scratch record "loc_Hfit" between batches) is formed first, then Q and Gamma_j once
//   per owned chunk (M^2 x chunk columns) instead of once per pair.
// loc_gradient_Ynv(P, P_index, R, R_index, Y), timer "RmnoCnn": Y(nu, mu) = sum over the owned
//   chunks of sum_m R_o(m, nu) P_o(m, mu) (AO nu of the shells of R's chunk, projected function
//   mu of P's chunk; dense N x N at mu N + nu); prints "Ynv:" and Y.
// loc_mp2_no_solve(keyword), collective, the dispatcher's RILMP2_NO after loc_rihf_scf: the
//   active occupied orbitals of Ca localised into loc_Ca (core columns kept), loc_Foo; the
//   projected overlap, Fock matrix and projector of the occupied space (loc_Snn, loc_Fnn,
//   loc_Cnv, corr_project_orbital_space); atom domains loc_Kro (corr_local_domains_ri, threshold
//   0.1 of the largest atom, or every atom with $ci ecut=0); the three-index chain with the
//   second cutij value tau, the projected records and K; the pair virtual spaces (1e-8) and the
//   conjugate gradients of loc_mp2_solve with the projected-AO kernels (same lines, " conv.!").
//   Node 0 writes Energy and Ec; then the four densities (loc_Wnn, loc_Dnn, loc_Doo, PMM, Pmva,
//   loc_Yvv), the analytic orbital gradient and its check (below); all its records are freed
//   and it returns after the check's closing line. With complete domains and tau = 0 the energy
//   is the RI-MP2 energy of the same orbitals and fit.
// The orbital gradient. With E the Hylleraas energy at the converged T, P the projector, S~ =
//   P^T S P, F~ = P^T F P and B_j = (Q|m j) P the projected three-index chunks, a rotation of
//   occupied i into virtual a (dC_i = C_a) changes E by 4 Y(a, i), Y(a, i) = C_a^T (G_i + Z_i):
//   G = (the three-index density Gamma taken back by P, sorted to the block form and contracted
//   with (m|n mu); loc_gradient_RmnnCno, "loc_Yno", active columns, core columns zero) and
//   Z = -(Z' S + S Z'^T) C_occ (corr_local_matrices, "loc_Zno", every occupied column) with
//   Z' = Ynv + S P W / 2 + F P D / 2 (dE = <dF~, D> + <dS~, W> + 4 <dB, Gamma> at fixed T).
//   The occupied Fock block is held fixed (its change is F_ai, zero at convergence).
// loc_pao_projector_gradient(Z, Ynv, S, F, P, W, D, N), collective: Z' above (dense N x N, AO
//   row, projected function column; S, F, W, D packed, P dense), node 0 reads and writes.
// loc_pao_orbital_gradient(C, G, Z, N, Na): node 0 returns Y (Nv x Na, (a - Na) + Nv i) from the
//   N x Na records G and Z and the N x N orbital record C; the other nodes an empty vector.
// loc_pao_gradient_check(Y, keyword, Nc, Na, N, Natom, iterations, threshold, tau), collective:
//   for i = 0 .. Na - 1, a = Na .. N - 1: loc_Ca with columns i and a rotated by +-1e-4 rad
//   (C_i' = cos C_i + sin C_a, C_a' = cos C_a - sin C_i), the projected space in tmp_Svv, tmp_Fvv,
//   tmp_Cnv, the chain, the pair integrals and spaces and the solve again (domains loc_Kro and
//   loc_Foo kept; every pass prints its maps and iterations); node 0 prints
//   "Y(%2d,%2d)=%15.12lf (%15.12lf)\n" with a, i, d = (E+ - E-) / 2e-4 and 4 Y(a, i) - d; loc_Ca
//   restored, then the closing line " The run of <keyword> ends after the check of its orbital
//   gradient: ...". Cost: 2 Na Nv solves.
// So Q^T (F Z S + S Z F - (F_ii + F_jj) S Z S) Q = -Q^T X Q in every kept pair space.
//
// Tests: tests/e2e/test_loc_mp2.py (RILMP2_NO against RI-MP2 and psi4, real domains, the
// gradient check's lines with complete and real domains, 1 to 3 processes);
// tests/correlation/test_loc_mp2.cpp (a linearly dependent domain, the two identities, the nv
// table read back, the preconditioner as the inverse of the pair operator in the kept space; 1 to
// 3 processes).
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

void loc_transform_pao_RmnoCnn(std::string_view out, std::string_view out_index,
                               std::string_view in, std::string_view in_index,
                               std::string_view projector, std::string_view atoms, int Natom,
                               double t);
void loc_pao_pair_integrals(std::string_view K, std::string_view index, std::string_view R,
                            std::string_view R_index, std::string_view metric,
                            std::string_view domains);
void loc_pao_virtual_density(std::string_view T, std::string_view index, std::string_view S,
                             std::string_view F, std::string_view W, std::string_view D);
void loc_pao_occupied_density(std::string_view T, std::string_view index, std::string_view S,
                              std::string_view Foo, std::string_view W, std::string_view Doo,
                              double t);
void loc_pao_three_index_density(std::string_view T, std::string_view P, std::string_view R,
                                 std::string_view R_index, std::string_view PMM,
                                 std::string_view VMM, std::string_view domains);
void loc_gradient_Ynv(std::string_view P, std::string_view P_index, std::string_view R,
                      std::string_view R_index, std::string_view Y);
void loc_pao_projector_gradient(std::string_view Z, std::string_view Ynv, std::string_view S,
                                std::string_view F, std::string_view P, std::string_view W,
                                std::string_view D, int N);
std::vector<double> loc_pao_orbital_gradient(std::string_view C, std::string_view G,
                                             std::string_view Z, int N, int Na);
void loc_pao_gradient_check(const std::vector<double>& Y, std::string_view keyword, int Nc, int Na,
                            int N, int Natom, int iterations, double threshold, double tau);
void loc_mp2_no_solve(std::string_view keyword);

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
