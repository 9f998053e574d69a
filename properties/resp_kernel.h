// The response kernel of the density-fitted Kohn-Sham model applied to batches of trial
// densities, for the excited-state and polarisability iterations and the relaxed densities of
// the excited-state gradient.
//
// Trial densities X: k packed symmetric matrices over the orbital basis per spin, one after
// another in one record per spin (alpha, beta); the outputs have the same shape. With A the
// Coulomb metric of the fitting functions (record `inv_a`, the packed factor of packed_solve),
// c^s = A^-1 (X^s|K) the fitted first-order density of spin s and w^s = grid_xc_kernel_fit of
// (c^a, c^b) at the ground fitted densities (records `ground_a`, `ground_b`):
//
//   resp_kernel_fit   Y^s_mn = sum_K (mn|K) (c^a + c^b + A^-1 w^s)_K
//                     the first-order Kohn-Sham matrix of the fitted model (Coulomb of the
//                     total first-order density plus exchange-correlation of spin s): the
//                     derivative of the fitted Kohn-Sham matrices along (X^a, X^b);
//   resp_kernel3_fit  Y^s_mn = sum_K (mn|K) (A^-1 w3^s)_K, w3 = grid_xc_kernel3_fit, the
//                     second derivative of the exchange-correlation part along the same
//                     density (the Coulomb part is linear).
//
// Restricted (closed shell): only the alpha records are read and written (the beta trial
// record, `ground_b` and the beta output are never touched); the beta density stands equal to
// the alpha one, so the Coulomb part is that of twice the trial density (the singlet kernel).
//
// The optional coefficient records: resp_kernel_fit writes the first vector's c^a, c^b and
// potential coefficients (c^a + c^b + A^-1 w^s) under coef_da, coef_db, coef_fa, coef_fb (all
// four names or none); resp_kernel3_fit writes its A^-1 w3^s under coef_fa, coef_fb (both or
// neither; coef_da and coef_db are not used). Nfit doubles each, written from offset 0.
//
// The exchange-correlation term is integrated on the accurate grid (fine != 0, weights
// points[0] of the grid) or the coarse one, with the functional given; `four` 0 takes the plain
// three-index integrals, any other value one component of the relativistic ones. Every node
// makes the same call; node 0 alone reads and writes records. One pass of three-index
// integrals for the right-hand sides, one grid pass and one pass for the matrices serve all k
// densities. Timers "Coulomb-type Integrals", "Numerical Integration".
//
// Tests: tests/properties/test_resp_kernel.cpp (central differences of the fitted Kohn-Sham
// matrices and of the kernel, batches, zero trials, restricted records, 1 and 3 processes).
#pragma once

#include "chem/functional.h"
#include "dft/xc_integration/xc_fit_services.h"

#include <string_view>

namespace molvane {

struct resp_kernel_records {
  std::string_view molecule = "Molecule", basis = "Basis", fit = "Basis2", grid = "Grid";
  std::string_view out_a, out_b, trial_a, trial_b;
  std::string_view inv_a = "invA", ground_a = "da", ground_b = "db";
  // Optional: all four or none.
  std::string_view coef_da, coef_db, coef_fa, coef_fb;
  std::string_view weights = "grid_W";
};

// `cache`, when given, keeps the functional's second derivatives at the ground densities
// between the calls of one response solve (xc_kernel_cache of xc_fit_services.h): every call
// with it must name the same ground densities, grid, weights, functional and spin form.
void resp_kernel_fit(const resp_kernel_records& r, const functional_record& functional,
                     double threshold, int four, int restricted, int k, int fine,
                     xc_kernel_cache* cache = nullptr);

void resp_kernel3_fit(const resp_kernel_records& r, const functional_record& functional,
                      double threshold, int four, int restricted, int k, int fine);

} // namespace molvane
