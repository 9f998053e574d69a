// One excited state of closed-shell CCSD (CCSDSD): the right-hand eigenvector U = (U1, U2) of the
// CCSD state matrix, singles and doubles of the closed-shell shapes (U2 in the tau convention of
// the stored CCSD doubles, cc_closed.h).
//
// The state matrix M is the derivative of the CCSD amplitude equations G(T) - E(T) T = 0 at the
// converged amplitudes (G the residual of ccsd_residual_r in (T1, tau), E(T) = <T|(F, R2)> the
// energy of the iteration's quotient), without the term -E U that shifts every root alike:
//   M U = d/dh G(T + h U) at h = 0  -  <U|(F, R2)> T.
// The residual is a polynomial of degree four in the amplitudes, so the five-point difference
//   d/dh G = [8 (G(T + hU) - G(T - hU)) - (G(T + 2hU) - G(T - 2hU))] / (12 h)
// is exact up to rounding (h = 0.25 for a unit U); T is put back afterwards. The eigenvalues of M
// are the EOM-CCSD excitation energies plus the CCSD correlation energy, so that E_ref + E with
// the SCF energy as E_ref is the total energy of the state. (The derivative of G alone has other
// eigenvalues for the states that the energy term couples to the ground state.)
//
// ccsdsd_right_product_r (collective): G := M U, with the work records of ccsd_residual_r.
//
// ccsdsd_state_solve_r (collective): from the singles in Uvo (a CIS vector): U1 normalised in the
// closed-shell product <X|Y> = 2 sum X1 Y1 + sum X2 (2 Y2 - Y2^T); the doubles guess U2 := -G2 /
// D2 with G = M (U1, 0); node 0 prints "\n T1=%10.8lf, T2=%10.8lf, E2=%10.8lf\n\n" (the norms of
// U1 and U2 and <U2|G2>); U normalised. Each pass: G := M U, E := <U|G>, G -= E U, |G|;
// " it.%3d: E =%14.10lf, G =%12.10lf"; converged when tau >= |G|; otherwise DIIS over the k newest
// passes (" diis:"), U -= G / D, U normalised; " no convergence!" after n passes. Then
// " Total Energy = %15.8lf" (E_ref + E), " T1 = %10.7lf, T2 = %10.7lf" (the weights of the two
// parts, their squares adding to 1) and the largest singles and doubles of U. Returns E_ref + E
// on node 0.
//
// Tests: tests/correlation/test_cc_excited.cpp (water/STO-3G: the states against EOM-CCSD of a
// determinant reference, the product against the residual's central difference and zero for
// U = 0, the doubles guess of zero singles; 1 to 3 processes); tests/e2e/test_cc_states.py
// (water/cc-pVDZ against psi4 1.3.2 eom-ccsd).
#pragma once

#include "correlation/amplitudes/cc_closed.h"

#include <string_view>

namespace molvane {

struct ccsdsd_names {
  std::string_view Uvo{"ci.Uvo"}, Uvvoo{"ci.Uvvoo"};
};

void ccsdsd_right_product_r(const cc_closed_names& r, const ccsdsd_names& u, int No, int Nv);

cc_iteration_result ccsdsd_state_solve_r(const cc_closed_names& r, const ccsdsd_names& u,
                                         double E_ref, int No, int Nv, int n, int k, double tau);

} // namespace molvane
