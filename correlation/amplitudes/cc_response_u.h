// Open-shell (unrestricted) response (multiplier) equations of CCD and CCSD, the perturbative
// singles of CCD4S and CCD4ST and the singles terms of their densities. Records, counts and the
// inner product as in cc_open.h; the multipliers Z1a, Z1b, Zaa, Zbb, Zab (and the ba image Zba) in
// the names of cc_open_names.
//
// With the amplitude residual G(T) of ccd_residual_u or ccsd_residual_u and V = the vvoo
// integrals (and the Fock blocks Fvo for CCSD), the amplitude equations are Omega(T) = G(T) -
// <T|V> T = 0. The multipliers solve
//   Y + J^+ Z - <T|V> Z = 0,
// J^+ the transpose, in the open-shell inner product, of the Jacobian of G(T) - <T|V> T at the
// converged T without its -<T|V> Z part, which the iteration adds as its fixed shift x = <T|V>.
// For Y = V they make the Lagrangian <T|V> + <Z|Omega(T)> stationary in T. For CCSD the
// variables are those of ccsd_residual_u: the singles and tau, so Z2 is the multiplier of tau.
//
// ccd_response_residual_u(r, oa, ob, va, vb, vvvv), collective: G2 += J^+ Z2 (G holds Y on
//   entry): -<Z2|T2> R, the ba images Tba, Zba and Rvvooba rebuilt, the CID-like terms of Z2
//   (the stored ladder with vvvv 1), the quadratic CCD terms with the ring and hole intermediates
//   of T and R applied to Z, then of T and Z applied to R; same-spin blocks antisymmetrised.
// ccd_response_solve_u(r, y, c), collective: "\n\n E1(CCD):\n No=%2d,%2d, Nv=%3d,%3d\n"; the
//   work records of ccd_solve_u; Z2 := Y2 / (e_i + e_j - e_a - e_b); the fixed-shift iteration
//   with five DIIS slots (" it.%3d: G =%12.10lf\n"), the AO ladder of Z through Znn, Ynn when
//   c.ladder is set (the stored one needs the vvvv names, as the amplitude drivers do). An
//   unconverged solve prints " no convergence!" and leaves the Z of its last pass; the result
//   tells it.
// ccsd_response_residual_u(r, oa, ob, va, vb, vvvv), collective: (G1, G2) += J^+ (Z1, Z2) of
//   CCSD: -<Z|T> (F, R); the ba images; the CISD-like terms of Z (stored ladder with vvvv 1);
//   the terms through the dressed doubles A = tau - 2/3 t1 t1 and the doubles accumulator U (the
//   work records r.A*, r.U*, r.Q*); the quadratic CCD terms as for CCD; the singles terms of the
//   oooo intermediates of two T1 with Z2 and the integrals; same-spin blocks antisymmetrised.
// ccsd_response_solve_u(r, y, c, start), collective: "\n\n E1(CCSD):\n No=%2d,%2d, Nv=%3d,%3d\n";
//   the cost-class timers and "CCSD Response"; the work records A, U, Q, G; start 1 (y given):
//   Z := Y / D per block, start 0: Z := T / (1 + <T|T>); the shift <T|V> with V = (F, R)
//   whatever y is; the fixed-shift iteration as for CCD, on the singles and doubles blocks.
//
// ccd4s_singles_term_u(r, y, oa, ob, va, vb, E), collective: the first-order singles of the
//   converged CCD doubles, G1 = -1/2 Rvooo T2 + 1/2 Rvvvo T2 per spin block (the singles part of
//   the CCSD residual at T1 = 0, in the work records r.G1a, r.G1b made here), T1 := G1 / (e_i -
//   e_a), E := sum T1 G1 = E(4)1 (node 0), and y.aa, y.bb, y.ab := the derivative of E(4)1 in T2
//   in the open-shell inner product (<Y2|X2> = dE X2): 4 Rvvvo T1 - 4 Rvooo T1 in the same-spin
//   blocks (antisymmetrised), 2 (..) in ab. Tba is rebuilt. The caller adds R for the
//   right-hand side of E1(CCD).
// cc_singles_density_terms_u(d, r, oa, ob, va, vb, full, accumulate), collective: with w =
//   accumulate (0 or 1), every target := w target + its singles part: full 0: the diagonals
//   d.Doa -= sum_a t_ai^2, d.Dva += sum_i t_ai^2 (and beta), full 1: the full blocks -T1 T1^T
//   and T1^T T1; the vooo blocks -Taa T1a, -Tbb T1b, -2 Tab T1b, -2 Tba T1a and the vvvo
//   blocks Taa T1a, Tbb T1b, 2 Tab T1a, 2 Tba T1b (the shapes of the integral blocks). Tba is
//   rebuilt.
//
// cc_open_dot(X, Y, oa, ob, va, vb): the open-shell inner product on node 0 (singles left out
// when X.a is empty); collective.
//
// Tests: tests/correlation/test_cc_response_u.cpp (methyl-like water cation and the closed shell
// run unrestricted, STO-3G and cc-pVDZ: the residual against the transposed central-difference
// Jacobian of Omega, Z = 0, the ba images, the solver's Lagrangian stationarity and its lines,
// the closed-shell multipliers in spin-blocked form, E(4)1 and its doubles term against central
// differences and the closed-shell values, the density terms' flags; on 1, 2 and 3 processes) and
// tests/e2e/test_cc_open_energy.py (CCD4S and CCD4ST through the front end).
#pragma once

#include "correlation/amplitudes/cc_open.h"

#include <string_view>

namespace molvane {

// Singles a, b and doubles aa, bb, ab of one kind (the right-hand side of the response equations
// by default).
struct cc_open_rhs {
  std::string_view a{"ci.Fvoa"}, b{"ci.Fvob"};
  std::string_view aa{"ci.Rvvooaa"}, bb{"ci.Rvvoobb"}, ab{"ci.Rvvooab"};
};

// The one-particle targets (diagonal vectors or full blocks) and the vooo and vvvo density blocks
// of the singles terms.
struct cc_open_density_names {
  std::string_view Doa{"ci.doa"}, Dob{"ci.dob"}, Dva{"ci.dva"}, Dvb{"ci.dvb"};
  std::string_view Pvoooaa{"ci.Pvoooaa"}, Pvooobb{"ci.Pvooobb"}, Pvoooba{"ci.Pvoooba"},
      Pvoooab{"ci.Pvoooab"};
  std::string_view Pvvvoaa{"ci.Pvvvoaa"}, Pvvvobb{"ci.Pvvvobb"}, Pvvvoba{"ci.Pvvvoba"},
      Pvvvoab{"ci.Pvvvoab"};
};

double cc_open_dot(const cc_open_rhs& X, const cc_open_rhs& Y, int oa, int ob, int va, int vb);

void ccd_response_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb, int vvvv);
cc_iteration_result ccd_response_solve_u(const cc_open_names& r, const cc_open_rhs& y,
                                         const cc_open_counts& c);
void ccsd_response_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb, int vvvv);
cc_iteration_result ccsd_response_solve_u(const cc_open_names& r, const cc_open_rhs& y,
                                          const cc_open_counts& c, int start);

void ccd4s_singles_term_u(const cc_open_names& r, const cc_open_rhs& y, int oa, int ob, int va,
                          int vb, double& E);
void cc_singles_density_terms_u(const cc_open_density_names& d, const cc_open_names& r, int oa,
                                int ob, int va, int vb, int full, int accumulate);

} // namespace molvane
