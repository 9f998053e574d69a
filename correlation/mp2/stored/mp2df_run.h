// Second-order energies on orbitals dressed by a fitted model potential, and their derivatives
// with respect to the potential's parameters (the "PT2>" lines a fitting program reads).
//
// The correlated occupied orbitals are made semicanonical in F + V, V the potential matrix of the
// run's `functional` (a fitted form, exchange code 16) at the reference density, the virtual ones
// in F alone; the MP2 energy follows from the blocks of the stored (mp2df_run) or density-fitted
// (rimp2df_run) integrals. Because the energy depends on V only through the occupied block of
// F + V, its derivative with respect to parameter p_k is tr(P1 dV/dp_k) with P1 = Phi_o P_oo
// Phi_o^T, the AO form of the occupied block of the unrelaxed MP2 density (per spin):
// xc_response_on_grid evaluates it on the stored grid.
//
// mp2df_run(names, settings, energy) (collective), closed = restricted and Na' = Nb':
//   node 0 creates Da0, Db0 (open), Fa0, Fb0 (open), Da1, Db1 (open), Ya, Yb (open);
//   Da0 = Phi Phi^T over the first Nc + Na' columns of Ca (open: Db0 over Nc + Nb' of Cb, a
//     restricted open shell's Cb a copy of Ca, then both := their average, so that the two
//     potentials are equal);
//   xc_fock_on_grid into Fa0 (Fb0) (with settings.scan the grid is scanned and its weights
//     written, " grid:" printed), Fa0 := Fa + Fa0 (Fb0 := Fb + Fb0);
//   semicanonicalize_block of the correlated occupied columns Nc .. Nc+Na'-1 of Ca in Fa0 (open:
//     of Cb in Fb0) and of the virtual columns in Fa (Fb); the core is not rotated; a lowest
//     virtual energy not above the highest occupied one stops (mp2_check_gap);
//   "Integral Transformation" and "Energy and Density Matrix" as in mp2_run (closed
//     mp2_energy_density_blocks, open mp2_energy_density_blocks_uhf); node 0 adds E2 to energy[0]
//     and prints " E0     = %15.8lf" .. " E      = %15.8lf" (E0, E2(aa), E2(bb), E2(ab), E2, E)
//     for every reference;
//   Da1 (Db1) = scf_mo_block_to_ao of the occupied block of the MO density left in Da (Db);
//   with names.derivative, xc_response_on_grid writes the `fitted_count` derivatives of E2;
//   the records are freed newest first. Ca, Cb, ea, eb keep the semicanonical orbitals, Da (Db)
//   the MO-basis MP2 density.
// rimp2df_run(names, settings, energy): the same with the density-fitted integrals (records
//   IMNN, VMNN, VMM of the density-fitted reference): "Transformation (m|nn) -> (m|no)",
//   "Transformation (m|no) -> (m|vo)" over all occupied orbitals (core included) and
//   "RI-MP2 Energy": rimp2_pair_densities gives E2 (closed; open the same-spin energies of both
//   spins and the opposite-spin energy) and the occupied blocks of the MP2 density; node 0 prints
//   " E0 = %15.8lf\n E2 = %15.8lf\n E  = %15.8lf" (closed) or " E0   = " .. " E    = " (six
//   lines, E2aa, E2bb, E2ab, E2, E) for open shells.
// mp2df_param_run(names, settings, energy): node 0 reads the functional and its parameter count
//   n; mp2df_run with the derivative record g_xc and a grid scan; for every parameter k the
//   central difference (E+ - E-) / 2h of the energies E2 of two runs on the stored grid with
//   p_k +- h (h = 0.001 p_k, or 0.001 for a zero parameter; the record is rewritten on node 0
//   each time and p_k restored), printed as " g(%2d)=%14.10lf,%14.10lf" (k, difference, analytic
//   minus difference); then "PT2>E=%22.15e" (E2) and n lines "PT2>g=%22.15e" (the analytic
//   derivatives).
// rimp2df_param_run(names, settings, energy): rimp2df_run with the derivative record once, then
//   "PT2>E=" and "PT2>g=" (no differences); a parameter count above 32 stops before anything.
// The keyword drivers (dispatcher: theory MP2DF, MP2DF_PARAM, RIMP2DF, RIMP2DF_PARAM) re-read the
// settings (frozen core Ncore, correlated Na - Ncore and Nb - Ncore), run on the dispatcher's
// records and write "Energy" and "Ec" on node 0.
//
// Tests: tests/e2e/test_mp2df.py (a vanishing potential gives the MP2 and RI-MP2 energies; the
// semicanonical orbitals' blocks; the derivatives against central differences; 1, 2 and 3
// processes).
#pragma once

#include <string_view>

namespace molvane {

struct mp2df_names {
  std::string_view molecule{"Molecule"}, basis{"Basis"}, grid{"Grid"}, weights{"grid_W"},
      integrals{"VNNNN"}, Ca{"Ca"}, Cb{"Cb"}, ea{"ea"}, eb{"eb"}, Fa{"Fa"}, Fb{"Fb"}, Da{"Da"},
      Db{"Db"};
  // Density-fitted integrals.
  std::string_view index{"IMNN"}, data{"VMNN"}, metric{"VMM"};
  std::string_view derivative; // empty: no parameter derivatives
};

struct mp2df_settings {
  int nc = 0, na = 0, nb = 0, n = 0, nfit = 0; // frozen core, correlated alpha, beta, basis, fit
  int restrict = 1;
  int scan = 1; // 1: the grid is scanned and its weights written; 0: the stored ones are used
};

void mp2df_run(const mp2df_names& names, const mp2df_settings& settings, double energy[1]);
void rimp2df_run(const mp2df_names& names, const mp2df_settings& settings, double energy[1]);
void mp2df_param_run(const mp2df_names& names, const mp2df_settings& settings, double energy[1]);
void rimp2df_param_run(const mp2df_names& names, const mp2df_settings& settings, double energy[1]);

void mp2df_run_keyword(std::string_view keyword);
void mp2df_param_run_keyword(std::string_view keyword);
void rimp2df_run_keyword(std::string_view keyword);
void rimp2df_param_run_keyword(std::string_view keyword);

} // namespace molvane
