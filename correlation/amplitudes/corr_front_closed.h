// The closed-shell front end of the distributed CI and coupled-cluster methods on conventional
// integrals: corr_front_closed(keyword), collective, called by the dispatcher after the
// Hartree-Fock reference for CID, CISD, CCD, CCD4S, CCD4ST, CCSD, CC2, the CCSD triples CCSD4T,
// CCSD4T#1 and CCSD4T#2, MP3, MP4D, MP4DQ, MP4SDQ and MP4SDTQ.
//
//   1. flags: singles S (0 for CID, CCD, MP3, MP4D, MP4DQ), AO ladder A (`ci_v4` = 0: the
//      all-virtual integrals are never stored, the ladder comes from VNNNN), transformation
//      level 3 (A = 1) or 4;
//   2. the records "ci.*" in this order: Fock blocks and orbital energies (node 0); the half-
//      and fully transformed integral classes of the level; with triples (the CCSD4T keywords and
//      MP4SDTQ) the derivative blocks Pvvoo, Pvooo, Pvvvo (also CCD4ST); with A the AO pair
//      records Tnnoo, Gnnoo, Znnoo, Ynnoo (MP3 only Tnnoo, Gnnoo); the amplitudes (Tvo, Tvvoo,
//      Zvo, Zvvoo with singles, else Tvvoo, Zvvoo), with triples, CCD4S and CCD4ST the
//      right-hand sides Yvo, Yvvoo; with the relaxed density (step 6) the Lagrangian Wno (N x N)
//      and the relaxation's records Wvo (3 slots), Xvo (2), D0nn, D1nn, F1nn (N x N each);
//   3. motrans_closed with the report " Integral Transformation: ...";
//   4. the driver of the keyword (cc_closed.h) with the iteration limit `ci_Niter`, the first
//      `ci_ndiis` value as DIIS depth and the input's `convergence` as threshold; CID takes the
//      stored-ladder driver with `ci_v4` != 0 and the AO-ladder one otherwise; the CCSD4T
//      keywords run CCSD, then the connected triples (correlation/triples/triples.h) under the
//      timer "vvvvooo terms" (reset before, reported after): CCSD4T and CCSD4T#2 on the connected
//      doubles Avvoo = tau - t1 t1 (a work record; the stored CCSD doubles are tau), CCSD4T#1 on
//      tau; CCSD4T with the singles part. The right-hand sides are pair-symmetrised
//      (cc_term_Xbaji) and Yvo receives -sum (2 Y - Y^T) t1 (added for CCSD4T, written for
//      CCSD4T#2). Node 0 adds the triples to E and prints "\n E(4)3 = %15.10lf", for CCSD4T
//      "\n       + %15.10lf" (the singles part), and "\n E     = %15.10lf\n"; the perturbation
//      drivers (correlation/perturbation/mp_closed.h) run once and leave their density pieces
//      in the Fock-block and integral records; CCD4S and CCD4ST run CCD, then the fourth-order
//      singles of its doubles (cc_response.h: ccd4s_singles_term_r, Tvo, their doubles term in
//      Yvvoo), node 0 adds E(4)1 to E and prints "\n E(4)1 = %15.10lf" and
//      "\n E     = %15.10lf\n"; CCD4ST then the connected triples of the CCD doubles (their
//      doubles term, pair-symmetrised, added to Yvvoo) with the lines "\n E(4)3 = %15.10lf" and
//      "\n E     = %15.10lf\n" under "vvvvooo terms"; both end with the singles terms of the
//      diagonal density (do, dv, and Rvooo, Rvvvo for CCD4S, added to the triples' Pvooo,
//      Pvvvo for CCD4ST); MP4SDTQ leaves its pieces in do, dv and the P records for the
//      vooo, vvoo and vvvo pieces;
//   5. node 0 writes "Energy" (the total energy) and "Ec" (its difference from "ESCF");
//   6. the relaxed density (every keyword but CC2, whose amplitude equations have no response
//      equations here): the multipliers and density blocks of the method over the Fock-block and
//      integral records (CID, CISD: the density of the CI vector; CCD: E1(CCD) with Rvvoo, full
//      oo and vv blocks; CCD4S, CCD4ST: E1(CCD) with Yvvoo + Rvvoo, diagonal blocks added to the
//      singles' and triples' terms; CCSD: E1(CCSD) with (Fvo, Rvvoo) from Z = T / (1 + <T|T>);
//      the CCSD4T keywords: E1(CCSD) with (Yvo, Yvvoo + Rvvoo) from the first-order start, then
//      the CCSD blocks added to the triples' pieces, with 2 T2 - T2^T in Pvvoo; the perturbation
//      drivers left theirs with the energy); the back-transformation into the orbital Lagrangian
//      Wno (motrans_density.h), with the AO ladder the ladder's Lagrangian terms
//      (corr_ao_ladder_lagrangian: of (Zvvoo, Gnnoo) and (Tvvoo, Ynnoo), or of (Zvvoo, Gnnoo)
//      twice for MP3, CID and CISD); for diagonal one-particle blocks (CID, MP4SDTQ, CCD4S,
//      CCD4ST, the CCSD4T keywords) the off-diagonal pair terms (pair_rotation_term); the
//      orbital relaxation (hf_response: "D", "W", iteration limit `ci_Niter`, the reference's
//      threshold); with a gradient the two-particle density in VNNNN
//      (motrans_density_gradient, with the AO-ladder pair part of (Tnnoo, Znnoo), MP3 (Tnnoo,
//      Tnnoo)). The vo block of the one-particle density is left out of the Lagrangian on
//      purpose: it enters exactly like the multipliers of the Brillouin condition, so the
//      relaxation's vo solution is the sum of both;
//   7. the records of step 2 are freed, newest first.
// A CC2 gradient is refused before the reference (corr_routing.cpp).
//
// Tests: tests/e2e/test_cc_gradient.py (gradients against psi4 and central differences, the
// relaxed dipole against a finite field, on 1, 2 and 3 processes); tests/e2e/test_cc_energy.py
// (water STO-3G and cc-pVDZ, H2 and He against psi4, the printed lines on 1, 2 and 3 processes,
// `$ci v4=1` against the AO ladder; CCSD4T against psi4's CCSD(T), its parts and CCSD4T#2 against
// the spin-orbital E[4]T and E[5]ST) and tests/e2e/test_mp_energy.py (MP3 and MP4 the same way).
#pragma once

#include "correlation/amplitudes/record_stack.h"

#include <string_view>

namespace molvane {

void corr_front_closed(std::string_view keyword);

// The keywords this front end runs today.
bool corr_front_closed_built(std::string_view keyword);
// The keywords whose relaxed density (and so gradient) it forms: all but CC2 and CCSDI.
bool corr_front_closed_density_built(std::string_view keyword);
// The state methods CISDI, CCSDI and CCSDSD (the energy of state IE of NE is the result).
bool corr_front_closed_state_keyword(std::string_view keyword);

// The integral side of the closed-shell record set, in its order of creation: the Fock blocks,
// orbital energies and diagonal density vectors (ci.Fnc ... ci.dv), the half- and fully
// transformed integrals of motrans_closed (the vooo and vvvo ones with singles), the
// all-virtual group at level 4, the triples' pieces ci.Pvvoo, ci.Pvooo, ci.Pvvvo with t3, and the
// first `ladder_pairs` of the AO-ladder pair records ci.Tnnoo, ci.Gnnoo, ci.Znnoo, ci.Ynnoo.
struct corr_closed_shape {
  int N = 0, Nc = 0, No = 0, Nv = 0;
  bool singles = false;
  int level = 4;
  bool t3 = false;
  int ladder_pairs = 0;
};
void corr_closed_records(record_stack& rec, const corr_closed_shape& shape);

// The orbital Lagrangian and the work and result records of the relaxation (hf_response):
// ci.Wno, ci.Wvo (3 slots), ci.Xvo (2 slots), ci.D0nn, ci.D1nn, ci.F1nn, N x N each.
void corr_closed_relaxation_records(record_stack& rec, int N);

} // namespace molvane
