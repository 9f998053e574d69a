// Attraction of the electrons to the nuclei (or to given charges) over screened primitive-pair
// lists: matrices, their relativistic-component and magnetic forms, contractions with densities
// (gradients, second derivatives, NMR sums) and derivative matrices.
//
// Charges: nucleus i of the molecule (or charge i of a charge record of the same form) is the
// distribution Z_i (g_i/pi)^(3/2) exp(-g_i |r - R_i|^2) with R_i = xyz, Z_i = charge (already
// reduced by a core potential) and g_i = nuc_a; g_i = 0 exactly is a point charge. The
// attraction operator is V = -sum_i Z_i erf(sqrt(g_i) r_i) / r_i (-Z_i / r_i for a point). The
// matrix members use the stored exponents; the contractions (gradients, second derivatives)
// treat every nucleus as a point when the molecule's point-nucleus flag is set. A nucleus of
// charge 0 contributes nothing and is skipped.
//
// Arrays (node 0 only): packed N x N matrices (P = N(N+1)/2 doubles, several P apart;
// antisymmetric ones in storage mode 2, linalg/storage.h); densities packed symmetric, their
// contraction sum_{mu nu} D_mu,nu M_mu,nu running over the whole matrix; gradient 3 doubles per
// atom; packed Hessian of order 3 atoms, coordinate 3 atom + axis.
//
// Work: the atoms are dealt to the nodes, one pair list per atom pair (t, s), t <= s, the
// potential of all charges summed into each record's Hermite vector before the matrix kernel
// (pair_frame.h); matrices are gathered on node 0 as strips, densities sent from node 0 as
// strips, contractions summed onto node 0.
//
// Collective: every node calls with the same molecule, basis, counts and threshold (the
// threshold of the pair-list builder). Timers as stated per group.
//
// Relativistic components (basis four = 1, second coefficient set): V the attraction matrix
// (set 1), G = <grad mu| V |grad nu> (set 2), and the z, x, y components of
// <grad mu x V grad nu> (packed antisymmetric, storage mode 2); a quarter of each further
// component enters.
//
// Checked against psi4 (V), libint2 (point and Gaussian nuclei), central differences of the
// matrices and translational invariance, component identities, and on 1, 2 and 3 processes
// (tests/integrals/test_nuclear_attraction*.cpp, test_pair_drivers_libint.cpp); the
// four-component forms against the real component forms with spin-free sets and central
// differences (test_pair_drivers_4c.cpp).
#pragma once

#include "chem/basis.h"
#include "chem/molecule.h"
#include "linalg/vec.h"

namespace molvane {

// ---- Matrices ("One-Electron Integrals") ---------------------------------------------------

// V += the attraction matrix of the nuclei of `mol`.
void int1e_nuclear_attraction(const molecule& mol, const basis_record& basis, double* V,
                              double threshold);

// out[k] = the attraction matrix of charge k of `charges` alone (charges.atoms matrices, written
// over; with no charge nothing is written).
void int1e_point_charge_attraction(const molecule& charges, const basis_record& basis, double* out,
                                   double threshold);

// ncomp = 1: out += V + G/4. ncomp = 2: out[0] = V, out[1] = G/4. ncomp = 5: out[0] = V,
// out[1..4] = a quarter of G and of the z, x, y cross components (written over). Another ncomp
// stops all nodes with a message.
void int1e_nuclear_attraction_comp(const molecule& mol, const basis_record& basis, double* out,
                                   int ncomp, double threshold);

// Four-component form over the spinor basis (basis four >= 2, functions as in int3c_coulomb.h):
// H += the large-component attraction matrix plus 1/4 of the small-component one (pair_matrix.h),
// packed Hermitian of order 2N.
void int1e_nuclear_attraction_4c(const molecule& mol, const basis_record& basis, cdouble* H,
                                 double threshold);

// Three packed antisymmetric matrices (x, y, z) added to: the first-order magnetic-field terms
// of V with London orbitals, M_c(mu, nu) = <mu| 1/2 ((R_nu - R_mu) x r)_c V |nu>, r from the
// origin.
void int1e_nuclear_attraction_magnetic(const molecule& mol, const basis_record& basis, double* out,
                                       double threshold);

// ---- Contractions ("One-Electron Gradient", "One-Electron 2nd Derivatives") -----------------

// gradient += d/dR sum D_mu,nu V_mu,nu (basis centres and nuclei moving together);
// nuclear_terms (may be null) += the part from moving the nuclei alone (fixed functions).
void int1e_nuclear_attraction_gradient(const molecule& mol, const basis_record& basis,
                                       const double* D, double* gradient, double* nuclear_terms,
                                       double threshold);

// gradient += d/dR of sum D (V + G/4) (ndens = 1), or of sum D_0 V + sum D_1 G/4 (ndens = 2,
// D_1 the second packed matrix). Another ndens stops all nodes with a message.
void int1e_nuclear_attraction_gradient_rel(const molecule& mol, const basis_record& basis,
                                           const double* D, double* gradient, int ndens,
                                           double threshold);

// gradient += d/dR of the contraction of the packed Hermitian D (order 2N) with the matrix of
// int1e_nuclear_attraction_4c, Re sum_{mu nu} D_mu,nu conj(H_mu,nu).
void int1e_nuclear_attraction_gradient_4c(const molecule& mol, const basis_record& basis,
                                          const cdouble* D, double* gradient, double threshold);

// hessian += second derivatives of sum D V.
void int1e_nuclear_attraction_2nd_derivatives_b(const molecule& mol, const basis_record& basis,
                                                const double* D, double* hessian, double threshold);

// hessian += second derivatives of the quantity of int1e_nuclear_attraction_gradient_rel.
void int1e_nuclear_attraction_2nd_derivatives(const molecule& mol, const basis_record& basis,
                                              const double* D, double* hessian, int ndens,
                                              double threshold);

// ---- Derivative matrices ("Coulomb-type 1st Derivatives") -----------------------------------

// out[3 (k - first) + c] += dV/dX_k,c for first <= k < first + count (3 count packed matrices;
// basis centres and nuclei moving together). The range must lie within the atoms.
void int1e_nuclear_attraction_1st_derivatives(const molecule& mol, const basis_record& basis,
                                              double* out, int first, int count, double threshold);
// The same for V + G/4.
void int1e_nuclear_attraction_1st_derivatives_b(const molecule& mol, const basis_record& basis,
                                                double* out, int first, int count,
                                                double threshold);

// ---- NMR shielding sums ("One-Electron Gradient") -------------------------------------------

// Points k < npts with exponents (null: point probes) carry unit charges, potential
// V_k = -erf(sqrt(g_k) r_k)/r_k. Paramagnetic: out[9k + 3d + c] += sum_{mu nu} D_d,mu,nu
// <grad mu x V_k grad nu>_c for three packed antisymmetric densities D_d (P apart).
// Diamagnetic: out[9k + 3r + c] += sum D_mu,nu T_rc(k)_mu,nu, T_rc the second-order magnetic
// operator of V_k with London orbitals (pair_matrix.h, member _d). out: 9 npts doubles.
void int1e_nmr_paramagnetic_sums(const basis_record& basis, const double* points,
                                 const double* exponents, const double* D, double* out, int npts,
                                 double threshold);
void int1e_nmr_diamagnetic_sums(const basis_record& basis, const double* points,
                                const double* exponents, const double* D, double* out, int npts,
                                double threshold);

} // namespace molvane
