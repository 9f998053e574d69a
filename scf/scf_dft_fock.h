// Kohn-Sham matrices with the fitted Coulomb term and the grid
// exchange-correlation term, and their first-order (response) form.
//
// Fit modes (`fit`): 'V' Coulomb metric (every code other than 'S' and 'J'),
// 'S' overlap metric with charge constraint and variational Coulomb energy,
// 'J' as 'V', but with `fitxc` = 0 the Coulomb matrix still comes from the
// fit. `fit` = 0 stops with a message: these builds always fit.
// Both steps are collective; node 0 reads and writes the records. The
// set-up records (`H0`, `invA`, `s`, `p`, `Enn`) come from scf_dft_setup.
//
// scf_dft_fock
//   reads  `closed`, `fit`, `fitxc`, `N3fit`, `grid_new`,
//          `scf_iter`, `cutij`[0], `NevalF`, `Da`, `Db`, `H0`, `invA`, `s`,
//          `p`, `Enn`, `Molecule`, `Basis`, `Basis2`
//   writes `NevalF`[0] + 1; `da`, `db` (fit coefficients per spin), `d`
//          (= da + db); `fa`, `fb` (potential vectors: F_s = H0 +
//          sum_m f_s,m (mu nu|m) in 'V'/'J', the overlap-type part in 'S');
//          `ua`, `ub` (charge multipliers, meaningful in 'S' only);
//          `Fa`, `Fb` (equal for a closed shell in every mode); `EJ`, `Ex`,
//          `Ec`; `ESCF` = `Energy` = tr(D H0) + Enn + EJ + Ex + Ec.
//   Fa and Fb are the derivatives of ESCF with respect to Da and Db.
//   Adapts the grid when `grid_new` != 0 and rebuilds its weights when
//   `scf_iter` = 0 or `grid_new` != 0. With `fitxc` = 0 prints
//   " r(J)  =" (not in 'J' mode: the exact Coulomb matrix is used) and
//   " r(xc) =" (fitted minus density-matrix exchange-correlation energy).
//
// scf_dft_fock_response
//   reads  `fit`, `Na`, `Nb`, `closed`, `useD1`, `d2svs`, `N3fit`,
//          `use_d2Exc`, `grid_spare`, `grid_fine`, `ND1` (k sets), `cutij`[1],
//          `NevalF`, `invA`, `s`, `p`, `da`, `db`, and
//          useD1 = 0: `Ca`, `Cb` and `Ca1`, `Cb1` (C1, n x Na / n x Nb per
//                     set), D1 = C_occ C1^T + C1 C_occ^T;
//          useD1 != 0: `Da1`, `Db1` (D1, m per set);
//          use_d2Exc != 0: `faa`, `fbb` (packed), `fab` (dense) in place of
//                     the grid response
//   writes `NevalF`[1] + 1;
//          `da1`, `db1` fit coefficients of D1, `fa1`, `fb1` the first-order
//          potential vectors (the change of `fa`, `fb` of scf_dft_fock),
//          `v1` the Coulomb right-hand sides ('S' with d2svs = 0), nf per
//          set: kept when the caller made `da1` ... `v1`, else made here
//          and freed before the outputs are written;
//          useD1 = 0: `F1Ca` = F1_a C_occ,a per set (n x Na), `F1Cb`
//          (open shell); useD1 != 0: `Fa1`, `Fb1` (m per set; closed shell
//          the same).
//   The exchange-correlation response is integrated on the accurate grid
//   unless `grid_spare` is set (`grid_fine` is restored). F1 is the exact
//   derivative of `Fa`, `Fb` along D1 in the modes 'V' and 'J' and in 'S'
//   with d2svs = 0; 'S' with d2svs != 0 models the Coulomb response by the
//   potential V c1 of the fit alone.
//
// Their _kept forms take the three-index integrals of the Coulomb-type contractions from
// `kept.store` when it is given and held (scf_fit_store.h; the SCF driver makes it for its run),
// else compute them as the plain forms do; the response keeps its kernels in `kept.response`
// (grid_xc_response_fit_kept, shared by the nodes of a host), the grid walks of the Fock builds
// and of the responses draw their pieces (dft/xc_integration/grid_pieces.h) or, when points are
// dealt instead (tests), deal whole shells by the plans in `kept.plans` and
// `kept.response_plans`, made from the measured costs of a first walk of each grid and dropped
// when the grid is built anew (dft/grid/grid_points.h), and they take the molecule and the bases
// from `kept` when it holds them, and the walks' inputs from `kept.xc` (dropped there, as the
// plans, when the grid or its weights are built anew), and they read the fit records `invA`, `s`,
// `p` once into `kept.metric` (the set-up writes them before the first build and nothing changes
// them during the SCF). The results are the plain forms' up to the far field of the direct
// three-index drivers (about the integral threshold per integral).
//
// Tests: tests/scf/test_scf_dft_fock.cpp (the matrices against central
// differences of ESCF in every mode, closed and open shell; the energy
// terms, spin symmetry, the charge constraint of 'S', the exact-Coulomb
// mode; the first-order build against central differences of fa, fb and
// Fa C_occ; the stops; 1, 2 and 3 processes agree).
#pragma once

#include "chem/basis.h"
#include "chem/molecule.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_response.h"
#include "scf/scf_fit_store.h"

namespace molvane {

struct scf_fit_metric;

// What a Kohn-Sham run keeps for its builds: the three-index integrals (null or not held: none)
// and the exchange-correlation kernels of the response at the current ground state (null: none).
struct scf_dft_kept {
  const scf_fit_store* store = nullptr;
  xc_response_kernels* response = nullptr;
  grid_shell_plans *plans = nullptr, *response_plans = nullptr;
  // The molecule and the orbital and fitting bases of the run on every node (null: each build
  // reads and broadcasts them anew).
  const molecule* mol = nullptr;
  const basis_record *basis = nullptr, *fit_basis = nullptr;
  // The same molecule and fitting basis with the grid and its weights for the exchange-correlation
  // walks (null: each walk reads them anew).
  xc_run_inputs* xc = nullptr;
  // The fit records (`invA`, `s`, `p`) of the run, read by the first build that needs them and
  // kept for the later ones, which would otherwise read the packed factor on node 0 in every build
  // while the other nodes wait (null: each build reads them).
  scf_fit_metric* metric = nullptr;
};

void scf_dft_fock();
void scf_dft_fock_kept(const scf_dft_kept& kept);
// Node 0 alone (no messages): reads the run's fit records into `kept.metric`, so that the first
// build of the run finds them there. The driver calls it where node 0 would otherwise wait for
// the other nodes (they still build their share of the held three-index integrals), which takes
// the read off the path of the first build.
void scf_dft_fock_preload(const scf_dft_kept& kept);
void scf_dft_fock_response();
// Node 0's orbitals of the C1 form (useD1 = 0) held by the caller in memory in place of the
// records: `orbitals` per spin C_occ (n x occ), then the k sets C1 (the records `Ca`, `Cb`, `Ca1`,
// `Cb1` are then not read). Null on the other nodes, or for the records.
struct scf_dft_response_step;
struct scf_dft_response_orbitals {
  const double* orbitals = nullptr;
  // One of the builds of a step (below): its settings, host area and fit vectors from there.
  scf_dft_response_step* step = nullptr;
};

// A run of first-order builds of the C1 form with one set each (ND1 = 1) on one ground state: the
// Hessian products of a Newton step. Their settings (the build's and the exchange-correlation
// walk's) are read once, and on one host they share one host area, taken once, in three regions
// that no other use of the area within the step touches: the F1 elements that the nodes hand back
// (at its start, where a build's own mp_host_area puts its matrices), D1, and the orbitals C_occ
// then C1 per spin (scf_dft_response_orbitals' layout), which node 0 writes there itself.
// Node 0's fit vectors of each build stay in memory (the records `da1` ... `fb1` are neither
// made nor written).
//
// The area's order within the step, with no barrier of its own: node 0 writes the orbitals
// region only where every node is done reading it (before the first build's settings go out, or
// after a build's last fence), and a message from node 0 (the settings, or the caller's status
// after the build) tells the others it is written; every node reads the D1 region only before
// its part of the fit reaches node 0, and writes it again only after the next such message; the
// F1 region is read by node 0 right after the fence that follows the nodes' writes.
struct scf_dft_response_step {
  int flags[13] = {};
  double cutij = 0.0;
  xc_response_settings xc;
  double* area = nullptr; // null: no host area (one node, or several hosts)
  std::int64_t d1_at = 0, orbitals_at = 0, caller_at = 0;
  std::vector<double> c1, f1; // node 0: the fit vectors of the current build
  // A build of the step leaves F1 C_occ to the caller (no records `F1Ca`, `F1Cb`): node
  // 0's first-order Fock matrices in `F1` (packed, per spin), and on every node `F1_area` when
  // the area's F1 region holds them, element for element (the held integrals' contraction in the
  // Coulomb metric hands every element there; the region's other slots keep the zeros the caller
  // wrote at the start of the step), else null.
  std::vector<double> F1;
  const double* F1_area = nullptr;
};
// Collective, every node with the same spin sizes (n functions, `occ`[s] occupied per spin, one
// spin when `closed`): the host area of the step taken (its orbitals region then free for node
// 0 to write), with `caller` doubles at `caller_at` for the caller's own use, which no build
// touches.
void scf_dft_response_step_area(scf_dft_response_step& step, int n, const int occ[2], bool closed,
                                std::int64_t caller = 0);
// Collective: node 0 sets `ND1` = 1 and `use_d2Exc` = 0, reads the settings of the builds and
// of their walks and sends them to every node; node 0's writes to the orbitals region before it
// are seen by every node after it.
void scf_dft_response_step_settings(scf_dft_response_step& step, const scf_dft_kept& kept);
// Node 0: where the step's builds take their orbitals from (the area's region, else `own`).
double* scf_dft_response_step_orbitals(scf_dft_response_step& step, double* own);
void scf_dft_fock_response_kept(const scf_dft_kept& kept,
                                const scf_dft_response_orbitals& held = {});

} // namespace molvane
