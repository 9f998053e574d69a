// What the parameter fit needs of the NDDO model: the cost estimate of one molecule and its
// fitted values with their derivatives by the parameter groups.
//
// A fit names parameters by their addresses inside the caller's copy of the 55 element records
// (nddo_param_select) and puts each address in a group, 0..G-1; the parameters of a group move
// together. An address belongs to the element whose record holds it (Z = byte offset / 1064); a
// group is active for a molecule when one of its addresses belongs to an element of the
// molecule's atoms.
//
// Result vector of a molecule of N atoms (3N + 12): the gradient (3N, atom by atom x, y, z), the
// dipole (3) and the polarisability (9, (i, j) at i + 3 j; zero but for model 3).
// Derivatives: dE[i] = dE/d(group i); the derivative of result element c by group i at
// c * G + i, the layout in which the fit's Jacobian (rows of G doubles) receives it.
//
// Both entries run on the calling node alone. Tests: tests/semiempirical/test_nddo_fit.cpp (the
// derivatives against differences of whole evaluations, inactive and shared groups, the
// parameters restored) and the fit end to end in tests/control/test_param_fit.cpp.
#pragma once

#include "semiempirical/nddo/nddo_calculate.h"

#include <span>

namespace molvane {

struct nddo_fit_parameters {
  nddo_element_record* data = nullptr; // the 55 records the addresses point into
  std::span<double* const> refs;       // one address per name
  std::span<const int> group;          // the group of each address
  int groups = 0;                      // G
};

// Whether group i has an address in an element of the molecule's atoms (G flags).
std::vector<char> nddo_fit_active_groups(const nddo_system& sys, const nddo_fit_parameters& p);

// The work of one molecule's derivative pass: c (a + 1/2), a the active groups and c by model
// word 1 of the first atom's element: Nf^4 / 8 for model 4, Nf^2 Nff / 2 for model 3, Nff^2
// otherwise.
double nddo_fit_cost(const nddo_system& sys, const nddo_fit_parameters& p);

// One evaluation (zero field, the polarisability asked for) into `energy` and `result`; with
// `dE` given, two more per active group with its parameters moved by +-1e-4, whose central
// differences go to dE and dR (the caller clears both; inactive groups stay zero). The later
// evaluations start from the first one's orbitals. Every parameter gets its value back exactly
// (not by adding the step back, whose rounding would let the nodes of a fit drift apart).
// Returns the first evaluation's status.
nddo_status nddo_fit_derivatives(const nddo_system& sys, const nddo_fit_parameters& p,
                                 const nddo_start& start, double* energy, double* result,
                                 double* dE, double* dR, bool print);

} // namespace molvane
