// LCCD+MP2: CCD of the first fragment embedded in MP2 of the whole molecule, in Foster-Boys
// orbitals, closed shells.
//
// Spaces: Nc frozen core orbitals; the large space of NO active occupied and NV virtual localised
// orbitals (N = Nc + NO + NV); the small space, the first No occupied and the first Nv virtual
// of them after both blocks are ordered by their population on the first fragment's M basis
// functions (the fragment's atoms come first, so its functions are 0 .. M-1). Upper-case record
// letters (O, V) name the large space, lower-case (o, v) the small one; a small pair block
// (i, j < No) is the leading Nv x Nv corner of the large block (rec_copy_pair_subblocks).
//
// lccd_mp2_run(keyword), collective, after the closed-shell reference:
//   1. node 0 prints " Nc=%2d NO=%2d NV=%3d N=%3d\n" and "       No=%2d Nv=%3d M=%3d\n";
//   2. the records ci.Cno_loc, the Fock blocks and integrals of motrans_local (level 4, no
//      singles), ci.TVVOO, ci.ZVVOO, ci.Tvvoo, ci.Zvvoo, freed newest first on return;
//   3. localize_orbitals on the active occupied and on the virtual orbitals of "Ca" apart;
//   4. corr_sort_by_population (local_domains.h) of both blocks on M, which prints "N=%d, M=%d",
//      "pop:" and the sorted populations; print_orbital_populations of both blocks ("pop:", the
//      atoms of the whole molecule);
//   5. motrans_local;
//   6. "LCCD+MP2": lccd_mp2_solve_r with the input's convergence;
//   7. node 0 writes "Energy" and "Ec";
//   8. for a gradient, once the amplitudes and multipliers converged (else the run stops): the
//      density blocks (lccd_mp2_density_r) over the records of the transformation (the large
//      blocks over FOO, FVV, RVVOO, the small ones in the small records), the relaxation
//      records, and the relaxed density of the nested spaces (nested_relaxed_density,
//      lmp2_gradient.h) through the half-transformed records of step 5 (only the small space
//      and the large pair block are back-transformed), with at most lccd_mp2_relax_limit
//      iterations of the Z-vector equations, whatever the SCF's limit.
// No = (alpha electrons of the first fragment) - (its frozen core), Nv = M - (its alpha
// electrons); with the whole molecule as the first fragment No = NO, Nv = NV and the method is
// LCCD. The dispatcher refuses before the reference a small space outside the large one (No >
// NO, Nv > NV, or an empty one) (corr_routing.cpp).
//
// lccd_mp2_residual_r (G from T, the large amplitudes TVVOO):
//   G = sym(R + 2 T FVV - 2 FOO T + P^T C(P T)),
// P T the small corner of every small pair block (Tvvoo), C the CCD couplings of ccd_residual_r
// beyond its Fock terms (oooo and vvvv ladders, rings, quadratic terms) on the small records
// minus E_s Tvvoo, E_s = <Rvvoo|Tvvoo> (printed "E(CCD)=%12.8lf\n"), P^T the corner put back;
// sym(X)_ij = (X_ij + X_ji^T) / 2. So the amplitudes outside the small corner see the MP2
// residual with the full local Fock blocks, the corner also the CCD terms of the small space.
// lccd_mp2_response_residual_r (G from T and the multipliers ZVVOO): the transpose of the
// Jacobian of that residual acting on Z, with the energy <T|R> as source:
//   G = sym(R + 2 Z FVV - 2 FOO Z + P^T[-s Rvvoo - E_s Zvvoo + J_C^T Zvvoo]),
// s = <Zvvoo|Tvvoo> and J_C^T the couplings of ccd_response_residual_r beyond its Fock terms.
//
// lccd_mp2_solve_r: "\n\n CCD:\n No=%2d, Nv=%3d, Nvvoo=%9d\n" (the small space); the start T =
//   the MP2 amplitudes of the full FOO, FVV (ccresp_doubles_cg), "     E(2)  =%14.10lf\n";
//   the amplitude iteration (cc_iteration.h) over the large space with the kernel energy E =
//   <T|R> (G unchanged), 5 DIIS slots, at most n passes, the line " it.%3d: E =..." after the
//   "E(CCD)=" line of its residual; " Total Energy = %15.8lf\n", the doubles of at least 0.1;
//   then the multipliers from Z = T / (1 + <T|T>) with the response residual (" it.%3d: G =",
//   5 fresh DIIS slots, at most n passes). Denominators from the diagonals ci.eo, ci.ev.
//   <X|Y> = sum X_ij^ab (2 Y_ij^ab - Y_ij^ba). With No = NO and Nv = NV the equations are those
//   of LCCD; with No = Nv = 0 those of MP2 (the energy of the start).
//
// Tests: tests/correlation/test_lccd_mp2.cpp (water/STO-3G in localised orbitals: the whole space
// as small space gives the CCD energy, an empty one the MP2 energy, a partial one lies between;
// the multiplier residual against the transposed central-difference Jacobian of the amplitude
// residual; the population order; the density blocks FOO, FVV and the pair block with its small
// corner as central differences of the Lagrangian; on 1, 2 and 3 processes);
// tests/e2e/test_local_cc.py (one
// water as fragment of itself equals CCD; the water dimer/cc-pVDZ with the donor as fragment lies
// between LCCD and MP2; the lines on 1, 2 and 3 processes; the stops);
// tests/e2e/test_local_gradient.py (the gradient: one water as its own fragment gives the LCCD
// gradient, the water dimer/STO-3G with the donor as fragment central differences of its
// energies, on 1, 2 and 3 processes).
#pragma once

#include "correlation/amplitudes/cc_iteration.h"

#include <string_view>

namespace molvane {

inline constexpr int lccd_mp2_relax_limit = 64;

void lccd_mp2_run(std::string_view keyword);

struct lccd_mp2_counts {
  int NO = 0, NV = 0, No = 0, Nv = 0;
  int n = 64;        // iteration limit of the amplitudes and of the multipliers
  double tau = 1e-6; // residual norm threshold
};

struct lccd_mp2_shape {
  int N = 0, Nc = 0, M = 0; // basis functions, frozen core, functions of the first fragment
  int natom = 0;            // atoms of the molecule (the population tables)
};

class record_stack;
// Steps 2 to 5 of lccd_mp2_run: the records (on the stack, freed with it), the localised and
// sorted orbitals, the population tables and the transformation. Collective.
void lccd_mp2_records(record_stack& rec, const lccd_mp2_shape& d, const lccd_mp2_counts& c);

// Collective; expects the records of lccd_mp2_run (FOO, FVV, eo, ev, RVVOO, the small
// integrals Roooo, Rvvoo, Rvovo, Rvvvv, the amplitudes TVVOO, ZVVOO, Tvvoo, Zvvoo) and creates
// its work records; *E_out := E_ref + E on node 0. The result is that of the amplitudes, with
// `converged` true only when the multipliers converged too.
cc_iteration_result lccd_mp2_solve_r(const lccd_mp2_counts& c, double E_ref, double* E_out);
void lccd_mp2_residual_r(const lccd_mp2_counts& c);
// The small corner of the residual, shared with CCD&MP2: the leading No x Nv part of T (NO x NV)
// into Tvvoo, then Gvvoo := Rvvoo + C(Tvvoo) - E_s Tvvoo (the couplings of ccd_residual_r beyond
// its Fock terms, E_s = <Rvvoo|Tvvoo> printed "E(CCD)=%12.8lf\n") written over the corner of G;
// the rest of G is left as it is. Needs the records of ccd_work_records (cc_closed.h).
void ccd_embedded_terms_r(std::string_view T, std::string_view G, int NO, int NV, int No, int Nv);

// The large-space records of the embedded residuals: those of LCCD+MP2 by default; CCD&MP2
// names its u-space records (ccd_mp2.h).
struct embedded_space_names {
  std::string_view T{"ci.TVVOO"}, Z{"ci.ZVVOO"}, G{"ci.GVVOO"}, R{"ci.RVVOO"}, Foo{"ci.FOO"},
      Fvv{"ci.FVV"}, eo{"ci.eo"}, ev{"ci.ev"};
};
void lccd_mp2_response_residual_r(const lccd_mp2_counts& c, const embedded_space_names& L = {});
// The multipliers of the amplitudes in L.T: Z := T / (1 + tt), then the fixed-shift iteration
// (no shift, source inside the residual, " it.%3d: G =" lines, k DIIS slots, at most c.n passes,
// threshold c.tau) on lccd_mp2_response_residual_r. Needs L.G and the records of
// ccd_work_records (cc_closed.h) and ci.Zvvoo beside the small integral records.
cc_iteration_result lccd_mp2_multipliers_r(const lccd_mp2_counts& c, const embedded_space_names& L,
                                           double tt, int k, std::string_view method);

// The density blocks of LCCD+MP2 over the large space, the derivatives of its Lagrangian
// <T|R> + <Z|G(T)> with respect to the Fock blocks and integrals of the large space: FOO, FVV
// and RVVOO as for MP2 with the multipliers (2 Z - Z^T + 2 T - T^T, -2 Z.T^ and 2 Z.T^
// symmetrised), and in the small corners the CCD blocks of ccd_density_r less its source term
// and the energy's, as the small residual has neither (the oooo, vovo and vvvv blocks are zero
// outside the corners). The records have the shapes of the integral records of motrans_closed
// with NO, NV at level 4; created by lccd_mp2_density_records, written by
// lccd_mp2_density_r after lccd_mp2_solve_r (it needs the records of lccd_mp2_run and
// overwrites the small integral records, Tvvoo and Zvvoo). With an empty Doooo name (Dvovo and
// Dvvvv unused) the small oooo, vovo and vvvv blocks stay in the small integral records
// ci.Roooo, ci.Rvovo, ci.Rvvvv (only the pair block gets its corner), the form the
// back-transformation of the nested spaces reads (motrans_density_local); it needs a non-empty
// small space. lccd_mp2_run's gradient writes the large blocks over FOO, FVV and RVVOO.
struct lccd_mp2_density_names {
  std::string_view DOO{"ci.DOO"}, DVV{"ci.DVV"}, Doooo{"ci.DOOOO"}, Dvvoo{"ci.DVVOO"},
      Dvovo{"ci.DVOVO"}, Dvvvv{"ci.DVVVV"};
};
void lccd_mp2_density_records(record_stack& rec, const lccd_mp2_density_names& d, int NO, int NV);
void lccd_mp2_density_r(const lccd_mp2_counts& c, const lccd_mp2_density_names& d,
                        const embedded_space_names& L = {});

} // namespace molvane
