// The open-shell records of the CC tests on water/STO-3G (the doublet cation run unrestricted:
// Noa = 4, Nob = 3, Nva = 2, Nvb = 3) and other molecules: every record of the open-shell
// methods at level 4 with the AO ladder and multiplier records, the drivers' work records, and
// random amplitudes in the spin blocks with a residual evaluated at them. Collective.
#pragma once

#include "correlation/amplitudes/record_stack.h"
#include "tests/correlation/open_shell_support.h"
#include "tests/correlation/records_test_support.h"

#include <functional>
#include <memory>
#include <vector>

namespace molvane::testing::ucc {

using vec = std::vector<double>;

using dims = open_dims;
using testing::water_uhf;

// The open-shell records of testing::open_records and, for the multipliers and the CCD4S/CCD4ST
// steps, the ba image of the vvoo integrals, the singles and ba multipliers, the right-hand side
// Yvvoo and the AO pair records Ynn; one stack, freed newest first.
std::unique_ptr<record_stack> response_records(const dims& d);

// The work records that the drivers create themselves, for calls of the residuals alone
// (testing::open_work_records and the U records of the CCSD response).
std::unique_ptr<record_stack> work_records(const dims& d);

// The amplitude and residual records of the blocks a, b, aa, bb, ab.
struct shapes {
  test_record t1a, t1b, taa, tbb, tab, tba, g1a, g1b, gaa, gbb, gab;
  explicit shapes(const dims& d);
};

// Amplitudes (or residuals): singles a, b and doubles aa, bb, ab.
struct amps {
  vec x[5];
};

std::size_t size_of(const test_record& r);
// An antisymmetric same-spin block t(a, b, i, j) (a fastest, row j) of random values.
inline vec antisymmetric(int o, int v, unsigned seed, double x) {
  return antisymmetric_doubles(o, v, seed, x);
}
amps random_amps(const dims& d, const shapes& s, unsigned seed, double x, bool singles);
amps scaled(const amps& a, double s);
// The residual of `residual` at the amplitudes t (Tba filled with NaN first: it must be rebuilt).
amps residual_at(const std::function<void()>& residual, const shapes& s, const amps& t);
double max_difference(const amps& a, const amps& b, int first = 0);

} // namespace molvane::testing::ucc
