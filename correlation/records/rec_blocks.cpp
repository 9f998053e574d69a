// The single routines of the record algebra: pair-domain mask, sub-block copy, trace and
// symmetrisation (declared in rec_algebra.h).
#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "linalg/matvec.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>

namespace molvane {

using i64 = std::int64_t;

// Edits and reduces records made of matrix blocks, one distributed row in memory at a time where
// the record is spread over nodes. The mask and the sub-block copy let each node read, change and
// write back its own rows; the mask first broadcasts node 0's domain lists so that the nodes agree
// on them. The trace and the symmetrisation load one n x n matrix on node 0.
void rec_mask_pair_domains(rec_name X, rec_name domains, int No, int Nv) {
  const i64 pairs = static_cast<i64>(No) * No;
  const i64 n = pairs + pairs * Nv;
  mem_array<int> lists(n);
  if (mp_master()) dic_read(domains, 0, lists.data(), 4 * n);
  mp(lists.data(), n, mp_int, 0, 'b');
  for (i64 pair = 0; pair < pairs; ++pair) {
    const int count = lists[pair];
    // The count is checked before it bounds the index loop. The lists are the same on each node
    // after the broadcast, so the nodes reach the collective stop together.
    bool bad = count < 0 || count > Nv;
    for (int k = 0; !bad && k < count; ++k) {
      const int p = lists[pairs + Nv * pair + k];
      bad = p < 0 || p >= Nv;
    }
    if (bad)
      mp_fatal_collective("\n the domain of pair %d,%d in %.*s holds a virtual index outside "
                          "0..%d\n",
                          static_cast<int>(pair / No) + 1, static_cast<int>(pair % No) + 1,
                          static_cast<int>(domains.size()), domains.data(), Nv - 1);
  }
  const dist_shape shape = dist_record_shape(Nv, Nv, No, No, 1);
  if (shape.local_rows == 0) return;
  mem_array<double> row(shape.row);
  mem_array<char> keep(Nv);
  for (i64 l = 0; l < shape.local_rows; ++l) {
    const int j = shape.global_row(l);
    dist_read(X, shape.local_offset(l), row.data(), shape.row);
    for (int i = 0; i < No; ++i) {
      // The lists run with j fastest: for No = 3, i = 2, j = 1 the count is lists[7] and the
      // indices start at lists[9 + 7 Nv].
      const i64 pair = static_cast<i64>(i) * No + j;
      for (int p = 0; p < Nv; ++p) keep[p] = 0;
      for (int k = 0; k < lists[pair]; ++k) keep[lists[pairs + Nv * pair + k]] = 1;
      double* block = row.data() + i * shape.block;
      for (int q = 0; q < Nv; ++q)
        for (int p = 0; p < Nv; ++p)
          if (!(keep[p] && keep[q])) block[static_cast<i64>(q) * Nv + p] = 0;
    }
    dist_write(X, shape.local_offset(l), row.data(), shape.row);
  }
}

void rec_copy_pair_subblocks(rec_name X, rec_name Y, int B, int P, int R, int Q, int dir) {
  if (Q > P || R > B)
    mp_fatal_collective("\n sub-blocks of %d x %d in %d of %d blocks of %d x %d do not fit\n", Q, Q,
                        R, B, P, P);
  const dist_shape xs = dist_record_shape(P, P, B, R, 1);
  const dist_shape ys = dist_record_shape(Q, Q, R, R, 1);
  if (xs.local_rows == 0) return;
  mem_array<double> x(xs.row), y(ys.row);
  for (i64 l = 0; l < xs.local_rows; ++l) {
    // X's row is read in both directions: when copying back, the elements outside the sub-blocks
    // must survive the whole-row write.
    dist_read(X, xs.local_offset(l), x.data(), xs.row);
    if (dir <= 0) dist_read(Y, ys.local_offset(l), y.data(), ys.row);
    for (int b = 0; b < R; ++b) {
      double* xb = x.data() + b * xs.block;
      double* yb = y.data() + b * ys.block;
      for (int q = 0; q < Q; ++q) {
        // For P = 5 and Q = 3, column 2 starts at 10 in X and at 6 in Y.
        double* xc = xb + static_cast<i64>(q) * P;
        double* yc = yb + static_cast<i64>(q) * Q;
        if (dir > 0)
          vec_copy(yc, xc, Q);
        else
          vec_copy(xc, yc, Q);
      }
    }
    if (dir > 0)
      dist_write(Y, ys.local_offset(l), y.data(), ys.row);
    else
      dist_write(X, xs.local_offset(l), x.data(), xs.row);
  }
}

void rec_trace(rec_name X, double* result, int n) {
  double trace = 0;
  if (mp_master()) {
    const i64 nn = static_cast<i64>(n) * n;
    mem_array<double> x(nn);
    dist_read(X, 0, x.data(), nn);
    for (i64 i = 0; i < n; ++i) trace += x[i * (n + 1)];
  }
  // The other nodes still hold 0 here, so each node has to join this call to get the trace.
  mp_bcast(&trace, 1, 0);
  *result = trace;
}

void rec_symmetrize(rec_name X, int n) {
  if (!mp_master()) return;
  const i64 nn = static_cast<i64>(n) * n;
  mem_array<double> x(nn);
  dist_read(X, 0, x.data(), nn);
  // The matrix is averaged with its transpose in place.
  mat_add_transpose(x.data(), x.data(), 0.5, 0.5, n);
  dist_write(X, 0, x.data(), nn);
}

} // namespace molvane
