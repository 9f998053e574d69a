// The nuclear-derivative self-test of the four-component one-electron-type terms (task
// "TEST_V44BBA"): analytic gradients of E_V = Re tr(D V) (the four-component attraction) and
// of E_J = Re tr(D J) (the four-component Coulomb matrix of fixed fit coefficients F) against
// central differences, with the fixed test matrix D_k = cos k + i sin k (packed, order 2N) and
// F_k = 1/2 sin k + 1.
//
// int1e_gradient_check(mol, n2, D, energy) prints, for every coordinate k = 3 atom + axis,
//   " g(%2d)=%20.10lf (%13.10lf)"  k, the analytic value and analytic minus numerical
// (step h = 1e-4 bohr, moving each atom with its basis functions in `mol`, which is restored to
// within rounding) and returns the largest |difference| scaled by 1 / max(1, largest |analytic
// component|). Collective; D is read on node 0; the result is node 0's, broadcast.
//
// int1e_numeric_gradient_test() loads `Molecule`, `Basis` (four coefficient columns) and
// `Basis2`, runs both checks (3A lines each), prints " largest difference %.3e" and returns 0
// when it is at most 1e-6, else 1: the exit status of the task on every node.
//
// Tests: tests/integrals/test_int1e_gradient_test.cpp.
#pragma once

#include "chem/molecule.h"
#include "integrals/kernels/spinor.h"

#include <functional>

namespace molvane {

struct int1e_check_energy {
  std::function<void(cdouble* M)> matrix;  // M += the matrix at the current geometry
  std::function<void(double* g)> gradient; // g += the analytic gradient of Re tr(D M)
};

double int1e_gradient_check(molecule& mol, int n2, const cdouble* D,
                            const int1e_check_energy& energy);

int int1e_numeric_gradient_test();

} // namespace molvane
