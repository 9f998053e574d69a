// Closed-shell correlation with rotated orbitals in place of singles amplitudes: CC0D (Brueckner
// coupled-cluster doubles: the orbitals rotated until the CCSD singles residual at T1 = 0
// vanishes) and MP2S (first-order doubles, the orbitals rotated until the singles residual of
// those doubles vanishes).
//
// Every pass starts from the orbitals at entry B ("cc.Bno", fixed for the run) and the
// accumulated rotation parameters: C := B exp(K) (corr_rotate_orbitals, K[o][c] = t_oc,
// K[v][c] = t_vc, K[v][o] = t_vo), then D0 := the density of the first Nc + No orbitals, the
// closed-shell Fock matrix and the reference energy E0 of that determinant from the stored AO
// integrals (sint_jk_separate, scf_fock_energy; E0 includes the nuclear repulsion "Enn"), the MO
// Fock blocks and integrals (motrans_closed, print 0: level 4 for CC0D, 3 for MP2S), the
// residuals, and a DIIS step on the rotations and the doubles followed by the denominator step
// X -= G / D with the diagonal Fock elements of the pass.
//
// Residuals (collective; overwrite G1 = Gvo and G2 = Gvvoo from T2 = Tvvoo):
//   rotation residual, both methods: G1 = Fvo + sum (2T - T^T) Fvo - (Rvooo . T2) + (Rvvvo . T2),
//     the CCSD singles residual at T1 = 0 (rows of cc_residuals.cpp's singles couplings);
//   cc0d_residual   G1, and G2 = the non-canonical CCD residual (ccd_residual_r with
//                   noncanonical 1: 2 T Fvv - 2 Foo T, the stored vvvv ladder), work records
//                   Qoo, Qvv, Qoooo, Qvvoo;
//   mp2s_residual   G1, and G2 = Rvvoo + D2 T2 (zero for the first-order T2 the driver passes).
//
// cc0d_solve: " CCD"; per pass " E0=%16.10lf" before the transformation; in pass 0 (and in the
// announced last pass) the core, occupied and virtual blocks are semicanonicalised
// (semicanonicalize_block, rotations kept in cc.Ccc, cc.Coo, cc.Cvv); pass 0 starts from the
// first-order doubles and prints " E2=%16.10lf"; E := <T2|Rvvoo>, G2 -= E T2, core residuals
// Goc := Foc, Gvc := Fvc; |G|^2 = g_oc + g_vc + g_vo + g_2 (vo-type records 2 sum x^2, doubles
// the amplitude product); node 0 prints " it.%3d:\n E =%16.10lf G2=%10.8lf G1=%10.8lf,%10.8lf,
// %10.8lf\n" (E0 + E, sqrt g_2, sqrt g_vo, sqrt g_vc, sqrt g_oc) and " E0=...\n Ec=...\n T=...".
// When tau >= |G| or the next pass is pass n - 1, the next pass is announced as the last: it
// semicanonicalises, carries T2 into the new orbitals (both virtual and both occupied indices)
// and ends the loop after its lines, so the final energy is that of semicanonical orbitals.
// DIIS over (Toc, Goc), (Tvc, Gvc), (Tvo, G1), (T2, G2) with k slots (any k >= 1; the matrix is
// pool memory). " Total Energy   = %15.8lf" and the doubles of at least 0.1 (at most 32) end it.
// The orbitals at entry are taken after pass 0's semicanonicalisation (equal to the input for
// canonical Hartree-Fock orbitals), so the doubles of pass 0 and the rotations refer to them.
// With Nc = 0 the core blocks are empty.
//
// mp2s_solve: per pass the orbitals canonicalised within the core, occupied and virtual blocks
// (scf_canonicalize, "ea"), " E0=%16.12lf", T2 := -Rvvoo / D2, E := <T2|Rvvoo>, |G| = sqrt<G1|G1>;
// node 0 prints " it.%3d: E =%14.10lf, T =%12.8lf, G =%12.10lf" (E, sqrt<T2|T2>, |G|); DIIS
// over (Tvo, G1), (T2, G2) (ci.T1K, ci.G1K, ci.T2K, ci.G2K) and the step; no core rotations. The
// first pass on canonical Hartree-Fock orbitals gives their MP2 energy. Ends like CC0D.
//
// Both return E0 + E of the last pass (node 0) with its E0 and whether |G| <= tau; "Ca" holds
// the last orbitals and "ci.Tvvoo" the last doubles. The caller creates every record of
// cc_rotated_names (shapes of corr_front_closed; ci.D0nn and ci.Jnn packed N) and the drivers
// create and free their own ("cc.*", DIIS sets). An energy or norm that is not finite stops all
// nodes naming the method and the pass. cc_rotated_run(cc0d, counts) creates the Fock-block,
// integral (vvvv classes for CC0D only; corr_closed_records), amplitude and density records,
// runs CC0D or MP2S on the reference records "H", "Fa", "Ca", "ea", "VNNNN", "Enn" and frees them
// again.
//
// Tests: tests/correlation/test_cc_rotated.cpp (n = 1 and 2, the core blocks with Nc = 0 and
// 1, pass 0 on the Hartree-Fock determinant; 1, 2 and 3 processes); tests/e2e/test_cc0d.py (water
// STO-3G and cc-pVDZ against psi4's Brueckner CCD, the printed lines on 1, 2 and 3 processes, n = 1
// and 2, MP2S's first pass against MP2 and its converged orbitals against the numpy reference
// tests/tools/mp2s_reference.py).
#pragma once

#include "correlation/amplitudes/cc_closed.h"

#include <string_view>

namespace molvane {

struct cc_rotated_names {
  cc_closed_names cc;
  std::string_view H{"H"}, fock{"Fa"}, ea{"ea"}, D0{"ci.D0nn"}, J{"ci.Jnn"};
  std::string_view Foc{"ci.Foc"}, Fvc{"ci.Fvc"}, ec{"ci.ec"};
};

struct cc_rotated_result {
  double E = 0, E0 = 0; // node 0: total energy E0 + E of the last pass and its E0
  bool converged = false;
};

void cc0d_residual(const cc_closed_names& r, int No, int Nv);
void mp2s_residual(const cc_closed_names& r, int No, int Nv);

// c.n passes at most (at least 1), c.k DIIS slots (at least 1), c.tau the threshold on |G|.
cc_rotated_result cc0d_solve(const cc_rotated_names& r, const cc_closed_counts& c);
cc_rotated_result mp2s_solve(const cc_rotated_names& r, const cc_closed_counts& c);
cc_rotated_result cc_rotated_run(bool cc0d, const cc_closed_counts& c);

} // namespace molvane
