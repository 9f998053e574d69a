// Row strips of a matrix product, formed by the nodes of a host in the host area, with the bits
// of mat_mult_serial.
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
// Collective rules. mat_mult_strips is collective like mat_mult: every node calls it with the
// same sizes, modes, alpha and beta, and only node 0's A, B and C are used. With one node, or
// when the nodes span several hosts (no host area), node 0 forms C alone by mat_mult_serial.
// mult_strip_space is collective as mp_host_area is; its fence as mp_host_area_fence.
// mat_mult_rows and mat_mult_strip are not collective: callers that keep their operands in the
// host area (one product feeding the next, mult_strip_space) place them there, fence, let every
// node form its strip of mat_mult_strip, and fence again before any node reads C. Each node
// passes its own view of the area.
//
// Test: tests/linalg/test_mult_strips.cpp, on 1, 2 and 3 processes: random operands of awkward
// sizes (rows not a multiple of the micro-tile, packed results crossing blocks of 64, depths of
// several chunks) in the modes the SCF uses and the rest, every split of the rows into two
// strips and the node split, bitwise equal to mat_mult_serial; and the host-area product with
// and without an area.
#pragma once

#include "linalg/storage.h"

#include <cstdint>
#include <initializer_list>

namespace molvane {

// Rows [first, first + count) of a product's C.
struct mult_rows {
  int first = 0;
  int count = 0;
};

// The strip of `node` among `nodes` for an n-row C in modeC: consecutive nodes take consecutive
// strips covering 0..n-1, balanced by the work of their rows (equal for dense rows, growing with
// the row for a packed C) and cut at multiples of the micro-tile where the size allows.
mult_rows mat_mult_strip(int n, storage_mode modeC, int node, int nodes);

// The calling node: the rows `rows` of C := beta C + alpha op(A) op(B), nothing else of C read
// or written; with the bits of mat_mult_serial (above). Uses the process-wide packing buffers
// of gemm_core, so it is not re-entrant.
void mat_mult_rows(const double* A, const double* B, double* C, int n, int k, int m,
                   storage_mode modeA, storage_mode modeB, storage_mode modeC, double alpha,
                   double beta, mult_rows rows);

// Work space of a chain of products, each feeding the next. Collective construction with the
// same sizes on every node: one region per size (each on a 64-byte line). On one host with
// several nodes the regions lie in the host area (its earlier contents no longer read by any
// node when the constructor returns) and every node forms its strip of each product there;
// otherwise they lie in node 0's own memory, node 0 forms whole products and the other nodes
// take no part (active() false). The usual chain: node 0 fills the operands, fence(), each
// active node mat_mult_rows(..., rows(n, modeC)), fence() before any node reads the product.
class mult_strip_space {
public:
  mult_strip_space(std::initializer_list<std::int64_t> sizes);
  ~mult_strip_space();
  mult_strip_space(const mult_strip_space&) = delete;
  mult_strip_space& operator=(const mult_strip_space&) = delete;

  // This node forms strips (every node of a shared space, node 0 of its own).
  bool active() const { return active_; }
  // The regions lie in the host area.
  bool shared() const { return shared_; }
  // Region i, in the order of the sizes (null on an inactive node).
  double* operator[](int i) const { return region_[i]; }
  // This node's rows of an n-row product in modeC (all rows for node 0's own space).
  mult_rows rows(int n, storage_mode modeC) const;
  // Collective when the space is shared: every node's writes seen by every node.
  void fence() const;

private:
  static constexpr int most = 8;
  double* region_[most] = {};
  void* own_ = nullptr;
  bool shared_ = false, active_ = false;
};

// Collective: node 0's C := beta C + alpha op(A) op(B), bit for bit mat_mult_serial's. Node 0
// copies A and B (and C unless beta = 0) into the host area; after a fence every node forms its
// strip there; after a second fence node 0 copies C back. Untimed: callers run it inside their
// own timers.
void mat_mult_strips(const double* A, const double* B, double* C, int n, int k, int m,
                     storage_mode modeA, storage_mode modeB, storage_mode modeC, double alpha,
                     double beta);

} // namespace molvane
