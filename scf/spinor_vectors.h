// The complex spinor vectors of the four-component methods, for a later run
// or another program: printed as a `vector` group on lines tagged "ce>", or
// written as a file of raw native numbers:
//
//   int32 N; N energies (double); N*N coefficients (real, imaginary double),
//   vector k at k N                       -- 4 + 8 N + 16 N^2 bytes.
//
// Tests: tests/scf/test_spinor_vectors.cpp.
#pragma once

#include <string_view>

namespace molvane {

// Node 0 (the other nodes return at once): the n spinors of length n of the
// complex record `vectors` (n*n elements of 16 bytes) with the n energies of
// `energies`. The target "." prints "ce>$vector", per vector "ce> e(k)=<e>
// C(k n + 1)=" and its coefficients as real/imaginary pairs, five pairs a
// line, then "ce>$end"; another name is the file (written as the orbital
// save file is: temporary name, renamed when complete; a failure stops the
// run naming the file and the cause); an empty name does nothing.
void dhf_write_spinor_vectors(std::string_view target, std::string_view vectors,
                              std::string_view energies, int n);

} // namespace molvane
