// Second steps on the orbitals of a reference: the multireference coupling report of MRCISD
// around the CAS states of an MCSCF, and CISPT2, the single-excitation CI of the reference
// determinant with a second-order correction from its double and triple excitations.
//
// Both work in the space of the m = N - nc orbitals above the nc frozen core orbitals of the
// orbital record, in its order, on the operators of mcscf_correlated_operators (mcscf.h): the
// core-dressed one-electron operator "mc.Hm" and the integrals "mc.Rmm" of the m orbitals,
// E_core the nuclear repulsion plus the core energy. C(n, k) is `binomial`.
//
// MRCISD (mrcisd_coupling_report): the m orbitals split into Nd doubly occupied inactive ones,
// No active ones with Na alpha and Nb beta electrons and Nv = m - Nd - No virtual ones. Node 0
// prints the class sizes "NT    = %8d\nNTvfa = %8d\n..." (NT = C(No, Na) C(No, Nb) CAS
// determinants; NTvfa = Nv C(No, Na-1) C(No, Nb), NTvfb = Nv C(No, Na) C(No, Nb-1): one active
// electron in a virtual orbital; NTvoa = NTvob = Nd Nv NT: one inactive electron in a virtual
// orbital; NTfoa = Nd C(No, Na+1) C(No, Nb), NTfob = Nd C(No, Na) C(No, Nb+1): one inactive
// electron in the active space). The CAS Hamiltonian in the field F of the closed inactive
// determinant (detci_reference_fock with Na = Nb = Nd, energy E_ref) plus E_core + E_ref on its
// diagonal is diagonalised: "E:" and the lowest `states` energies in one row, "T:" and their
// vectors (NT rows, one column per state). The couplings of the lowest CAS vector to the
// active-to-virtual classes (mrci_external_couplings with F as one-electron operator) follow
// under "Gvfa:" and "Gvfb:", Nv rows each (virtual orbital v in row v). At full excitation
// level after a converged MCSCF the lowest "E:" value is the MCSCF energy of state 0.
// The step computes no MRCI energy.
//
// CISPT2 (cispt2_energies): the reference determinant holds the first Na alpha and Nb beta of
// the m orbitals; Fa, Fb and E_ref are its Fock matrices and energy (detci_reference_fock) and
// E0 = E_core + E_ref (" E0 = %12.8lf"). The singles matrix (cispt2_cis_matrix, relative to
// E_ref) is diagonalised: "E1:" with the lowest `states` eigenvalues eps_q, "C11:" with their
// vectors. Per state q (" STATE %2d:"): the products of H - E_ref with the singles vector c
// (alpha singles block (1,0), then beta (0,1), detci_layout.h) give the residuals
// ra = |sigma(1,0) - eps_q c_a|, rb likewise (" ra   = ...", " rb   = ...") and the couplings
// g_X to the classes X = (2,0), (0,2), (1,1), (3,0), (0,3), (2,1), (1,2); with
// t_X = g_X / (D - eps_q) elementwise, D the particles' minus the holes' reference Fock
// diagonals (detci_denominator_update), E_X = -<g_X|t_X> is printed as Eaa, Ebb, Eab, Eaaa,
// Ebbb, Eaab, Eabb, then Evv (the doubles), Evvv (the triples), E2 = Evv + Evvv and
// E = E0 + eps_q + E2. A class whose block is empty (Na < 3 for (3,0), ...) contributes 0.
//
// Collective: every node passes the same integers; records and printing on node 0.
// Tests: tests/correlation/test_mc_second.cpp (CISPT2 against the brute-force NumPy reference
// tests/tools/cispt2_reference.py, class sizes and the CAS energies of the report; 1, 2 and 3
// processes) and tests/e2e/test_mc_second.py (water through the dispatcher, against psi4 1.3.2
// CASSCF and CIS energies).
#pragma once

#include "correlation/mcscf/mcscf.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {

struct mrcisd_report {
  // NT, NTvfa, NTvfb, NTvoa, NTvob, NTfoa, NTfob (every node).
  std::int64_t classes[7] = {};
  std::vector<double> energies, vectors, gvfa, gvfb; // node 0
};

mrcisd_report mrcisd_coupling_report(std::string_view hm, std::string_view rmm, double e_core,
                                     int nd, int no, int na, int nb, int nv, int states);

struct cispt2_state {
  double epsilon = 0, ra = 0, rb = 0;
  double classes[7] = {}; // Eaa, Ebb, Eab, Eaaa, Ebbb, Eaab, Eabb
  double e2 = 0, energy = 0;
};

// Node 0's results (the other nodes get `states` zeroed entries).
std::vector<cispt2_state> cispt2_energies(std::string_view hm, std::string_view rmm, double e_core,
                                          int na, int nb, int m, int states);

// The drivers: the operators of the m = n - nc orbitals of r.orbitals, the step, the records
// freed. cispt2_run writes each state's E into energies (node 0).
void mrcisd_run(const mcscf_records& r, double nuclear, int nc, int nd, int no, int na, int nb,
                int n, int states);
void cispt2_run(const mcscf_records& r, double nuclear, std::span<double> energies, int nc, int na,
                int nb, int n, int states);

// The dispatcher's entries (collective), called after the reference: the settings, the nuclear
// repulsion ("Enn") and the orbitals "Ca" from the records. MRCISD (after the MCSCF reference;
// frozen core `MCSCF.Nc`, inactive `MCSCF.Nd`, the active space of the `mcscf` group) prints its
// report and then stops the run, since it has no energy of its own to report; CISPT2 (frozen core
// `Ncore`, the states of `$control state=IE,NE`) writes "Energy" := E[IE].
void mrcisd_run_keyword(std::string_view keyword);
void cispt2_run_keyword(std::string_view keyword);

} // namespace molvane
