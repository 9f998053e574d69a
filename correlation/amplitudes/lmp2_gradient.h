// The relaxed density of the correlation methods in Foster-Boys orbitals, for their gradients:
// the local MP2 ("LMP2_N5"), the local CCD ("LCCD") and CCD embedded in MP2 ("LCCD+MP2"); the
// nested form without localisation serves CCD&MP2.
//
// The caller adds the records of the relaxation (corr_closed_relaxation_records).
// local_relaxed_density(s, t, d, oo, vv, N, Nc, No, Nv, level, localised, limit), collective,
// after the method
//   left its density blocks in the local orbitals t.mos (the Nc core columns those of "Ca", then
//   No localised occupied and Nv localised virtual orbitals): the full one-particle blocks in oo
//   (No x No) and vv (Nv x Nv), the two-particle blocks in d (shapes of the integral records of
//   motrans_closed at `level`, 2 or 4, no singles), with t the records of that transformation
//   (localised false: t.mos hold the canonical orbitals of "Ca", steps 2 and 3 are left out and
//   hf_response relaxes the oo and vv blocks in place of step 4, as for CCD&MP2 with the orbital
//   basis as second basis):
//   1. the back-transformation (motrans_density_closed) into the two-electron part of the
//      orbital Lagrangian W of the local orbitals;
//   2. per block B = V T of localised orbitals (the active occupied, then the virtual; V the
//      canonical orbitals "Ca", e their energies) the Fock term 2 F B P_loc of the dependence of
//      the Fock blocks on the orbitals (F B = S V diag(e) T), so that the Lagrangian of the block
//      is the whole dE/dB;
//   3. corr_localisation_response on the two blocks (occupied flag 0, virtual flag 1; dipole
//      matrices "Sxyz", their derivative terms into "Wxyz"), which turns W into the whole
//      Lagrangian of the canonical orbitals;
//   4. "D" := B_o P_oo B_o^T + B_v P_vv B_v^T (local_block_density) and ccresp_local_relax
//      (local_relax.h) in the canonical orbitals ("Ca") with Nc + No occupied orbitals, the
//      iteration limit `limit` and the first threshold s.conv[0];
//   5. the gate (relax_gradient_gate) and the two-particle density in the stored integral record
//      (motrans_density_gradient over the local orbitals, the virtual half-back-transformed record
//      at level 4).
// nested_relaxed_density(s, t, d, OO, VV, N, Nc, No, Nv, NO, NV, localised, limit, split): the
//   same for nested spaces, o, v the first No, Nv of NO occupied and NV virtual orbitals of
//   t.mos, with the records of their transformation kept from the energy (motrans_local for
//   LCCD+MP2; motrans_two_space for CCD&MP2, NO = No, u = V): the back-transformation of the
//   small space's CCD blocks and the large pair block (motrans_density_local) instead of step 1,
//   steps 2 to 4 (localised) on the large blocks with OO (NO x NO), VV (NV x NV) and Nc + NO
//   occupied orbitals, step 5 with the virtual half-back-transformed record of the small space.
//   With `split` (CCD&MP2 with a second basis smaller than the orbital basis; t.mos the orbitals
//   of corr_second_virtual_space, localised false) the virtual block alone takes the Fock term
//   of step 2 and, in place of step 3, the response of the split (corr_second_space_response,
//   relax/): W of the canonical virtual orbitals and the weights of the two overlaps of the
//   second basis into split->Wfp and split->Wpp; the Fock term then leaves W again in its
//   canonical form 2 S V diag(e) P_can, P_can = T P_vv T^T written over VV, and hf_response
//   relaxes (it adds that term from P_can itself). Without either (CCD&MP2 with the orbital
//   basis as second basis) t.mos are the canonical orbitals, steps 2 and 3 are left out and
//   hf_response relaxes.
//   The callers' limits: LMP2_N5 and LCCD the SCF's (s.iterations), LCCD+MP2 64
//   (lccd_mp2_relax_limit), CCD&MP2 s.ci_niter.
// lmp2_relaxed_density(s, N, Nc, No, Nv): that at level 2 after lmp2_domain_solve, on "loc_Cno"
//   with the density in ci.Foo, ci.Fvv, ci.Rvvoo and zero ring and oooo blocks.
//   "Wxyz" (3 packed N x N) is created on node 0 by lmp2_dipole_record before the caller's
//   stack; the gradient contracts it with the dipole derivative integrals and frees it.
//
// Tests: tests/e2e/test_local_gradient.py (water: LMP2_N5 with every virtual in the domains the
// canonical MP2 gradient, LCCD the canonical CCD gradient; with real domains central differences
// of the LMP2_N5 energies, LCCD+MP2 of the water dimer against central differences of its
// energies, CCD&MP2 with STO-3G as second basis of cc-pVDZ against central differences of its
// energies; 1, 2 and 3 processes).
#pragma once

#include "correlation/dispatch/corr_settings.h"
#include "correlation/transform/motrans.h"
#include "correlation/transform/motrans_density.h"

#include <string_view>

namespace molvane {

inline constexpr std::string_view lmp2_dipole_response_record = "Wxyz";

// The split of the virtual space by a second basis of m functions: the leading nv virtual
// orbitals span v; the overlaps Sfp (N x m) and Spp (packed m x m), their weights Wfp, Wpp.
struct second_space_split {
  int nv = 0, m = 0;
  std::string_view Sfp, Spp, Wfp, Wpp;
};

void lmp2_dipole_record(int N);
void local_relaxed_density(const corr_settings& s, const motrans_closed_names& t,
                           const motrans_density_blocks& d, std::string_view oo,
                           std::string_view vv, int N, int Nc, int No, int Nv, int level,
                           bool localised, int limit);
void nested_relaxed_density(const corr_settings& s, const motrans_local_names& t,
                            const motrans_local_density_blocks& d, std::string_view OO,
                            std::string_view VV, int N, int Nc, int No, int Nv, int NO, int NV,
                            bool localised, int limit, const second_space_split* split = nullptr);
void lmp2_relaxed_density(const corr_settings& s, int N, int Nc, int No, int Nv);

} // namespace molvane
