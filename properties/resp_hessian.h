// Analytic second derivatives of the density-fitted Kohn-Sham energy (exchange-correlation of
// the fitted density, fit in the Coulomb metric) by coupled-perturbed equations.
//
// Perturbations: NP = 3N + 3, the nuclear coordinates atom by atom (x, y, z), then the three
// components of a uniform field whose one-electron operator is minus the dipole integrals (the
// convention of the SCF's applied field: E(f) = E0 + f . mu). `Hessian` is the packed lower
// triangle over the NP perturbations: its leading 3N(3N+1)/2 elements are the Cartesian
// Hessian, the field rows hold d mu / dR (columns 0 .. 3N-1) and d2E/df2 = -alpha.
//
// The energy, per spin s with occupied coefficients C_s, D_s = C_s C_s^T, fit vectors
// g_s = (mn|K) D_s, c_s = V^-1 g_s (V the Coulomb metric), c = c_a + c_b:
//   E = sum_s tr(D_s h) + 1/2 g^T V^-1 g + Exc(c_a, c_b) + Enn,
// with the Kohn-Sham matrices F_s = h + J(f_s), f_s = c + V^-1 v_s, v_s = dExc/dc_s. Its
// second derivatives are
//   H_xy = d2E/dxdy at fixed D (explicit, minus tr(W d2S/dxdy))
//        - sum_s [tr(W1_x S1_y) + tr(W1_y S1_x)] + sum_s [X_x . Y_y + X_y . Y_x]
// with, per spin, S1 the occupied block of dS/dx in the orbitals, Y_x the right-hand side of
// the coupled-perturbed equations A X_x = -Y_x (virtual-occupied block of the first-order
// Kohn-Sham matrix at fixed orbitals, including the response to the density -C S1 C^T, minus
// dS/dx e_i) and W1_x its occupied block minus 1/2 (e_k + e_l) S1 plus half that response.
// Closed shells: the beta quantities equal the alpha ones (both sums doubled).
//
// The stages (collective: every node calls them in this order; node 0 holds the arrays and the
// store records, the integral and grid kernels share the work):
//   resp_hessian_integrals   the explicit terms into `Hessian`; the first-order fit vectors
//                            `da1`, `db1` and fitted potentials `fa1`, `fb1` at fixed density
//                            (NP Nfit each, field columns zero); the exchange-correlation
//                            kernel matrices `faa` (packed) and, open shells, `fbb` (packed)
//                            and `fab` (Nfit x Nfit, column-major: f_a += fab d_b).
//   resp_first_order_fock    `Y` (NP nvo) and `X` (zeroed), and the S1-W1 term of `Hessian`.
//   cphf_solve               `X` by a subspace iteration per batch of perturbations.
//   resp_dot_products        the X.Y term; `DipoleX` (9N) and `Polariz` (6, packed xx, yx, yy,
//                            zx, zy, zz).
// Vectors of orbital rotations: per spin the (nbf - n_occ) x n_occ block, element (a, i) at
// i (nbf - n_occ) + a, alpha then beta (closed shells: alpha only).
//
// resp_fock_response is the kernel of the first-order Kohn-Sham matrix: for K first-order
// occupied coefficient matrices Ca1 (nbf x Na each, Cb1 likewise) it forms D1 = C Ca1^T +
// Ca1 C^T, the fit vectors d = V^-1 (mn|K) D1, the potentials f_s = V^-1 (K d)_s + d_a + d_b
// and returns F1C_s = J(f_s) C_s (nbf x n_s each).
//
// With `four` = 1 (the scalar-relativistic model, scf/rel_scalar_dft.h) the same stages run with
// the model's operators: the metric S~ for S, T~ + V + G/4 for the one-electron Hamiltonian
// (integrals/one_electron/int1e_rel.h, nuclear_attraction.h), the one-component orbital
// products (product + 1/4 gradient product) in every three-index term, and the combined dipoles
// D~ as the field operator, whose explicit derivatives fill the field rows as for four = 0.
//
// Checked in tests/properties/test_resp_hessian.cpp, tests/e2e/test_dft_hessian.py and (four =
// 1) tests/e2e/test_rel_dft_hessian.py.
#pragma once

#include "chem/functional.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {

// What every stage needs, equal on every node.
struct resp_hessian_settings {
  functional_record functional;
  double threshold = 1e-10; // integral threshold (cutij[0])
  double tau = 1e-3;        // residual norm of the coupled-perturbed equations
  int four = 0, closed = 1;
  int natom = 0, na = 0, nb = 0, nbasis = 0, nfit = 0;
  int necp = 0;
  int iterations = 30; // M: a batch of K perturbations keeps at most K M trial vectors

  int np() const { return 3 * natom + 3; }
  int spins() const { return closed != 0 ? 1 : 2; }
  int batch() const { return closed != 0 ? 12 : 6; }
  std::int64_t nvo() const {
    return std::int64_t{nbasis - na} * na + (closed != 0 ? 0 : std::int64_t{nbasis - nb} * nb);
  }
};

void resp_hessian_integrals(const resp_hessian_settings& s);
void resp_first_order_fock(const resp_hessian_settings& s);
// True when every batch converged (the same on every node).
bool cphf_solve(const resp_hessian_settings& s);
void resp_dot_products(const resp_hessian_settings& s);

// Node 0 arrays of the first-order Kohn-Sham kernel (see above); other nodes pass anything.
// Collective.
void resp_fock_response(const resp_hessian_settings& s, const double* ca, const double* cb,
                        const double* ca1, const double* cb1, double* f1ca, double* f1cb, int k);

// Node 0: the atomic polar tensors of a dipole-derivative array (3 field components per
// nuclear coordinate, coordinate-major) on `out`.
void resp_print_polar_tensors(const double* dipole_x, int atoms, std::FILE* out = stdout);

// The four stages in order, after the SCF and its gradient.
void resp_analytic_hessian(const resp_hessian_settings& s);

} // namespace molvane
