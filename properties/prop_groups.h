// Results printed as groups in input syntax, each line tagged so that it can
// be cut from the report and read back once the tag is stripped: orbital
// vectors ("ce>", read back as the `ce` group of a guess), a packed density matrix ("dm>", read
// back by the COMPARE task) and the points, weights and values of the electrostatic potential
// ("esp>"). Tests: tests/properties/test_prop_groups.cpp.
#pragma once

#include <string_view>

namespace molvane {

// Node 0 (the other nodes return at once): the packed n x n matrix of
// `record` as "dm>$<group>", "dm> <key>=", one line per row i of the lower
// triangle with its i + 1 elements " %+22.15e" (magnitudes below 1e-20
// print as zero), "dm>$end".
void prop_write_dm_block(std::string_view record, std::string_view group, std::string_view key,
                         int n);

// Node 0: the n vectors of length n of `vectors` (vector after vector) with the n energies of
// `energies` as a `ce` group: "<p>$ce", "<p> N=<n>", per vector k
// "<p> e<s>(k+1)=%+13.10lf C<s>(k n + 1)=" and its coefficients " %+12.10lf", five per line,
// each line beginning with the prefix p (magnitudes below 5e-11 print as +0.0000000000);
// "<p>$end". Read back with the tag stripped, the keys
// e, ea, eb and c, ca, cb of the group `ce` (the index the first element) give the vectors.
void prop_write_ce_block(std::string_view vectors, std::string_view energies,
                         std::string_view prefix, std::string_view spin, int n);

// Node 0: "esp>$esp", "esp> N=<n>", then under "esp> r=", "esp> w=" and
// "esp> v=" the n points (x y z, bohr), the n weights (all from `points`,
// 4 n doubles: the coordinates, then the weights) and the n values of
// `values`; "esp>$end".
void esp_write_block(std::string_view points, std::string_view values, int n);

} // namespace molvane
