// The localised-orbital Hartree-Fock references: exchange built from Foster-Boys localised
// occupied orbitals (scf/boys_localize.h), every three-index quantity of an occupied orbital kept
// only over its domain (loc_records.h, loc_sort.h, loc_chain.h, loc_exchange.h), with the domain
// threshold tau (the second `cutij` value; tau = 0 keeps every orbital in every domain, and the
// exchange is then the complete fitted one, invariant to the rotation of the occupied space).
// Closed shells (restricted, Na = Nb), and for loc_rihf_scf also unrestricted references; both
// leave canonical orbitals in Ca (Cb) with their energies.
//
// loc_rihf_scf (theories RILHF, RILMP2, RILMP2_NO), every pass:
//   loc_Ca := the Na occupied orbitals of Ca localised; Da from Ca;
//   "Coulomb" (after "Exchange"): FJ = J of 2 Da in the full fit, its fit vector in loc_d (as
//     scf_ri_coulomb; the fit vector of the density is added up from the integral rows that the
//     first exchange chain reads, within "Exchange");
//   "Exchange": the local records of the previous pass freed; on the first pass the shell-orbital
//     estimates (loc_shell_orbital_estimate: "Qnn:", "Cno:", "Qno:"); (m|nn) -> (m|on) over the
//     domains (RmnnCno), the two sorts, (m|on) -> (m|oo) (RmnoCnv), the pair exchange energies
//     into loc_Eaa and P = -V^-1 (m|oo) (EKoo); while the loop runs X = -K C_loc (RmnoYnv) and
//     Fa = the exchange projected on the occupied orbitals (scf_exchange_from_half), on the last
//     pass the complete local exchange matrix (ri_FKnn);
//   scf_fock_energy, canonicalisation on the first and the last pass, rotation gradient g, BFGS
//     step limited to 0.25;
//   " %3d%18.10lf%15.10lf%13.8lf%13.8lf%9.1lf" (pass, energy, change (0 on the first), g, step,
//     CPU seconds of "SCF Equations") under " ri-HF:" and " it.      E        dE    g   x    time";
//   stop after the last pass; otherwise rotate; g < convergence (" converged!") or pass + 1 >=
//     iterations makes the next pass the last (iterations <= 0: one pass).
//   Afterwards " no convergence!" unless converged, W, and with the gradient flag (after the gate
//   of scf_check_for_derivatives) the gradient densities: PKoo (factors 1, 2) into PMM and the
//   P record, PmvoCnv, the two reverse sorts and PmonCno, so that VMNN holds the three-index
//   gradient density. Timers "Coulomb", "Exchange" and "SCF Equations" are reported.
// loc_hf_scf (the other "LE" theories, e.g. LEHF), every pass:
//   loc_Ca, Da from loc_Ca, D = 2 Da;
//   the integral chain (m|nn) -> (m|on), its sorts and (m|on) -> (m|oo), which also adds up the
//     fit vector of D from the integral rows it reads (one pass over the integrals fewer);
//   "Coulomb Matrix": the rest of the robust Coulomb matrix of the pair-atomic fit (as
//     rihf_le_scf) into Fnn;
//   the local robust exchange: the pair fit through the same chain (on the owners of the
//     integral chain);
//     loc_exchange_robust_Koo ("EK=", "Koo:"); X = -K C_loc from both (two RmnoYnv), Fa = the
//     projected exchange on every pass, the last included;
//   Fock, energy, steps and lines as loc_rihf_scf under "    HF:" and the same column header.
//   Afterwards " no convergence!" unless converged, and W. Timers "Coulomb Matrix" and "SCF
//   Equations" are reported. It has no gradient.
// Both drivers hand the transformed blocks through memory to the owner sort (loc_sort_Rmno_rows:
// no block-major or orbital-major records when the pool holds the orbital-major one), except on
// the last pass of a gradient run, whose gradient densities are written into those records.
// Unrestricted loc_rihf_scf: each spin localised (loc_Ca, loc_Cb) with its own local records
// (the beta ones named Imbn/Rmbn ... Rmbb, Pmbb), pair energies (loc_Eaa, loc_Ebb), X (Fna, Fnb)
// and exchange matrix (Fa, Fb); J of Da + Db; no shell-orbital estimates; a spin without
// electrons has no exchange. It has no gradient (refused with a message, as is a restricted
// open shell); loc_hf_scf refuses every open shell before any SCF work.
//
// Records: the caller's as for rihf_le_scf (S, H, Sxyz, the three-index records, metric, QNN,
// Ca, ea, Da, D, W, Fa, FJ, loc_Eaa, PMM; ICmnn and Cmnn for loc_hf_scf); node 0 creates its work
// records (loc_Ca, Fna, Qna and the Coulomb fit vector loc_d, or loc_Ca, Fnn, Fna, dm and vm; and
// scfG, scfX, scfZ) and frees them in reverse order; the local records of a pass exist on every
// node until the next pass. Returns 1 when converged (every node). A restricted run copies Ca to
// Cb, ea to eb and Fa to Fb.
//
// Collective. Tests: tests/e2e/test_loc_hf.py (RILHF with tau = 0 against psi4 DF-HF and RIHF,
// LEHF with tau = 0 against LEHF_N3, the lines, 1 to 3 processes).
#pragma once

#include "scf/scf_blocks.h"
#include "scf/scf_rihf.h"

#include <string_view>

namespace molvane {

struct loc_scf_names : scf_rihf_names {
  std::string_view Sxyz{"Sxyz"}, estimates{"QNN"}, pairs{"loc_Eaa"}, loc_C{"loc_Ca"};
  std::string_view pairs_b{"loc_Ebb"}, loc_Cb{"loc_Cb"}, Fnb{"Fnb"};
  std::string_view Fna{"Fna"}, Qna{"Qna"}, Fnn{"Fnn"}, dm{"dm"}, vm{"vm"}, fit{"loc_d"};
  std::string_view pair_index{"ICmnn"}, pair_data{"Cmnn"};
};

struct loc_scf_settings : scf_rihf_settings {
  double tau = 0; // the domain threshold (second cutij value)
};

int loc_rihf_scf(const loc_scf_names& names, const loc_scf_settings& settings,
                 scf_energy_terms& energy);
int loc_hf_scf(const loc_scf_names& names, const loc_scf_settings& settings,
               scf_energy_terms& energy);

} // namespace molvane
