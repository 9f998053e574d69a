// The relaxed density of the local MP2 in Foster-Boys orbitals ("LMP2_N5"), for its gradient.
//
// The caller adds the records of the relaxation (corr_closed_relaxation_records).
// lmp2_relaxed_density(s, N, Nc, No, Nv), collective, after lmp2_domain_solve left the
//   density blocks in the local orbitals "loc_Cno" (Doo in ci.Foo, Dvv in ci.Fvv, the pair block
//   D2 in ci.Rvvoo, zero ring and oooo blocks):
//   1. the back-transformation (motrans_density_closed, level 2) into the orbital Lagrangian W
//      of the local orbitals;
//   2. per block B = V T of localised orbitals (the active occupied, then the virtual; V the
//      canonical orbitals "Ca", e their energies) the Fock term 2 F B P_loc of the explicit
//      dependence of the Fock blocks on the orbitals (F B = S V diag(e) T), so that the
//      Lagrangian of the block is the whole dE/dB;
//   3. corr_localisation_response on the two blocks (occupied flag 0, virtual flag 1; dipole
//      matrices "Sxyz", their derivative terms into "Wxyz"), which turns W into the Lagrangian of
//      the canonical orbitals;
//   4. the Fock term leaves W again in its canonical form 2 S V diag(e) P_can, P_can = T P_loc
//      T^T written over ci.Foo and ci.Fvv: hf_response adds it from the canonical P itself;
//   5. hf_response in the canonical orbitals ("Ca"), the gate, and the two-particle density in
//      the stored integral record (motrans_density_gradient over the local orbitals).
//   "Wxyz" (3 packed N x N) is created on node 0 by lmp2_dipole_record before the caller's
//   stack; the gradient contracts it with the dipole derivative integrals and frees it.
//
// Tests: tests/e2e/test_local_cc.py part "gradient" (water: with every virtual in the domains the
// canonical MP2 gradient; with real domains central differences of the LMP2_N5 energies; 1, 2
// and 3 processes).
#pragma once

#include "correlation/dispatch/corr_settings.h"

#include <string_view>

namespace molvane {

inline constexpr std::string_view lmp2_dipole_response_record = "Wxyz";

void lmp2_dipole_record(int N);
void lmp2_relaxed_density(const corr_settings& s, int N, int Nc, int No, int Nv);

} // namespace molvane
