// The analytic nuclear gradient and the relaxed dipole of a TDDFT excited state (tddft.h) of the
// density-fitted Kohn-Sham model, by orbital relaxation (Z-vector) of the followed state.
//
// Notation per spin: C = (C_o, C_v) the orbitals, e their energies, Delta_ia = e_a - e_i; u the
// followed state's vector left in `td.XI` (Z_s / sqrt(Omega), times 1/sqrt(2) restricted), so
// that P = X + Y = sqrt(Delta) u and M = X - Y = Omega u / sqrt(Delta); Q = Delta P - Omega M;
// D_P = C_v P C_o^T + C_o P^T C_v^T the transition density; K[.] the response kernel of
// resp_kernel_fit and G the second-order exchange-correlation matrix of resp_kernel3_fit of D_P.
// MO matrices are packed over all orbitals (oo block rows and columns 0 .. no-1, vv block
// no .. n-1, vo block rows no .. n-1 with columns 0 .. no-1); vectors (i, a) at i nv + a, the
// beta block after the alpha one.
//
// Node-0 operations (the other nodes return at once), alpha always, beta unless restricted:
//   tddft_difference_density  T_ab = 1/2 sum_i (P_ia P_ib + M_ia M_ib), T_ij = -1/2 sum_a (..)
//                             into slot 0 of the density records; W_ab = 1/4 sum_i (P_ia Q_ib +
//                             Q_ia P_ib), W_ij likewise over a, minus 1/2 (e_p + e_q) T_pq, into
//                             the energy-weighted records.
//   tddft_rhs_second_order    W_oo -= 1/4 C_o^T G C_o; R := 1/2 C_v^T G C_o (the first write).
//   tddft_rhs_kernel          with K = K[D_P]: R += K_vv P - P K_oo; W_vo := -1/2 P K_oo (set).
//   tddft_rhs_difference      with K = K[T in AO]: R += 2 C_v^T K C_o.
//   tddft_mo_to_ao            C (D_mo + 1 on the first `occ` diagonal elements) C^T of each spin
//                             into its output record; a total record receives 2 alpha
//                             (restricted) or alpha + beta.
//   tddft_z_insert            T_vo := 1/2 Z; W_vo -= 1/2 e_i Z_ai.
//   tddft_w_kernel            W_oo -= C_o^T K C_o (K = K[relaxed difference density]).
//   tddft_w_to_ao             W_ii -= e_i over the occupied diagonal, then C W C^T into the output
//                             (2 alpha restricted, alpha + beta otherwise).
// tddft_z_trial_density and tddft_z_products (tddft.h) apply A + B = Delta + C_v^T K[.] C_o.
//
// tddft_relaxed_density (collective), the stage that tddft_run enters with its gradient flag:
// prints "\n Energy Gradient for State %2d, E=%11.8lf\n" (the excitation energy), builds T, W
// and R, solves (A + B) Z = -R with resp_subspace_linear (one kernel evaluation per iteration,
// " iter=%2d: g=%10.8lf" with the subspace size and the residual norm; at most `kmax` vectors,
// after which one line says that the relaxed density is not converged), and leaves for the
// gradient, per spin (alpha only when restricted):
//   Da/Db  slot 0 the relaxed excited-state density (AO), slot 1 the ground-state density
//          C_o C_o^T, slot 2 the transition density D_P;
//   da/db  slot 1 the fit coefficients of the relaxed difference density, slot 2 those of D_P;
//   fa/fb  slot 1 the potential coefficients of K[relaxed difference density], slot 2 those of
//          K[D_P], slot 3 those of the second-order exchange-correlation term;
//   D the total relaxed density and W the total energy-weighted matrix (with its sign, like the
//   SCF's). Timers "Response Equations", "Coulomb-type Integrals", "Numerical Integration",
//   "Matrix Multiply". No `td.` record is left (`td.XI` is freed too).
//
// tddft_gradient (collective; node 0 reads the records): the gradient of ESCF + Omega into
// `Gradient` and the dipole of the relaxed density into `Dipole`: nuclear repulsion; W dS + D dT
// + D dV (and an applied field's term) under "One-Electron Gradient", core potentials under
// "ECP Gradient" when the molecule has them; the three-index and fit-metric terms of the three
// density/fit-vector pairs per spin under "Coulomb-type Gradient"; the exchange-correlation term
// of f(d0) + f'(d0).d1 + 1/4 d2.f''(d0).d2 on the moving grid under "Ex. - Corr.  Gradient".
// On the scalar-relativistic SCF (`four` 1, scf/rel_scalar_dft.h) the one-electron part is
// one_electron_gradient_terms_rel (W dS~ + D dT~ + D d(V + G/4)) and the three-index terms take
// the one-component products (int3c_coulomb_fit_gradient), as the kernels of the response do.
//
// Tests: tests/properties/test_tddft_gradient.cpp (the operations against plain loops, the zero
// and restricted cases, the Z-vector residual, 1 and 3 processes), tests/e2e/test_tddft_gradient.py
// (central differences of ESCF + Omega, the relaxed dipole against a finite field, 1 to 3
// processes, the unrestricted form, an excited-state optimisation); the scalar-relativistic form
// in tests/engine/test_tddft_fixed_grid.cpp and tests/e2e/test_rel_dft.py.
#pragma once

#include "properties/tddft.h"

#include <string_view>

namespace molvane {

// The records the relaxed-density stage fills (the set-up sizes them for theory TDDFT).
struct tddft_density_records {
  std::string_view da = "Da", db = "Db", d = "D", w = "W";
  std::string_view fit_da = "da", fit_db = "db", fit_fa = "fa", fit_fb = "fb";
};

void tddft_difference_density(std::string_view dens_a, std::string_view dens_b,
                              std::string_view w_a, std::string_view w_b,
                              const tddft_orbitals& orbitals, std::string_view vector, double omega,
                              int nbasis, int na, int nb, bool restricted);
void tddft_rhs_second_order(std::string_view g_a, std::string_view g_b,
                            const tddft_orbitals& orbitals, std::string_view w_a,
                            std::string_view w_b, std::string_view rhs, int nbasis, int na, int nb,
                            bool restricted);
void tddft_rhs_kernel(std::string_view k_a, std::string_view k_b, const tddft_orbitals& orbitals,
                      std::string_view w_a, std::string_view w_b, std::string_view rhs,
                      std::string_view vector, int nbasis, int na, int nb, bool restricted);
void tddft_rhs_difference(std::string_view k_a, std::string_view k_b,
                          const tddft_orbitals& orbitals, std::string_view rhs, int nbasis, int na,
                          int nb, bool restricted);
// `total` empty: no total record.
void tddft_mo_to_ao(std::string_view total, std::string_view out_a, std::string_view out_b,
                    const tddft_orbitals& orbitals, std::string_view mo_a, std::string_view mo_b,
                    int nbasis, int occ_a, int occ_b, bool restricted);
void tddft_z_insert(std::string_view dens_a, std::string_view dens_b, std::string_view w_a,
                    std::string_view w_b, const tddft_orbitals& orbitals, std::string_view solution,
                    int nbasis, int na, int nb, bool restricted);
void tddft_w_kernel(std::string_view k_a, std::string_view k_b, const tddft_orbitals& orbitals,
                    std::string_view w_a, std::string_view w_b, int nbasis, int na, int nb,
                    bool restricted);
void tddft_w_to_ao(std::string_view out, const tddft_orbitals& orbitals, std::string_view w_a,
                   std::string_view w_b, int nbasis, int na, int nb, bool restricted);

// Solves (A + B) Z = -R for the R in `rhs` into `solution` (Z = 0 when the solver takes no
// vector from R), with the work records `td.Xa`, `td.Ya` (and unless restricted `td.Xb`,
// `td.Yb`) of one packed matrix each in place; returns the number of kernel evaluations.
int tddft_z_solve(const tddft_settings& s, int kmax, std::string_view rhs,
                  std::string_view solution);

// `s` as tddft_run had it; omega the followed state's excitation energy, kmax the subspace limit.
void tddft_relaxed_density(const tddft_settings& s, double omega, int kmax,
                           const tddft_density_records& r = {});

struct tddft_gradient_settings {
  functional_record functional;
  double threshold = 1e-10;    // cutij[0]
  int restrict = 1;            // restricted (closed-shell singlet) run
  bool ecp = false;            // the molecule has core potentials
  double field[3] = {0, 0, 0}; // node 0
  int four = 0;                // 1: the scalar-relativistic Hamiltonian (no core potentials)
};
void tddft_gradient(const tddft_gradient_settings& s, const tddft_density_records& r = {});

} // namespace molvane
