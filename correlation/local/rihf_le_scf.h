// The pair-screened density-fitted Hartree-Fock reference (theory LEHF_N3): Coulomb and exchange
// in the robust form of the pair-atomic fit (records ICmnn, Cmnn) and the stored three-index
// integrals (IMNN, VMNN, metric VMM), quasi-Newton orbital rotations.
//
// Every pass (closed shell: restricted, Na = Nb):
//   Da from the first Na orbitals of Ca; node 0 D = 2 Da;
//   under "Coulomb Matrix": d = ri_pair_density_to_fit(D) into dm, gamma = (m|nn) D into vm
//     (scf_ri_density_to_fit), vm := gamma - V d (ri_fit_residual), FJ = (m|nn) d
//     (scf_ri_fit_to_matrix), Fnn = Cf (gamma - V d) (ri_pair_fit_to_matrix), FJ += Fnn; so
//     1/2 tr(J D) = gamma.d - 1/2 d V d, free of the first-order fitting error;
//   under "Transformation (m|nn) -> (m|no)": Rmna (ri_transform_mnn_to_mno) and Qmna
//     (ri_pair_transform_mno) of the Na occupied orbitals; under "Exchange Matrix" Fa =
//     le_exchange_matrix (the robust -K) on the first and the last pass, which canonicalise;
//     on the others Fa = -K projected on the occupied orbitals (le_exchange_occ into FKnoA, then
//     scf_exchange_from_half), which leaves the energy and the rotation gradient as they are;
//     the two records freed;
//   scf_fock_energy: Fa = H + J - K, E = Enuc + tr(H D) + 1/2 tr(J D) + tr(-K Da);
//   on pass 0 and on the last pass canonicalisation, denominators (gap 0.25) and a fresh BFGS
//     history; rotation gradient g; BFGS step limited to 0.25;
//   " it=%3d: E=%15.12lf g=%10.8lf x=%10.8lf t=%8.1lf" (CPU seconds of "SCF Equations") under
//     "\n\n HF: No=%d,%d N=%d M=%d";
//   stop after the last pass; otherwise rotate; the next pass is the last when g < convergence
//     (" converged!") or when pass + 1 >= iterations (iterations <= 0: one pass).
// Afterwards " no convergence! g=%10.8lf" when the limit ended the loop, W, and with the
// gradient flag the gate of scf_check_for_derivatives and the gradient densities
// (rihf_le_gradient_densities, le_gradient.h: VMNN, Cmnn and PMM then hold the weights of the
// three-index, pair-fit and metric derivatives); node 0 frees its work records (Fnn, dm, vm,
// scfG, scfX, scfZ, FKnoA, created in that order); the timers "Coulomb Matrix", "Exchange Matrix",
// "Transformation (m|nn) -> (m|no)" and "SCF Equations" are reported. Returns 1 when converged
// (every node); `energy` as scf_fock_energy leaves it (nuclear given).
//
// Open shells stop before any SCF work with a message (the robust exchange is the closed
// shell's; the dispatcher refuses them before the reference).
//
// Collective. Tests: tests/e2e/test_lehf.py (one atom against RIHF, water against RIHF: the
// robust pair-fit error; the gradient against central differences; 1 to 3 processes).
#pragma once

#include "scf/scf_blocks.h"
#include "scf/scf_rihf.h"

#include <string_view>

namespace molvane {

struct rihf_le_names : scf_rihf_names {
  rihf_le_names() {
    index = "IMNN";
    data = "VMNN";
  }
  std::string_view pair_index{"ICmnn"}, pair_data{"Cmnn"}, Fnn{"Fnn"}, dm{"dm"}, vm{"vm"};
  std::string_view Rmna{"Rmna"}, Qmna{"Qmna"};
};

int rihf_le_scf(const rihf_le_names& names, const scf_rihf_settings& settings,
                scf_energy_terms& energy);

} // namespace molvane
