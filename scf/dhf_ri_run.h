// Density-fitted Dirac-Coulomb Hartree-Fock and MP2 (Hamiltonian code four >= 2 with a fitting
// basis): the driver of one evaluation, its SCF and the fitted MP2 energy. Spinor basis, orbital
// spaces and matrix conventions are those of dhf_run.h, the three-index records those of
// dhf_ri.h; V the Coulomb metric of the fitting basis (`Basis2`), written with V^-1 by
// invert_v_matrix into `Vmm` (V^-1 packed first).
//
// dhf_run_ri (collective; energies only: a derivative is refused with a message, before any
// work):
//   theory "TEST_VNNNN": the stored four-index integrals (dhf_integrals.h) unpacked to `Rnnnn`
//     and compared with their fitted form (dhf_ri_test_four_index), then the run ends (exit 0);
//   otherwise the one-electron matrices, invert_v_matrix at the fit threshold (`ricut`), the
//   three-index records `Imnn`, `Vmnn` (dhf_three_index_integrals, estimates `Qnn`);
//   theory "TEST_VMNN": the record unpacked to `Rmnn` and compared with the direct three-index
//     integrals (dhf_ri_test_three_index), then the run ends (exit 0);
//   the fitted SCF (dhf_scf_ri) from the vectors of `Ca` (or from the electronic solutions of
//   the bare Hamiltonian, dhf_electronic_start), the core spinors first, the spinors saved,
//   `Energy`, `ESCF`, `scf_Gmax`, "\n one-electron energies:" and the spinor energies; theory
//   "RIMP2" then adds the fitted MP2 energy (dhf_mp2_ri) to `Energy`. Whole names only: any
//   other name (one that only begins with "RIMP2" too) runs the SCF alone.
//
// dhf_scf_ri: the iteration of dhf_scf (dhf_scf.h: the same lines " it=%2d: E=... g=... x=...",
//   canonicalisation passes, quasi-Newton steps and convergence) with the Fock matrix of the fit:
//   the occupied records `Imon`, `Rmon` and with them v = projection of D (timer
//   "Transformation (m|nn) -> (m|no)"; created in the first pass), d = V^-1 v, the nodes'
//   shares of J (dhf_fit_coulomb_part of d, timer "Coulomb Matrix") and of -K
//   (dhf_fit_exchange_part, its set-up made once in the first pass) summed onto node 0 once
//   (timer "Exchange Matrix"): two passes over the three-index record (held in memory for the
//   whole SCF when the pool has room for it twice over), one over the occupied one;
//   E = Enuc + Re tr(H D) + 1/2 Re tr(J D) - 1/2 Re tr(K D), F = H + J - K.
//   Prints "\n HF: No=%d N=%d"; the timers "Coulomb Matrix", "Transformation (m|nn) -> (m|no)",
//   "Transformation (m|no) -> (m|oo)", "Exchange Matrix" and "SCF Equations" are reported at the
//   end (the fourth stays empty).
//
// dhf_mp2_ri: the frozen-core MP2 energy with (ia|jb) ~ sum_PQ (P|ia) V^-1(P, Q) (Q|jb):
//   prints "\n MP2: Nc=%d No=%d Nv=%d N=%d", then " E0 = %15.8lf\n E2 = %15.8lf\n E  = %15.8lf"
//   and returns E2 (node 0); timers "Transformation (m|no) -> (m|vo)" and "E2". The occupied
//   records `Imon`, `Rmon` of all occupied spinors, then rows cyclic over the occupied spinors
//   (k on node k mod nodes, local row k div nodes), Nfit x nv complex values each, fitting index
//   fastest: `Rmvo` R_k(P, a) = (P|k a) for every occupied k (batches of occupied spinors as
//   large as the pool holds), `Qmvo` V^-1 R_k for the active ones. The pass over the active i
//   (Q_i broadcast by its owner) and each node's active j forms O(a, b) = sum_P R_j(P, a)
//   Q_i(P, b) = <ji|ab> and adds 1/2 |O(a, b) - O(b, a)|^2 / (e_i + e_j - e_a - e_b) for a < b.
//   The records are freed on return.
//
// Tests: tests/e2e/test_dhf_ri.py (the non-relativistic limit against our RIHF and DF-MP2 and
// psi4, the fitted against the stored model, the test theories, 1 to 3 processes) and
// tests/scf/test_dhf_ri.cpp.
#pragma once

#include "chem/basis.h"
#include "linalg/vec.h"
#include "scf/dhf_scf.h"

#include <string>
#include <string_view>

namespace molvane {

struct dhf_ri_run_settings {
  std::string theory, save;
  int derivative = 0;
  int n = 0, nc = 0, no = 0, nfit = 0;
  int iterations = 30;
  double convergence = 1e-6, threshold = 1e-10, fit_threshold = 1e-10;
};

void dhf_run_ri(const dhf_ri_run_settings& s);

// Collective, before any work: the fitted route computes energies only.
void dhf_ri_check_request(const std::string& theory, int derivative);

// S and H packed on node 0; C and e in and out, D and F out (node 0). `v_inverse` packed Nfit
// (node 0).
dhf_scf_result dhf_scf_ri(const dhf_scf_settings& s, const cdouble* S, const cdouble* H,
                          const double* v_inverse, int nfit, cdouble* C, double* e, cdouble* D,
                          cdouble* F);

struct dhf_mp2_ri_settings {
  int n = 0, nc = 0, no = 0, nfit = 0;
};
// C (n x n) and e (n) of the converged spinors and V^-1 (packed) on node 0; the three-index
// records `Imnn`, `Vmnn` on every node. Returns E2 on node 0.
double dhf_mp2_ri(const dhf_mp2_ri_settings& s, const double* v_inverse, const cdouble* C,
                  const double* e, double e0);

// The checks of the test theories (collective; node 0 prints). Both compute the three-index
// integrals directly, as the Coulomb matrices of unit coefficient vectors (int3c_coulomb.h,
// threshold 1e-12), into R (Nfit x n^2). dhf_ri_test_four_index: the dense array of
// dhf_unpack_integrals (node 0) against R^T V^-1 R, V^-1 from the eigenvectors of the metric
// without a cut; dhf_ri_test_three_index: prints "Rmnn:" and R, then compares R with the full
// unpacked record. Each prints "max=%12.5e" with the largest modulus of the difference.
void dhf_ri_test_four_index(const cdouble* dense, const basis_record& basis,
                            const basis_record& fit);
void dhf_ri_test_three_index(std::string_view dense_record, const basis_record& basis,
                             const basis_record& fit);

} // namespace molvane
