// The closed-shell front end of the distributed CI and coupled-cluster methods on conventional
// integrals: corr_front_closed(keyword), collective, called by the dispatcher after the
// Hartree-Fock reference for CID, CISD, CCD, CCSD and CC2.
//
//   1. flags: singles S (0 for CID and CCD), AO ladder A (CID, CISD, CCD, CCSD with `ci_v4` = 0:
//      the all-virtual integrals are never stored, the ladder comes from VNNNN), transformation
//      level 3 (CC2, or A = 1) or 4;
//   2. the records "ci.*" in this order: Fock blocks and orbital energies (node 0); the half-
//      and fully transformed integral classes of the level; with A the AO pair records Tnnoo,
//      Gnnoo, Znnoo, Ynnoo; the amplitudes (Tvo, Tvvoo, Zvo, Zvvoo with singles, else Tvvoo,
//      Zvvoo);
//   3. motrans_closed with the report " Integral Transformation: ...";
//   4. the driver of the keyword (cc_closed.h) with the iteration limit `ci_Niter`, the first
//      `ci_ndiis` value as DIIS depth and the input's `convergence` as threshold; CID takes the
//      stored-ladder driver with `ci_v4` != 0 and the AO-ladder one otherwise;
//   5. node 0 writes "Energy" (the total energy) and "Ec" (its difference from "ESCF");
//   6. the records of step 2 are freed, newest first.
// The relaxed densities, the orbital response and the gradient of these methods are not part of
// this build: a gradient request stops before the reference (corr_front_closed_densities).
//
// Tests: tests/e2e/test_cc_energy.py (water STO-3G and cc-pVDZ, H2 and He against psi4, the
// printed lines on 1, 2 and 3 processes, `$ci v4=1` against the AO ladder).
#pragma once

#include <string_view>

namespace molvane {

void corr_front_closed(std::string_view keyword);

// The keywords this front end runs today.
bool corr_front_closed_built(std::string_view keyword);

} // namespace molvane
