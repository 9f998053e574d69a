// Every unique two-electron integral of a basis in one packed array, for the small-molecule
// tasks that hold them in memory (the fit-basis tests and the in-core correlated path).
//
// eri_incore_all(basis, out, threshold): with P = N(N+1)/2 orbital pairs and pair index
// W = a(a+1)/2 + b (a >= b), (ab|cd) at max(W, V)(max(W, V) + 1)/2 + min(W, V): P(P+1)/2
// doubles, cleared first. Primitive pairs are screened at 1e-4 times the threshold, the
// quartets of shell pairs at the threshold (kern_coulomb_hermite); integrals between shell
// pairs with empty lists stay 0. One process only: with more the run stops, saying so. Runs
// under the timer "Two-Electron Integrals".
//
// Tests: tests/integrals/test_eri_incore.cpp (water/cc-pVDZ against libint2, one s function,
// the stop on two processes).
#pragma once

#include "chem/basis.h"

#include <span>

namespace molvane {

void eri_incore_all(const basis_record& basis, std::span<double> out, double threshold);

} // namespace molvane
