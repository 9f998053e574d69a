// The post-Hartree-Fock dispatcher: the one entry through which the energy engine evaluates the
// conventional Hartree-Fock reference and every correlated theory (theory codes `four` <= 1).
//
// corr_dispatch() (collective, no arguments; everything comes from the store on node 0):
//   1. the settings and the classification of the keyword (corr_settings.h);
//   2. the checks before any work (corr_routing.h): methods and references this build does not
//      have, reference conditions that fail and gradients that do not exist stop here;
//   3. node 0 creates the dispatcher's records (reused with a size check by later evaluations):
//      "Kpr", "Krr", "nr_b", "nn_b", "mm_b", "S12", "DaN", "DbN", "Da", "Db", "D", "W", "FJ",
//      "loc_Eaa", "loc_Ebb", "Co", "on", "Fh", and with three-index integrals (a keyword
//      beginning with "RI", or `Nfit` > 0) "VMM", "PMM", "DJ", "dJ"; then one_electron_integrals
//      (S, H, T, Sxyz, the tables, the core potentials "ECP" when `Necp` != 0, the field),
//      corr_overlap_roots into "S12", one_electron_integrals_dual when `dual` != 0; with
//      three-index integrals invert_v_matrix (the metric "VMM", the moments "s", threshold
//      `ricut`; on node 0 alone, so that the inverse is the same on every process count: the
//      shared eigensolver and products round in a count-dependent order, and the ill-conditioned
//      metrics of the larger fitting sets carry that into the fitted energies) and
//      coulomb_type_integrals (the records "IMNN", "VMNN" unless `direct` != 0);
//      for the other keywords two_electron_integrals (the estimates "QNN"; the stored record
//      "VNNNN" unless `direct` != 0);
//   4. the reference SCF: for "RI..." scf_rihf_diis (`scf_procedure` = -1) or scf_rihf
//      (scf/scf_rihf.h; the gradient densities prepared when the correlation level is 0 and a
//      gradient is asked for), otherwise the Hartree-Fock SCF, scf_hf_stored or with
//      `direct` != 0 scf_hf_direct (the threshold conv[0], `iterations`, the first `cutij`),
//      then the reference report on node 0:
//      unrestricted: " Spin Squared = %10.6lf (%9.6lf)" (<S^2> and its excess over
//      S(S+1)); " Total   Energy = %15.8lf", " Kinetic Energy = %15.8lf",
//      " Dipole  Moment = {%9.5lf,%9.5lf,%9.5lf} (%9.5lf)" and the " Quadrupole Moment" block
//      (the nine moments: nuclear minus Tr(D Sxyz)); the records "ESCF" = "Energy" = the SCF
//      energy, "ET" = Tr(D T), "Ev" = E_one - ET, "EJ", "Ex", "Dipole"; the occupied orbitals
//      put the frozen core first (corr_reorder_core_orbitals with "C_core", Ncore);
//   5. the method of the keyword (corr_routing.h: MP2, the closed- and open-shell front ends,
//      CIS, CISM and CI(n) in this build); after a method that leaves its density in "D" the
//      " Kinetic Energy", " Dipole  Moment" and " Quadrupole Moment" lines of that density
//      (for a correlation level above 0, and for CI(n), the density of its selected state);
//   6. `Derivative` = 1: for "HF" the gradient of a converged SCF by hf_gradient_direct (an SCF
//      that stopped at its iteration limit gets no gradient when its largest orbital gradient
//      is above 1e-3: "\n SCF is far from convergence", all nodes stop; below it the gradient
//      follows a line saying that it belongs to an SCF that did not converge; the density-fitted
//      SCF applies the same gate itself); for the density-fitted keywords one_electron_gradient
//      (one_electron_gradient_rel when `four` != 0), then coulomb_type_gradient of the gradient
//      density that the SCF or RI-MP2 left in "VMNN" and "PMM" (direct integrals: the metric
//      term of "PMM", for "RIMP2" coulomb_type_gradient_fit of the two densities "DJ" and fit
//      vectors "dJ", and coulomb_type_gradient_mno of "VmnoA" with Ca over Na, "VmnoB" with Cb
//      over Nb, which are then freed);
//   7. the integral records are freed (corr_free_integral_records).
// The engine saves the orbitals after the report of every evaluation.
//
// corr_free_integral_records(names), every node, in this order: "VhNNNN", "VNNNN", "VhMNN" then
// "IhMNN", "VMNN" then "IMNN", "Cmnn" then "ICmnn", each when named (the store frees only its
// latest record, so this is the reverse of their creation).
//
// Tests: tests/correlation/test_corr_dispatch.cpp (classification, routing and its stops, the
// freeing order), tests/e2e/test_hf.py and tests/e2e/test_rihf.py (end to end on 1 to 3
// processes).
#pragma once

#include <string_view>

namespace molvane {

void corr_dispatch();

struct corr_integral_names {
  std::string_view vnnnn, vhnnnn, imnn, vmnn, ihmnn, vhmnn, icmnn, cmnn;
};
void corr_free_integral_records(const corr_integral_names& names);

} // namespace molvane
