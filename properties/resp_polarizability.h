// Frequency-dependent linear response of a closed-shell density-fitted Kohn-Sham ground state
// to the three electric-dipole perturbations, contracted with the electric-dipole,
// magnetic-dipole and electric-quadrupole (second-moment) operators.
//
// Response vectors: two halves of no nv doubles, element (i, a) at i nv + a (occupied outer,
// virtual fastest); x1 belongs to +w, x2 to -w. With Delta the orbital-energy gaps and K the
// fitted response kernel of resp_kernel_fit (restricted: Coulomb of the singlet density plus
// exchange-correlation), the operator is
//   y1 = C_v^T K[D] C_o + (Delta + w) x1,   y2 = C_v^T K[D] C_o + (Delta - w) x2,
//   D  = 1/2 (C_v (x1 + x2) C_o^T + its transpose),
// and the solutions of A x_u = -b_u (b_u the dipole block of field u in both halves) come from
// resp_subspace_linear. The tensors (u the field of the solution) are second derivatives of
// the energy, as in the `Polariz` of the analytic Hessian and of the DIPOLE task, so the
// dipole-dipole one is minus the polarisability (statically -4 b (Delta + 4K)^-1 b):
//   a_uv       = 2 (x1_u . b1_v + x2_u . b2_v)
//   G_uv       = 2 (x1_u . h1_v - x2_u . h2_v)    h the magnetic-dipole blocks
//   A_u,vw     = 2 (x1_u . q1_vw + x2_u . q2_vw)  q the second-moment blocks
// The magnetic blocks come from field-dependent (London) basis functions:
//   h_u = C_v^T F1_u C_o - C_v^T S1_u C_o diag(e_o),
// F1_u the field derivative of the one-electron operator plus the Coulomb-type term of the
// fitted ground potential, S1_u that of the overlap (packed antisymmetric, storage mode 2).
//
// Records (node 0): vector-set records of length c = 2 no nv, vector k at 8 k c; packed
// matrices P = N(N+1)/2 apart. Every function is collective unless said; node 0 alone reads
// and writes records.
//
// Result `Polariz`: 33 doubles per frequency at 33 f: a packed (xx, yx, yy, zx, zy, zz), G
// (9, operator index outer: G_uv at 3 v + u), A (18, component vw outer in the order xx, xy,
// yy, xz, yz, zz, field u inner).
//
// Tests: tests/properties/test_resp_polarizability.cpp, tests/e2e/test_polarizability.py.
#pragma once

#include "chem/functional.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace molvane {

struct pol_records {
  std::string_view molecule = "Molecule", basis = "Basis", fit = "Basis2", grid = "Grid";
  std::string_view ca = "Ca", ea = "ea", inv_a = "invA", da = "da", db = "db", fa = "fa";
  std::string_view weights = "grid_W";
};

struct pol_settings {
  functional_record functional;
  double threshold = 1e-10;  // integral threshold (cutij[0])
  double convergence = 1e-6; // residual norm of the response equations
  int no = 0, nbasis = 0, nfit = 0;
  int max_vectors = 120; // the largest subspace of one frequency (records sized by it)
  // The SCF took its exchange-correlation from the density matrix (fitxc=0): the fitted kernel
  // takes the spin floor of xc_kernel_cache (xc_fit_services.h), as TDDFT's does. Same on
  // every node.
  bool matrix_xc = false;
};

// The whole evaluation: header, one block per frequency (node 0's `frequencies`, hartree),
// `Polariz`, timer "Dynamic Polarizabilities". A frequency at or above the smallest gap is
// refused before any work.
void resp_dynamic_polarizabilities(const pol_records& r, const pol_settings& s,
                                   std::span<const double> frequencies);

// C_v^T M C_o of the dipole matrices x, y, z (three vectors of `dipoles`) and of the second
// moments in packed tensor order xx, xy, yy, xz, yz, zz (six vectors of `moments`); the first
// half of each vector, and the second as well when `both`.
void pol_property_rhs(std::string_view molecule, std::string_view basis, std::string_view ca,
                      std::string_view dipoles, std::string_view moments, int no, bool both,
                      double threshold);

// Three packed antisymmetric matrices each: the field derivative of the overlap (`overlap`)
// and of the one-electron operator plus the Coulomb-type term of the fit potential `fa`
// (`operator_out`).
void pol_magnetic_matrices(std::string_view molecule, std::string_view basis, std::string_view fit,
                           std::string_view overlap, std::string_view operator_out,
                           std::string_view fa, double threshold);

// The three magnetic-dipole blocks h_u (see above) into `out` (first half, and the second when
// `both`; with `both` false the vectors are no nv long).
void pol_magnetic_rhs(std::string_view overlap, std::string_view operator_in, std::string_view ca,
                      std::string_view ea, std::string_view out, int no, int n, bool both);

// Packed densities D of vectors first .. first + count - 1 of `trial` at slots 0 .. count - 1.
void pol_trial_densities(std::string_view density, std::string_view ca, std::string_view trial,
                         int n, int no, int first, int count);

// The products y1, y2 of the same vectors from the kernel matrices at slots 0 .. count - 1,
// written at the vectors' positions of `product`.
void pol_products(std::string_view kernel, std::string_view ca, std::string_view ea,
                  std::string_view trial, std::string_view product, double omega, int n, int no,
                  int first, int count);

// Node 0: out[i ns + j] = 2 (x1_j . o1_i + sign x2_j . o2_i) for operator i < nop and solution
// j < ns, each vector two halves of nvo.
void pol_response_tensor(std::string_view solutions, std::string_view operators, double* out,
                         std::int64_t nvo, double sign, int ns, int nop);

} // namespace molvane
