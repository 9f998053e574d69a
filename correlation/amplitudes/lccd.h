// Local MP2 ("LMP2_N5") and local CCD ("LCCD") in Foster-Boys orbitals.
//
// lccd_run(keyword), collective, called by the dispatcher after the closed-shell reference:
//   1. node 0 prints "\n Nc=%2d No=%2d Nv=%3d N=%3d\n";
//   2. the records of the closed-shell front end (corr_closed_records, no singles; the vvvv group
//      for LCCD only) after "loc_Cno" (N x N: the core columns the canonical ones, then the
//      localised occupied and the localised virtual orbitals), ci.Qvo, ci.Tvvoo, ci.Zvvoo, and
//      on node 0 the domain records ci.Kvo, ci.Kvoo;
//   3. localize_orbitals on the active occupied and on the virtual orbitals of "Ca" separately
//      (dipole integrals "Sxyz"), so Foo and Fvv are full matrices;
//   4. motrans_closed on "loc_Cno" (level 2 for LMP2_N5, 4 for LCCD);
//   5. the domains (local_domains.h) with the cutoff `ci_ecut`;
//   6. LMP2_N5: lmp2_domain_solve with the SCF `iterations` as limit; LCCD: lccd_solve_r (at
//      most 64 passes); both with the input's convergence threshold;
//   7. node 0 writes "Energy" and "Ec";
//   8. for an LMP2_N5 gradient the relaxed density (lmp2_gradient.h). A gradient of LCCD is
//      refused before the reference (corr_routing.cpp).
//
// lmp2_domain_solve: preconditioned conjugate gradients on G(T) = R + A T = 0 with
//   A X = sym(2 X Fvv - 2 Foo X), (X Fvv)_ij^ab = sum_c X_ij^ac F_cb, (Foo X)_ij^ab =
//   sum_k X_ik^ab F_kj, sym(Z)_ij = (Z_ij + Z_ji^T) / 2, R and every image of A masked to the
//   pair domains (the amplitudes outside a pair domain stay zero). Preconditioner -G / D with
//   D = e_a + e_b - e_i - e_j; new directions A-conjugate to the last one. Each pass prints
//   " It=%2d: E=%16.12lf g=%7.1e\n" (E = <T|R> + <T|G>, the Hylleraas energy, g = sqrt<G|G>)
//   and " converged." once g <= tau; after the limit " no convergence!". When <X|A X> is zero
//   (nothing left to minimise, as with every domain empty) it stops there with the current
//   amplitudes and reports convergence. Then the density blocks: D2 := 2 (2 T - T^T), Doo :=
//   -2 sum T (2T - T^T) over k, a, b, Dvv := 2 sum over i, j, c, both symmetrised.
//   <X|Y> = sum X_ij^ab (2 Y_ij^ab - Y_ij^ba). With full domains in canonical orbitals the
//   first pass gives the MP2 amplitudes; in any orbitals the converged energy is the MP2 one.
//
// lccd_solve_r: "\n\n CCD:\n No=%2d, Nv=%3d, Nvvoo=%9d\n"; the start T = the MP2 amplitudes of
//   the full (non-diagonal) Foo and Fvv by the same conjugate gradients without domains, its
//   "     E(2)  =%14.10lf\n" (ccresp_doubles_cg); the amplitude iteration (cc_iteration.h) on
//   ccd_residual_r with the non-canonical Fock terms, 5 DIIS slots; " Total Energy = %15.8lf\n" and
//   the doubles of at least 0.1; then the CCD multipliers Z (start T / (1 + <T|T>), fixed shift E,
//   5 fresh DIIS slots) with ccd_response_residual_r (non-canonical).
//
// Tests: tests/e2e/test_local_cc.py (water/cc-pVDZ, frozen core: LMP2_N5 with full domains
// against psi4's conventional MP2 and LCCD against the canonical CCD to 1e-9; the recovered
// share with real domains; the printed lines on 1, 2 and 3 processes; the stops).
#pragma once

#include "correlation/amplitudes/cc_iteration.h"

#include <string_view>

namespace molvane {

void lccd_run(std::string_view keyword);

struct lmp2_domain_names {
  std::string_view Foo{"ci.Foo"}, Fvv{"ci.Fvv"}, eo{"ci.eo"}, ev{"ci.ev"}, R{"ci.Rvvoo"},
      T{"ci.Tvvoo"};
  std::string_view Doo{"ci.Foo"}, Dvv{"ci.Fvv"}, D2{"ci.Rvvoo"}; // density blocks out
  std::string_view domains{"ci.Kvoo"};                           // empty: no domains
};

// Results on node 0 (converged and passes on every node); *E_out := E_ref + E on node 0.
cc_iteration_result lmp2_domain_solve(const lmp2_domain_names& r, double E_ref, double* E_out,
                                      int No, int Nv, int n, double tau);

// The conjugate gradients of lmp2_domain_solve, also without domains (r.domains empty): `lines`
// hylleraas the pass lines of lmp2_domain_solve, progress those of ccresp_doubles_cg, none
// nothing but the limit line; `densities` the density blocks at the end; E_out may be null.
// Beyond the bare iteration: a (masked) right-hand side within tau ends at once with T = 0,
// converged (" converged." with printed lines); without printed pass lines a limit that ends it
// prints " The MP2 start did not converge in %d passes (g=%7.1e): the last amplitudes stand";
// a residual norm that is not a number stops the run ("The doubles equations of the localised
// orbitals diverge").
enum class cg_lines { none, hylleraas, progress };
cc_iteration_result lmp2_cg_solve(const lmp2_domain_names& r, double E_ref, double* E_out, int No,
                                  int Nv, int n, double tau, cg_lines lines, bool densities);

// The first-order doubles of full (non-diagonal) Fock blocks, the start of the non-canonical CC
// solvers (LCCD, LCCD+MP2, CCD&MP2): lmp2_cg_solve without domains, at most 32 passes, each
// printing " it=%2d: g=%7.1e\n" and " converged." once tau >= g.
cc_iteration_result ccresp_doubles_cg(const lmp2_domain_names& r, int No, int Nv, double tau);

cc_iteration_result lccd_solve_r(double E_ref, double* E_out, int No, int Nv, int n, double tau);

} // namespace molvane
