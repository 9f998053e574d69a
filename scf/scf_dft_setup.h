// Set-up of the Kohn-Sham SCF: the one-electron matrices and the fit metric
// before the iterations, the start orthonormalisation of the orbitals, and
// the energy-weighted density after them.
//
// Sizes: n = `Nbasis`, m = n(n+1)/2 (packed symmetric), nf = `Nfit`,
// mf = nf(nf+1)/2. All three steps are collective (every node calls them in
// the same order); node 0 reads and writes the records.
//
// scf_dft_setup
//   reads  `Necp`, `field`, `fit`, `N3fit`, `four`, `cutij`[0], `Molecule`, `Basis`,
//          `Basis2` (fit != 0), `ECP` (Necp != 0)
//   writes through the one-electron step (one_electron_integrals of
//   integrals/two_electron/int1e_step.h, without its title line):
//          `Enn`   nuclear repulsion + (field . nuclear dipole)
//          `S`     overlap (m)
//          `T`     kinetic energy (m), for the properties
//          `Sxyz`  x, y, z, xx, yy, zz, xy, xz, yz about the origin (9m)
//          `H0`    T + V + core potentials - field . r (m)
//          (`four` = 1: the scalar-relativistic metric, kinetic-type matrix, dipoles and
//          H0 of int1e_rel.h; core potentials are refused with a message)
//          with fit != 0 also
//          `invA`  fit metric A = L D L^T in the packed factor layout of
//                  packed_factor (mf): Coulomb metric, or the overlap of
//                  the fit functions for fit 'S'
//          `s`     charges of the fit functions (nf), `p` = A^-1 s (nf)
//   Prints " Applied electric field = (...)" when a field is applied; at a
//   fixed density the energy then changes by field . `Dipole` (nuclear
//   minus electronic dipole, as scf_dft_properties writes it).
//   Stops with a message for fit 'S' without `N3fit` and for a fit metric
//   that is singular or indefinite (near-dependent fitting basis).
//   With `pending`, node 0 keeps the metric and the charges there instead of
//   factorising them: pending->finish (node 0 alone, not collective) does it
//   and writes `invA`, `s` and `p` later, when the other nodes have work of
//   their own to do meanwhile.
//
// scf_dft_orthonormalize
//   reads `restrict`, `Nbasis`, `S`, `Ca`, `Cb`; writes `Ca`, `Cb` made
//   orthonormal in the metric S by Gram-Schmidt in orbital order (each
//   orbital keeps the span of those up to it; restricted: `Cb` := `Ca`).
//
// scf_dft_weighted_density
//   reads `Nbasis`, `Na`, `Nb`, `restrict`, `closed`, `Ca`, `Cb`, `Fa`, `Fb`;
//   writes `W` = -sum_spin P (P^T F P) P^T over the occupied orbitals P
//   (closed shell: twice the alpha term; restricted open shell: the beta
//   term from the doubly occupied orbitals of `Ca` with `Fb`).
//
// Tests: tests/scf/test_scf_dft_fock.cpp.
#pragma once

#include "chem/basis.h"

#include <vector>

namespace molvane {

struct scf_fit_pending {
  bool overlap = false;
  std::vector<double> A, s; // node 0: the metric (not factorised) and the charges
  bool waiting() const { return !A.empty(); }
  // Node 0: the factor, p and the records (the fit basis for the message of a near-dependent
  // metric); nothing is left waiting.
  void finish(const basis_record& fit);
};

void scf_dft_setup(scf_fit_pending* pending = nullptr);
void scf_dft_orthonormalize();
void scf_dft_weighted_density();

} // namespace molvane
