// Fitting of model parameters to reference data: the tasks NDDO (the NDDO model's parameters,
// model flag 1) and MM (the force field's, model flag 0), and the steric probe task.
//
// Main input of a fit (read on node 0):
//   $file    w = we, wg, wd, wa, wh, wv          default weights (at least three numbers)
//            label path [w = ...]                 one line per molecule, at most 1023
//   $end
//   $optimize [tol = 1e-4] [iter = 64] [print = 0]  (in this order; a key out of order is read
//            name [= name] ...                     as a parameter name); "=" ties a name to
//   $end                                           the one before: both move as one parameter
//   $reaction ( 2 H2 + O2 - 2 H2O ) * 627.5 ... $end   (optional) energy combinations
// The parameter file is the `basis` file of the group control. Each molecule file holds a group
// "molecule" and its reference data: "energy" (e, d, a, g, dx, h), "esp" (n, r, w, v) and for
// the NDDO guess "order" and "ce"; or probe data "steric" (e, n, r, w, v, g; force field only).
//
// The fit minimises F = 1/2 r^T W r over the residuals r of all fitted quantities (energies,
// gradients in the metric of the inverse projected reference Hessian, Hessians for the force
// field, dipoles, polarisabilities, potentials, probe values) by level-shifted Gauss-Newton steps
// of at most 0.25 with step halving; each molecule is evaluated, with the central differences by
// every parameter, on one node (the costliest first to the least-loaded node) and the results are
// summed onto node 0. The fitted set is printed as a group that the parameter-file reader takes.
//
// Tests: tests/control/test_param_fit.cpp (derivatives against differences of F, recovery of
// the parameters that made the reference data, round trip, reactions, balance) and
// tests/e2e/test_param_fit.py (reports on 1, 2 and 3 processes, input refusals, the steric
// task).
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace molvane {

// Collective: the whole fit. `input` is the main input on node 0, `parameter_file` the
// parameter file (node 0; empty: the main input).
void param_fit(std::FILE* input, int nddo, const std::string& parameter_file);

// Collective, for the tests of the objective: sets the fit up as param_fit does, moves the free
// parameters by `shift` (D values) and evaluates once with derivatives. On node 0: F and
// b = J^T W r; on every node the values of the K names afterwards.
struct param_fit_value {
  double F = 0;
  std::vector<double> b;
  std::vector<double> parameters;
};
param_fit_value param_fit_evaluate(std::FILE* input, int nddo, const std::string& parameter_file,
                                   std::span<const double> shift);

// Node 0: the group "reaction" of `input` into the coefficient matrix c (Nm x Nm, reaction k in
// column k at k * Nm); returns the number of reactions. Stops the run on a malformed reaction.
int param_read_reactions(std::FILE* input, std::vector<double>& c,
                         const std::vector<std::string>& labels);

// The costliest unassigned molecule (the first on ties) to the node of least total (the lowest
// on ties), Nm times: owner[i] and the node totals.
void param_balance(double* totals, const double* cost, int* owner, int nm, int nodes);

// Collective, after the set-up of a calculation: the last atom of `Molecule` visits the points
// of the group "steric"; energy and probe gradient per point, then the charge fit.
void param_steric_task();

} // namespace molvane
