// Row strips of a matrix product with the bits of mat_mult_serial, so that the nodes of a host
// can each form their strip of one product in the host area.
//
// C := beta C + alpha op(A) op(B) in the storage modes and conventions of mat_mult
// (linalg/mult.h, linalg/storage.h): A n x k, B k x m, C n x m; a packed C needs n = m.
//
// Layout. A strip is a range of rows [first, first + count) of C:
//   mode 1 (column-major)   elements (r, c), c < m: one run of `count` doubles per column;
//   mode -1 (row-major)     one contiguous run of count m doubles from first m;
//   modes 0, 2, -2 (packed) the slots of rows first..first+count-1 of the packed triangle,
//                           (r, c) with c <= r: one contiguous run from packed_slot(first, 0).
// A node that forms a strip reads all of A and B and only the strip of C, and writes only the
// strip, so strips of different nodes never share an element.
//
// Bits. Every element of a strip is, bit for bit, what mat_mult_serial writes there, for any
// split into strips and so on any node count. The micro-kernel of linalg/gemm_core.h gives each
// element the depth chunks of gemm::KC in order, each chunk's products summed from zero in
// order and then added to the element, whichever rows and columns it forms alongside; alpha
// scales the A operand (the B^T operand of a row-major C) element by element. A packed result
// is symmetric or antisymmetric only up to rounding, so which triangle an element comes from
// matters: mat_mult_serial forms slot (i, j), j <= i, as row i, column j when i and j lie in
// the same block of mat_mult_packed_block rows, and as row j, column i otherwise; the strips
// form every slot the same way, whatever their bounds.
//
// Not collective: callers that keep their operands in the host area place them there, fence, let
// every node form its strip, and fence (or otherwise order the writes) before any node reads C.
// Each node passes its own view of the area.
//
// Test: tests/linalg/test_mult_strips.cpp: random operands of awkward
// sizes (rows not a multiple of the micro-tile, packed results crossing blocks of 64, depths of
// several chunks) in the modes the SCF uses and the rest, every split of the rows into two
// strips and even splits into 1..9 strips, bitwise equal to mat_mult_serial; a strip writes
// only its rows.
#pragma once

#include "linalg/storage.h"

#include <cstdint>

namespace molvane {

// Rows [first, first + count) of a product's C.
struct mult_rows {
  int first = 0;
  int count = 0;
};

// The calling node: the rows `rows` of C := beta C + alpha op(A) op(B), nothing else of C read
// or written; with the bits of mat_mult_serial (above). Uses the process-wide packing buffers
// of gemm_core, so it is not re-entrant.
void mat_mult_rows(const double* A, const double* B, double* C, int n, int k, int m,
                   storage_mode modeA, storage_mode modeB, storage_mode modeC, double alpha,
                   double beta, mult_rows rows);

} // namespace molvane
