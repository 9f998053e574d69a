// The density-fitted closed-shell front end: corr_front_ri_closed(keyword), collective, called
// by the dispatcher after the density-fitted Hartree-Fock reference for RIMP3, RIMP4D, RIMP4DQ,
// RIMP4SDQ, RICID, RICISD, RICCD and RICCSD. It runs the method of the keyword without "RI" on
// MO integrals assembled from the stored three-index integrals (motrans_ri_closed), the
// all-virtual block included, so no four-index integral is ever formed:
//   1. singles S (0 for MP3, MP4D, MP4DQ, CID, CCD); the Fock blocks Fno, Fnv, Foo, (Fvo), Fvv,
//      eo, ev, the integrals Roooo, (Rvooo), Rvvoo, Rvovo, (Rvvvo), Rvvvv ((..) with S) and the
//      amplitudes (Tvo), Tvvoo, (Zvo), Zvvoo;
//   2. motrans_ri_closed with the fit integrals IMNN, VMNN and the metric VMM of the reference;
//   3. the driver on the stored all-virtual integrals (cc_closed.h, mp_closed.h): CID on the
//      stored ladder, the iteration limit 64, the first `ci_ndiis` value as DIIS depth and the
//      input's `convergence` as threshold; the MPn drivers once;
//   4. node 0 writes "Energy" (the total energy) and "Ec" (its difference from "ESCF");
//   5. the MO density blocks of the method over the Fock-block and integral records (full Foo,
//      Fvv): CID and CISD of the CI vector, CCD after E1(CCD) with source Rvvoo, CCSD after
//      E1(CCSD) with sources Fvo, Rvvoo (the MPn drivers leave theirs with the energy);
//   6. the records are freed newest first (the three-index MO records of step 2 first).
// No back-transformation, relaxation or gradient follows; RIMP4SDTQ, integral-direct runs
// (no stored three-index records) and gradients are refused before the reference
// (corr_routing.cpp).
//
// Tests: tests/e2e/test_ri_closed.py (water/cc-pVDZ with cc-pVDZ-RI: RIMP3, RICCD and RICCSD
// against psi4's density-fitted MP3, CCD and CCSD; every keyword against its conventional
// method on the same assembled integrals, on 1, 2 and 3 processes; the refusals).
#pragma once

#include <string_view>

namespace molvane {

void corr_front_ri_closed(std::string_view keyword);

// Whether the keyword is one this front end runs (RIMP4SDTQ is not).
bool corr_front_ri_built(std::string_view keyword);

} // namespace molvane
