// The settings of one evaluation of the post-Hartree-Fock dispatcher and the classification of
// its theory keyword.
//
// corr_read_settings() (collective): node 0 reads the records of the set-up (`Derivative`,
// `theory`, `four`, `state`, `Necp`, `Natom`, `dual`, `Nbasis`, `Nbasis1`, `Na`, `Nb`, `Ncore`
// and their fragment-1 values, `Nactive`, `restrict`, `Nfit`, `field`, `convergence`,
// `iterations`, `scf_procedure`, `v_typ`, `v_alg`, `direct`, `cutij`, `ricut`, `magnetic`,
// `ci_Niter`, `ci_ndiis`, `ci_v4`, `ci_ecut`, and the first function of fragment 2 from
// `n_basis`) and broadcasts them; the field and the fragment-1 atom count stay on node 0
// (zero elsewhere). conv[1] keeps the threshold of the input.
//
// corr_classify(settings) (every node, no messages) derives, in this order:
//   closed = restrict != 0 and Na = Nb; Necp != 0 sets Ncore to 0;
//   the theory class: 4 for "CASSCF", "CASMP2", "GCI"; 5 for "MCSCF", "CASPT2", "MRCISD";
//     2 for "TCSCF"; else 1;
//   the correlation level: 2 for "MP2", "LEMP2_N3", "LMP2_N5", "RIMP2", "CASMP2", "CISPT2",
//     "CASPT2"; 1 for "CIS"; 4 with conv[0] scaled by 0.01 for the conventional correlated
//     keywords ("CID_OLD" ... "MRCISD", not "PT4DQ"); 4 without scaling for the density-fitted
//     ones ("RIMP3" ... "RICCSDSD", not "RIMP4SDTQ"); else 0;
//   a keyword beginning with "R_" sets conv[0] to 1e-10 (after the scaling); "MP2" scales
//   conv[0] by 0.001; `Nactive` is 0 unless the keyword is "OCID" or "OMP2";
//   the RI-local flag (1 for "RILHF", "RILMP2", "RILMP2_NO");
//   the prefix: 1 when the keyword begins with "RI", 2 when it begins with "LE", else 0;
//   the R-flag: 1 for a keyword beginning with "R_", -1 for "RIHFDF", else 0.
// `energy_task` is 1 when the recorded task is ENERGY (or none is recorded), else 0.
//
// Tests: tests/correlation/test_corr_dispatch.cpp (a table of keywords), on 1 and 3 processes.
#pragma once

#include <string>

namespace molvane {

struct corr_settings {
  int derivative = 0;
  std::string keyword; // upper case
  int four = 0, ie = 0, ne = 1, necp = 0, natom = 0, natom1 = 0, dual = 0;
  int nbasis = 0, nbasis1 = 0, na = 0, nb = 0, ncore = 0, na1 = 0, nb1 = 0, ncore1 = 0;
  int nactive = 0, restrict = 1, nfit = 0;
  double field[3] = {0, 0, 0}; // node 0 only
  double conv[2] = {1e-6, 1e-6};
  int iterations = 48, scf_procedure = 1, v_typ = 0, v_alg = 0, direct = 0;
  double cutij[2] = {1e-12, 1e-6}, ricut = 1e-10;
  int magnetic = 0, ci_niter = 0, ci_ndiis[2] = {0, 0}, ci_v4 = 0;
  double ci_ecut = 0;
  int nbasf = 0;
  int energy_task = 1; // 1 when the task is ENERGY (or no task is recorded)

  // Derived by corr_classify.
  int closed = 0, theory_class = 1, level = 0, ri_local = 0, prefix = 0, r_flag = 0;
};

corr_settings corr_read_settings();
void corr_classify(corr_settings& s);

} // namespace molvane
