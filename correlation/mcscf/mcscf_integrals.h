// The core Fock operator and the two-electron integrals over a block of orbitals of an orbital
// record, shared by the multiconfiguration SCF (the No active orbitals after nc core orbitals)
// and the general CI (the m correlated orbitals after Nc frozen ones): the block is `count`
// orbitals from orbital `first`, the orbitals before it the doubly occupied core.
//
// Tests: tests/e2e/test_mcscf.py (through mcscf_run), tests/correlation/test_gci.cpp (gci_run
// against psi4 1.3.2 detci).
#pragma once

#include "correlation/mcscf/mcscf.h"

#include <string_view>
#include <vector>

namespace molvane {

struct mcscf_orbital_block {
  int n = 0;     // basis functions
  int first = 0; // core orbitals before the block
  int count = 0; // orbitals in the block
};

// Collective: the core density "mc.Dc" = C_core C_core^T, the core Fock operator "mc.Fc" =
// H + G(Dc) (both packed n x n, reserved by the caller on node 0), the block's operator
// C_block^T Fc C_block (packed) into `block`, and the core energy 2 tr(H Dc) + tr(G Dc) added
// to *energy (node 0).
void mcscf_core_fock(std::string_view block, const mcscf_records& r, double* energy,
                     const mcscf_orbital_block& b);

// The third quarter of the block's integrals on this node's slots (block orbitals j with
// j mod P = node): X(mu, o, w) = (mu o|w j) at (o count + w) n + mu. Collective: it runs the
// first two quarters into the records "Rnnno" and "Rnono" (mcscf_release_transform frees them).
struct mcscf_block_rows {
  std::vector<int> index; // the block orbital j of each local slot
  std::vector<double> x;  // slot u at u n count^2
};
void mcscf_transform_third(mcscf_block_rows& rows, const mcscf_records& r,
                           const mcscf_orbital_block& b);

// Collective, the fourth quarter: the packed block integrals (pq|rs) at pair(pair(p, q),
// pair(r, s)) into `out` (node 0), summed over the nodes' slots.
void mcscf_pack_active_integrals(std::string_view out, const mcscf_block_rows& rows,
                                 const mcscf_records& r, const mcscf_orbital_block& b);

// Frees the records of the first two quarters where they exist (every node).
void mcscf_release_transform();

} // namespace molvane
