// The in-core path for small molecules on one process (`$integral direct=-1 $end`): every
// integral the theory needs in memory, Hartree-Fock with DIIS (incore_scf.h), the energy and
// orbitals printed and written back, for "RIMP2" the density-fitted MP2 energy, and for the CI
// and coupled-cluster theories the integral transformation and one in-core driver.
//
// incore_run(): reads "theory", "closed", "Na", "Nb", "Ncore", "state" and the starting orbitals
// "Ca" (and "Cb" unless closed) of the store. Theories: "HF" (exact integrals: the canonical
// integral list of eri_incore_all), "RIHF" and "RIMP2" (the fitting basis `Basis2`: three-index
// integrals and the inverse metric); "CIS", "CID", "CCD", "CISD", "CISDT" and "CI(n)" (exact
// integrals, an unrestricted reference: incore_transform, then the driver of
// correlation/mp2/incore/incore_ci.h, CISDT after incore_cis; CI(n) follows "state" states) and
// any theory containing "UCI(n)" (incore_transform_open and incore_ci_open with "state" + 1
// states), all with the first "Ncore" orbitals frozen. Before any integral it refuses more than
// one process, another theory, "RIMP2" on an open-shell reference and the spin-orbital CI
// theories on a restricted one (they need `$scf restrict=0 $end`). Prints " E = %16.8lf\n" (SCF
// + nuclear repulsion) and the orbitals (print_vectors), writes "Ca", "ea" (and "Cb", "eb"), and
// "Energy": the SCF energy, SCF + E2 for "RIMP2", or the driver's ground-state energy (its first
// state; the coupled-cluster energy of CCD).
//
// incore_integrals(mol, basis, Enuc, S, T, H, list): Enuc, packed S, T, H = T + nuclear attraction
//   (threshold 1e-20) and the list (eri_incore_all at 1e-20).
// incore_ri_integrals(mol, basis, fit, Enuc, S, T, H, Vinv, B): the same one-electron set, the
//   packed inverse fit metric (from the eigenvectors of V, printing
//   " vmin=%8.1e, vmax=%8.1e, vmin/vmax=%8.1e\n") and B (ri3c_direct_rihf at 1e-20).
//
// Tests: tests/e2e/test_incore.py (water, ethanol and the methyl radical against psi4 and the
// distributed HF, RIHF and RI-MP2 routes; the refusals; the stop on 2 and 3 processes),
// tests/e2e/test_incore_ci.py (the CI and coupled-cluster theories).
#pragma once

#include "chem/basis.h"
#include "chem/molecule.h"

namespace molvane {

void incore_integrals(const molecule& mol, const basis_record& basis, double* enuc, double* S,
                      double* T, double* H, double* list);
void incore_ri_integrals(const molecule& mol, const basis_record& basis, const basis_record& fit,
                         double* enuc, double* S, double* T, double* H, double* Vinv, double* B);
void incore_run();

} // namespace molvane
