// The excitation-class determinant CI (detci_layout.h): the lowest states of the Hamiltonian of an
// active space of m orbitals with Na alpha and Nb beta electrons, in the determinants up to the
// total excitation level n above the reference (alpha 0 .. Na-1, beta 0 .. Nb-1), by a Davidson
// iteration with an orbital-energy preconditioner, and their one- and two-particle densities.
//
// Records (node 0's store; names from the caller):
//   h   the active one-electron operator, packed symmetric over m (m (m + 1)/2 doubles);
//   v   the active integrals (pq|rs) at pair(pair(p, q), pair(r, s)), M (M + 1)/2 doubles with
//       M = m (m + 1)/2;
//   vectors  states x NK doubles, state j at j NK (read on restart, holds the normalised vectors
//       on return);
//   da, db, d, p  per state h at h m (m + 1)/2 (d = da + db) and h M (M + 1)/2
//       (detci_density.h gives their meaning);
//   weighted da, db, d, p  at offset 0: sum over the states of weight x density.
// The work records "ci.G", "ci.X", "ci.TL" and "ci.GL" live for one call (created in that order,
// freed in reverse). All offsets and byte counts are 64-bit.
//
// Energies: E_ref of the reference determinant (detci_reference_fock); the subspace eigenvalues
// lambda_j are relative to it and the returned energies are e_core + E_ref + lambda_j.
//
// Report (node 0): with `print`, " Configuration Interaction:", one " K = %2d: NTa = %6d, NTb =
// %6d, NT = %8d" line per level, " NK = %9d, MT = %6d"; always one " it. %2d: E = ... g = ..."
// line per pass; with `print`, per state "\n CI State %2d: Energy = %15.8lf", the coefficient
// listing (every coefficient when NK <= 50, those of magnitude at least 0.05 otherwise) and
// " density matrix:" with the total one-particle density. When the 24th pass ends with a state
// unconverged, one line names those states and their residual norms.
//
// Stops with a message: states < 1 or more states than determinants, NK from 2^31 on, a zero or
// non-finite orbital-energy denominator in the preconditioner (naming the block).
// Tests: tests/correlation/test_detci_solve.cpp (psi4 1.3.2 detci on water/6-31G and cc-pVDZ;
// densities against second quantisation; 1, 2 and 3 processes).
#pragma once

#include <span>
#include <string_view>

namespace molvane {

struct detci_space {
  int na = 0, nb = 0, m = 0, n = 0;
};

struct detci_records {
  std::string_view h, v, vectors;
  std::string_view da, db, d, p;
  std::string_view weighted_da, weighted_db, weighted_d, weighted_p;
};

// Node 0 only (other nodes return at once, outputs untouched): the reference Fock matrices
//   Fa(p, q) = h(p, q) + sum_{i<Na} [(pq|ii) - (pi|qi)] + sum_{i<Nb} (pq|ii),   Fb likewise,
// packed symmetric, and E_ref = 1/2 sum_{i<Na} (h_ii + Fa_ii) + 1/2 sum_{i<Nb} (h_ii + Fb_ii)
// (the h halves of both spins, then the Fa halves, then the Fb halves).
void detci_reference_fock(double* fa, double* fb, double* e_ref, const double* h, const double* v,
                          int na, int nb, int m);

// Collective: slot a of `sigma` (NK doubles at a NK) becomes (H - E_ref) times slot a of `basis`;
// E_ref is set on node 0. Per block, in vector order: the same-block term, the pushes into
// (ka-1, kb+1), (ka+1, kb-1), (ka-1, kb), (ka, kb-1), (ka-2, kb), (ka-1, kb-1), (ka, kb-2), then
// the pulls from (ka-1, kb), (ka, kb-1), (ka-2, kb), (ka-1, kb-1), (ka, kb-2): every coupling once.
// Every node holds the source and target slots whole (2 NK doubles, and 4 NK of work in
// detci_sigma_strings) and v; node 0 reads the source slot once and broadcasts it with Fa, Fb and
// v, the string-driven product (detci_sigma_strings.h, the same couplings as the kernels) runs
// without messages over each node's share, and one sum brings sigma to node 0.
void detci_sigma(std::string_view sigma, std::string_view basis, std::string_view h,
                 std::string_view v, double* e_ref, int slot, const detci_space& s);

// Collective: the densities of state `state` of the vector record into the per-state records, and
// weight times them added into the weighted records (reset when state = 0). Node 0 reads the
// vector once and broadcasts it; the string-driven sums (detci_density_strings.h) run without
// messages over each node's share, and one sum of D and G (2 m^2 + m^4 doubles) brings them to
// node 0.
void detci_state_density(std::string_view vectors, const detci_records& r, double weight, int state,
                         const detci_space& s);

// Collective: `states` orthonormal start vectors in slots 0 .. states-1 of `basis`, the
// eigenvectors of H in the `select` determinants of lowest diagonal (the earlier one first among
// equal diagonals; all of them when select >= NK); their eigenvalues (relative to E_ref) in
// energies[0 .. states-1] and E_ref in *e_ref on node 0. The diagonal blocks are collective
// (detci_diagonal_block); H among the chosen determinants is formed on node 0 from their
// occupations by the Slater-Condon rules.
void detci_initial_guess(std::string_view h, std::string_view v, std::string_view basis,
                         double* e_ref, std::span<double> energies, const detci_space& s,
                         int states, int select);

// Collective: residual slot `state` divided elementwise by the orbital-energy difference of each
// determinant (particles minus holes, reference Fock diagonals of its spin), written to
// correction slot `state`; the reference block stays zero. Node 0 does the work; the others
// only learn whether a denominator stopped it.
void detci_precondition(std::string_view h, std::string_view v, std::string_view correction,
                        std::string_view residual, int state, const detci_space& s);

// Collective: the lowest `states` states. energies (states doubles) and weights (states doubles)
// matter on node 0; with `restart` the iteration starts from the vectors record; a state is
// converged when its residual norm is below `threshold`, and a correction is kept when its norm
// after orthogonalisation exceeds it.
void detci_solve(const detci_records& r, double e_core, std::span<double> energies,
                 std::span<const double> weights, const detci_space& s, int states, bool restart,
                 double threshold, bool print);

} // namespace molvane
