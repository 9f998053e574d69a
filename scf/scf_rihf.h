// The density-fitted Hartree-Fock SCF (theory RIHF, the reference of the density-fitted
// correlated methods) on stored three-index integrals: the Coulomb matrix from the fitted
// density, the exchange matrix from the (m|no) half-transformed integrals. Closed shell
// (restrict != 0, Na = Nb: one density, one Fock matrix), restricted open shell (restrict != 0,
// Na > Nb: both spins from Ca, the first Nb orbitals doubly occupied) or unrestricted.
//
// scf_rihf (quasi-Newton), every pass:
//   densities Da (Db) from the working orbitals;
//   "Coulomb Matrix": FJ = J of Da + Db (closed: Da + Da) by scf_ri_coulomb;
//   "Transformation (m|nn) -> (m|no)" and "Exchange Matrix": -K into Fa (Fb), projected on the
//     occupied orbitals (exact occupied-occupied and occupied-virtual blocks, through FKnoA,
//     FKnoB) while the loop runs and complete on the last pass (scf_ri_exchange_step);
//   scf_fock_energy: F = H + J - K per spin, energy = E1 + Enuc + EJ + Ex;
//   on the first and the last pass canonicalisation, a fresh preconditioner (smallest gap 0.25)
//     and BFGS history; rotation gradient g; BFGS step limited to 0.25;
//   the line " %3d%18.10lf%15.10lf%13.8lf%13.8lf%9.1lf" (pass, energy, change, g, step, CPU
//     seconds of "SCF Equations") under "\n it.       energy       energy change    gradient
//     change       time";
//   stop after the last pass; otherwise rotate; g < convergence (strictly) prints " converged!"
//     and makes the next pass the last, and so does reaching pass `iterations` (iterations < 1:
//     one pass, counter 0).
// scf_rihf_diis: the same Fock build; no rotation step: the Fock matrices of the last 8 passes
//   (restricted open shell: the effective Fock matrix of scf_rohf_fock) and their error vectors
//   against the fixed starting orbitals (diisCa, diisCb) give the DIIS weights (printed as the
//   " diis:" line, newest first; the unit weight of the newest on the last pass), and the
//   extrapolated Fock matrix, diagonalised in the basis of the working orbitals (occupied
//   orbitals kept by largest overlap), the next orbitals; g = the norm of the newest error
//   vector (alpha plus beta overlaps when unrestricted); header "\n it.       energy       energy
//   change    gradient     time", line " %3d%18.10lf%15.10lf%13.8lf%9.1lf"; at least two
//   passes run.
// Both: a run that ends with g >= convergence prints " no convergence!" after its last line;
// then W, and with the gradient flag the gate of scf_check_for_derivatives (far from
// convergence: "\n SCF is far from convergence" and every node stops) and the gradient
// densities of scf_ri_gradient_densities (Hartree-Fock form: the Coulomb fit, exchange scale 1;
// the data record VMNN then holds the three-index gradient density and PMM the metric part).
// The exchange energy returned is that of the final pass. Timers "Coulomb Matrix",
// "Transformation (m|nn) -> (m|no)", "Transformation (m|no) -> (m|oo)", "Exchange Matrix",
// "SCF Equations" (and the two back-transformations with the gradient flag) are reported.
//
// scf_rihf_direct: scf_rihf with the three-index integrals recomputed in every pass from the
// atom plan Kpr and table Krr. Each pass first writes the (m|no) records through
// scf_ri_direct_pass, which forms from the same integrals gamma, the fit vector of the total
// density. On the passes that canonicalise (the first and the last) "Coulomb Matrix" then
// writes DJ = Da + Db, dJ = V^-1 gamma and J of dJ through the three-centre driver (a second
// pass over the integrals); on the others the projected exchange records carry J - K, J C
// formed from the (m|no) records with c = V^-1 gamma, FJ is zero and the Coulomb energy is
// gamma^T c / 2: one computation of the integrals per pass. The exchange reads the records just
// written. Its work records are freed
// before the gradient densities, which stay in the (m|no) records VmnoA (VmnoB when unrestricted)
// for coulomb_type_gradient_mno, the metric part in PMM; the caller frees VmnoB, then VmnoA.
//
// Records: the caller creates Ca, Cb, ea, eb, Da, Db, Fa, Fb, D, W, FJ, PMM, the metric and the
// three-index records (Ca, Cb hold the start orbitals). Work records on node 0, freed in reverse
// order of creation: FKnoA, FKnoB, then scfG, scfX, scfZ (quasi-Newton) or diisCa, diisCb,
// diisFa, diisFb, diisGa, diisGb, diisFo (DIIS, 8 slots each); the (m|no) and gradient records on
// every node. A restricted run copies Ca to Cb and ea to eb. Energies on node 0 (nuclear in).
//
// Collective. Tests: tests/e2e/test_rihf.py (against psi4 DF-HF energies and gradients, the loop
// cases and the gate, 1 to 3 processes); the Coulomb fits in tests/scf/test_ri_gradient_prep.cpp.
#pragma once

#include "scf/scf_blocks.h"
#include "scf/scf_ridft.h"

#include <string_view>

namespace molvane {

struct scf_rihf_names : scf_ridft_names {
  scf_rihf_names() {
    FKna = "FKnoA";
    FKnb = "FKnoB";
    Hbfgs = "scfZ";
  }
  std::string_view diisFa{"diisFa"}, diisFb{"diisFb"}, diisGa{"diisGa"}, diisGb{"diisGb"};
  std::string_view diisCa{"diisCa"}, diisCb{"diisCb"}, diisFo{"diisFo"};
};

struct scf_rihf_settings {
  int restrict = 1, na = 0, nb = 0, n = 0, nfit = 0;
  double convergence = 1e-6; // the largest rotation-gradient element (DIIS: the error norm)
  int iterations = 48;
  int gradient = 0; // prepare the gradient densities (after the gate of scf_check_for_derivatives)
  scf_ri_integrals integrals; // stored, or recomputed in every pass (scf_rihf_direct)
};

// DIIS: the Fock matrices and error vectors kept.
inline constexpr int rihf_diis_slots = 8;

// Return 1 when converged, 0 otherwise (every node); `gmax` (when given) receives the g of the
// last pass on every node.
int scf_rihf(const scf_rihf_names& names, const scf_rihf_settings& settings,
             scf_energy_terms& energy, double* gmax = nullptr);
// scf_rihf on three-index integrals recomputed in every pass (settings.integrals.direct is set).
int scf_rihf_direct(const scf_rihf_names& names, const scf_rihf_settings& settings,
                    scf_energy_terms& energy, double* gmax = nullptr);
int scf_rihf_diis(const scf_rihf_names& names, const scf_rihf_settings& settings,
                  scf_energy_terms& energy, double* gmax = nullptr);

} // namespace molvane
