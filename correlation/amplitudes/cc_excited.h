// One excited state of closed-shell CCSD (CCSDSD): the right-hand eigenvector U = (U1, U2) of the
// CCSD state matrix, singles and doubles of the closed-shell shapes (U2 in the tau convention of
// the stored CCSD doubles, cc_closed.h).
//
// The state matrix M is the derivative of the CCSD amplitude equations G(T) - E(T) T = 0 at the
// converged amplitudes (G the residual of ccsd_residual_r in (T1, tau), E(T) = <T|(F, R2)> the
// energy of the iteration's quotient), without the term -E U that shifts every root alike:
//   M U = d/dh G(T + h U) at h = 0  -  <U|(F, R2)> T.
// The eigenvalues of M are the EOM-CCSD excitation energies plus the CCSD correlation energy, so
// that E_ref + E with the SCF energy as E_ref is the total energy of the state. (The derivative
// of G alone has other eigenvalues for the states that the energy term couples to the ground
// state.)
//
// ccsdsd_right_product_r (collective): G := M U: the terms of ccsd_residual_r in its order, each
// once for every amplitude factor U replaces (the intermediates of T built with U in the other
// factor and those of U with T), the effective doubles A = tau - 2 t1 t1, then -<U|(F, R2)> T;
// work records Avvoo and the Q records (cc_closed_work_records).
//
// ccsdsd_left_product_r (collective): G := V M, the transpose of M in the closed-shell product,
// <V M|U> = <V|M U> for all U and V: the terms of the E1(CCSD) multiplier residual
// (ccsd_response_residual_r) in its order with V as the multipliers, without its right-hand side
// and norm term, A = tau - 2 t1 t1, then -<V|T> (F, R2); the same work records.
//
// ccsdsd_along_u (collective): the difference along U of a polynomial f in T of the given degree
// (four at most): for the points T + s U (degree three or four: the five-point difference, s = h,
// -h, 2h, -2h with the weights (8, -8, -1, 1) / (12 h); degree two or less: the central
// difference, s = h, -h with the weights (6, -6) / (12 h); h = 0.25) calls at(w) with T moved
// there and w the point's weight, so that the sum of w f(T + s U) is d/dh f(T + h U) at h = 0,
// exact for such polynomials; T is put back afterwards (work records ci.T0vo, ci.T0vvoo).
//
// ccsdsd_doubles_guess_r (collective): G2 := sym(Fvo U1 + 2 Rvvvo U1 - 2 Rvooo U1), the doubles
// that the singles U1 make at T = 0 (zero for U1 = 0).
//
// ccsdsd_state_solve_r (collective): from the singles in Uvo (a CIS vector): U1 normalised in the
// closed-shell product <X|Y> = 2 sum X1 Y1 + sum X2 (2 Y2 - Y2^T); the doubles guess U2 := -G2 /
// D2 with G2 of ccsdsd_doubles_guess_r; node 0 prints "\n T1=%10.8lf, T2=%10.8lf, E2=%10.8lf\n\n"
// (the norms of U1 and U2 and <U2|G2>); U normalised. Each pass: G := M U, E := <U|G>, G -= E U,
// |G|; " it.%3d: E =%14.10lf, G =%12.10lf"; converged when tau >= |G|; otherwise DIIS over the k
// newest passes (" diis:"), U -= G / (D - w), U normalised, where w = E - <T|(F, R2)> is the
// excitation energy of the pass (kept within [0, g - 0.1], g the smallest singles denominator)
// so that the step divides by the diagonal of M less its eigenvalue; " no convergence!" after n
// passes. Then " Total Energy = %15.8lf" (E_ref + E), " T1 = %10.7lf, T2 = %10.7lf" (the weights of
// the two parts, their squares adding to 1) and the largest singles and doubles of U. Then the
// left-hand vector, for the right-hand energy E_R fixed: V := U; each pass G := V M, E := <U|G>
// (printed only), G -= E_R V, the same iteration line and test, DIIS on a fresh history, V -= G /
// (D - w) with the w of E_R, V := V / <V|U>; nothing printed after it. On return <U|U> = 1 and
// <V|U> = 1; the right result holds E (E_ref + E is the state's total energy) and the left one the
// last |G| of V M - E_R V and its passes (node 0).
//
// Tests: tests/correlation/test_cc_excited.cpp (water/STO-3G: the states against EOM-CCSD of a
// determinant reference, the left vector's eigenvalue equal to the right one and <V|U> = 1, the
// left product as the transpose of the right one on random vectors, the doubles guess of zero
// singles; 1 to 3 processes); tests/e2e/test_cc_states.py
// (water/cc-pVDZ against psi4 1.3.2 eom-ccsd).
#pragma once

#include "correlation/amplitudes/cc_closed.h"

#include <functional>
#include <string_view>

namespace molvane {

struct ccsdsd_names {
  std::string_view Uvo{"ci.Uvo"}, Uvvoo{"ci.Uvvoo"}, Vvo{"ci.Vvo"}, Vvvoo{"ci.Vvvoo"};
};

struct ccsdsd_state_result {
  cc_iteration_result right, left;
};

void ccsdsd_doubles_guess_r(const cc_closed_names& r, std::string_view U1, std::string_view G2,
                            int No, int Nv);
void ccsdsd_along_u(const cc_closed_names& r, const ccsdsd_names& u, int No, int Nv,
                    const std::function<void(double)>& at, int degree);
void ccsdsd_right_product_r(const cc_closed_names& r, const ccsdsd_names& u, int No, int Nv);
void ccsdsd_left_product_r(const cc_closed_names& r, const ccsdsd_names& u, int No, int Nv);

ccsdsd_state_result ccsdsd_state_solve_r(const cc_closed_names& r, const ccsdsd_names& u,
                                         double E_ref, int No, int Nv, int n, int k, double tau);

} // namespace molvane
