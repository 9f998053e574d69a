// The exchange-correlation functional at one point of space.
//
// Point variables of one spin (4 doubles): rho_s, d rho_s/dx, d rho_s/dy,
// d rho_s/dz. A closed-shell caller passes half the total density as both
// spins. The derivative blocks are those of xc_layout.h.
#pragma once

#include "chem/functional.h"

namespace molvane {

// Evaluates the functional `f` at a point with spin variables `alpha` and
// `beta`: writes the exchange energy density `ex` (scaled by the record's
// DFT-exchange scale) and the correlation energy density `ec` and, up to
// `order` (0 energies only, 1, 2, 3), the derivative blocks of ex + ec with
// respect to the eight point variables. Blocks above the order are not touched
// and may be null. Each spin density first passes through the positive floor
// of `xc_spin_variables` with scale `c`; the derivatives are carried back to
// the caller's variables exactly. Unknown codes contribute nothing.
void xc_evaluate(const functional_record& f, const double* alpha, const double* beta, double& ex,
                 double& ec, double* first_a, double* first_b, double* second_aa, double* second_ab,
                 double* second_bb, double* third_aaa, double* third_aab, double* third_abb,
                 double* third_bbb, int order, double c);

// The regularised density F(rho; c) = c f(rho/c), x = rho/c: f = ln(e^x - x) for
// 1e-9 <= x < 36 (about x^2/2 for small x), f = x from 36 on, and below x = 1e-9 a quartic
// tail that keeps F and F' continuous and flattens to F' = 0 at rho = 0, below which F is the
// constant F(0), about half of F at x = 1e-9; so F is positive and non-decreasing for every
// rho, and all its derivatives vanish for rho <= 0. Writes F', F'', F''', F'''' to `dF`
// (4 doubles).
double xc_spin_variables(double rho, double* dF, double c);
// F(rho; c) of xc_spin_variables alone, with its bits.
double xc_spin_value(double rho, double c);

// Chain rules from derivatives with respect to the regularised variables
// (F(rho_s), F'(rho_s) g_s) to derivatives with respect to the caller's
// (rho_s, g_s), in place on the blocks of orders 1, 1-2 and 1-3. `alpha` and
// `beta` are the caller's point variables, `dF_a` and `dF_b` the four
// F-derivatives of each spin from `xc_spin_variables`.
void xc_chain_rule1(double* first_a, double* first_b, const double* alpha, const double* beta,
                    const double* dF_a, const double* dF_b);
void xc_chain_rule2(double* first_a, double* first_b, double* second_aa, double* second_ab,
                    double* second_bb, const double* alpha, const double* beta, const double* dF_a,
                    const double* dF_b);
void xc_chain_rule3(double* first_a, double* first_b, double* second_aa, double* second_ab,
                    double* second_bb, double* third_aaa, double* third_aab, double* third_abb,
                    double* third_bbb, const double* alpha, const double* beta, const double* dF_a,
                    const double* dF_b);

} // namespace molvane
