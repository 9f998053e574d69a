// The density-fitted Kohn-Sham SCF with exact exchange (theory RIDFT) on stored three-index
// integrals: Coulomb and exchange-correlation from the fitted density, the exchange-correlation
// potential integrated on the grid as a fit vector, the exact-exchange share ax K from the
// (m|no) half-transformed integrals. Closed shell (restrict != 0, Na = Nb; one fitted density),
// restricted open shell (restrict != 0, Na > Nb; both spins from Ca) or unrestricted.
//
// scf_ridft_hybrid, every pass:
//   densities Da, Db (node 0 copies them into the blocks of DJ);
//   "Coulomb Matrix": gamma_s = (m|nn) D_s (scf_ri_density_to_fit), then scf_ri_fit_densities:
//     da = V^-1 gamma_a, db = V^-1 gamma_b (db = da closed), c = da + db into dJ[0];
//   scf_grid_xc_fit: Ex(DFT), Ec and the potentials fa, fb on the grid (adapted on the first pass
//     when grid_adapt != 0, weights on the first pass);
//   scf_ri_fit_potentials: wa = V^-1 fa, wb = V^-1 fb; dJ = (c, wa, wb); fa := c + wa, fb := c +
//     wb;
//   "Coulomb Matrix": FJ = (J, Vxc_a, Vxc_b) from dJ (scf_ri_fit_to_matrix); Fa := Vxc_a, Fb :=
//     Vxc_b;
//   "Transformation (m|nn) -> (m|no)" and "Exchange Matrix": the exchange matrices into FKa, FKb,
//     projected on the occupied orbitals (scf_ri_exchange_occ and scf_exchange_from_half) while
//     the loop runs and complete on the last pass; with ax = 0 they are zero without being built;
//   scf_fock_energy with exchange scale ax: F_s = Vxc_s + H + J + ax (-K_s); energy[0] = E1 + Enuc
//     + EJ + ax Ex(exact) + Ex(DFT) + Ec, [1] E1, [2] EJ, [3] Ex(DFT) + ax Ex(exact), [4] Ec;
//   on the first and the last pass canonicalisation and a fresh preconditioner (smallest gap
//     0.25) and BFGS history; rotation gradient g; BFGS step limited to `xmax`;
//   the line " %3d%18.10lf%15.10lf%13.8lf%13.8lf%9.1lf" (pass, energy, change, g, step, CPU
//     seconds of "SCF Equations") under "\n ri-DFT: ax=%10.8lf" and the header
//     " it.       energy       energy change    g            x            time";
//   stop after the last pass; the next pass is the last when g < convergence (" converged!") or
//     when it is pass iterations - 1 (one pass when iterations < 2); otherwise rotate.
// A run that ends at the limit with g >= convergence prints " no convergence!". Afterwards W,
// and the six timers "Coulomb Matrix", "Transformation (m|nn) -> (m|no)", "Transformation (m|no)
// -> (m|oo)", "Exchange Matrix", "Numerical Integration", "SCF Equations" are reported.
//
// With the gradient flag, after W and the gate of scf_check_for_derivatives (far from
// convergence the run stops), the gradient densities: (m|no) of the final canonical orbitals,
// (m|oo) ("Transformation (m|no) -> (m|oo)"), ri_add_fit_vector_to_mii from dJ, da/db and fa/fb
// (closed shell x = 2; restricted open shell x = 1 with alpha over Na, then beta over Nb rows
// of the Na orbitals; unrestricted x = 1 per spin) into PmooA (PmooB) and PMM (replaced),
// ri_exchange_fit_oo with scale ax (closed shell 2 ax; restricted open shell Na then Nb pairs
// on the alpha records; unrestricted per spin), then "Transformation (m|oo) -> (m|no)" and
// "Transformation (m|no) -> (m|nn)": the three-index gradient density overwrites the data
// record VMNN (beta added). Its contraction with the derivative integrals plus that of PMM with
// the metric derivatives is the gradient of the Coulomb, fitted exchange-correlation (through
// its fit coefficients) and exact-exchange energies. The two preparation timers are reported
// after the six.
//
// Shared with the density-fitted Hartree-Fock SCF (scf/scf_rihf.h):
// scf_ri_exchange_step(names, Ka, Kb, n, na, nb, restrict, full): under "Transformation (m|nn)
//   -> (m|no)" VmnoA (and VmnoB when unrestricted) from the occupied orbitals, under "Exchange
//   Matrix" the exchange matrices -K into Ka (Kb): projected on the occupied orbitals (through
//   FKna, FKnb and scf_exchange_from_half), or complete with `full`; the (m|no) records are
//   freed again.
// scf_ri_mno_step(names, na, nb, restrict, integrals, fits, gamma, nfit) and
//   scf_ri_exchange_from_mno(names, Ka, Kb, n, na, nb, restrict, full): the two halves of
//   scf_ri_exchange_step. With the integrals recomputed, the (m|no) passes also form the fit
//   vectors of the densities from the same integrals: node 0 adds into `gamma` (given on every
//   node) one vector of the total density Da + Db (closed: Da + Da; fits = total) or, with fits
//   = per_spin, that of Da, then (not closed) that of Db at gamma + Nfit. The projected form
//   (full = 0) with `coulomb` (the total fit coefficients c on every node) writes J - K
//   projected per spin, J = sum_m (m|mu nu) c_m taken from the (m|no) records
//   (scf_ri_exchange_occ), so that no Coulomb matrix needs its own pass over the integrals.
// scf_ri_gradient_densities(names, na, nb, restrict, nfit, ax, fitted_xc): the gradient
//   densities above; with fitted_xc = 0 (Hartree-Fock) the Coulomb weights come from
//   ri_coulomb_fit_closed (restricted; weight 2 on the first nb orbitals) or
//   ri_coulomb_fit_open, which replace PMM, instead of from the fit vectors dJ, da, db, fa, fb.
// Both take the integrals from the stored records, or with `integrals.direct` recompute them
//   (the (m|no) records through scf_ri_direct_pass); the direct gradient densities stay in
//   VmnoA (VmnoB) as described below, with the total fit coefficients read from `d`.
// scf_ridft_hybrid_direct: the same SCF with the three-index integrals recomputed in every pass
// (scf/scf_ri_direct.h, the atom plan Kpr and table Krr of the integral step, settings `four`
// and `threshold`): the fit vectors and matrices through the three-centre drivers, the (m|no)
// records through scf_ri_direct_pass; with exact exchange (ax != 0) the (m|no) passes come first
// in each iteration and form the fit vectors of the densities as well (scf_ri_mno_step), so the
// integrals are computed twice per pass (that and the matrices), not three times; node 0 copies the
// total fit coefficients c into `d` (the caller creates it, Nfit doubles, with da .. fb). It
// releases its node-0 work records before W, and its gradient densities stay in the (m|no) records:
// with the gradient flag the (m|oo) weights are back-transformed into VmnoA (VmnoB unrestricted),
// which the caller contracts with the derivative integrals (coulomb_type_gradient_mno with Ca over
// Na, Cb over Nb) and then frees, VmnoB first; there is no "Transformation (m|no) -> (m|nn)".
//
// scf_grid_xc_fit(names, functional, Ex, Ec, closed, build, first): with `build` the grid is
// adapted to the fitted density (grid_build_and_integrate_fit), " grid: %8d" printed and `Grid`
// written; with `build` or `first` the point weights of the accurate grid go to grid_W; then
// grid_xc_fit_vector writes fa, fb and returns Ex, Ec on node 0.
// scf_ri_fit_densities / scf_ri_fit_potentials: the node-0 fit-space steps above (k = 1 closed,
// else 2).
//
// Records: node 0 holds the orbital, density, Fock and fit records (the caller creates Ca, Cb,
// ea, eb, Da, Db, Fa, Fb, D, W, da, db, fa, fb, the metric and the three-index records); the
// driver creates DJ, FJ, FKna, FKnb, dJ, FKa, FKb, scfG, scfX, scfH on node 0 and VmnoA (VmnoB)
// on every node, and frees them in reverse order. A restricted run copies Ca to Cb and ea to eb.
//
// Collective. Tests: tests/scf/test_scf_ridft.cpp, tests/e2e/test_ridft.py.
#pragma once

#include "chem/functional.h"
#include "scf/scf_blocks.h"

#include <span>
#include <string_view>

namespace molvane {

struct scf_ridft_names {
  std::string_view S{"S"}, H{"H"}, index{"IMNN"}, data{"VMNN"}, metric{"VMM"};
  std::string_view molecule{"Molecule"}, fit_basis{"Basis2"}, grid{"Grid"}, grid_w{"grid_W"};
  std::string_view Ca{"Ca"}, Cb{"Cb"}, ea{"ea"}, eb{"eb"}, Da{"Da"}, Db{"Db"}, Fa{"Fa"}, Fb{"Fb"},
      D{"D"}, W{"W"};
  std::string_view DJ{"DJ"}, FJ{"FJ"}, FKa{"FKa"}, FKb{"FKb"}, FKna{"FKna"}, FKnb{"FKnb"}, dJ{"dJ"};
  std::string_view G{"scfG"}, X{"scfX"}, Hbfgs{"scfH"};
  std::string_view VmnoA{"VmnoA"}, VmnoB{"VmnoB"}, VmooA{"VmooA"}, VmooB{"VmooB"};
  std::string_view PmnoA{"PmnoA"}, PmnoB{"PmnoB"}, PmooA{"PmooA"}, PmooB{"PmooB"}, PMM{"PMM"};
  std::string_view da{"da"}, db{"db"}, fa{"fa"}, fb{"fb"}, atomic{"atomic_d"};
  // The integral-direct driver's: the orbital basis, the atom plan and table, the total fit
  // coefficients.
  std::string_view basis{"Basis"}, plan{"Kpr"}, neighbours{"Krr"}, d{"d"};
};

struct scf_ridft_settings {
  int restrict = 1, na = 0, nb = 0, n = 0, nfit = 0;
  double convergence = 1e-6;
  double xmax = 0.125; // step limit
  int grid_adapt = 1;
  int iterations = 48;
  int gradient = 0; // prepare the gradient densities (the gate of scf_check_for_derivatives first)
  // The integral-direct driver's: the Hamiltonian code and the integral threshold (cutij).
  int direct = 0, four = 0;
  double threshold = 1e-10;
};

// energy: the five values of the result block, on node 0. Returns 1 when converged (every node);
// `gmax` (when given) receives the last orbital gradient on every node.
int scf_ridft_hybrid(const scf_ridft_names& names, const scf_ridft_settings& settings,
                     const functional_record& functional, double nuclear, double energy[5],
                     double* gmax = nullptr);

// Where the three-index integrals of the shared steps come from: the stored records (direct
// = 0) or recomputed in every call (the integral-direct drivers' Hamiltonian code and cutij).
struct scf_ri_integrals {
  int direct = 0, four = 0;
  double threshold = 1e-10;
};
void scf_ri_exchange_step(const scf_ridft_names& names, std::string_view Ka, std::string_view Kb,
                          int n, int na, int nb, int restrict, int full,
                          const scf_ri_integrals& integrals = {});
enum class scf_ri_fits { none, total, per_spin };
void scf_ri_mno_step(const scf_ridft_names& names, int na, int nb, int restrict,
                     const scf_ri_integrals& integrals, scf_ri_fits fits = scf_ri_fits::none,
                     double* gamma = nullptr, int nfit = 0);
void scf_ri_exchange_from_mno(const scf_ridft_names& names, std::string_view Ka,
                              std::string_view Kb, int n, int na, int nb, int restrict, int full,
                              std::span<const double> coulomb = {});
void scf_ri_gradient_densities(const scf_ridft_names& names, int na, int nb, int restrict, int nfit,
                               double ax, int fitted_xc, const scf_ri_integrals& integrals = {});
int scf_ridft_hybrid_direct(const scf_ridft_names& names, const scf_ridft_settings& settings,
                            const functional_record& functional, double nuclear, double energy[5],
                            double* gmax = nullptr);

void scf_grid_xc_fit(const scf_ridft_names& names, const functional_record& functional, double& ex,
                     double& ec, int closed, int build, int first);
void scf_ri_fit_densities(std::string_view metric, std::string_view da, std::string_view db,
                          std::string_view dJ, int nfit, int k);
void scf_ri_fit_potentials(std::string_view metric, std::string_view fa, std::string_view fb,
                           std::string_view dJ, int nfit, int k);

// Shared with the le-DFT SCF (correlation/local/ledft_scf.h), node 0: the five energy parts of a
// fitted exchange-correlation pass from the Fock assembly's terms and the grid's Ex, Ec
// (energy[0] = total + Ex + Ec, [1] E1, [2] EJ, [3] Ex + exact exchange, [4] Ec); and the pass
// line " %3d%18.10lf%15.10lf%13.8lf%13.8lf%9.1lf" (the change from `previous`, 0 on pass 0),
// flushed, with previous := energy.
void scf_ridft_energy_parts(const scf_energy_terms& terms, const double exc[2], double energy[5]);
void scf_ridft_pass_line(int pass, double energy, double& previous, double g, double step,
                         double seconds);

// Why the RIDFT route cannot use `f` (empty when it can): the fitted model forms have no energy
// functional. The message names the keyword of the `dft` group (node 0 reads it).
std::string scf_ridft_functional_refusal(const functional_record& f);

} // namespace molvane
