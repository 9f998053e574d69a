// The NDDO one-electron matrices that rest on overlaps of Slater functions, and the
// contractions of their first derivatives into the gradient. Layouts, numbering and the
// molecule view: nddo_atoms.h. All integrals use nG = na word 0 of the row atom's element.
//
// Block builders (A the row atom, B the column atom; d = 0 the value, 1 the three derivatives
// with respect to A, -1 the ten overlap-and-moment blocks of nddo_sto_overlap):
//   nddo_block_diag        nbf x nbf, zero but the diagonal: h[l] (flag 1) or f0[l] (flag 0)
//   nddo_block_overlap     <a|b> with zeta = ah; the moments of one atom with zeta = av
//   nddo_block_kinetic     ct_A[la] ct_B[lb] <a|-1/2 nabla^2|b>, zeta = at
//   nddo_block_resonance   beta <a|b>: beta = (bh_A + bh_B)/2, zeta = ah (flag != 0), or
//                          beta = (f0_A + f0_B)/2, zeta = a0 (flag 0); beta = 0 computes nothing
//   nddo_block_core_overlap  nbf_A x ncf_B: <a|c> sqrt(-ec) for the core shells c of B (for
//                          l = 0..3, k < nc[l]: exponent ac[l][k], n = nr[l] - nc[l] + k, nr[L]
//                          for l > L; components of one shell together), a with zeta = ah
//
// Entry points (packed matrices; "adds" = in/out):
//   nddo_guess_hamiltonian   diag(f0) blocks and the f0/a0 resonance blocks
//   nddo_overlap             S, one-centre blocks included (unit blocks to the expansion)
//   nddo_overlap_grad        adds 2 sum X dS/dR
//   nddo_kinetic             T; with flag != 0 the one-centre blocks are zero
//   nddo_kinetic_grad        adds 2 sum X dT/dR
//   nddo_core_projector      adds Pr = -sum_c ec_c |c><c| over all cores; with flag != 0 each
//                            one-centre block leaves out its own atom's cores
//   nddo_core_projector_grad adds d(sum X Pr)/dR
//   nddo_resonance           adds the beta blocks of atom pairs; with flag != 0 also diag(h)
//   nddo_resonance_grad      adds 2 sum X dbeta/dR
//   nddo_dipole_integrals    <mu|x|nu>, <mu|y|nu>, <mu|z|nu> about the origin
//   nddo_electronic_moments  subtracts the electronic dipole and second moments of the packed
//                            density D (all blocks with flag != 0, one-centre blocks only with
//                            flag 0)
#pragma once

#include "semiempirical/nddo/nddo_atoms.h"

namespace molvane {

void nddo_block_diag(double* out, const nddo_element_record& e, int flag);
void nddo_block_overlap(double* out, const double* A, const double* B,
                        const nddo_element_record& ea, const nddo_element_record& eb, int d);
void nddo_block_kinetic(double* out, const double* A, const double* B,
                        const nddo_element_record& ea, const nddo_element_record& eb, int d);
void nddo_block_resonance(double* out, const double* A, const double* B,
                          const nddo_element_record& ea, const nddo_element_record& eb, int flag,
                          int d);
void nddo_block_core_overlap(double* out, const double* A, const double* B,
                             const nddo_element_record& ea, const nddo_element_record& eb, int d);

void nddo_guess_hamiltonian(double* H, const nddo_molecule& mol);
void nddo_overlap(double* S, const nddo_molecule& mol);
void nddo_overlap_grad(const double* X, double* gradient, const nddo_molecule& mol);
void nddo_kinetic(double* T, int flag, const nddo_molecule& mol);
void nddo_kinetic_grad(const double* X, double* gradient, const nddo_molecule& mol);
void nddo_core_projector(double* P, int flag, const nddo_molecule& mol);
void nddo_core_projector_grad(const double* X, double* gradient, const nddo_molecule& mol);
void nddo_resonance(double* H, int flag, const nddo_molecule& mol);
void nddo_resonance_grad(const double* X, double* gradient, const nddo_molecule& mol);
void nddo_dipole_integrals(double* dipole, const nddo_molecule& mol);
void nddo_electronic_moments(const double* D, double* moments, int flag, const nddo_molecule& mol);

} // namespace molvane
