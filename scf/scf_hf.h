// The Hartree-Fock SCF on four-index integrals: stored (scf_hf_stored, from the integral
// record written by the integral step) or integral-direct (scf_hf_direct, from the shell-pair
// estimates). Closed shell (Na = Nb and restrict != 0), restricted open shell (restrict != 0,
// Na > Nb; both spins use the alpha orbitals) or unrestricted (restrict = 0).
//
// The orbitals change only by quasi-Newton steps on the occupied-virtual rotations
// (scf_blocks.h). Each pass:
//   densities from the working orbitals; Fock build under "Fock Matrix" and scf_fock_energy;
//   on the first and the last pass canonicalisation within the occupied (closed, open) and
//   virtual blocks, denominators with the smallest gap 0.25 and a fresh BFGS history;
//   rotation gradient g (largest element), BFGS step limited to 0.5;
//   the line " %3d%18.10lf%15.10lf%13.8lf%13.8lf%9.1lf" (pass, energy, change, g, step, CPU
//   seconds of "SCF Equations"; the direct build adds "%13Ld" with the integral count);
//   stop after the last pass; the next pass is the last when g < convergence (" converged!")
//   or when it is pass iterations - 1; otherwise rotate.
// So at most `iterations` passes run (one when iterations < 2: canonicalised, no rotation).
// A run that reaches the limit with g >= convergence on its last pass prints " no convergence!"
// after its last line.
//
// Orbitals: the stored variant works on copies (Ca0, Cb0) orthonormalised from Ca, Cb at the
// start and writes them back orthonormalised at the end, all n columns, or only the occupied
// ones with `nactive` != 0 (the incoming virtual orbitals then stay, re-orthonormalised against
// the new occupied ones); the direct variant orthonormalises and rotates Ca, Cb in place.
//
// Records (names in scf_hf_names): node 0 holds and writes the results Ca, Cb, ea, eb, Da, Db,
// Fa, Fb, D, W (W = -sum_spin C_occ eps C_occ^T) and FJ (H + J); the caller creates them (Cb,
// Db, Fb, eb are used unless closed; Ca and Cb hold the start orbitals). Work records created
// and freed by the drivers on node 0: G (3 m doubles), X (m), Z ((2 iterations + 1) m),
// stored: Ca0, Cb0 (n^2 each, created first, the working orbitals); direct: FKa, FKb (packed,
// the exchange matrices, created first), Da1, Db1 (packed, the change of the densities since
// the previous pass) and J1 (packed, the Coulomb matrix without H). Energies come back on node
// 0 (the nuclear repulsion goes in). A restricted run also copies Ca to Cb and ea to eb when
// those records exist.
//
// The direct variant builds the Coulomb and exchange matrices whole (sint_fock_direct) on the
// first pass, the last pass, every direct_rebuild-th pass after the last whole build and every
// pass after one whose gradient is at most direct_change_gradient times the integral threshold,
// and on the other passes from the change of the densities (sint_fock_direct_add onto J1, FKa,
// FKb), whose screen drops the quartets the change does not reach; FJ = J1 before
// scf_fock_energy. The differences such drops leave add up over the passes to about
// 1e-9 in the gradient of small molecules at threshold 1e-10, where tight runs would stall (and
// the quasi-Newton steps taken on them wander off); whole builds near convergence let the
// gradient reach any requested value. The last pass, whose energy is reported, is a whole build.
//
// Collective: every node calls with the same arguments; the Fock builds divide the integral
// blocks over the nodes; each node takes the loop decisions from the broadcast gradient.
//
// Tests: tests/scf/test_scf_hf.cpp (HF/cc-pVDZ from a core-Hamiltonian guess against psi4
// energies to 1e-8: water RHF stored and direct, methyl UHF stored, methyl ROHF direct; loop
// control with iterations 1 and 5; `nactive`; the direct builds from the changes against whole
// builds; direct runs converged to 1e-9 at integral thresholds 1e-9 and 1e-10), on 1 and 3
// processes.
#pragma once

#include "scf/scf_blocks.h"

#include <string_view>

namespace molvane {

struct scf_hf_names {
  std::string_view S{"S"}, H{"H"}, V{}, integrals{"VNNNN"};
  std::string_view molecule{"Molecule"}, basis{"Basis"}, estimates{"QNN"};
  std::string_view Ca{"Ca"}, Cb{"Cb"}, ea{"ea"}, eb{"eb"}, Da{"Da"}, Db{"Db"}, Fa{"Fa"}, Fb{"Fb"},
      D{"D"}, W{"W"}, FJ{"FJ"};
  std::string_view G{"scfG"}, X{"scfX"}, Z{"scfZ"};
  std::string_view Ca0{"scfCa0"}, Cb0{"scfCb0"};
  std::string_view FKa{"FKa"}, FKb{"FKb"};
  std::string_view Da1{"scfDa1"}, Db1{"scfDb1"}, J1{"scfJ1"};
};

// Direct variant: passes between whole builds of the Coulomb and exchange matrices, and the
// multiple of the integral threshold below which the rotation gradient takes whole builds only.
inline constexpr int direct_rebuild = 16;
inline constexpr double direct_change_gradient = 1e4;

struct scf_hf_settings {
  int na = 0, nb = 0, n = 0;
  int restrict = 1;
  int nactive = 0;           // stored: non-zero keeps the incoming virtual orbitals
  double convergence = 1e-6; // largest rotation-gradient element
  int iterations = 48;
  double threshold = 1e-12; // direct: integral threshold (first value of `cutij`)
};

// Returns 1 when the run converged, 0 when it stopped at the iteration limit (every node).
int scf_hf_stored(const scf_hf_names& names, const scf_hf_settings& settings,
                  scf_energy_terms& energy);
int scf_hf_direct(const scf_hf_names& names, const scf_hf_settings& settings,
                  scf_energy_terms& energy);

} // namespace molvane
