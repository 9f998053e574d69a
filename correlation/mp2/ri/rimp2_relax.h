// The orbital relaxation of the RI-MP2 density (coupled-perturbed Hartree-Fock on the
// density-fitted Fock response), the relaxed and energy-weighted AO densities and the gradient
// densities, for a closed shell (one spin standing for both, x = 1/2) or an unrestricted
// reference (per spin, x = 1).
//
// rimp2_relax(names, integrals, n, nc, na, nb, restrict, nfit, threshold, gradient) (collective),
// after the energy kernels left per spin s the amplitude density ri.Pmv<s> and the diagonal
// ri.p<s>, with the (m|no) integrals names.mno_a (mno_b) and the (m|oo), (m|vo) rows ri.Rmaa
// (ri.Rmbb), ri.Rmv<s> of all occupied orbitals of the spin; per spin, U its orbitals, e its
// energies:
//   Y = dE2/dC (N x N, orbital rows): the (m|vo) -> (m|no) back-transformation of ri.Pmv<s>
//     gives the virtual rows and its (m|no) -> (m|nn) contraction the occupied ones;
//   L[p][q] = x U_p . Y_q; the MO spin density: correlated occupied and virtual blocks
//     (L_pq - L_qp) / (2 (e_q - e_p)) off the diagonal (0 within 1e-6 in energy), x p on it;
//     core k - correlated j: -1/2 L[k][j] / (e_k - e_j);
//   the right-hand side z_ai = 1/2 (L[i][a] - L[a][i]) (core i: 1/2 L[i][a]) minus the vo block
//     of G_s(D) = J(D_a + D_b) - K(D_s) of those densities (closed: J(2 D) - K(D));
//   A x = z, (A x)_ai = (e_a - e_i) x_ai + [U^T G_s(D_x) U]_ai, D_x per spin sum x_ai (U_i U_a^T +
//     U_a U_i^T), both spins coupled through J, by preconditioned conjugate gradients
//     (e_a - e_i), at most 24 products, under the timer "CPHF Equations": node 0 prints
//     " CPHF Equations:" and per product " subspace %2d: g = %12.8lf, time = %7.1lf" (products so
//     far, residual norm, CPU seconds); converged when g <= threshold; a step that cannot be taken
//     (curvature or preconditioned residual not positive) ends them; not converged: the line
//     " CPHF equations not converged: g = %12.8lf" with the last g;
//   Dmo(a, i) = x_ai, Dmo(i, i) += 1; Da (Db) = U^T Dmo U, D = their sum (closed: 2 Da);
//   the energy-weighted density W = sum over spins (closed: twice) U^T Wmo U: Wmo = -1/4 (L + L^T)
//     in the correlated occupied and the virtual blocks, -1/4 L[k][j] core-correlated,
//     -1/2 L[i][a] virtual-occupied, minus the occupied block of U^T G_s(D_corr) U (D_corr the
//     relaxed densities without the reference), then -1/2 (e_p + e_q) Dmo(p, q) within the
//     occupied and the virtual blocks and -e_i Dmo(a, i) between them (the reference part
//     -sum e_i U_i U_i^T included);
//   with `gradient`: the separable three-index densities of the total reference D0 and D
//     (ri_gradient_coulomb_density over the data record) and of each spin's reference and
//     relaxed density (closed: the totals; ri_gradient_exchange_density into ri.Pmn<s>), the
//     amplitude density ri.Pmv<s> back-transformed into ri.Pmn<s> and all of it onto the data
//     record (the stored integrals are gone), their metric terms added to the MP2 term in the
//     packed record (node 0's work records ri.D0 [ri.D0a, ri.D0b]).
// The three-index integrals are read from the stored index and data records, or, with
// integrals.direct, recomputed (scf/scf_ri_direct.h with the names' molecule, bases, plan and
// table, integrals.four and .threshold), the (m|no) records then written by the direct pass:
// every J by scf_ri_coulomb_direct through node 0's DJ, dJ; the contractions with the integrals
// (the occupied rows of Y, the exchange) by the contracting pass, the exchange's after
// ri_apply_block_metric and negated; the gradient's separable part through DJ = (D, D0) and
// dJ = (c0, c_D - c0) (c = V^-1 gamma; PMM gains -1/4 (c0 c2^T + c2 c0^T), c2 that of
// 2 D - D0) for coulomb_type_gradient_fit with two densities, and the rest of the three-index
// density copied into mno_a (mno_b) for coulomb_type_gradient_mno over the occupied orbitals.
// Both give the same results to the integral threshold.
// Steps under the timers "Transformation (m|vo) -> (m|no)", "Transformation (m|no) -> (m|nn)",
// "Coulomb  Matrix" and "Exchange Matrix" (reported by the caller).
// The J of the densities by the stored fit (scf_ri_coulomb), K(D_s) U_o from the rows
// back-transformed with D_s (ri.Pmn<s>) and the block exchange ri_exchange_block_fit.
// Work records: node 0's ri.Ya, ri.Dna [ri.Yb, ri.Dnb], ri.FJnn, ri.Fna [ri.Fnb], then every
// node's ri.Pmna [ri.Pmnb], freed in reverse order. Returns the last residual norm (every node).
//
// Tests: tests/e2e/test_rimp2.py (the gradients of water, ethanol and the methyl radical against
// psi4 to 1e-6 Eh/bohr and against central differences of the energy, the relaxed dipoles of
// water, frozen core and all-electron, and ethanol against psi4 to 1e-6 au, the natural
// occupations summing to the electron count, 1 to 3 processes; direct against stored: energy,
// dipole and gradient to 1e-10, closed and unrestricted).
#pragma once

#include "scf/scf_ridft.h"

#include <functional>
#include <string_view>

namespace molvane {

struct rimp2_relax_names {
  std::string_view index{"IMNN"}, data{"VMNN"}, metric{"VMM"}, packed{"PMM"}, Ca{"Ca"}, Cb{"Cb"},
      ea{"ea"}, eb{"eb"}, Da{"Da"}, Db{"Db"}, D{"D"}, W{"W"};
  std::string_view mno_a{"ri.Rmna"}, mno_b{"ri.Rmnb"};
  // The integral-direct form's.
  std::string_view molecule{"Molecule"}, basis{"Basis"}, fit_basis{"Basis2"}, plan{"Kpr"},
      neighbours{"Krr"}, DJ{"DJ"}, dJ{"dJ"};
};

// Another fit of the same closed-shell relaxation (the pair-screened RI-MP2 of LEMP2_N3,
// correlation/local/rimp2_le_relax.h) replaces the fit-dependent steps; every hook is collective.
//   lagrangian(Y): adds dE2/dC to node 0's N x N record Y (row p = orbital p), in place of the
//     back-transformation and contraction of ri.Pmva;
//   response(J, Da, Dn, F, X): from node 0's AO density Da (packed) and Dn = dm^T U of the MO
//     density dm (N x N), node 0's packed J := J(2 Da) and the first na rows of F := -K(Da) U_o;
//     X, when not empty, names node 0's record of the vo vector x (element i nv + a) whose
//     density dm is, dm(a, i) = dm(i, a) = x_ai and zero elsewhere (the products of the
//     response iterations);
//   coulomb_vo(X, J) (optional): node 0's record J (element i nv + a) := [U^T J(2 Da) U]_ai for
//     the vo vector of node 0's record X; when given, the response iterations' products call
//     response with an empty J name (no J wanted) and take their J from it (the other responses
//     keep the AO J of response); it is called right after the response of the same X, so it may
//     take what that pass formed from X;
//   gradient(): after Da, D and W, the gradient densities (in place of the stored fit's);
//   release(): frees the hooks' records before the relaxation frees its own;
//   the response lines: title (" CPHF Equations:"), line (" subspace %2d: g = %12.8lf, time =
//     %7.1lf\n") and their timer ("CPHF Equations").
struct rimp2_relax_hooks {
  std::function<void(std::string_view)> lagrangian;
  std::function<void(std::string_view, std::string_view, std::string_view, std::string_view,
                     std::string_view)>
      response;
  std::function<void(std::string_view, std::string_view)> coulomb_vo;
  std::function<void()> gradient, release;
  const char* title = " CPHF Equations:\n";
  const char* line = " subspace %2d: g = %12.8lf, time = %7.1lf\n";
  const char* timer = "CPHF Equations";
};

double rimp2_relax(const rimp2_relax_names& names, const scf_ri_integrals& integrals, int n, int nc,
                   int na, int nb, int restrict, int nfit, double threshold, int gradient,
                   const rimp2_relax_hooks* hooks = nullptr);

} // namespace molvane
