// The orbital response of Dirac-Coulomb MP2 and its relaxed, energy-weighted densities
// (dhf_mp2.h), on node 0 but for the two-electron matrices G (dhf_fock.h, collective).
//
// C_n all n spinor vectors, C_o the first nocc (core included), C_v the other nv = n - nocc;
// e the orbital energies; matrices in the orbital basis packed Hermitian; virtual-occupied
// arrays x(a, i) at i nv + a. From the Lagrangian intermediate Y (n x n) and the diagonal po of
// the energy pass, L = C_n^H Y:
//   D'(p, q) = -(L(p, q) - conj(L(q, p))) / (2 (e_p - e_q)) for p < q (0 when |e_p - e_q| <=
//              1e-10, degenerate pairs), D'(p, p) = po(p), its virtual-occupied block 0;
//   W'(p, q) = -1/4 (L + L^H)(p, q) in the occupied and the virtual block, W'(i, a) = -1/2
//              L(i, a) for occupied i and virtual a;
//   r(a, i)  = 1/2 (conj(L(i, a)) - L(a, i)) - [C_v^H G(C_n D' C_n^H) C_o](a, i).
// The response A x = r, A x = (e_a - e_i) x + C_v^H G(C_v x C_o^H + C_o x^H C_v^H) C_o, is
// solved by conjugate gradients preconditioned with 1 / (e_a - e_i), the real products
// Re <u, v>; each step prints " it=%2d: g=%12.10lf" (g = |r|) and the loop stops at the first
// g <= convergence, or at the limit with " response not converged: g=%12.10lf" (the densities
// then approximate). A zero right-hand side ends it at once with x = 0.
// Then x is the virtual-occupied block of D', D = C_n D' C_n^H, and with D'' = D' plus 1 on the
// occupied diagonal
//   W'(oo) -= C_o^H G(D) C_o,  W'(k, i) -= 1/2 (e_i + e_k) D''(k, i) (k <= i, both occupied or
//   both virtual),  W'(j, a) -= e_j D''(j, a),  W = C_n W' C_n^H.
// For zero amplitudes D' = 0 and W' = -e_i on the occupied diagonal: the Hartree-Fock W.
//
// Tests: tests/scf/test_dhf_mp2.cpp (the blocks for zero amplitudes, degenerate energies, the
// zero right-hand side) and the MP2 gradient of tests/e2e/test_dhf_mp2.py.
#pragma once

#include "linalg/vec.h"

#include <string_view>

namespace molvane {

struct dhf_response_settings {
  int n = 0, nocc = 0;
  double convergence = 1e-6;
  int limit = 30;
};

// Collective. Y, po, C, e on node 0; D (correction, packed), W (packed) and the SCF density
// C_o C_o^H (packed) written on node 0.
void dhf_mp2_relaxed_densities(const dhf_response_settings& s, std::string_view integrals,
                               const cdouble* Y, const double* po, const cdouble* C,
                               const double* e, cdouble* D, cdouble* W, cdouble* scf_density);

// The node-0 operations.
// D', the starting W' (packed) and the right-hand side r from L = C^H Y.
void dhf_mp2_lagrangian_blocks(cdouble* Dp, cdouble* Wp, cdouble* r, const cdouble* Y,
                               const cdouble* C, const double* po, const double* e, int n,
                               int nocc);
// out(p, q) for p <= q from the dense L: the D' rule above over every pair.
void dhf_pairwise_density(cdouble* out, const cdouble* L, const double* po, const double* e,
                          double threshold, int n);
// out = C M C^H (M and out packed).
void dhf_mo_to_basis(cdouble* out, const cdouble* C, const cdouble* M, int n);
// out = C_v x C_o^H + C_o x^H C_v^H (packed).
void dhf_vo_matrix_to_basis(cdouble* out, const cdouble* C, const cdouble* x, int n, int nocc);
// out := beta out + alpha C_v^H M C_o (M packed; beta 0 does not read out).
void dhf_basis_to_vo(cdouble* out, const cdouble* M, const cdouble* C, double alpha, double beta,
                     int n, int nocc);
// M(a, i) := x(a, i), so M(i, a) = conj(x(a, i)) (M packed).
void dhf_insert_vo_block(cdouble* M, const cdouble* x, int n, int nocc);
// y := beta y + alpha x f, f = 1 / (e_a - e_i) for mode < 0, e_a - e_i otherwise.
void dhf_vo_denominator(cdouble* y, const cdouble* x, const double* e, double alpha, double beta,
                        int nocc, int nv, int mode);
// W' completed from G(D) (packed, spinor basis) and D'.
void dhf_mp2_weighted_density(cdouble* Wp, const cdouble* Dp, const double* e, const cdouble* GD,
                              const cdouble* C, int n, int nocc);

} // namespace molvane
