// Correlation kernels behind correlation codes 1 to 9: PW92 and VWN local
// correlation with their spin interpolations, PBE correlation, LYP and LYP
// without its gradient terms.
//
// The kernels take both spins' (regularised) variables (4 doubles each) and
// add the derivatives of the energy density they return, their factor
// included, into the nine blocks of xc_layout.h up to `order`; blocks above the
// order are not touched and may be null. Adding (never storing) lets two
// kernels accumulate into the same blocks.
//
// A local correlation energy per particle eps(rs, zeta) reports its
// derivatives in nine cells, in this order:
//   e_r, e_z, e_rr, e_rz, e_zz, e_rrr, e_rrz, e_rzz, e_zzz   (r = rs, z = zeta)
// Cells above the order are not written.
#pragma once

namespace molvane {

// PW92 fit G(rs) = -2A (1 + a1 rs) ln(1 + 1/(2A (b1 rs^1/2 + b2 rs + b3 rs^3/2 + b4 rs^2)))
// with its derivatives G', G'', G''' up to `order`.
double xc_pw92_fit(double rs, double A, double a1, double b1, double b2, double b3, double b4,
                   double& g1, double& g2, double& g3, int order);

// VWN fit V(rs) and its rs-derivatives: v[0..order] = V, V', V'', V'''.
void xc_vwn_fit(double* v, double rs, double A, double b, double c, double x0, int order);

// PW92 local correlation energy per particle with its derivative cells.
double xc_pw92_eps(double rs, double zeta, double* cells, int order);
// VWN with the RPA parameter set and the plain interpolation eP + f(zeta)(eF - eP).
double xc_vwn_rpa_eps(double* cells, double rs, double zeta, int order);
// VWN with parameter set V and the spin-stiffness interpolation of PW92.
double xc_vwn5_eps(double* cells, double rs, double zeta, int order);

// factor * rho * eps(rs, zeta) for variant 0 PW92, 1 VWN (RPA set), other VWN
// set V. Writes element 0 of each block only.
double xc_lda_correlation(const double* alpha, const double* beta, double* first_a, double* first_b,
                          double* second_aa, double* second_ab, double* second_bb,
                          double* third_aaa, double* third_aab, double* third_abb,
                          double* third_bbb, int variant, double factor, int order);

// PBE correlation rho (eps_PW92 + factor H).
double xc_pbe_correlation(const double* alpha, const double* beta, double* first_a, double* first_b,
                          double* second_aa, double* second_ab, double* second_bb,
                          double* third_aaa, double* third_aab, double* third_abb,
                          double* third_bbb, double factor, int order);

// factor * LYP; zero when either spin density is below 1e-10.
double xc_lyp(const double* alpha, const double* beta, double* first_a, double* first_b,
              double* second_aa, double* second_ab, double* second_bb, double* third_aaa,
              double* third_aab, double* third_abb, double* third_bbb, double factor, int order);

// LYP without its gradient terms; writes element 0 of each block only.
double xc_lyp_variant(const double* alpha, const double* beta, double* first_a, double* first_b,
                      double* second_aa, double* second_ab, double* second_bb, double* third_aaa,
                      double* third_aab, double* third_abb, double* third_bbb, int order);

// Diagnostic: prints the analytic first, second and third rs-derivatives of
// the VWN fit at rs and their differences from central differences of the
// next lower derivative (step 1e-4).
void xc_vwn_fit_check(double rs, double A, double b, double c, double x0);

} // namespace molvane
