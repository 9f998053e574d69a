// Solvers of the full CI in an active space of No orbitals with Na alpha and Nb beta electrons
// (the CAS determinant kernels of detci/casci_kernels.h), for the CASSCF driver and the CASMP2
// reference step.
//
// Inputs on node 0: the active one-electron operator h (packed, Np = No (No + 1)/2) and the
// active integrals g (pair-packed, Npp), the core energy E_core and NE state weights (not
// normalised). Results on node 0 (empty elsewhere): total energies (CI eigenvalue + E_core), CI
// vectors (vector s at s NT), per-state densities D_s (Np each) and P_s (Npp each) of
// casci_densities and the averaged Dw = sum w_s D_s, Pw = sum w_s P_s.
//
// cas_ci_full: every root of the packed NT x NT Hamiltonian (eigen_serial), ordered by <S^2>
// (lowest first; roots within 1e-5 of a group's first form the group) and by energy within a
// group, so the target states are the lowest NE of the lowest spin the space holds. With `print`
// the first NE states are listed (all coefficients for NT <= 32, those >= 0.01 beyond) with
// their <S^2>.
// cas_ci_davidson: the lowest NE roots whose <S^2> is S (S + 1), S = |Na - Nb|/2, by a Davidson
// iteration of at most min(64 NE, NT) vectors from the 2 NE smallest diagonal elements (or from
// the previous vectors with `restart`); one line " L=%3d E=..." per pass (eigenvalues without
// E_core, residual norms) and, when done, " <S^2> =" of its states; a run that fills its
// subspace says so in one line. With Na = Nb every
// trial vector is made symmetric under the exchange of the alpha and beta strings (a
// determinant and its mirror image start as one vector), which keeps the triplets out; of the
// Ritz vectors those with the target <S^2> (within 0.1, from the subspace matrix of S^2) are
// taken. The vectors of the iteration stay dealt by rows of beta strings over the nodes
// (casci_sigma_rows); node 0 holds the subspace matrices and receives only their elements and
// the residual norms, and at the end the vectors of the states. Spaces with NT <= 2 NE go to
// cas_ci_full (without its listing).
// cas_ci_response: the first-order change of the averaged densities under a first-order change
// (h1, g1) of the operator (H1 V_s by sigma vectors, no matrix), from all roots of cas_ci_full: X_s
// = 2 sum_{J != s} V_J <V_J|H1|V_s> / (E_s - E_J) (pairs closer than 1e-6 dropped), densities
// casci_densities(X_s, V_s).
//
// Spaces of cas_ci_every_root_below determinants and more need neither every root nor an NT x NT
// array for the same results (to far below the printed digits):
// cas_ci_lowest: the target states of cas_ci_full (the lowest NE of the lowest spin) from the
// Davidson solver without its progress lines, residuals below 1e-9, the component of largest
// magnitude of each vector positive; with `print` the listing of cas_ci_full. A run that fills
// the subspace restarts from its vectors, up to four times, and then says so in one line.
// cas_ci_response_iterative: the X_s of cas_ci_response from the NE states alone, solving
// (E_s - H) X_s = 2 H1 V_s in one subspace for all states that starts with the states
// themselves and grows by the preconditioned residuals (symmetric under the exchange of alpha
// and beta strings when Na = Nb): in the subspace's Ritz pairs X_s is the sum of
// cas_ci_response, pairs within 1e-6 of E_s dropped (V_s among them), until every residual is
// below 1e-9 of its right-hand side (at most 64 vectors per state). Its vectors are dealt by
// rows like the Davidson solver's: the same bits on every process count.
//
// All three are collective. Tests: tests/correlation/test_casscf.cpp (NT = 4 ordering, the
// Davidson solver against the full one, the response against central differences).
#pragma once

#include "correlation/mcscf/casscf_kernels.h"

#include <cstdint>
#include <span>

namespace molvane {

struct cas_ci_states {
  cas_vec energies, vectors, d, p, dw, pw;
  bool converged = true; // the Davidson solver did not fill its subspace first (every node)
};

struct cas_ci_space {
  int na = 0, nb = 0, no = 0, states = 1;
};

cas_ci_states cas_ci_full(const cas_vec& h, const cas_vec& g, double e_core,
                          std::span<const double> weights, const cas_ci_space& s, bool print);
// Without `progress` the Davidson solver prints neither its " L=" lines, nor " <S^2> =", nor
// the line of a full subspace.
cas_ci_states cas_ci_davidson(const cas_vec& h, const cas_vec& g, double e_core,
                              std::span<const double> weights, const cas_ci_space& s,
                              const cas_ci_states* restart, double threshold, bool progress = true);
cas_ci_states cas_ci_lowest(const cas_vec& h, const cas_vec& g, double e_core,
                            std::span<const double> weights, const cas_ci_space& s,
                            const cas_ci_states* restart, bool print);
// Node 0: every root of the packed CI Hamiltonian hm (consumed) in ascending energy, vector k at
// k NT. With Na = Nb the Hamiltonian commutes with the exchange of the alpha and beta strings:
// in the symmetric and antisymmetric combinations of each determinant and its mirror image it
// falls into two blocks of about NT/2, diagonalised apart (a quarter of the work of the whole
// matrix, and states of the two kinds never mix where their energies meet). cas_ci_full takes
// this route from NT = 1024 on.
void cas_ci_split_roots(cas_vec& hm, double* vectors, double* energies, const cas_ci_space& s);
// Returns dw1 (Np) then pw1 (Npp) one after the other.
cas_vec cas_ci_response(const cas_vec& h1, const cas_vec& g1, const cas_ci_states& full,
                        std::span<const double> weights, const cas_ci_space& s);
// The same from the NE states of cas_ci_lowest (or the first NE of cas_ci_full) and the
// operator (h, g) they belong to.
cas_vec cas_ci_response_iterative(const cas_vec& h, const cas_vec& g, const cas_vec& h1,
                                  const cas_vec& g1, const cas_ci_states& states,
                                  std::span<const double> weights, const cas_ci_space& s);

// From this many determinants on, the CASSCF's full diagonalisation takes cas_ci_lowest and
// cas_ci_response_iterative (every root of N2/cc-pVDZ CAS(8,8), 4900 determinants, took 45 s per
// macro-iteration).
constexpr std::int64_t cas_ci_every_root_below = 1024;
// Bytes of the arrays of the full diagonalisation route on one process for NT determinants and
// NE states: the packed matrix and every vector below cas_ci_every_root_below, else the vectors
// of the Davidson solver and of the iterative response.
double cas_ci_full_bytes(std::int64_t nt, int states);

} // namespace molvane
