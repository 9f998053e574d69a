// The closed-shell fourth-order perturbation energy on DFT-dressed orbitals: corr_front_pt4
// (keyword), collective, called by the dispatcher after a closed-shell reference for PT4SDTQ.
//
//   1. node 0 creates the packed records ci.Dnno and ci.Fnno and the copies ci.Cnn of "Ca" and
//      ci.enn of "ea" (the front end rotates these); every node the integral side of the
//      closed-shell record set (corr_closed_records: singles, level 3 with the AO ladder when
//      `ci_v4` = 0 with all four pair records, else level 4) and the amplitudes ci.Tvo, ci.Tvvoo,
//      ci.Zvvoo;
//   2. ci.Dnno := C_occ C_occ^T over the core and occupied orbitals;
//   3. ci.Fnno := "Fa" + the model potential of the run's `functional` for that
//      density (xc_fock_on_grid, closed shell, the grid scanned and its weights stored);
//   4. the occupied orbitals of ci.Cnn made canonical for ci.Fnno, the virtual ones for "Fa"
//      (semicanonicalize_block; the core orbitals untouched), their eigenvalues in ci.enn;
//   5. motrans_closed with singles at the level of step 1 (its Fock blocks are those of "Fa" in
//      the rotated orbitals, so ci.Foo is not diagonal unless the potential vanishes);
//   6. node 0: ci.eo, ci.ev := the eigenvalues of step 4;
//   7. pt4sdtq_energy_r (correlation/perturbation/mp_closed.h): the "pt4SDTQ" report and the total
//      energy, which node 0 writes to "Energy" (and its difference from "ESCF" to "Ec");
//   8. the records are freed, newest first. "Ca" and "ea" keep the SCF's orbitals.
// The potential is that of the fitted model forms (dft/xc_integration/xc_model_drivers.h); with the
// Hartree-Fock functional (the default of a non-DFT theory) it is zero, the orbitals stay
// canonical and the energy is MP4SDTQ's line for line.
// PT4SDQ has no method of its own and PT4 no density: the dispatcher refuses PT4SDQ and the
// gradient before the reference (corr_routing.cpp).
//
// Tests: tests/e2e/test_mp_energy.py (part pt4: water against MP4SDTQ on 1, 2 and 3 processes, the
// AO ladder against the stored all-virtual integrals, the refusals);
// tests/correlation/test_corr_front_pt4.cpp (a fitted potential that does not vanish: E(2), E(3),
// E(4) against Rayleigh-Schrodinger theory over the determinants of water/STO-3G in orbitals made
// semicanonical there, both ladders, "Ca" and "ea" untouched; 1, 2 and 3 processes).
#pragma once

#include <string_view>

namespace molvane {

void corr_front_pt4(std::string_view keyword);

} // namespace molvane
