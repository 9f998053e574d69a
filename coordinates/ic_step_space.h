// The non-redundant step space of a redundant coordinate set, with
// constrained directions split off.
//
// From G = B^T W B (packed n_x x n_x) and c constraint directions u_i
// (internal vectors of n_q doubles, one after another): their Cartesian
// images s_i = B^T u_i, an orthonormal basis Q of their span (eigenvectors
// of S^T S scaled by 1/sqrt(lambda)), and the decoupled metric
// G' = (1 - QQ^T) G (1 - QQ^T) + QQ^T G QQ^T. The basis is the eigenvectors
// of G' with eigenvalue above 1e-8, each scaled by 1/sqrt(lambda)
// (v^T G' v = 1), ordered by |Q^T v| ascending (free directions first, the
// constrained ones last; without constraints the ascending eigenvalue order).
//
// When the smallest overlap eigenvalue is at most 1e-8 it prints
// "\n Constraints are not independent!\n", "s:\n" and the eigenvalues,
// "c:\n" and the eigenvectors (as columns) and goes on; an eigenvalue of 0
// or below is never inverted and its direction is left out of Q (the caller
// sees fewer constrained directions than constraints).
#pragma once

#include "coordinates/ic_record.h"

namespace molvane {

// basis: room for n_x * n_x doubles (vector j at j * n_x); *count the number
// of vectors written. Pool work: one block of about n_x^2/2 + 4 c n_x doubles.
void ic_active_space(double* basis, const double* blocks, const double* w,
                     const double* constraints, const ic_record* list, int* count, int nx, int nq,
                     int c);

} // namespace molvane
