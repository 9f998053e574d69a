// Density-fitted second-order Moller-Plesset theory (RI-MP2) on the density-fitted Hartree-Fock
// reference and the stored or recomputed three-index integrals: the energy of a closed-shell
// (restricted, Na = Nb) or an unrestricted reference with a frozen core, the relaxed densities
// and the gradient densities.
//
// rimp2_run(names, settings, energy) (collective): the nine timers "RI-MP2 Calculation",
// "CPHF Equations", "Transformation (m|nn) -> (m|no)", "Transformation (m|no) -> (m|vo)",
// "RI-MP2 Energy", "Transformation (m|vo) -> (m|no)", "Transformation (m|no) -> (m|nn)",
// "Coulomb  Matrix", "Exchange Matrix" reset, "RI-MP2 Calculation" started; a reference whose
// lowest virtual orbital does not lie above its highest occupied one (per spin) stops every node
// with a message (mp2_check_gap); node 0 creates ri.pa, ri.pb; then, each step under its timer
// (reported when it first stops):
//   "Transformation (m|nn) -> (m|no)": ri.Rmna = (m|mu i) for the Na occupied orbitals of Ca
//     (unrestricted also ri.Rmnb from Cb);
//   "Transformation (m|no) -> (m|vo)": the (m|vo) rows ri.Rmva = (m|a i) over all occupied i
//     (ri.Rmvb);
//   "RI-MP2 Energy": rimp2_energy_closed (rimp2_energy.h) into ri.Pmva, or rimp2_energy_open for
//     alpha then beta (ri.Pmva, ri.Pmvb); the metric record PMM receives the MP2 fit-space term;
//     node 0 adds E2 to energy[0] and prints " E2 = %15.8lf\n E  = %15.8lf\n", unrestricted
//     " E2aa = %15.8lf\n E2bb = %15.8lf\n E2ab = %15.8lf\n E2   = %15.8lf\n E    = %15.8lf\n";
// the second step also forms the (m|oo) rows ri.Rmaa (ri.Rmbb) and, after the energy, the
// density is relaxed (rimp2_relax, rimp2_relax.h: " CPHF Equations:" and its lines) into Da
// (Db), D and W, and with settings.derivative the gradient densities are left for the
// dispatcher's density-fitted gradient: on stored integrals in the data record and PMM, with
// direct ones in VmnoA (VmnoB), DJ, dJ and PMM;
// then the records are freed in reverse order of creation and the seven step timers (the two
// transformations above, "RI-MP2 Energy", "Transformation (m|vo) -> (m|no)", "Transformation
// (m|no) -> (m|nn)", "Coulomb  Matrix", "Exchange Matrix") and "RI-MP2 Calculation" are reported.
// e2 (node 0) receives E2, E2aa, E2bb, E2ab (closed shell: E2, the others zero). Returns the last
// CPHF residual norm (0 without relaxation), on every node.
//
// With settings.direct the integrals (m|mu i) are recomputed (scf_ri_direct_pass with the
// dispatcher's Molecule, Basis, Basis2, Kpr, Krr and the integral threshold) into VmnoA (VmnoB)
// under the first timer, before any other record, and freed last (kept, holding the three-index
// gradient density, with settings.derivative: the caller frees VmnoB, then VmnoA); no (m|nn)
// record is read.
//
// rimp2_run_keyword(keyword): the dispatcher's "RIMP2" on stored or recomputed integrals: the
// settings re-read (frozen core Ncore, correlated Na - Ncore and Nb - Ncore, `direct`,
// `four`, cutij[0]), rimp2_run on the dispatcher's records (IMNN, VMNN, VMM, PMM, Ca, Cb, ea,
// eb), node 0 writes "Energy" and "Ec". CPHF equations left unconverged by a gradient run:
// above g = 1e-3 every node stops with a message (no gradient is formed), else one line says
// that the gradient belongs to an unconverged relaxation.
//
// Tests: tests/correlation/test_rimp2.cpp (the kernels), tests/e2e/test_rimp2.py (end to end
// against psi4 on 1 to 3 processes, direct against stored).
#pragma once

#include <string_view>

namespace molvane {

struct rimp2_names {
  std::string_view index{"IMNN"}, data{"VMNN"}, metric{"VMM"}, packed{"PMM"}, Ca{"Ca"}, Cb{"Cb"},
      ea{"ea"}, eb{"eb"};
};

struct rimp2_settings {
  int nc = 0, na = 0, nb = 0, n = 0, nfit = 0; // frozen core, correlated alpha and beta occupied
  int restrict = 1;
  int direct = 0, four = 0;  // direct: the integrals recomputed (atom plan Kpr, table Krr)
  double threshold = 1e-12;  // of the recomputed integrals
  double convergence = 1e-6; // of the CPHF equations
  int derivative = 0;        // 1: the gradient densities are left for the gradient step
};

double rimp2_run(const rimp2_names& names, const rimp2_settings& settings, double energy[1],
                 double e2[4]);

void rimp2_run_keyword(std::string_view keyword);

} // namespace molvane
