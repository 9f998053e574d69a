// DIIS weights from the overlap matrix of stored error vectors.
//
// diis_solve(B, c, n): B the packed n x n matrix B_ij = <e_i, e_j> (n(n+1)/2 doubles, B is not
// changed), c the n weights. A = B scaled by the reciprocal of its largest element when that is
// positive; A = sum_i l_i u_i u_i^T (Jacobi); w = sum over l_i >= 1e-10 of (1.u_i / l_i) u_i,
// the pseudo-inverse applied to the vector of ones; c = w / sum(w) when the sum is positive,
// else c_j = 1 / n. So c minimises c^T B c under sum(c) = 1 on the retained eigenspace, the
// threshold is relative to the largest element, and scaling B does not change c. Local to the
// calling node; n >= 1.
//
// diis_print(c, k, n): " diis:" then " %9.5lf" for c[k], c[k-1], ..., c[0], c[n-1], ..., c[k+1]
// (a ring of n slots with k written last: newest first), newline, flushed.
//
// Tests: tests/scf/test_scf_hf.cpp (n = 1, diagonal, zero, singular and scaled B; print order).
#pragma once

#include <span>

namespace molvane {

void diis_solve(std::span<const double> B, std::span<double> c, int n);
void diis_print(std::span<const double> c, int k, int n);

} // namespace molvane
