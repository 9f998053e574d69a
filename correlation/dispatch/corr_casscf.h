// The CASSCF reference of the dispatcher's theory class 4 ("CASSCF", "CASMP2", "GCI").
//
// corr_casscf_check(settings), collective, before the SCF: refuses (a stop of all nodes with a
// message) direct integrals, a state count NE above the determinants of the active space, a
// chosen state IE not below NE, a negative weight, and `diagm=1` given explicitly when the
// full diagonalisation (packed NT x NT matrix and NT x NT vectors) does not fit the memory pool
// (the bytes needed and `diagm=0` named). Without `diagm` a space that does not fit runs the
// Davidson solver and says so in one line.
//
// corr_casscf_reference(settings, integrals, nuclear), collective, after the SCF: casscf_run on
// the SCF orbitals "Ca" with Nc = MCSCF.Nc + MCSCF.Nd core orbitals, the active space of the
// `mcscf` group and the states and weights of `$control`; "Energy" becomes sum w_s E_s. With a
// gradient (theory CASSCF only) the stored integral record receives the two-particle density and
// the convergence gate of the SCF gradient applies.
//
// corr_casmp2_keyword(keyword), the method of "CASMP2" (after the CASSCF reference):
// casmp2_reference on the CASSCF orbitals, then a stop with a message and a non-zero exit, since
// no second-order energy follows in this build; corr_casscf_check refuses CASMP2 for any task
// but ENERGY.
//
// corr_tcscf_check(settings) refuses direct integrals, an open shell (Na != Nb) and a basis
// without a virtual orbital before the SCF; corr_tcscf_reference runs tcscf_run on the SCF
// orbitals with Nc = Na - 1, and "Energy" becomes its lowest singlet energy.
//
// Tests: tests/e2e/test_casscf.py.
#pragma once

#include "correlation/dispatch/corr_settings.h"

#include <string_view>

namespace molvane {

void corr_casscf_check(const corr_settings& s);
void corr_casscf_reference(const corr_settings& s, std::string_view integrals, double nuclear);
void corr_casmp2_keyword(std::string_view keyword);
void corr_tcscf_check(const corr_settings& s);
void corr_tcscf_reference(const corr_settings& s, std::string_view integrals, double nuclear);

} // namespace molvane
