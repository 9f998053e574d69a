// Orthonormalisation of vector sets in a metric, and vector reordering.
//
// The metric S is a packed symmetric (or Hermitian) matrix of order n; a
// vector set holds m vectors of n components, vector k at k*n.
#pragma once

#include "linalg/vec.h"

namespace molvane {

// Where orthogonalize projects: automatic (distributed only above the size where it pays),
// node 0 alone, or on all nodes.
enum class ortho_path { automatic, serial, distributed };

// The distributed projections save n m^2 / nodes of the n m^2 arithmetic for two collectives
// per vector, whose latency the n components of a vector must outweigh: below n m of this size
// node 0 alone is faster (bench/bench_eigen ortho on 8 processes: serial up to n = m = 1500,
// even near 2000).
inline constexpr double orthogonalize_serial_work = 4e6;
// Whether the automatic path distributes m vectors of n components over `nodes`.
bool orthogonalize_distributes(int n, int m, int nodes);

// Collective classical Gram-Schmidt in the metric S (one pass): S V by the distributed
// multiply, then the projections, distributed over row blocks of all nodes (two collectives
// per vector) or on node 0 alone (serial: the arithmetic of one process). S and V are used on
// node 0 only. A vector whose metric norm is not positive after projection stops the run on
// every node with " orthogonalize? s(%d)=..." (printed on node 0). Runs under the timer
// "Orthogonalization".
void orthogonalize(const double* S, double* V, int n, int m,
                   ortho_path path = ortho_path::automatic);

// The same for n vectors of n components on the calling node; a dependent
// vector stops the run with a message.
void orthonormalize_metric(const double* S, double* V, int n);
// Packed Hermitian S, complex vectors.
void orthonormalize_metric_complex(const cdouble* S, cdouble* V, int n);

// Euclidean modified Gram-Schmidt of m vectors that at the same time
// projects each normalised vector v out of the packed F of order n:
// F := (I - v v^T) F (I - v v^T) + x v v^T. A vector that vanishes stays
// zero and leaves F unchanged.
void orthogonalize_projected(double* F, double* V, double x, int n, int m);

// Reorders m vectors of len components in place: new vector i = old vector
// list[i]. A list entry out of range or repeated stops the run with a message.
void permute_vectors(double* V, const int* list, int len, int m);

} // namespace molvane
