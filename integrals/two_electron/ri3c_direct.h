// The complete array of three-index Coulomb integrals in memory, for small systems on one
// process (the fit-basis optimiser and test tasks, the check of the fit metric).
//
// out[(m(m+1)/2 + n) Nfit + P] = (m n | P) for every orbital function pair m >= n and fitting
// function P (chem/basis.h functions, fitting functions in the order of fit_metric.h): one row
// of Nfit values per packed orbital pair, N(N+1)/2 x Nfit doubles, zeroed first. Atom pairs
// (a, b <= a) whose primitive-pair list (pair_lists_rihf at `threshold`) is empty keep zeros.
// Work: one block of (largest orbital atom)^2 x (largest fitting atom) doubles. Timer
// "Coulomb-type Integrals".
//
// With more than one process it stops all of them with a message saying that it runs on one
// process only (the array is never split).
//
// Tests: tests/integrals/test_fit_metric_libint.cpp (libint2's three-centre integrals to 1e-12,
// a screened atom pair) and test_fit_metric.cpp (the stop on 2 and 3 processes).
#pragma once

#include "chem/basis.h"

namespace molvane {

void ri3c_direct_rihf(const basis_record& basis, const basis_record& fit, double* out,
                      double threshold);

} // namespace molvane
