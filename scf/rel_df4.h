// The four-component fitted-density Kohn-Sham model (Hamiltonian code `four` = 3): its Fock
// build, its SCF with DIIS on the commutator, and its analytic nuclear gradient.
//
// Spinor basis of order n = 2 `Nbasis` (int1e_dirac.h: every function of `Basis` gives two
// spinor functions, each a large component with its small component of fixed coefficients);
// every matrix over it is packed Hermitian complex (m = n (n + 1) / 2 elements). Spinors: n
// complex columns of n coefficients (column c at c n), the first Nel occupied (one electron
// each). The model:
//   S  = S~ (int1e_dirac_terms)         H = T~ + V (int1e_dirac_terms_b, the speed of light of
//                                            rel_light_speed; int1e_nuclear_attraction_4c)
//   b  = (D | k) over the fitting functions k (int3c_coulomb_fit_rhs_4c: large plus 1/4 small)
//   c  = M^-1 b (M the Coulomb metric of `Basis2`, factorised once per SCF)
//   E  = Re tr(D H) + 1/2 c.b + Ex(c/2, c/2) + Ec(c/2, c/2) + Enn
//   F  = H + sum_k f_k J_k,  f = c + M^-1 w,  w = dE_xc/d(c/2) of one spin (grid_xc_fit_vector)
// with the exchange-correlation of the fitted density, closed-shell form (both spins c/2), on
// the accurate grid, which every Fock build adapts to the fitted density when `grid_adapt` is
// on (grid_build_and_integrate_fit; off, the grid of the record is used as it is: the numerical
// Hessian and the tests of the gradient hold it fixed) and writes back to `Grid`.
//
// rel_df4_scf (collective): S and H once; the starting spinors of `Ca` made orthonormal in S
// (orthonormalize_metric_complex: the spinor guess is, the spinors of another structure are
// not) and kept as the frame Q0 of the error vectors. Iteration it = 0, 1, ...:
//   k = min(it + 1, 8) DIIS pairs, slot l = it mod 8;
//   D = Q_occ Q_occ^H (`df4.D`); the Fock build prints "H=%14.8lf" (Re tr(D H)), "J=%14.8lf"
//   (1/2 c.b), " grid: %8d" (points of the accurate grid), "E=%14.8lf"; writes `d` (c), `fa`
//   (f) and the grid weights `grid_W`;
//   F to Fock slot l; the commutator G = X Y^H - Y X^H with X = Q0^H S Q_occ, Y = Q0^H F Q_occ
//   (in the orthonormal frame Q0, D'F' - F'D') to error slot l, g = sqrt(sum |G_ij|^2) over the
//   stored triangle; " It=%2d: E=%22.15e g=%8.1e" (`Energy` written);
//   the loop ends here after the iteration that follows convergence, and at the iteration limit
//   (then, when g <= `convergence`, with " converged!"); otherwise the DIIS weights of the k
//   pairs (B_ij = Re sum conj(G_j) G_i over the stored triangles, diis_solve), "w:" and the k
//   weights in one row; F = sum w_i F_i; F' = Q^H F Q diagonalised (dhf_subspace_canonicalise
//   over all n spinors), Q := Q U, `Ca`, `ea` written, "e:" and the n spinor energies one a
//   row; g <= `convergence` prints " converged!" and makes the next iteration the last.
//   A run that ends without " converged!" prints " no convergence!". So the printed energy,
//   `Energy`, `df4.D`, `d` and `fa` always belong to the spinors in `Ca`.
// Afterwards `df4.W` = -sum_{i < Nel} e_i q_i q_i^H; `ESCF` = `Energy`; `scf_Gmax`[0] = the last
// g; `EJ`, `Ex`, `Ec`, `Enn`, `ET` (Re tr(D T~)) and `Ev` (Re tr(D V)) of the last Fock build.
// The DIIS history (eight Fock and eight error matrices) lives in the store (`df4.FI`,
// `df4.GI`, freed on return); `df4.D` and `df4.W` stay for the gradient.
//
// rel_df4_gradient (collective): `Gradient` from the records the SCF left: nuclear repulsion,
// W dS~ + D dT~ + D dV under "One-Electron Gradient" (dhf_one_electron_gradient); the
// three-index term of D with f and the metric term of (c/2 - f, c) under "Coulomb-type
// Gradient"; the exchange-correlation term of the fitted densities c/2 on `Grid` (partition by
// `atomic_d`) under "Ex. - Corr.  Gradient".
//
// rel_df4_check (collective, before the guess): refuses with a message a functional with exact
// exchange or of the fitted model forms (scf_dft_functional_refusal), core potentials, a fit
// other than the Coulomb metric, no fitting basis, an applied field, an iteration limit below 1
// (which would leave no density for `df4.W` and the gradient), an open shell (Na != Nb: the
// exchange-correlation term has no spin density) and a spinor count not above Nel.
//
// Tests: tests/engine/test_rel_df4.cpp (the energy terms, the gradient against central
// differences on a fixed grid, the non-relativistic limit, on 1 to 3 processes);
// tests/e2e/test_rel_df4.py (end to end: the printed lines, DIIS slots, Kramers pairs, limits,
// refusals, the gate).
#pragma once

#include "chem/functional.h"
#include "linalg/vec.h"

#include <string_view>

namespace molvane {

struct rel_df4_names {
  std::string_view molecule = "Molecule", basis = "Basis", fit = "Basis2", grid = "Grid";
  std::string_view weights = "grid_W", atomic = "atomic_d", orbitals = "Ca", energies = "ea";
  std::string_view D = "df4.D", W = "df4.W", d = "d", f = "fa", gradient = "Gradient";
  std::string_view fock_slots = "df4.FI", error_slots = "df4.GI";
};

struct rel_df4_settings {
  functional_record functional;
  int nel = 0, n = 0, iterations = 30, adapt = 1;
  double threshold = 1e-10, convergence = 1e-6;
};

struct rel_df4_result {
  double energy = 0, gmax = 0; // every node
  bool converged = false;
};

void rel_df4_check(const functional_record& functional, int necp, int fit, int nfit, bool field,
                   int iterations, int na, int nb, int n);
rel_df4_result rel_df4_scf(const rel_df4_names& r, const rel_df4_settings& s);
void rel_df4_gradient(const rel_df4_names& r, const rel_df4_settings& s);

// The kernels of the loop (calling node; matrices as above).
// W = -sum_{i < nel} e_i q_i q_i^H.
void rel_df4_weighted_density(const cdouble* Q, const double* e, cdouble* W, int n, int nel);
// G (packed, m elements) = X Y^H - Y X^H, X = Q0^H S Q_occ, Y = Q0^H F Q_occ; returns g.
double rel_df4_commutator(const cdouble* Q0, const cdouble* Q, const cdouble* S, const cdouble* F,
                          cdouble* G, int n, int nel);

} // namespace molvane
