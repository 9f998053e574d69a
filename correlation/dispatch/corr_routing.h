// Which correlated method a theory keyword runs on the reference it gets, and the checks the
// dispatcher makes before any integral is computed.
//
// corr_method_route(settings): the keyword is compared with every row of the routing table in
// order (whole keywords, or the beginnings "CI(", "S_", "U_", "SN_", "UN_", "RN_", "R_",
// "RI_R_"); a row whose reference condition holds (closed shell; unrestricted, `restrict` = 0;
// `direct` != 0 for "LMP2"; "MP2" takes the pair-energy method with `direct` != 0 on a closed
// shell and the stored-integral method with `direct` = 0; "RIMP2" (stored or direct) needs no
// restricted open shell; "LEMP2_N3", "CCD_OLD" and "CID_OLD" need no restricted open shell) gives
// the method. The keywords
// without a method of their own ("MP4", "PT3", "PT4DQ") are refused before the reference, naming
// the fourth-order methods (they would return the reference energy alone). A keyword that matches
// rows none of whose conditions hold gets the reasons (e.g. "CCSD" on a restricted open shell: "a
// closed-shell reference or an unrestricted reference"); a keyword that matches no row has no
// method. The fourth-order keywords "MP4D", "MP4DQ", "MP4SDQ", "MP4SDTQ" with an unrestricted
// reference are refused (no open-shell fourth-order method).
//
// corr_check_before_reference(settings), collective, in this order, each a stop of all nodes:
//   a density-fitted keyword ("RI...") with DIIS (`scf_procedure` = -1) and `direct` != 0: the
//     in-core DIIS reference needs stored three-index integrals (message);
//   `Derivative` = 1 with a keyword outside the gradient groups (HF; CIS; the conventional
//     correlated methods; the density-fitted ones), or group HF or CIS with `four` != 0
//     (message);
//   the closed- and open-shell front ends and CIS ("CIS", "CISM") with `direct` != 0: they need
//     the stored integrals (message);
//   a method that ends the program itself with exit 0 ("OCID", "RILMP2_NO", the prefixes "S_",
//     "U_", "R_" and "RN_RLOCAL") for a task other than ENERGY: an optimisation or gradient would
//     stop after one energy with no result (message); likewise the pair-sorted "MP2" (direct
//     integrals, closed shell: an energy, no density) and "LMP2" (message);
//   a keyword that matches no row and names no reference (corr_reference_keyword): a misspelt
//     keyword would give the reference energy with exit 0 (message);
//   a method keyword whose reference condition fails (message naming the keyword and the
//     reference it needs); a method this build does not have (its stub in correlation/unbuilt.h,
//     "... is not available in this build"), so that no reference is computed for a run that cannot
//     finish (a built method runs after the reference, corr_dispatch);
//   "MP2DF", "MP2DF_PARAM", "RIMP2DF", "RIMP2DF_PARAM" with `direct` != 0 or without a fitted
//     functional (`$dft functional=vgga ...`) (message); "RIMP2DF" needs no restricted open
//     shell; all four give energies only;
//   "CI(n)" with `direct` != 0, a negative level n, or a selected state IE not below the
//     state count NE (message);
//   "CCD_OLD" and "CID_OLD" with `direct` != 0, with `iterations` below 1 (their iteration limit)
//     or with a gradient (none for an unrestricted reference nor for CCD_OLD; the closed-shell
//     CID_OLD gradient passes) (message);
//   a reference this build does not have: theory classes 2, 4, 5, the "LE" prefix, the local
//     density-fitted reference ("RILHF" ...), the density-fitted reference with direct
//     integrals, a keyword beginning with "R_";
//   the magnetic terms of a closed shell (task NMR) with `direct` != 0 (message).
// Whatever passes runs the conventional Hartree-Fock reference (stored or direct four-index
// integrals) or, for a keyword beginning with "RI", the density-fitted one (stored three-index
// integrals, quasi-Newton or DIIS), the gradient of the keywords "HF" and "RIHF", and that of
// the conventional correlated methods from the densities they leave (D, W and the two-particle
// density in the integral record).
//
// Tests: tests/correlation/test_corr_dispatch.cpp.
#pragma once

#include "correlation/dispatch/corr_settings.h"

#include <string>
#include <string_view>

namespace molvane {

struct corr_route {
  void (*run)(std::string_view keyword) = nullptr; // the method, or none
  bool built = false;                              // run is a method of this build
  bool ends = false;        // run ends the program itself with exit 0 after one energy
  bool energy_only = false; // run gives an energy at most (no density, no gradient)
  std::string needs;        // when no row's condition holds: the reference the keyword needs
};

corr_route corr_method_route(const corr_settings& s);

// The gradient group of a keyword: 1 HF, 2 CIS, 3 conventional correlated, 4 density-fitted,
// 0 none.
int corr_gradient_group(std::string_view keyword);

// Whether the keyword names a reference of its own (HF, RIHF, RIHFDF, RILHF, TCSCF, CASSCF,
// MCSCF, the "LE" keywords) or belongs to the DFT family or the "TEST_" theories: a keyword
// that matches no row of the table and none of these is refused before the reference.
bool corr_reference_keyword(std::string_view keyword);

// Whether the functional record holds a fitted form (collective: node 0 reads, all get it).
bool corr_fitted_functional();

// The keywords after whose method the dispatcher forms natural orbitals of "D".
bool corr_natural_orbital_keyword(std::string_view keyword);

// The methods that leave their relaxed correlated density in "D" in this build (the others
// would report the reference density as theirs): "MP2", "CIS", "RIMP2", the closed-shell
// front end's methods with a relaxed density and the closed-shell "CID_OLD".
bool corr_density_built(const corr_settings& s);

// Collective stops of the checks before the reference: direct integrals where the method needs
// the stored ones, and a chosen state IE outside the NE computed states.
void corr_refuse_direct(const corr_settings& s);
void corr_refuse_state_index(const corr_settings& s);

void corr_check_before_reference(const corr_settings& s);

} // namespace molvane
