// What the triples kernels and drivers share: the row-major product and the check of the
// reference's orbital energies.
#pragma once

#include <cstdint>

namespace molvane::triples {

// Row-major C (n x m) := beta C + alpha op(A) op(B); op(A) is n x k, A stored row-major as n x k,
// or as k x n when `ta` (then op(A) = A^T); likewise B. Empty products leave beta C.
void rm_mult(const double* A, bool ta, const double* B, bool tb, double* C, int n, int k, int m,
             double alpha, double beta);

// Every active occupied energy below every virtual one of the same spin, or the fatal stop
// (collective: every node holds the energies).
void check_reference(const double* eo, int No, const double* ev, int Nv);

} // namespace molvane::triples
