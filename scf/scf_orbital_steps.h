// The orbital-space steps of the Kohn-Sham SCF. The orbitals change only by
// plane rotations between the occupied and the virtual space; the Fock
// matrix is never diagonalised as a whole.
//
// Spin cases (records `restrict`, `closed`): closed shell; unrestricted;
// restricted open shell (orbitals 0..Nb-1 doubly, Nb..Na-1 singly occupied,
// `Cb` a copy of `Ca`). Orbitals: n x n, orbital j at j n, occupied first.
// Rotation vectors (`scf_G`, `scf_X`, the first nrot of `scf_H`): blocks of
// pairs (from-orbital k, to-orbital i) with i fastest: closed shell occ ->
// virt; unrestricted alpha then beta occ -> virt; restricted open shell
// closed -> open, closed -> virtual, open -> virtual.
//
// Every step but scf_dft_work_records and scf_dft_properties is collective (all nodes, same
// order); node 0 reads and writes the records. The orbital counts are read
// here for all the Kohn-Sham steps (scf_read_spin_sizes and
// scf_share_spin_sizes). Tests:
// tests/scf/test_scf_orbital_steps.cpp.
#pragma once

#include "scf/scf_blocks.h"

namespace molvane {

// The orbital counts of the set-up records: `Nbasis`, the first entries of
// `Na` and `Nb`, `restrict` and `closed`.
struct scf_spin_sizes {
  int n = 0, na = 0, nb = 0, restrict = 0, closed = 0;
  // The restricted open shell.
  bool open_shell() const { return restrict != 0 && closed == 0; }
  // The beta occupied count of the rotation vector (0 for a closed shell).
  int beta_count() const { return closed != 0 ? 0 : nb; }
  // The blocks of the rotation vector (scf/scf_blocks.h) and its length.
  scf_rotation_layout layout() const {
    return scf_rotation_blocks(n, 0, na, beta_count(), open_shell() ? 1 : 0);
  }
  long nrot() const { return scf_rotation_length(n, na, beta_count(), open_shell() ? 1 : 0); }
};
// Node 0 only: the counts from the store.
scf_spin_sizes scf_read_spin_sizes();
// Collective: node 0 reads the counts and every node returns them.
scf_spin_sizes scf_share_spin_sizes();

// "Density Matrix": `Da`, `Db`, `D` from `Ca`/`Cb` (closed: Db = Da, D = 2 Da).
void scf_dft_density();
// "Diagonalization": with `scf_diag`[1] != 0 the occupied and the virtual
// orbitals (restricted open shell: closed, open, virtual) are canonicalised
// separately (energies ascending within each block); with 0 the block Fock
// matrices `Foa`, `Fva` (`Fob`, `Fvb`) are written and e takes their
// diagonals. The restricted open shell has no block-only form: flag 0
// stops the run with a message.
void scf_dft_diagonalize();
// Node 0 only: h >= 0 creates the work records (h update pairs) and the
// preconditioner 1 / (shift + e_to - e_from), shift = max(0, 0.25 - (min
// e_to - max e_from)) per block, so every denominator is at least 0.25;
// h < 0 frees them.
void scf_dft_work_records(int h);
// "Rotation Gradient": `scf_G` (G(k, i) = c_i^T F c_k) and `scf_Gmax`.
void scf_dft_rotation_gradient();
// "Plane Rotations": applies the angles of `scf_X`: c_i := cos c_i - sin
// c_k, c_k := cos c_k + sin c_i, one pair after another.
void scf_dft_rotate();

// The same four steps with the counts (and the diagonalisation flag, `scf_diag`[1]) that every
// node already holds: a driver shares them once per run instead of once per step.
void scf_dft_density(const scf_spin_sizes& s);
void scf_dft_diagonalize(const scf_spin_sizes& s, int flag);
void scf_dft_rotation_gradient(const scf_spin_sizes& s);
void scf_dft_rotate(const scf_spin_sizes& s);
// Node 0 only: `ET` = tr(D T), `Ev` = tr(D H0) - `ET`, `Dipole` = nuclear -
// tr(D r), from the set-up's `T` and dipole matrices (`Sxyz`).
void scf_dft_properties();
// Node 0 only: the same from the total density d (packed n).
void scf_density_properties(const double* d, int n);

} // namespace molvane
