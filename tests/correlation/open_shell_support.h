// The records of the unrestricted CI and coupled-cluster tests: the water molecule run
// unrestricted in STO-3G, every record of the open-shell methods with the MO integrals of
// motrans_open, the work records the drivers create themselves, antisymmetric same-spin doubles.
#pragma once

#include "correlation/amplitudes/record_stack.h"

#include <memory>
#include <vector>

namespace molvane::testing {

// The spin blocks of one run: N functions, Nc frozen core, occupied oa, ob, virtual va, vb.
struct open_dims {
  int N, Nc, oa, ob, va, vb;
};

// Collective: water/STO-3G with na alpha and nb beta electrons, unrestricted SCF converged to
// 1e-10 (the integrals stay in the store). Returns the number of functions.
int water_uhf(int na, int nb);

// Collective: every record of the open-shell methods at level 4 (corr_open_records for CCSD)
// with the MO integrals of motrans_open, the multipliers Zaa, Zbb, Zab and the AO ladder records,
// in one stack (freed newest first).
std::unique_ptr<record_stack> open_records(const open_dims& d);

// Collective: the work records that the open-shell drivers create themselves (residuals, A, the
// Q intermediates), for calls of the residuals alone.
std::unique_ptr<record_stack> open_work_records(const open_dims& d);

// An antisymmetric same-spin doubles block t(a, b, i, j) (a fastest, row j) of random values.
std::vector<double> antisymmetric_doubles(int o, int v, unsigned seed, double x);

} // namespace molvane::testing
