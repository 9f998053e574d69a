// CCD&MP2: CCD in the virtual space v that a second basis represents, MP2 in the whole virtual
// space u of the orbital basis (v the leading Nv of the Nu virtual orbitals), closed shells; its
// energy and analytic gradient.
//
// ccd_mp2_run(keyword), collective, after the reference: node 0 prints
//   " Nc=%d No=%d Nv=%d+%d N=%d,%d\n" (Nc, No, Nv, Nu - Nv, N, N1); the records ci.Cno (the
//   orbitals of the two spaces), the Fock blocks ci.Fno, ci.Fnu, ci.Foo, ci.Fuu, ci.eo, ci.eu,
//   the integrals of motrans_two_space, ci.Tvvoo and ci.Tuuoo; motrans_two_space; then
//   ccd_mp2_solve_r with `ci_Niter`, the first `ci_ndiis` and the input's convergence; node 0
//   writes "Energy" and "Ec". With the second basis equal to the orbital basis v = u and the
//   orbitals are the canonical ones; with another (smaller) second basis of N1 functions
//   corr_second_virtual_space (corr_orbitals.h) builds ci.Cno: v the Nv = N1 - Nc - No virtual
//   directions the second basis represents best, then the rest of u, each block canonical
//   within itself (Fuu couples them). A second basis larger than the orbital basis, or one
//   without a virtual orbital, is refused before the reference (corr_routing.cpp).
//
// ccd_mp2_residual_r: G_u = sym(R_u + 2 T_u Fuu - 2 Foo T_u + P_v^T C(T_v)), where T_v is the
//   leading Nv x Nv corner of every pair block of T_u, C(T_v) the CCD couplings of ccd_residual_r
//   beyond the Fock terms (oooo and vvvv ladders, rings, quadratic terms) minus E_s T_v,
//   E_s = <R_v|T_v> (printed "E(CCD)=%12.8lf\n"), and P_v^T puts a v block into the corner of
//   the u block. With v = u the equations are those of CCD; an empty v would leave MP2, but the
//   transformation needs Nv >= 1 (the dispatcher refuses a second basis without a virtual
//   orbital).
//
// ccd_mp2_solve_r: "\n\n CCD+MP2: No=%d, Nv=%d,%d Nvvoo=%d,%d\n"; start T_u = the MP2
//   amplitudes of the full Fuu and Foo (ccresp_doubles_cg), "     E(2) =%14.10lf\n"; each pass the
//   residual, E = <T_u|R_u> (no quotient), the line " it.%3d: E=%14.10lf, T=%12.8lf,
//   G=%12.10lf\n" (E, sqrt<T|T>, sqrt<G|G>), converged when tau >= |G|, " no convergence!" after
//   the last pass otherwise; else DIIS over k slots (cc_diis) and T_u -= G_u / D.
//
// Tests: tests/correlation/test_ccd_mp2.cpp (water/STO-3G: the MP2 start, Nv = Nu gives the CCD
// of ccd_solve_r, Nv = 1 lies between; a second basis of six of the seven functions against the
// same model solved densely in spin orbitals, to 1e-9; on 1, 2 and 3 processes);
// tests/e2e/test_local_cc.py (water/cc-pVDZ: CCD&MP2 with the orbital basis as second basis
// equals CCD; cc-pVTZ with cc-pVDZ as second basis starts from the MP2 of cc-pVTZ; the lines on
// 1, 2 and 3 processes; the stops, among them a second basis larger than the orbital basis);
// tests/e2e/test_local_gradient.py (the gradient with the orbital basis as second basis is the
// CCD gradient; with STO-3G as second basis of cc-pVDZ it matches central differences of the
// energies; 1, 2 and 3 processes).
#pragma once

#include "correlation/amplitudes/cc_iteration.h"
#include "correlation/dispatch/corr_settings.h"

#include <string_view>

namespace molvane {

void ccd_mp2_run(std::string_view keyword);

struct ccd_mp2_counts {
  int No = 0, Nv = 0, Nu = 0;
  int n = 1, k = 5; // iteration limit, DIIS slots
  double tau = 1e-6;
};

struct ccd_mp2_shape {
  std::string_view keyword;
  int N = 0, N1 = 0, Nc = 0; // orbital and second basis, frozen core
  // The overlaps of the second basis with the orbital basis (N x N1) and with itself (packed),
  // read when N1 != N; for a gradient with N1 != N the derivatives of the energy with respect
  // to them (N x N1 and packed N1 x N1, corr_second_space_response) are written to Wfp, Wpp.
  std::string_view Sfp{"proj_Sfp"}, Spp{"proj_Spp"}, Wfp{"proj_Wfp"}, Wpp{"proj_Wpp"};
};

// The records, the two spaces, the transformation and the solver of ccd_mp2_run; returns the
// total energy on node 0 (the records are freed on return). With `gradient` (the settings of a
// gradient run) the relaxed density follows: a converged solve (else the run stops), the
// multipliers (lccd_mp2_multipliers_r over u with k slots and the limit n; unconverged they stop
// the run), the density blocks (lccd_mp2_density_r), the back-transformation over ci.Cno, with a
// second basis smaller than the orbital basis the response of the split of the virtual space
// (the energy depends on v, not on rotations within v or within the rest of u: the Lagrangian
// of the rebuilt virtual orbitals becomes that of the canonical ones, and the weights of the
// second basis's overlaps go to Wfp and Wpp), and the relaxation (nested_relaxed_density:
// hf_response in the canonical orbitals with at most $ci iterations= passes), leaving "D", "W"
// and the two-particle density in the integral record.
double ccd_mp2_energy(const ccd_mp2_shape& d, const ccd_mp2_counts& c, double E_ref,
                      const corr_settings* gradient = nullptr);

void ccd_mp2_residual_r(int No, int Nv, int Nu);
cc_iteration_result ccd_mp2_solve_r(const ccd_mp2_counts& c, double E_ref, double* E_out);

} // namespace molvane
