// The COMPARE task: how far apart two electron densities are, measured by
// the Coulomb self-repulsion of their difference, for the alpha and the beta
// density separately. The densities come from the input groups `matrix` and
// `matrix1`, laid out as the "dm>" groups of the MATRIX print word (keys "da"
// and "db", packed lower triangles), so that two earlier runs can be
// compared once the tags are stripped.
// Tests: tests/properties/test_prop_compare.cpp, tests/e2e (compare).
#pragma once

#include <cstdio>
#include <string_view>

namespace molvane {

// Node 0 (the other nodes return 0 at once): clears both packed matrices of
// order `Nbasis`, reads `group` from `input` into them by the keys and
// writes both records. Returns 2 when both matrices have a nonzero element;
// 1 when only alpha has one (beta is set equal to alpha); 0 when alpha is
// all zero (beta is then cleared as well). A missing group leaves both zero.
int prop_read_density_group(std::string_view alpha, std::string_view beta, std::string_view group,
                            const char* alpha_key, const char* beta_key, std::FILE* input = stdin);

// Collective: with dA = a0 - a1 and dB = b0 - b1, ra = (1/2) tr(J[dA] dA)
// and rb = (1/2) tr(J[dB] dB) (exact Coulomb matrices at threshold 1e-15);
// node 0 prints " ra=%12.10lf" and " rb=%12.10lf" and, when `result` is
// given, stores {ra, rb} there.
void prop_compare_densities(std::string_view molecule, std::string_view basis, std::string_view a0,
                            std::string_view b0, std::string_view a1, std::string_view b1,
                            double* result = nullptr);

// The task: the groups `matrix` and `matrix1`, then the comparison.
void prop_compare_densities_task(std::FILE* input = stdin);

} // namespace molvane
