// Energy blocks: results printed as a group "$Energy" in input syntax on
// lines with a prefix such as "eng>", and the group `energy` that gives such
// results back to a run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace molvane {

// Node 0: prints the named records (an empty name leaves that part out) as
// an energy block; number < 0 heads it "$Energy", else "$Energy%03d".
// Other nodes return at once.
void print_energy_block(std::string_view energy, std::string_view gradient,
                        std::string_view hessian, std::string_view dipole,
                        std::string_view polarizability, std::string_view dipole_derivatives,
                        std::string_view polarizability_derivatives, int atoms, const char* prefix,
                        int number);

// Node 0: reads the group `group` (keys e, d, a, g, h, dx, ax, r) and writes
// haveE, Energy, Dipole, Polariz, Gradient, DipoleX, PolarizX and Hessian
// (zeros where nothing was given) for `atoms` atoms and `nwave` wavelengths.
void setup_read_energy_group(std::string_view group, std::int32_t atoms, std::int32_t nwave,
                             std::FILE* input = stdin);

// Empty when a gradient (3N values) or a packed Hessian can be used: every
// value finite and the sum of squares too (the steps take norms; a gradient
// of 1e154 makes them infinite). Otherwise a text naming the largest value
// and its atoms and coordinates, e.g. "atom 1, x: 1e+154" or "atoms 1 x and
// 2 y: 1e+308". `packed` marks the lower triangle of a Hessian.
std::string energy_unusable_values(std::span<const double> values, bool packed);

} // namespace molvane
