// The relaxed densities of the CIS states (the stage of cis_run after its Davidson iteration).
//
// cis_run_layout: the counts of a run (nstates reduced to Nvo; the subspace limit U =
//   max(2 nstates, min(iterations nstates, Nvo))) and its spin blocks.
//
// cis_relax (collective), with X_j in TCIS, the two-electron matrices G^X_j of the transition
// densities in FaT (FbT) slot j, per spin: L^X = C_v^T G^X C_o, F_oo = C_o^T G^X C_o, F_vv =
// C_v^T G^X C_v; the unrelaxed difference density P (P_oo = -X^T X, P_vv = X X^T); the
// Lagrangian L = F_vv^T X - X F_oo^T + C_v^T G[P] C_o; the energy-weighted matrix
//   W = sym(-C_v X F_oo^T C_o^T) - 1/2 C_o O C_o^T - 1/2 C_v V C_v^T - C_o (C_o^T G[P] C_o) C_o^T,
//   O = P_oo (e_i + e_k) + L^X^T X + X^T L^X, V = P_vv (e_a + e_b) + L^X X^T + X L^X^T;
// the Z-vector equations (A + B) z_j = -L_j of all states in one subspace (resp_subspace_linear:
// (A + B) b = (e_a - e_i) b + C_v^T G[sym(C_v b C_o^T)] C_o, G of sint_fock_closed or, per
// spin, sint_fock_open), one iteration line per pass; then DaN_j (DbN_j) := P + D^z_j and WaCIS_j
// (WbCIS_j) := W - C_o (C_o^T G[D^z_j] C_o) C_o^T - sym(C_v z_j diag(e_o) C_o^T), both halved
// for a closed shell (the alpha part); D := (sum_j w_j) D_ref + sum_j w_j (DaN_j + DbN_j) (DaN
// twice for a closed shell). Right-hand sides that are all zero leave z = 0. Work records: the
// Z-vector right-hand sides in YCIS, the solutions in XCIS, "cis.Z*" for the subspace. Returns
// whether the equations converged (a subspace that reaches its limit says on a line that they did
// not).
#pragma once

#include "correlation/cis/cis.h"
#include "correlation/cis/cis_blocks.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {

struct cis_run_layout {
  int na, nb, n, nva, nvb;
  bool restricted;
  std::int64_t la, l;
  int nstates = 0, limit = 0;
  explicit cis_run_layout(const cis_settings& s);
  std::vector<cis_block> blocks(const cis_names& r) const;
};

// Node 0: "\n dominant configurations:" and per state "\n st. %2d : E = %11.7lf\n\n" (omega)
// with its largest coefficients in `vectors` (" %3d -> %4d : %10.7lf", unrestricted " %3da ->
// %4da" and " %3db -> %4db", orbitals counted from 1) until their squares sum to 0.99, at most
// one line per element.
void cis_print_configurations(std::string_view vectors, const cis_run_layout& c,
                              std::span<const double> omega);

bool cis_relax(const cis_names& r, const cis_run_layout& c, std::span<const cis_block> blocks,
               std::span<const double> weights, double threshold);

} // namespace molvane
