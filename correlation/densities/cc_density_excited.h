// The response source and the density of one excited state of closed-shell CCSD (CCSDSD), from
// its right-hand and left-hand vectors U and V (cc_excited.h: <V|U> = 1, V M = E V, M U = E U).
//
// The state's energy E_ref + <V|M(T) U> is made stationary in the amplitudes by the Lagrangian
//   L = <V|M(T) U> + <Z|Omega(T)>,   Omega(T) = G(T) - E(T) T,
// Omega the CCSD amplitude equations of ccsd_residual_r (cc_response.h), M(T) U = d/dh G(T + hU)
// - <U|(F, R2)> T their Jacobian without -E(T) U. Since <V|M(T) U> = d/dh <V|Omega(T + hU)> +
// <V|U> E(T), both builders are derivatives along U of the ground-state ones:
//
// ccsdsd_source_r(r, u, z, No, Nv) (collective): the right-hand side Y = (z.Y1, z.Y2) of the
// multiplier equations Y + J^+ Z - E(T) Z = 0 of ccsd_response_solve_r, the gradient of
// <V|M(T) U> in T in the amplitude inner product:
//   Y = d/dh J(T + hU)^+ V + <V|U> (F, R2) - <U|(F, R2)> V,
// J^+ V the multiplier residual ccsd_response_residual_r with V as the multipliers, taken by the
// five-point difference of ccsdsd_along_u (exact: the residual is a polynomial of degree three in
// T) without its vvvv ladder, which does not depend on T (z.Zvo, z.Zvvoo carry the scaled V
// meanwhile and are left holding garbage; work records Avvoo, Bvvoo and the Q records of r,
// created and freed here).
//
// ccsdsd_density_r(d, r, u, No, Nv) (collective): adds to the density blocks of the CCSD density
// of (T, Z) the part of <V|M(T) U> beyond <V|U> dE(T)/dg: d/dh of the multiplier part of
// ccsd_density_r (its accumulate form) at T + hU with V as the multipliers, term by term
// (ccsd_density_along_r, cc_density_closed.h). Called after ccsd_density_r(T, Z) with
// accumulate 0 (whose energy terms are the <V|U> dE(T)/dg with <V|U> = 1), the blocks are the
// derivatives of the state's energy with respect to the Fock block, the integral records and the
// orbital energies, as the relaxation of the closed-shell front end reads them.
//
// Tests: tests/correlation/test_cc_excited.cpp (water/STO-3G: the source against the five-point
// difference of <V|M(T + kW) U> along a random W; 1, 2 and 3 processes); tests/e2e/
// test_cc_states.py (the state's analytic gradient, which contracts the relaxed density, against
// psi4 1.3.2 gradient('eom-ccsd'); the dipole against the field derivative of psi4's state
// energy).
#pragma once

#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_excited.h"
#include "correlation/amplitudes/cc_response.h"

namespace molvane {

// The density records ccsd_density_r writes (full oo and vv blocks).
struct ccsdsd_density_names {
  std::string_view Doo{"ci.Foo"}, Dvv{"ci.Fvv"}, Dvo{"ci.Fvo"}, Doooo{"ci.Roooo"},
      Dvooo{"ci.Rvooo"}, Dvvoo{"ci.Rvvoo"}, Dvovo{"ci.Rvovo"}, Dvvvo{"ci.Rvvvo"}, Dvvvv{"ci.Rvvvv"};
};

void ccsdsd_source_r(const cc_closed_names& r, const ccsdsd_names& u, const cc_response_names& z,
                     int No, int Nv);
void ccsdsd_density_r(const ccsdsd_density_names& d, const cc_closed_names& r,
                      const ccsdsd_names& u, int No, int Nv);

} // namespace molvane
