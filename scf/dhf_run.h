// Dirac-Coulomb Hartree-Fock (Hamiltonian code four >= 2, no fitting basis) on stored spinor
// integrals: the driver of one evaluation, energy and analytic gradient.
//
// Spinor basis of order n = 2 Nbasis (every function of `Basis` gives two spinor functions,
// int1e_dirac.h); nc = 2 Ncore core spinors, no active occupied ones (one electron each),
// nv = n - nc - no virtual ones, ordered by orbital energy.
//
// dhf_run (collective):
//   1. the one-electron matrices and the stored four-component integrals (dhf_integrals.h;
//      estimates `Qnn`, integral record `Vnnnn` on every node);
//   2. the SCF from the vectors of `Ca` (dhf_scf.h), or, when the bare Hamiltonian has
//      negative-energy solutions, from its electronic ones (dhf_electronic_start);
//   3. the core spinors first (dhf_core_reorder, when nc > 0; with negative-energy solutions
//      the nc lowest occupied spinors are the core ones, the atomic core guess not being made
//      for such a basis);
//   4. the spinors saved to the save target (dhf_write_spinor_vectors);
//   5. `Energy`, `ESCF`, `scf_Gmax` (the last orbital gradient, then 0); "\n one-electron
//      energies:" and dhf_print_orbital_energies;
//   6. theory "MP2": dhf_mp2 (dhf_mp2.h), E0 + E2 into `Energy`, the relaxed density, W and
//      the two-particle density formed whatever the derivative order;
//   7. derivative 1 (theories "HF" and "MP2"): the gate of scf_check_for_derivatives (before
//      MP2); for "HF" W = -C_o F_oo C_o^H and the two-particle density of D in place of the
//      integrals; the one- and two-electron gradient into `Gradient`.
//   The records are freed before return; `Ca`, `ea`, `Energy`, `Gradient` stay.
// The theory name: "HF" and "MP2" (whole names) are the models with their gradients; names
// beginning with "SN_" stop as not available in this build; any other name runs the SCF only
// and refuses a gradient with a message, as does derivative order 2.
//
// dhf_print_orbital_energies (node 0): " nc=%4d:", " no=%4d:", " nv=%4d:" each followed by the
// group's entries "%c%4d%15.8lf" (a newline before the first entry and every fourth, a blank
// otherwise; the 1-based spinor number; the energy), each group ended by a newline.
//
// dhf_core_reorder (node 0): occupied spinor i is core-like when sum_k |C_core,k^H S c_i|^2 >
// 0.75 over the nc core-guess spinors; the core-like ones first, then the others, each group in
// its order; a count other than nc stops the run with a message giving both.
//
// Tests: tests/scf/test_dhf_run.cpp (the printed groups, the reordering and its stop, the theory
// names) and tests/e2e/test_dhf.py (end to end).
#pragma once

#include "linalg/vec.h"

#include <string>
#include <string_view>

namespace molvane {

struct dhf_run_settings {
  std::string theory, save;
  int derivative = 0;
  int n = 0, nc = 0, no = 0;
  int iterations = 30;
  double convergence = 1e-6, threshold = 1e-10;
};

void dhf_run(const dhf_run_settings& s);

// What the driver does after the SCF for a theory name.
enum class dhf_branch { hartree_fock, mp2, model, scf_only };
dhf_branch dhf_theory_branch(const std::string& theory);

// Collective, before any work: stops with a message for a derivative the theory does not have
// here, and for the branches this build does not have.
void dhf_check_request(const std::string& theory, int derivative);

void dhf_print_orbital_energies(const double* e, int nc, int no, int nv);

// S packed (n), core n x nc, C n x n and e n on node 0; rewrites the first nocc vectors and
// energies.
void dhf_core_reorder(const cdouble* S, const cdouble* core, cdouble* C, double* e, int n, int nc,
                      int nocc);

// After the SCF (collective; S, C, e on node 0): the core spinors first (dhf_core_reorder against
// the core-guess spinors `C_core`, a guess with fewer than nc stopping the run with a message;
// nothing when nc = 0 or when the basis has negative-energy solutions, `negative` > 0, whose nc
// lowest occupied spinors are the core ones), C and e into `Ca` and `ea`, the spinors saved to
// `save` (dhf_write_spinor_vectors), then "\n one-electron energies:" and the groups.
void dhf_store_spinors(const cdouble* S, cdouble* C, double* e, int n, int nc, int no, int negative,
                       std::string_view save);

// Node 0: the number of negative-energy solutions (below dhf_negative_energy_bound) of the bare
// Hamiltonian H (packed) in the metric S. A basis with separate large- and small-component
// functions has them; then C (n x n) and e become the solutions in the basis X = U s^-1/2 of
// S = U s U^H, the electronic ones first (ascending), then the negative-energy ones, so that
// the SCF starts from electronic spinors. Without them C and e are left alone.
int dhf_electronic_start(const cdouble* S, const cdouble* H, cdouble* C, double* e, int n);

// W = -C_o (C_o^H F C_o) C_o^H (packed) of the first nocc vectors.
void dhf_hf_weighted_density(cdouble* W, const cdouble* F, const cdouble* C, int n, int nocc);

} // namespace molvane
