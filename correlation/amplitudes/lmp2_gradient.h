// The relaxed density of the correlation methods in Foster-Boys orbitals, for their gradients:
// the local MP2 ("LMP2_N5"), the local CCD ("LCCD") and CCD embedded in MP2 ("LCCD+MP2"); the
// canonical form serves CCD&MP2.
//
// The caller adds the records of the relaxation (corr_closed_relaxation_records).
// local_relaxed_density(s, t, d, oo, vv, N, Nc, No, Nv, level, localised), collective, after the
// method
//   left its density blocks in the local orbitals t.mos (the Nc core columns those of "Ca", then
//   No localised occupied and Nv localised virtual orbitals): the full one-particle blocks in oo
//   (No x No) and vv (Nv x Nv), the two-particle blocks in d (shapes of the integral records of
//   motrans_closed at `level`, 2 or 4, no singles), with t the records of that transformation
//   (localised false: t.mos hold the canonical orbitals of "Ca", steps 2 to 4 are left out, as
//   for CCD&MP2 with the orbital basis as second basis):
//   1. the back-transformation (motrans_density_closed) into the orbital Lagrangian W of the
//      local orbitals;
//   2. per block B = V T of localised orbitals (the active occupied, then the virtual; V the
//      canonical orbitals "Ca", e their energies) the Fock term 2 F B P_loc of the explicit
//      dependence of the Fock blocks on the orbitals (F B = S V diag(e) T), so that the
//      Lagrangian of the block is the whole dE/dB;
//   3. corr_localisation_response on the two blocks (occupied flag 0, virtual flag 1; dipole
//      matrices "Sxyz", their derivative terms into "Wxyz"), which turns W into the Lagrangian of
//      the canonical orbitals;
//   4. the Fock term leaves W again in its canonical form 2 S V diag(e) P_can, P_can = T P_loc
//      T^T written over oo and vv: hf_response adds it from the canonical P itself;
//   5. hf_response in the canonical orbitals ("Ca"), the gate, and the two-particle density in
//      the stored integral record (motrans_density_gradient over the local orbitals, the
//      virtual half-back-transformed record at level 4).
// lmp2_relaxed_density(s, N, Nc, No, Nv): that at level 2 after lmp2_domain_solve, on "loc_Cno"
//   with the density in ci.Foo, ci.Fvv, ci.Rvvoo and zero ring and oooo blocks.
//   "Wxyz" (3 packed N x N) is created on node 0 by lmp2_dipole_record before the caller's
//   stack; the gradient contracts it with the dipole derivative integrals and frees it.
//
// Tests: tests/e2e/test_local_gradient.py (water: LMP2_N5 with every virtual in the domains the
// canonical MP2 gradient, LCCD the canonical CCD gradient; with real domains central differences
// of the LMP2_N5 energies, LCCD+MP2 of the water dimer against central differences of its
// energies; 1, 2 and 3 processes).
#pragma once

#include "correlation/dispatch/corr_settings.h"
#include "correlation/transform/motrans.h"
#include "correlation/transform/motrans_density.h"

#include <string_view>

namespace molvane {

inline constexpr std::string_view lmp2_dipole_response_record = "Wxyz";

void lmp2_dipole_record(int N);
void local_relaxed_density(const corr_settings& s, const motrans_closed_names& t,
                           const motrans_density_blocks& d, std::string_view oo,
                           std::string_view vv, int N, int Nc, int No, int Nv, int level,
                           bool localised);
void lmp2_relaxed_density(const corr_settings& s, int N, int Nc, int No, int Nv);

} // namespace molvane
