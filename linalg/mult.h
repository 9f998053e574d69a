// Matrix multiply: C := beta*C + alpha*A*B, distributed and serial.
//
// A is read as an n x k matrix in its storage mode modeA, B as k x m in
// modeB, C as n x m in modeC (linalg/storage.h); a transposed operand is an
// operand in mode -1, and the packed modes are square. The result mode is 1,
// -1, 0 or 2; a packed result needs n = m. beta = 0 clears C (NaN included)
// and alpha = 0 leaves beta*C.
#pragma once

#include "linalg/storage.h"
#include "linalg/vec.h"

namespace molvane {

inline constexpr int mat_mult_packed_block = 64;

// Collective: every node calls it with the same sizes, modes, alpha and beta;
// only node 0's A, B and C are used. Small products (n k m < 16 (k(n+m) +
// n m)) are formed on node 0 alone; the others deal panels of the inner
// dimension to all nodes. Runs under the timer "Matrix Multiply".
void mat_mult(const double* A, const double* B, double* C, int n, int k, int m, storage_mode modeA,
              storage_mode modeB, storage_mode modeC, double alpha, double beta);

// The blocked product on the calling node. Uses process-wide work blocks and
// is therefore not re-entrant. A packed result is formed in strips of
// mat_mult_packed_block columns: slot (i, j), j <= i, is row i, column j of
// the product when i and j lie in the same block, row j, column i otherwise.
void mat_mult_serial(const double* A, const double* B, double* C, int n, int k, int m,
                     storage_mode modeA, storage_mode modeB, storage_mode modeC, double alpha,
                     double beta);

// Complex: C := beta*C + conj(alpha)*A*B (mode -1 operands are conjugate
// transposes, mode 0 packed Hermitian); callers pass a real alpha.
void mat_mult_complex(const cdouble* A, const cdouble* B, cdouble* C, int n, int k, int m,
                      storage_mode modeA, storage_mode modeB, storage_mode modeC, cdouble alpha,
                      cdouble beta);

// Real A times complex B into complex C, real alpha and beta.
void mat_mult_mixed(const double* A, const cdouble* B, cdouble* C, int n, int k, int m,
                    storage_mode modeA, storage_mode modeB, storage_mode modeC, double alpha,
                    double beta);

// Block element (i, j) += sum over depth of panelA(., i) * panelB(., j) for
// i < rows, j < cols; the panels hold `depth` elements per column, the block
// has leading dimension rows.
void mult_panel(const double* panel_a, const double* panel_b, double* c_block, int rows, int depth,
                int cols);

// Dot-product kernels: block element (i, j) += column i of the A block
// (depth long) times column j of the B block; C block leading dimension rows.
// The first needs 16-byte aligned blocks and depth a multiple of 4.
void mat_mult_kernel(const double* a, const double* b, double* c, int rows, int depth, int cols);
void mat_mult_kernel_plain(const double* a, const double* b, double* c, int rows, int depth,
                           int cols);
void mat_mult_kernel_complex(const cdouble* a, const cdouble* b, cdouble* c, int rows, int depth,
                             int cols); // sum conj(a) b
void mat_mult_kernel_mixed(const double* a, const cdouble* b, cdouble* c, int rows, int depth,
                           int cols); // sum a b

// Dot product of two 16-byte aligned arrays padded to a multiple of 4: two
// two-lane accumulators take elements (4t, 4t+1) and (4t+2, 4t+3); the result
// is lane 0 of both plus lane 1 of both.
double dot_sse2(const double* x, const double* y, int count);

} // namespace molvane
