/*
 * Builds the metric G, separates the constrained directions from the rest of it, and returns
 * scaled eigenvectors as step directions. The constraints are first mapped to Cartesian space and
 * orthonormalised, since the decoupling of G needs an orthonormal Q. Diagonalising the result,
 * dropping null directions and sorting by overlap with Q then gives the basis. All intermediates
 * live in one work block.
 */
#include "coordinates/ic_step_space.h"

#include "coordinates/ic_bmatrix.h"
#include "linalg/eigen.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdio>

namespace molvane {

void ic_active_space(double* basis, const double* blocks, const double* w,
                     const double* constraints, const ic_record* list, int* count, int nx, int nq,
                     int c) {
  const long n = nx, cc = c;
  // The size must match the pointer offsets below: four c by n arrays, two c by c arrays, two
  // packed triangles, and vectors of length c, n and n.
  mem_array<double> work(packed_size(n) + 4 * cc * n + packed_size(cc) + 2 * cc * cc + cc + 2 * n);
  double* G = work.data();
  double* S = G + packed_size(n);  // constraint images, c x n_x
  double* Q = S + cc * n;          // orthonormal constraint basis
  double* GQ = Q + cc * n;         // G Q, then Q (Q^T G Q)
  double* R = GQ + cc * n;         // Q (Q^T G Q)
  double* O = R + cc * n;          // overlap, packed c x c
  double* U = O + packed_size(cc); // its eigenvectors
  double* A = U + cc * cc;         // Q^T G Q
  double* lambda = A + cc * cc;    // overlap eigenvalues
  double* e = lambda + cc;         // eigenvalues of G'
  double* length = e + n;          // |Q^T v_j|

  vec_fill(G, 0.0, packed_size(n));
  ic_btwb_matrix(G, blocks, blocks, w, list, nx, nq, 0);

  int nc = 0;
  if (c > 0) {
    vec_fill(S, 0.0, cc * n);
    for (int i = 0; i < c; ++i)
      ic_bt_times(list, blocks, constraints + i * static_cast<long>(nq), S + i * n, nq);
    for (int i = 0; i < c; ++i)
      for (int j = 0; j <= i; ++j) O[packed_slot(i, j)] = vec_dot(S + i * n, S + j * n, nx);
    eigen_serial(O, U, lambda, c);
    if (lambda[0] <= 1e-8) {
      std::printf("\n Constraints are not independent!\n");
      std::printf("s:\n");
      print_matrix(lambda, 1, c);
      std::printf("c:\n");
      print_matrix(U, c, c);
    }
    // An eigenvalue of zero or below has no direction to scale: left out.
    for (int k = 0; k < c; ++k) {
      if (!(lambda[k] > 0.0)) continue;
      double* q = Q + nc * n;
      vec_fill(q, 0.0, nx);
      // The combination of images has squared length lambda[k], so dividing by its root normalises
      // it: an eigenvalue of 4 means length 2 and a factor of 0.5.
      for (int i = 0; i < c; ++i) vec_axpy(q, S + i * n, U[k * cc + i] / std::sqrt(lambda[k]), nx);
      ++nc;
    }
  }
  if (nc > 0) {
    // G' = G - Q (GQ)^T - (GQ) Q^T + 2 Q (Q^T G Q) Q^T.
    mat_mult_serial(G, Q, GQ, nx, nx, nc, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
    mat_mult_serial(Q, GQ, A, nc, nx, nc, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
    mat_mult_serial(Q, A, R, nx, nc, nc, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
    // GQ and R were computed from the original G, so G may be overwritten from here on.
    for (int j = 0; j < nc; ++j) {
      sym_rank2_update(G, Q + j * n, GQ + j * n, nx, nx, mode_packed, -2.0, 1.0);
      sym_rank2_update(G, Q + j * n, R + j * n, nx, nx, mode_packed, 2.0, 1.0);
    }
  }

  eigen_serial(G, basis, e, nx);
  int skip = 0;
  while (skip < nx && e[skip] <= 1e-8) ++skip;
  const int kept = nx - skip;
  for (int j = 0; j < kept; ++j) {
    // The kept vectors move to the front: with 9 coordinates and 6 skipped, vectors 6, 7 and 8
    // become 0, 1 and 2. The source is ahead of the target, so no unread vector is overwritten.
    if (skip > 0) vec_copy(basis + j * n, basis + (j + skip) * n, nx);
    e[j] = e[j + skip];
    vec_scale(basis + j * n, 1.0 / std::sqrt(e[j]), nx);
    double l2 = 0.0;
    for (int k = 0; k < nc; ++k) {
      const double p = vec_dot(Q + k * n, basis + j * n, nx);
      l2 += p * p;
    }
    length[j] = std::sqrt(l2);
  }
  // Selection sort on length, moving the vectors along. The eigenvalues in e are not reordered and
  // no longer match the basis after a swap. Without constraints all lengths are 0 and nothing
  // moves.
  for (int j = 0; j + 1 < kept; ++j) {
    int best = j;
    for (int k = j + 1; k < kept; ++k)
      if (length[k] < length[best]) best = k;
    if (best != j) {
      vec_swap(basis + j * n, basis + best * n, nx);
      std::swap(length[j], length[best]);
    }
  }
  *count = kept;
}

} // namespace molvane
