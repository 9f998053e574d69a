// The general configuration interaction (theory GCI) after a CAS-SCF reference: the space of
// gci_space.h around the active space of the orbitals it is given, its sparse Hamiltonian
// (gci_matrix.h), the lowest states by a Davidson iteration and the listing of their leading
// configurations.
//
// gci_davidson: the start vectors are the lowest eigenvectors of the block over the reference
// configurations (class 0); one subspace grows by the diagonally preconditioned residuals of the
// states above the threshold (corrections shifted by 1.000001 E, orthogonalised against every
// trial vector, dropped below a norm of 1e-5) up to min(NT, 32 d) vectors, without restart. Node 0
// prints " it. %2d, N=%3d: E=" with the Ritz values and ", g=" with the residual norms per
// iteration (none when NT = NT0, where the start vectors are exact) and " no convergence!" when
// the subspace is full or no correction is left while a norm is above the threshold.
//
// gci_run prints "\n Configuration Interaction:\n\n Nc=.. No=.. Nf=.. Na=.. Nb=.. Nv=.. NT=..",
// the 26 class sizes (NT0, NT1, NT2), " NII = " (the stored elements over all nodes), the
// "CI Matrix" timer, the iterations and the listing (gci_print_configurations, threshold 0.001,
// headed by the final energies), and returns the total energies of the states on every node.
// It stops the run, before any integral work, when the space has no virtual orbitals left to
// number (Nc + No + Nf > n), when the reference space holds fewer configurations than states,
// or when NT reaches 2^31.
//
// Tests: tests/correlation/test_gci.cpp (psi4 1.3.2 detci CISD, full CI and RAS CI energies;
// the solver's and the listing's cases; 1, 2 and 3 processes).
#pragma once

#include "correlation/detci/gci_space.h"
#include "correlation/dispatch/corr_settings.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molvane {

struct gci_solver_records {
  std::string_view matrix, states, energies, trials, products, diagonal;
};

// Collective. Node 0 creates `energies` (d doubles: the final Ritz values) and `states` (d
// vectors of nt doubles), which the caller frees; the trial, product and diagonal records live
// only during the call. Returns the d energies on every node.
std::vector<double> gci_davidson(const gci_solver_records& r, int d, std::int64_t nt,
                                 std::int64_t nt0, double threshold);

// Node 0: the listing of the d state vectors (vector s, configuration i at s NT + i) under their
// energies: per class " %2d:", per configuration whose largest |coefficient| over the states is
// at least `threshold` " %7d |" with the occupation codes (0, A, B, 2) of the o, f and v orbitals
// between bars and "  %10.7lf" per state.
void gci_print_configurations(std::span<const double> vectors, std::span<const double> energies,
                              std::span<const std::int32_t> list, const gci_counts& counts,
                              const gci_dimensions& d, int states, double threshold);

struct gci_records {
  std::string_view one_electron, integrals, orbitals;
};

struct gci_settings {
  int nc = 0, no = 0, nf = 0, na = 0, nb = 0; // na, nb: the electrons of each spin in f
  int n = 0;                                  // basis functions
  int states = 1;
  double convergence = 1e-6;
};

// The refusal of a space GCI cannot solve, or an empty string: no virtual orbital count
// (Nc + No + Nf > n), a reference space of fewer configurations than states (NT0 < d, so also
// Na or Nb above Nf), the selected state `ie` (0-based) not below d, or NT >= 2^31.
std::string gci_space_refusal(const gci_settings& s, int ie);

// Collective: `nuclear` (node 0) is the constant energy of the orbitals' Hamiltonian.
std::vector<double> gci_run(const gci_records& r, double nuclear, const gci_settings& s);

// The space of the input (collective: node 0 reads `MCSCF.Nc`, `MCSCF.Nd` and `MCSCF.No`): Nc,
// No = Nd, Nf = No, the electrons of each spin less Nc + Nd, the states of `$control state` and
// the input's SCF convergence.
gci_settings gci_settings_of(const corr_settings& s);

// The dispatcher's entry after the CAS-SCF reference: gci_run on the orbitals "Ca" with the
// stored integrals; node 0 stores the total energy of the selected state as "Energy".
void gci_run_keyword(std::string_view keyword);

} // namespace molvane
