// The CIS-DFT excited-state model (theory DFCIS) on closed-shell Kohn-Sham orbitals.
//
// State i is a normalised vector T_i of S = no nv amplitudes (pair (i, a) at i nv + a, read as
// the nv x no column-major matrix). With C_o, C_v the occupied and virtual columns of `Ca`:
// density set (nd = 2 ns + 1 packed matrices of `cis.D`) D_0 = C_o C_o^T, hole
// D_(2i+1) = -C_o T_i^T T_i C_o^T, particle D_(2i+2) = C_v T_i T_i^T C_v^T. Each state has a
// mixed determinant (2i: alpha D_0 + hole + particle, beta D_0) and a triplet one (2i + 1:
// alpha D_0 + particle, beta D_0 + hole), given by the table p (nd x 2 nk, column-major,
// columns 2k alpha and 2k + 1 beta of determinant k), and E_i = 2 E(mixed) - E(triplet) + Enn
// by the table q (nk x ns: q[2i][i] = 2, q[2i+1][i] = -1). Determinant energies: tr(H0 P), the
// fitted Coulomb energy 1/2 (c_a + c_b) . bt and the exchange-correlation energy of the fitted
// spin densities on the accurate grid (weights `grid_W`); exact exchange takes no part.
//
// cis_dft_tables(p, q, ns): fills the tables (node-local).
// cis_dft_densities: the density set from `Ca` and the vectors (collective).
// cis_dft_energy_terms: prints "E(h):", "EJ:", "E(h+J):", "Ex:", "Ec:", "E(h+J+xc):" with the
//   state energies (node 0) and writes the derivatives F_d = dE_sum/dD_d to `cis.F`
//   (collective; E_sum the summed state energies).
// cis_dft_gradient: G_i = F^p T_i - T_i F^h (F^h, F^p the occupied / virtual blocks of the
//   hole / particle derivatives), half the derivative of E_sum along T_i, projected against
//   T_i and the lower states; norms into `norms` (node 0; collective multiplies).
// cis_dft_diis: vectors and gradients into slot `slot` of the rings, the DIIS combination of the
//   stored slots (" diis:" row), slot := slot + 1 mod slots (node 0). With `blocks` > 1 each of
//   the equal blocks of the vector (one per state) gets its own combination and row: one shared
//   combination lets a slowly turning state hold the others back (benzene stalled at a gradient
//   norm of 1e-4 on all states).
// cis_dft_order: states whose energy is more than 1e-5 Eh below a lower-numbered one's
//   exchange places (vectors, gradients, energies and the stored DIIS slots alike, so the
//   combination is kept), so that each state heads for the lowest energy orthogonal to the
//   states below it instead of a saddle above the next state; closer states are degenerate
//   partners and keep their places (node 0).
// cis_dft_update: T_i -= G_i / (gap + shift), shift = max(0, 0.25 - min gap), orthogonalised
//   to the updated lower states and normalised (node 0).
// cis_dft_trial_energies: the state energies (node 0) of m trial vectors (node 0, m S
//   doubles), ns at a time in the slots of `cis.T` (a state's energy depends on its own vector
//   only), without printing (collective; `cis.T`, `cis.D`, `cis.F` are overwritten).
// cis_dft_saddle_report: with the converged vectors and gradients in `cis.T`, `cis.G` and their
//   energies (node 0): each state i turned by 0.05 rad toward each higher state j; a state whose
//   energy falls by more than its first-order part (2 G_i . T_j per rad) can sits on a saddle
//   of the model energy, and its fall along the turn toward the partner of the steepest fall
//   (the lowest of +-pi/16 .. +-pi/4, the first of equal ones) is printed as
//   " saddle point: state %d falls by %.3e turned by %.4f rad toward state %d". The states stand
//   as they are: such turns lead to solutions of broken symmetry (benzene's four HOMO -> LUMO
//   states all fall to one energy, 6e-3 Eh below the lowest symmetric one). Returns the number
//   of states reported (every node).
// cis_dft_run: the optimisation, on the orbitals of cis_dft_orient (the model is invariant to
//   rotations among the occupied and among the virtual orbitals, its start is not: unit vectors
//   on the pairs of smallest gaps, equal gaps taken in pair order): " Iteration %2d: time =
//   %7.1lf", " E =", " g =" lines until the largest norm is at most the threshold or the
//   iteration limit (each step: order, DIIS per state, update; a converged set is tested for
//   saddles); then " no convergence: the largest gradient norm %.2e is above %.2e" when the
//   limit ended it, and " state %2d: E = %15.8lf, DE = %11.8lf". More states than pairs are
//   reduced to S. When the smallest gaps end inside a group of equal gaps (degenerate orbitals),
//   the whole group is optimised (" states optimised: %d (the degenerate pairs at the edge)"): a
//   state whose degenerate partner is left out may settle on a stationary point above it (N2 in
//   def2-SVP with three states: the third converged 0.047 Eh above the pi -> pi* pair that four
//   states find). Only the wanted states are reported; the energies (ns doubles) are returned on
//   node 0.
//
// Tests: tests/properties/test_open_singlet_models.cpp (tables, step shift, DIIS ring,
// orthogonality, the vector gradient against central differences, the energy of the
// HOMO -> LUMO vector against the open-shell singlet model of the same orbitals and grid),
// tests/e2e/test_osdft.py (the runs on 1 to 3 processes, the states in ascending order, one
// iteration, more states than pairs).
#pragma once

#include "chem/functional.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace molvane {

struct cis_dft_names {
  std::string_view molecule = "Molecule", basis = "Basis", fit = "Basis2", grid = "Grid";
  std::string_view orbitals = "Ca", energies = "ea", H0 = "H0", invA = "invA", weights = "grid_W";
  std::string_view gap = "cis.A", T = "cis.T", G = "cis.G", D = "cis.D", F = "cis.F";
  std::string_view TK = "cis.TK", GK = "cis.GK";
  // The orbitals and energies the run works with: degenerate groups oriented.
  std::string_view oriented = "cis.C", oriented_energies = "cis.e";
};

struct cis_dft_settings {
  functional_record functional;
  double threshold = 1e-10, convergence = 1e-6;
  double nuclear = 0, escf = 0; // node 0
  int nstates = 1, na = 0, n = 0, iterations = 1;
};

// The number of state vectors the run works with: min(nstates, no nv).
int cis_dft_state_count(int nstates, int na, int n);
// The number of state vectors to optimise for ns wanted states, from the S orbital-energy gaps:
// ns raised while the next smallest gap is within 1e-5 Eh of the largest one taken (serial).
int cis_dft_closed_count(std::span<const double> gaps, int ns);

void cis_dft_tables(double* p, double* q, int ns);
void cis_dft_densities(const cis_dft_names& r, int n, int no, int ns);
void cis_dft_energy_terms(const cis_dft_names& r, const cis_dft_settings& s, const double* p,
                          const double* q, double* energies, int ns, bool print = true);
void cis_dft_gradient(const cis_dft_names& r, double* norms, int n, int no, int ns);
void cis_dft_diis(const cis_dft_names& r, int& slot, int& count, int slots, std::int64_t length,
                  int blocks = 1);
void cis_dft_order(const cis_dft_names& r, double* energies, int count, int ns, std::int64_t S);
void cis_dft_update(const cis_dft_names& r, int no, int nv, int ns);

void cis_dft_trial_energies(const cis_dft_names& r, const cis_dft_settings& s, const double* p,
                            const double* q, int n, int no, int ns, const double* trial, int m,
                            double* energies);
int cis_dft_saddle_report(const cis_dft_names& r, const cis_dft_settings& s, const double* p,
                          const double* q, int n, int no, int ns, const double* energies);

// Node 0: `orbitals` and `energies` with each degenerate group (energies within 1e-6 Eh) of
// the occupied and of the virtual orbitals turned to the orientation of
// localize_orient_degenerate, into `oriented` and `oriented_energies`.
void cis_dft_orient(const cis_dft_names& r, int n, int no);
void cis_dft_run(const cis_dft_names& r, const cis_dft_settings& s, std::span<double> energies);

} // namespace molvane
