// Open-shell (unrestricted) CID, CISD, CCD and CCSD: the residuals as ordered sequences of the
// spin-blocked contraction kernels (correlation/kernels/cc_named_u.h, cc_terms_u.h) and the
// drivers that run them on the open-shell amplitude iteration.
//
// Records (names in cc_open_names; counts Noa, Nob active occupied, Nva, Nvb virtual orbitals):
// orbital energies eoa, eob, eva, evb and the singles Fock blocks Fa, Fb (t(a, i) at i Nv + a)
// on node 0; the MO integrals of motrans_open, same-spin blocks antisymmetrised: oooo (aa, bb,
// ab), vooo (aa, bb, ba, ab), vvoo (aa, bb, ab), vovo (aa, bb, ba, ab), vvvo (aa, bb, ba, ab),
// vvvv (aa, bb, ab; empty names with the AO ladder). Doubles blocks aa (Nva, Nva, Noa, Noa), bb
// and ab (Nva, Nvb, Noa, Nob: row the beta occupied, block the alpha occupied, alpha virtual
// fastest); the same-spin blocks hold the whole antisymmetric array. Tba (Nvb, Nva, Nob, Noa) is
// the block transpose of Tab, rewritten by every residual that reads it.
//
// THE STORED CCSD DOUBLES ARE tau = t2 + t1 t1 in every spin block (tau_ij^ab = t_ij^ab +
// t_i^a t_j^b - t_i^b t_j^a in the same-spin blocks, t_ij^ab + t_i^a t_j^b in ab), as in the
// closed shell (cc_closed.h): the CI-quotient energy <T1|F> + <T2|R> is the CCSD energy only
// because T2 holds tau. The dressed doubles A of ccsd_residual_u are tau - 2/3 t1 t1.
//
// Open-shell inner product (every <T|T>, <T|V>, <T|G>, <G|G> and the DIIS matrix):
//   <X|Y> = sum X1a Y1a + sum X1b Y1b + 1/4 sum Xaa Yaa + 1/4 sum Xbb Ybb + sum Xab Yab.
//
// Residuals (collective; each overwrites G from T, never writes T but Tba; D multiplies every
// element by its orbital-energy difference with the energies of the block's spins):
//   cid_residual_u   G2 = R + D T2 + oooo ladder + the ring terms of the three blocks + the
//                    stored vvvv ladder (vvvv flag 1), same-spin blocks antisymmetrised;
//   ccd_residual_u   Tba := Tab^T, the CID terms, then the quadratic CCD terms through six
//                    ring intermediates Qvovo, their oo and vv traces, the scalar 1/2 (t_a + t_b)
//                    and the hole-ladder intermediate Qoooo;
//   cisd_residual_u  Tba, the singles coupled to F, the integrals and the doubles, the terms
//                    linear in T1 of the doubles, the CID doubles and the stored vvvv ladder
//                    (always);
//   ccsd_residual_u  the CISD terms (vvvv with the flag), then the dressed doubles A and the
//                    intermediates Qoo, Qvv, Qvo, Qvooo, Qvovo, Qoooo, the quadratic CCD terms
//                    and the terms cubic and quartic in T1.
// The intermediates carry nothing between calls.
//
// Drivers (collective): header "\n\n CID:\n No=%2d,%2d, Nv=%3d,%3d\n" (CCD, CISD, CCSD alike),
// work records, the five-slot DIIS vector sets ci.T1a, ci.T1b, ci.T2aa, ci.T2bb, ci.T2ab, ci.G1a,
// ..., the first-order start and its E(2) lines, the iteration, the vector sets and work records
// freed newest first. CISD prints "t1=", "t2=", "g1=", "g2=" before every iteration line; CCSD
// " T1=%12.10lf, T2=%12.10lf\n" and " E(CCSD) = %17.10lf, E(corr)=%13.10lf\n" after the loop and
// its cost-class timers and "CCSD Energy". With the AO ladder (`ladder` nonzero: CID, CCD, CCSD)
// cc_ladder_ao_u follows the residual in every pass; CID with it leaves Zaa, Zbb, Zab = T / (1 +
// <T|T>) and their AO pair blocks Znn. The iteration line, " no convergence!", the " diis:" line
// and the refusal of an iteration limit below 1 are those of the closed-shell iteration
// (cc_iteration.h). A stored-ladder call (ladder 0, and CISD always) with an empty vvvv name
// stops before any work naming the missing record.
//
// Tests: tests/correlation/test_cc_open.cpp (water/STO-3G and methyl records: T = 0, the
// Jacobians at T = 0 by central differences (CCSD against CISD, CCD against CID), CCSD with T1 =
// 0 against CCD, antisymmetry and Tba, a closed shell through the open drivers against the
// closed ones, the AO ladder against the stored one, n = 1, non-convergence, the empty vvvv
// refusal; on 1, 2 and 3 processes) and tests/e2e/test_cc_open_energy.py (ch3 against psi4 and
// the spin-orbital tool).
#pragma once

#include "correlation/amplitudes/cc_iteration.h"

#include <string_view>

namespace molvane {

struct cc_open_names {
  std::string_view eoa{"ci.eoa"}, eob{"ci.eob"}, eva{"ci.eva"}, evb{"ci.evb"};
  std::string_view Fa{"ci.Fvoa"}, Fb{"ci.Fvob"};
  std::string_view Rooooaa{"ci.Rooooaa"}, Roooobb{"ci.Roooobb"}, Rooooab{"ci.Rooooab"};
  std::string_view Rvoooaa{"ci.Rvoooaa"}, Rvooobb{"ci.Rvooobb"}, Rvoooba{"ci.Rvoooba"},
      Rvoooab{"ci.Rvoooab"};
  std::string_view Rvvooaa{"ci.Rvvooaa"}, Rvvoobb{"ci.Rvvoobb"}, Rvvooab{"ci.Rvvooab"},
      Rvvooba{"ci.Rvvooba"}; // ba: rebuilt by the response residuals
  std::string_view Rvovoaa{"ci.Rvovoaa"}, Rvovobb{"ci.Rvovobb"}, Rvovoba{"ci.Rvovoba"},
      Rvovoab{"ci.Rvovoab"};
  std::string_view Rvvvoaa{"ci.Rvvvoaa"}, Rvvvobb{"ci.Rvvvobb"}, Rvvvoba{"ci.Rvvvoba"},
      Rvvvoab{"ci.Rvvvoab"};
  std::string_view Rvvvvaa{"ci.Rvvvvaa"}, Rvvvvbb{"ci.Rvvvvbb"}, Rvvvvab{"ci.Rvvvvab"};
  std::string_view T1a{"ci.Tvoa"}, T1b{"ci.Tvob"}, Taa{"ci.Tvvooaa"}, Tbb{"ci.Tvvoobb"},
      Tab{"ci.Tvvooab"}, Tba{"ci.Tvvooba"};
  std::string_view G1a{"ci.Gvoa"}, G1b{"ci.Gvob"}, Gaa{"ci.Gvvooaa"}, Gbb{"ci.Gvvoobb"},
      Gab{"ci.Gvvooab"};
  std::string_view Aaa{"ci.Avvooaa"}, Abb{"ci.Avvoobb"}, Aab{"ci.Avvooab"}, Aba{"ci.Avvooba"};
  std::string_view Qooooaa{"ci.Qooooaa"}, Qoooobb{"ci.Qoooobb"}, Qooooab{"ci.Qooooab"};
  std::string_view Qvoooaa{"ci.Qvoooaa"}, Qvooobb{"ci.Qvooobb"}, Qvoooba{"ci.Qvoooba"},
      Qvoooab{"ci.Qvoooab"};
  std::string_view Qvovoaaaa{"ci.Qvovoaaaa"}, Qvovobbbb{"ci.Qvovobbbb"}, Qvovoaabb{"ci.Qvovoaabb"},
      Qvovobbaa{"ci.Qvovobbaa"}, Qvovoabab{"ci.Qvovoabab"}, Qvovobaba{"ci.Qvovobaba"};
  std::string_view Qooa{"ci.Qooa"}, Qoob{"ci.Qoob"}, Qvva{"ci.Qvva"}, Qvvb{"ci.Qvvb"},
      Qvoa{"ci.Qvoa"}, Qvob{"ci.Qvob"};
  std::string_view Z1a{"ci.Zvoa"}, Z1b{"ci.Zvob"}, Zaa{"ci.Zvvooaa"}, Zbb{"ci.Zvvoobb"},
      Zab{"ci.Zvvooab"}, Zba{"ci.Zvvooba"};
  std::string_view Uaa{"ci.Uvvooaa"}, Ubb{"ci.Uvvoobb"}, Uab{"ci.Uvvooab"};
  std::string_view Tnnaa{"ci.Tnnooaa"}, Tnnbb{"ci.Tnnoobb"}, Tnnab{"ci.Tnnooab"},
      Gnnaa{"ci.Gnnooaa"}, Gnnbb{"ci.Gnnoobb"}, Gnnab{"ci.Gnnooab"}, Znnaa{"ci.Znnooaa"},
      Znnbb{"ci.Znnoobb"}, Znnab{"ci.Znnooab"}, Ynnaa{"ci.Ynnooaa"}, Ynnbb{"ci.Ynnoobb"},
      Ynnab{"ci.Ynnooab"};
  std::string_view V{"VNNNN"}, Ca{"Ca"}, Cb{"Cb"};
};

struct cc_open_counts {
  int N = 0, Nc = 0, Noa = 0, Nob = 0, Nva = 0, Nvb = 0;
  int ladder = 0; // 1: the vvvv term from the AO integrals (cc_ladder_ao_u)
  int n = 1;      // iteration limit
  double tau = 1e-6;
};

void cid_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb, int vvvv);
void ccd_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb, int vvvv);
void cisd_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb);
void ccsd_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb, int vvvv);

// G += the terms of the CCD residual quadratic in the doubles, with Rvvoo (aa, bb, ab) as the
// right-hand records of the six ring intermediates Qvovo and of the hole ladder Qoooo: Qvovo =
// 1/2 T R, their oo and vv traces Qoo, Qvv, G += 1/2 (tr Qooa + tr Qoob) T, the vv and oo
// terms, the ring products of Qvovo with T and G += Qoooo T. Reads Taa, Tbb, Tab, Tba (Tba must
// hold Tab^T); writes the Q records named. The open-shell density builders call it with the
// multipliers Z in place of R and their scratch A in place of G (the quadratic pair term).
void ccd_quadratic_u(const cc_open_names& r, int oa, int ob, int va, int vb);
// The six ring intermediates of ccd_quadratic_u scaled by x: Qvovo := x (T R rings) with Taa,
// Tbb, Tab, Tba on the left and Rvvooaa, Rvvoobb, Rvvooab on the right.
void ccd_ring_intermediates_u(const cc_open_names& r, double x, int oa, int ob, int va, int vb);
// A := tau - 2/3 t1 t1 in the four doubles blocks (Aaa, Abb antisymmetric; Aab, Aba = Aab^T from
// Tab, Tba), the dressed doubles of the CCSD residual and density.
void ccsd_dressed_doubles_u(const cc_open_names& r, int oa, int ob, int va, int vb);
// G += the terms of the CCSD residual cubic and quartic in T1, through Qoooo = R t1 t1, its oo
// traces Qooa, Qoob, their sum s and Qvo = t1 Qoo (the density builder: Z for R, A for G).
void ccsd_singles_products_u(const cc_open_names& r, int oa, int ob, int va, int vb);

cc_iteration_result cid_solve_u(const cc_open_names& r, const cc_open_counts& c, double E_ref,
                                double* E_out);
cc_iteration_result ccd_solve_u(const cc_open_names& r, const cc_open_counts& c, double E_ref,
                                double* E_out);
cc_iteration_result cisd_solve_u(const cc_open_names& r, const cc_open_counts& c, double E_ref,
                                 double* E_out);
cc_iteration_result ccsd_solve_u(const cc_open_names& r, const cc_open_counts& c, double E_ref,
                                 double* E_out);

} // namespace molvane
