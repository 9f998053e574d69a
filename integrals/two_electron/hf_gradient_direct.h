// The whole Hartree-Fock gradient without stored integrals: nuclear repulsion, the one-electron
// terms, the core potentials, the external field and the direct two-electron term.
//
// hf_gradient_direct(molecule, basis, ecp, Da, Db, W, gradient, field, closed, threshold),
// collective (every node calls with the same names, closed flag and threshold; the field is
// read on node 0 and broadcast):
//   D = 2 Da (closed) or Da + Db (open), W the energy-weighted density with its sign
//   (W = -sum_spin C_occ C_occ^T F C_occ C_occ^T, packed), and
//   gradient := dE_nuc/dR + sum D dH/dR + sum W dS/dR
//             + the field term  -F . d/dR sum D <r> + Z_a F   (when any component is non-zero)
//             + the core-potential terms (semi-local, then local; when `ecp` names a record)
//             + the two-electron term of eri_grad_direct (the shell-pair estimates `QNN`).
//   With the SCF densities of a converged determinant this is the analytic gradient of
//   E = E_nuc + sum D H + E_2e(Da, Db) (+ F . mu_nuc - F . <r>), the energy that
//   one_electron_integrals and the Fock builds define.
// The record `gradient` (3 doubles per atom, node 0) is written whole: an earlier content is
// replaced. Timers "One-Electron Gradient", "ECP Gradient" (with core potentials) and
// "Two-Electron Gradient" each print one report line. The core-potential record holds one
// `ecp_entry` per atom (its size is taken from the entry type, not from a fixed count).
//
// With the records of an excited state (hf_gradient_state; the CIS states of the correlation
// dispatcher), the gradient of that state instead, from slot `state` - 1 of each record: the
// relaxed difference density (packed; closed: its alpha half DaN, open: DaN and DbN), the
// energy-weighted difference matrix (packed, with W's sign; closed: its half) and the transition
// density (dense n x n, (r, c) at r n + c; closed: the matrix C_v X C_o^T of the normalised
// singlet vector). The one-electron and core-potential terms take D + the difference density and
// W + the difference matrix; the two-electron term is eri_grad_density's with the reference
// densities, the difference densities as the correction and the transition densities (times
// 1/sqrt 2 for a closed shell: the alpha part of a singlet).
//
// Tests: tests/integrals/test_hf_gradient.cpp (central differences of that energy at fixed
// densities with and without field and core potentials, translational invariance, closed
// against open with Db = Da) on 1, 2 and 3 processes; psi4's gradients of water and ethanol at
// psi4's converged densities, 5e-12 (tests/integrals/test_hf_psi4_densities.cpp); the e2e HF
// gradient of water against psi4 (tests/e2e/test_hf.py).
#pragma once

#include <string_view>

namespace molvane {

struct hf_gradient_state {
  std::string_view dan, dbn, wan, wbn, dat, dbt; // the records' names
  int state = 1;                                 // 1-based slot
};

void hf_gradient_direct(std::string_view molecule_record, std::string_view basis_record,
                        std::string_view ecp_record, std::string_view Da, std::string_view Db,
                        std::string_view W, std::string_view gradient_record, const double* field,
                        int closed, double threshold);
void hf_gradient_direct(std::string_view molecule_record, std::string_view basis_record,
                        std::string_view ecp_record, std::string_view Da, std::string_view Db,
                        std::string_view W, const hf_gradient_state& state,
                        std::string_view gradient_record, const double* field, int closed,
                        double threshold);

} // namespace molvane
