// Singlet CIS of a closed-shell reference on the MO integral records of motrans_closed
// (transform/motrans.h): the start vectors of the excited states of coupled cluster.
//
// A CIS vector is a singles record: element (a, i) at i Nv + a (a virtual, i occupied, both
// counted within the active spaces). With B_ij block j of row i of the vvoo record (the
// column-major Nv x Nv matrix B_ij(a, b) = (a j|b i)) and C_ij that of the vovo record
// (C_ij(p, q) = (p q|j i)), the CIS matrix acts as
//   sigma(a, j) = (ev[a] - eo[j]) t(a, j) + sum_i [2 B_ij t(., i) - C_ij^T t(., i)](a),
// and its diagonal is Evo(a, i) = ev[a] - eo[i] + 2 B_ii(a, a) - C_ii(a, a).
//
// corr_cis (collective): the lowest nroots = min(NE, No Nv) roots by the Davidson iteration of
// resp_subspace_eigen, from min(4 NE, L) unit vectors on the smallest diagonal values
// (corr_cis_guess_vectors, cis.h), the subspace capped at L = min(No Nv, 32 NE) vectors. Node 0
// prints "\n CIS:" and per pass " K=%3d: E=" (the subspace size), "%10.8lf," per root, " g=" and
// "%5.0e" per residual norm (',' between them); when the subspace is full before every root has
// converged, a line naming the roots left and their residual norms. The eigenvectors end in
// slots 0 .. nroots - 1 of the master-only vector set `out` (created by the caller with NE
// slots). Work records "cis.Evo", "cis.TK", "cis.GK" (NE + L slots each) and "cis.H" (packed
// L x L) live for the call.
//
// corr_cis_diagonal (collective): Evo into the master-only record `out`; each node reads the
// diagonal pair blocks B_ii, C_ii of its rows, the partial diagonals meet in one sum on node 0.
// corr_cis_sigma (collective): the products of the count trial vectors in slots first .. of
// `trial` into the same slots of `product`; the trial vectors are broadcast from node 0, each
// node multiplies with its own rows, the products meet in one sum on node 0, which adds the
// orbital-energy gaps.
//
// Tests: tests/correlation/test_cis_mo.cpp (products and diagonal against the dense CIS matrix of
// random integrals of the right symmetry, the roots against its eigenvalues, the start vectors on
// ties and the whole space as start; water/cc-pVDZ with the O 1s frozen against a numpy CIS on
// psi4's integrals, tests/correlation/reference/cis_mo_psi4.py; 1 to 3 processes).
#pragma once

#include <string_view>
#include <vector>

namespace molvane {

struct corr_cis_result {
  int nroots = 0;
  bool converged = false;
  std::vector<double> omega; // the excitation energies (node 0)
  std::vector<double> g;     // their residual norms (node 0)
};

corr_cis_result corr_cis(std::string_view eo, std::string_view ev, std::string_view vvoo,
                         std::string_view vovo, std::string_view out, int No, int Nv, int NE,
                         double threshold);

void corr_cis_diagonal(std::string_view vvoo, std::string_view vovo, std::string_view eo,
                       std::string_view ev, std::string_view out, int No, int Nv);

void corr_cis_sigma(std::string_view vvoo, std::string_view vovo, std::string_view eo,
                    std::string_view ev, std::string_view trial, std::string_view product,
                    int first, int count, int No, int Nv);

} // namespace molvane
