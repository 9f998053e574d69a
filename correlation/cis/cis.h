// Configuration interaction with single substitutions (CIS) on the orbitals of a Hartree-Fock
// reference in the stored two-electron integrals, and its spin-flip form.
//
// Vectors (Nvo doubles): element (i, a) of occupied i and virtual a at i nv + a; an unrestricted
// vector is the alpha block (Na nva) followed by the beta block (Nb nvb). A vector read as the
// column-major nv x no matrix X has the transition density D = C_virt X C_occ^T. Products are
// formed in the basis-function representation: one Fock-type build of the stored integrals per
// batch of densities (sint_fock_nonsym, _open, sint_exchange_nonsym), then C_virt^T G C_occ
// plus the orbital-energy gaps times the vector.
//
// cis_run (collective; arrays on node 0), after a closed-shell RHF (singlets) or a UHF (every
// state of the unrestricted space); a restricted open shell stops with a message:
//   "\n Configuration Interaction with Single Substitutions:" and the line of N, Na, Nb, Nvo;
//   Davidson iteration from unit vectors on the smallest gaps (resp_subspace_eigen), at most U =
//   max(2 nstates, min(iterations nstates, Nvo)) subspace vectors; when every residual norm is
//   below the threshold or the next pass could pass U, the subspace collapses onto the Ritz
//   vectors and one final pass takes them as the states. Per pass " iteration %2d: subspace =
//   %3d, rmax = %7.1e, time = %6.1lf", " E:" and the excitation energies, "\n r:" and the
//   residual norms; a collapse forced by U with residuals above the threshold prints a line that
//   the states are not converged. nstates is reduced to Nvo;
//   the relaxed densities (cis_relax.cpp): the Z-vector equations of all states in one subspace
//   (resp_subspace_linear, the same lines, the same not-converged line), per state the relaxed
//   difference density (DaN, DbN; closed shell: the alpha half in DaN) and the energy-weighted
//   difference matrix (WaCIS, WbCIS), and D := (sum w) D_ref + sum_j w_j (DaN_j + DbN_j);
//   the spectrum table (total and excitation energy, wavelength 1e7/(219474.6 omega) nm, |mu_T|,
//   |Delta mu| of the relaxed density) and the dominant configurations of every state, largest
//   coefficient first until their squares sum to 0.99, at most Nvo lines;
//   the timers "Integral Transformation", "Fock Matrix", "Matrix Multiply", "CI-Singles".
// energies[0] holds the reference energy on entry; energies[k] := energies[0] + omega_k.
// DaT (DbT) slot j is left with the transition density of state j (dense, (r, c) at r n + c).
//
// cis_tcism_run (collective): the spin-flip states, alpha occupied -> beta virtual, A = (eb_a -
// ea_i) delta - (ab|ij) (no Coulomb coupling), by resp_subspace_eigen from corr_cis_guess_vectors
// without collapse; "\n CIS: N=%4d, Na=%3d, Nb=%3d, Nvo=%6d" and per pass " K=%3d: E=" with a
// comma after every value and " g=" with the residual norms. The iteration stops when the
// solver adds no vector or the next one could pass U = min(Nvo, 32 nstates), then says that the
// states are not converged. energies[k] := energies[0] + omega_k.
//
// corr_cis_guess_vectors (node 0): count unit vectors at the positions of the smallest values of
// the diagonal record (ascending, the earlier position first on ties), one after another.
//
// cis_run_keyword, cis_tcism_run_keyword: the dispatcher's "CIS" and "CISM" on its records
// (state IE of NE, the weights of `weight`, the `iterations` and `convergence` values); node 0
// writes "Energy" := E[IE]. With a gradient to follow, "CIS" stops with a message when the states
// or their relaxed densities are not converged (the dispatcher's gradient of state IE reads DaN,
// DbN, WaCIS, WbCIS, DaT and DbT, hf_gradient_direct.h).
//
// Tests: tests/correlation/test_cis.cpp (the subspace limits, the weighted density, the spin-flip
// lines, the listing; 1 to 3 processes), tests/e2e/test_cis.py (psi4 1.3.2 references, the dipole
// change against field differences, spin flip, the refusals; 1 to 3 processes).
#pragma once

#include <span>
#include <string_view>

namespace molvane {

struct cis_names {
  std::string_view integrals = "VNNNN", dipoles = "Sxyz", ca = "Ca", cb = "Cb", ea = "ea",
                   eb = "eb", d = "D", dat = "DaT", dbt = "DbT", dan = "DaN", dbn = "DbN",
                   wa = "WaCIS", wb = "WbCIS";
};

struct cis_settings {
  int na = 0, nb = 0, n = 0, restrict = 1, nstates = 1, iterations = 48;
  double threshold = 1e-6;
};

struct cis_result {
  int nstates = 0;        // after the reduction to Nvo
  bool converged = false; // the Davidson iteration (no collapse forced by U above the threshold)
  bool relaxed = false;   // the Z-vector equations (their subspace limit not reached)
};

cis_result cis_run(const cis_names& names, const cis_settings& s, std::span<double> energies,
                   std::span<const double> weights);

cis_result cis_tcism_run(const cis_names& names, const cis_settings& s, std::span<double> energies);

void corr_cis_guess_vectors(std::string_view vectors, std::string_view diagonal, int nv, int no,
                            int count);

void cis_run_keyword(std::string_view keyword);
void cis_tcism_run_keyword(std::string_view keyword);

} // namespace molvane
