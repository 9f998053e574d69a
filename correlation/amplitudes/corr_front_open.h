// The open-shell front end of the distributed CI and coupled-cluster methods on conventional
// integrals: corr_front_open(keyword), collective, called by the dispatcher after an
// unrestricted Hartree-Fock reference (an open shell, or `$scf restrict=0 $end`) for CID, CISD,
// CCD, CCD4S, CCD4ST, CCSD, CCSD4T, CCSD4T#1, CCSD4T#2 and MP3.
//
//   1. flags: singles S (CISD, CCSD; the singles amplitudes also for CCD4S, CCD4ST), AO ladder A
//      (CID and the CC keywords with `ci_v4` = 0: the all-virtual integrals are never
//      transformed, the ladder comes from VNNNN through cc_ladder_ao_u), transformation level 3
//      with A, else 4;
//   2. the records "ci.*" (corr_open_records): the Fock blocks, orbital energies and diagonal
//      density vectors doa, dob, dva, dvb of both spins (node 0), the half- and fully transformed
//      spin blocks of motrans_open at the level, for CCD4ST the triples' derivative blocks
//      Pvooo, Pvvoo, Pvvvo, with A the AO pair records Tnnoo, Gnnoo (aa, bb, ab) and for CID
//      Znnoo, the amplitudes (Tvoa, Tvob with S; Tvvooaa, Tvvoobb, Tvvooab, Tvvooba) and for CID
//      Zvvoo (aa, bb, ab);
//   3. motrans_open with the report " Integral Transformation: ...";
//   4. the driver of the keyword (cc_open.h) with the iteration limit `ci_Niter` and the input's
//      `convergence` as threshold (five DIIS slots always); CCD4S and CCD4ST then form the
//      perturbative singles of the CCD doubles (ccd4s_singles_term_u, cc_response_u.h) in the
//      work records Yvvoo and print "\n E(4)1 = %15.10lf\n E     = %15.10lf\n" (CCD4ST:
//      "\n E(4)1   = ..." and "\n E       = ..."); CCD4ST writes the singles terms of the
//      diagonal densities and adds the connected triples of the CCD doubles (triples_energy_u for
//      alpha, then beta) with the lines " E(4)aaa = ", " E(4)bbb = ", " E(4)aab = ",
//      " E(4)bba = ", " E(4)3   = " and " E       = " (each %15.10lf);
//   5. node 0 writes "Energy" (the total energy) and "Ec" (its difference from "ESCF");
//   6. the multipliers (corr_open_multipliers) and the density blocks of the method over the
//      Fock-block and integral records (cc_density_open.h: CID, CISD, CCD and CCSD with full
//      one-particle blocks Dooa ... Dvvb, CCD4S and CCD4ST with their diagonals doa ... dvb
//      added to the singles' (and triples') parts, CCD4ST's vooo, vvoo, vvvo blocks in the P
//      records); a derivative run whose amplitude or response equations did not converge stops
//      here;
//   7. the back-transformation into the orbital Lagrangians Wnoa, Wnob (motrans_density_open),
//      with the AO ladder its Lagrangian terms (corr_ao_ladder_lagrangian_u: of (Zvvoo, Gnnoo)
//      with the factors 1 and 4 for CID; of (Zvvoo, Gnnoo) and (Tvvoo, Ynnoo) with 1/2 and 2
//      otherwise, same spin and mixed), for CCD4S and CCD4ST the off-diagonal pair terms
//      (pair_rotation_term, factor 1/2), the orbital relaxation (hf_response_u: "Da", "Db", "D",
//      "W", the limit `ci_Niter`, the reference's threshold) and, for a gradient, the gate of
//      relax_gradient_gate and the two-particle density in VNNNN (motrans_density_gradient_u);
//      the relaxed density is formed for an energy as well (its moments and natural orbitals
//      are reported);
//   8. the records of step 2 are freed, newest first.
// CCSD4T, CCSD4T#1 and CCSD4T#2 run CCSD, then the connected triples (corr_open_ccsd_triples,
// the singles part and P records for CCSD4T), the multipliers with the triples' right-hand sides
// and the CCSD density added to the triples' pieces (diagonal one-particle blocks, as CCD4ST).
// MP3 runs mp3_energy_u (stored all-virtual integrals always), which leaves its own density pieces
// over the records of step 2 (T + T(2) terms in Rvvoo, the oooo, vovo and vvvv pieces, the full
// blocks Dooa ... Dvvb): step 6 is skipped, steps 7 and 8 run as for CCD.
// The fourth-order keywords are refused by the dispatcher before the reference.
//
// Tests: tests/e2e/test_cc_open_gradient.py (the methyl radical's CCSD, CCSD(T) and MP3
// gradients against psi4, water's MP3 run unrestricted against psi4's RHF-MP3, frozen-core
// gradients of every keyword against central differences, water run unrestricted against the
// closed-shell gradients, 1, 2 and 3 processes); tests/e2e/test_cc_open_energy.py (methyl/cc-pVDZ
// UHF CCSD and CCSD(T) with its spin parts against psi4, CID, CISD, CCD, CCD4S, CCD4ST and the
// triples parts of the CCSD4T family against the spin-orbital tool, water run unrestricted against
// the closed-shell energies, the printed lines on 1, 2 and 3 processes, `$ci v4=1` against the AO
// ladder); tests/e2e/test_mp_energy.py (part mp3u: the UHF MP3 against psi4) and
// tests/correlation/test_cc_open.cpp (the records of step 2 through the drivers).
#pragma once

#include "correlation/amplitudes/cc_open.h"
#include "correlation/amplitudes/record_stack.h"

#include <string_view>

namespace molvane {

void corr_front_open(std::string_view keyword);

// The keywords this front end runs today.
bool corr_front_open_built(std::string_view keyword);
// CCSD4T, CCSD4T#1 and CCSD4T#2: CCSD with the connected triples.
bool corr_open_ccsd_triples(std::string_view keyword);

// Step 2: the records of the keyword's methods, in their order of creation.
struct corr_open_counts {
  int N = 0, Nc = 0, Noa = 0, Nob = 0, Nva = 0, Nvb = 0;
};
// With `multipliers` (the relaxed density) also the ba images Rvvooba and Tvvooba, the
// multipliers Zvvoo (aa, bb, ab, ba; CCSD: Zvoa, Zvob), with the AO ladder Znnoo and Ynnoo of the
// CC keywords, then the one-particle blocks Dooa ... Dvvb, the Lagrangians Wnoa, Wnob and the
// records of the relaxation (Wvoa, Wvob, Xvoa, Xvob, then the packed Wnn, D0nn, D1nn, F1nn of
// both spins).
void corr_open_records(record_stack& rec, const corr_open_counts& c, std::string_view keyword,
                       bool ladder, bool multipliers = false);

// Step 4 of CCD4S and CCD4ST after the CCD amplitudes, collective: E(4)1 (and for CCD4ST the
// singles density terms and E(4)3) with their lines, added to *E on node 0; the doubles source
// in the caller's records ci.Yvvooaa, ci.Yvvoobb, ci.Yvvooab (and ci.Yvvooba).
void corr_open_perturbative(std::string_view keyword, double* E, const corr_open_counts& n);

// Step 4 of a derivative run after the amplitudes (and the energy lines of CCD4S and CCD4ST,
// which leave their doubles source in ci.Yvvoo*): the multipliers of the keyword, collective.
// CCD: E1(CCD) with Y = R; CCD4S: Y += R, E1(CCD), the singles terms of the diagonal densities
// (doa ... dvb, the P records); CCD4ST: Yab += Yba^T, Yaa and Ybb antisymmetrised, Y += R, E1(CCD);
// CCSD: E1(CCSD) with (F, R), started from T / (1 + <T|T>); CID and CISD need none. The result
// tells whether the solve converged.
// The CCSD4T family after the CCSD amplitudes, collective: the triples energy with its lines,
// added to *E on node 0, and the right-hand sides of the response equations in the caller's
// records ci.Yvoa, ci.Yvob, ci.Yvvooaa, ci.Yvvoobb, ci.Yvvooab, ci.Yvvooba (their ba part merged
// into ab, the same-spin blocks antisymmetrised); the triples' vooo and vvvo density pieces in
// the P records (CCSD4T also vvoo) and their diagonal one-particle parts in ci.doa ... ci.dvb.
// CCSD4T and CCSD4T#2 take the connected doubles tau - t1 t1 (as A records of their own),
// CCSD4T#1 tau itself; CCSD4T adds the singles part (" E(4)31", the doubles part " E(4)32").
void corr_open_ccsd_triples(std::string_view keyword, double* E, const corr_open_counts& n);

cc_iteration_result corr_open_multipliers(std::string_view keyword, const cc_open_names& r,
                                          const cc_open_counts& c);

} // namespace molvane
