// The open-shell front end of the distributed CI and coupled-cluster methods on conventional
// integrals: corr_front_open(keyword), collective, called by the dispatcher after an
// unrestricted Hartree-Fock reference (an open shell, or `$scf restrict=0 $end`) for CID, CISD,
// CCD and CCSD.
//
//   1. flags: singles S (CISD, CCSD), AO ladder A (CID, CCD, CCSD with `ci_v4` = 0: the
//      all-virtual integrals are never transformed, the ladder comes from VNNNN through
//      cc_ladder_ao_u), transformation level 3 with A, else 4;
//   2. the records "ci.*" (corr_open_records): the Fock blocks and orbital energies of both
//      spins (node 0), the half- and fully transformed spin blocks of motrans_open at the level,
//      with A the AO pair records Tnnoo, Gnnoo (aa, bb, ab) and for CID Znnoo, the amplitudes
//      (Tvoa, Tvob with S; Tvvooaa, Tvvoobb, Tvvooab, Tvvooba) and for CID Zvvoo (aa, bb, ab);
//   3. motrans_open with the report " Integral Transformation: ...";
//   4. the driver of the keyword (cc_open.h) with the iteration limit `ci_Niter` and the input's
//      `convergence` as threshold (five DIIS slots always);
//   5. node 0 writes "Energy" (the total energy) and "Ec" (its difference from "ESCF");
//   6. the records of step 2 are freed, newest first.
// The other keywords of its route (MP3, MP4*, CCD4S, CCD4ST, the CCSD4T family) and the relaxed
// densities, orbital response and gradient are not part of this build: they stop before the
// reference (corr_front_open_method, corr_front_open_densities).
//
// Tests: tests/e2e/test_cc_open_energy.py (methyl/cc-pVDZ UHF CCSD against psi4, CID, CISD and
// CCD against the spin-orbital tool, water run unrestricted against the closed-shell energies,
// the printed lines on 1, 2 and 3 processes, `$ci v4=1` against the AO ladder) and
// tests/correlation/test_cc_open.cpp (the records of step 2 through the drivers).
#pragma once

#include "correlation/amplitudes/record_stack.h"

#include <string_view>

namespace molvane {

void corr_front_open(std::string_view keyword);

// The keywords this front end runs today.
bool corr_front_open_built(std::string_view keyword);

// Step 2: the records of the keyword's methods, in their order of creation.
struct corr_open_counts {
  int N = 0, Nc = 0, Noa = 0, Nob = 0, Nva = 0, Nvb = 0;
};
void corr_open_records(record_stack& rec, const corr_open_counts& c, std::string_view keyword,
                       bool ladder);

} // namespace molvane
