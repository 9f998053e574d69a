// The integral and gradient passes of the Dirac-Coulomb Hartree-Fock model over the spinor
// basis of order n = 2 Nbasis (int1e_dirac.h; the basis carries four coefficient sets).
//
//   dhf_one_electron_integrals  timer "One-Electron Integrals"; prints "\n S,T,V Integrals:";
//                               S~ = S^LL + 1/2 T^SS, T~ (int1e_dirac_terms_b, the speed of
//                               light of rel_light_speed) and H = T~ + V (nuclear attraction,
//                               int1e_nuclear_attraction_4c), packed Hermitian on node 0;
//                               returns the nuclear repulsion energy (node 0).
//   dhf_two_electron_integrals  the integral step (eri_step.h) with four = 2: timers "integral
//                               estimates" and "Two-Electron Integrals", every node's
//                               four-component record (eri_store_4c, eri_record.h), the per-node
//                               counts (several processes), the total and " sparsity=%3.1lf",
//                               P (P + 1) / 2 over the stored values, P = n (n + 1) / 2.
//   dhf_one_electron_gradient   timer "One-Electron Gradient"; gradient (node 0, 3 per atom) :=
//                               the nuclear repulsion gradient + the W term of dS~ + the D terms
//                               of dT~ and dV. W is the negative energy-weighted density
//                               (-C_o F_oo C_o^H for Hartree-Fock).
//   dhf_two_electron_gradient   gradient += eri_grad_4c of the two-particle density stored in
//                               place of the integrals (dhf_fock.h).
//
// Collective: every node calls with the same arguments; matrices and gradient on node 0.
// Tests: tests/e2e/test_dhf.py (the energy of one-electron ions against the Dirac formula, the
// non-relativistic limit against psi4, the gradient against central differences).
#pragma once

#include "chem/basis.h"
#include "chem/molecule.h"
#include "linalg/vec.h"

#include <string_view>

namespace molvane {

double dhf_one_electron_integrals(const molecule& mol, const basis_record& basis, cdouble* S,
                                  cdouble* T, cdouble* H, double threshold);

// The records of `Molecule` and `Basis` (two_electron_integrals with four = 2).
void dhf_two_electron_integrals(std::string_view estimate_record, std::string_view integral_record,
                                double threshold);

void dhf_one_electron_gradient(const molecule& mol, const basis_record& basis, const cdouble* D,
                               const cdouble* W, double* gradient, double threshold);

void dhf_two_electron_gradient(const basis_record& basis, std::string_view density_record,
                               double* gradient, double threshold);

} // namespace molvane
