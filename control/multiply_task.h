// The matrix-multiply benchmark task (task keyword MULTIPLY).
#pragma once

#include <cstdio>

namespace molvane {

// Collective. Node 0 reads the group "test" from `input` (keys nabc: up to
// 32 triples NA, NB, NC, default one triple 1024, 1024, 1024; nnn: work per
// shape in millions of multiply-adds, default 500); for each triple, until
// one holds a zero, the NA x NB and NB x NC test matrices are multiplied M
// times (M = nnn 1e6 / (NA NB NC), at least 1) with the serial product on one
// node and the collective one otherwise, and node 0 prints
// "NA=%4d, NB=%4d, NC=%4d, M=%5lld: " and " t=%5.1lf, f=%5.1lf\n" (CPU seconds
// summed over the nodes, millions of multiply-adds per such second).
void mult_test(std::FILE* input = stdin);

} // namespace molvane
