// Symmetric and Hermitian eigen-solvers.
//
// Householder reduction of the packed triangle to tridiagonal form, the
// tridiagonal eigensolver (linalg/tridiag.h), back-transformation of the
// eigenvectors by the stored reflections, and the ordering and sign rule of
// eigen_sort (ascending eigenvalues, each vector's first component of
// largest magnitude positive). The input matrix is consumed: on return row d
// (d >= 2) of the triangle holds the Householder vector of step d.
//
// Eigenvectors: n vectors of n elements, vector k at k*n, belonging to e[k].
#pragma once

#include "linalg/vec.h"

namespace molvane {

// Collective. With eigen_distributes(n, nodes) the work runs on all nodes (eigen_distributed);
// otherwise node 0 works alone and the other nodes return at once. Either way node 0 ends with
// the bits of eigen_serial, on any number of nodes. A, V and e are used on node 0 only.
void eigen(double* A, double* V, double* e, int n);

// Where the distributed path pays (bench/bench_eigen dist: node 0 alone against all nodes in the
// same run). Its reduction makes three collectives per row and its tridiagonal solver runs on
// node 0 alone, so it needs an order whose O(n^3) work outweighs the latencies as well as enough
// rows per node. On a quiet machine it was even with node 0 alone at n = 900 on 2 and 4
// processes, 1.55x slower there on 8 and 1.31x slower at n = 1200 on 8 (150 rows per node), and
// faster at n = 1200 on 2 and 4 (1.16x, 1.20x) and at n = 2000 on 8 (1.31x). On a loaded machine
// (best of seven runs) it was 1.26x slower at n = 1000 on 2 and 3 processes, within 1.06x of
// node 0 at n = 1200 on 2 and 3, and faster at n = 2000 on 2, 3 and 4 (1.3x to 1.5x); with more
// processes than free cores its collectives wait on descheduled nodes and it loses everywhere.
inline constexpr int eigen_distributed_order = 1200;
inline constexpr int eigen_serial_rows_per_node = 190;
// Whether eigen distributes the work: nodes >= 2, n >= eigen_distributed_order and
// n / nodes >= eigen_serial_rows_per_node.
bool eigen_distributes(int n, int nodes);

// Collective: the distributed path at any order and on any number of nodes. The reduction and the
// back-transformation run on all nodes, the tridiagonal solver on node 0 (timers "reduce",
// "eigen" and "reflect" are reported); node 0 ends with the bits of eigen_serial.
void eigen_distributed(double* A, double* V, double* e, int n);

// The same result on the calling node, without messages or timers.
void eigen_serial(double* A, double* V, double* e, int n);

// Packed Hermitian A, complex V, real e, on the calling node. The vectors'
// phases are those of the back-transformation (not normalised).
void eigen_hermitian(cdouble* A, cdouble* V, double* e, int n);

// Householder reduction of the packed A: diagonal d[0..n-1], off-diagonal
// t[1..n-1]; the reflections u (|u|^2 = 2, H = I - u u^T) stay in A's rows,
// a row without reflection is cleared. The matrix-vector product of each step
// is summed over blocks of rows, and the blocks' sums are added exactly: the
// bits of tridiagonalize_distributed on any number of nodes. A matrix with a
// NaN or an infinity gives NaN.
void tridiagonalize(double* A, double* d, double* t, int n);

// V := H_{n-1} ... H_2 V for the n vectors in V (vector k at k*n).
void back_transform(const double* A, double* V, int n);

// Hermitian counterparts: a real tridiagonal matrix and n phases.
void tridiagonalize_hermitian(cdouble* A, double* d, double* t, cdouble* phase, int n);
void back_transform_hermitian(cdouble* V, const cdouble* A, const cdouble* phase, int n);

// ---- Distributed reduction and back-transformation (collective) ----------
//
// Block-cyclic packed matrix: the rows of the triangle in blocks of
// householder::row_block, block k on node k mod nodes; a node keeps the rows
// of its blocks one after another. The back-transformation deals whole
// vectors: node p forms vectors n p / nodes .. n (p + 1) / nodes - 1.

// A packed on node 0; on return node 0 holds d, t and the reflections in A
// with the bits of tridiagonalize. Other nodes pass anything for A, d and t.
void tridiagonalize_distributed(double* A, double* d, double* t, int n);
// A (node 0) holds the reflections, V (node 0) the n eigenvectors of the
// tridiagonal matrix; on return V holds those of the reduced matrix, with the
// bits of back_transform.
void back_transform_distributed(const double* A, double* V, int n);

// Pool block with this node's rows of node 0's packed A (release with mem_free).
double* mat_cyclic_scatter_packed(const double* A, int n);
void mat_cyclic_gather_packed(double* A, const double* local, int n);
// y := 0 (n doubles), then this node's part of A x over its rows below n.
void mat_cyclic_vec(const double* local, const double* x, double* y, int n);
// Owned rows i < n: row i[0..i] += (w[i]/2) v[0..i] + (v[i]/2) w[0..i].
void mat_cyclic_rank2_update(double* local, const double* v, const double* w, int n);

} // namespace molvane
