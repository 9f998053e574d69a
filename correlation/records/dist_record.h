// Distributed correlation records: the three layouts, their allocation and the addressing that
// every kernel of the correlated methods uses to find a row, a block or a slot.
//
// A record carries no descriptor: the six counts of its allocation (P, Q, B, R, K and the node
// count) are passed again to every routine that touches it, and `dist_record_shape` recomputes
// the addresses from them.
//
//   block size  s = P Q doubles, or P(P+1)/2 when Q = -1 (a packed lower triangle over P,
//               element (p, q) at max(max+1)/2 + min); a dense block holds (p, q) at q P + p;
//   row size    w = B s doubles;
//   local rows  L = (R + nodes - node - 1) / nodes, the rows r with r mod nodes = node.
//
// Row-cyclic record (R > 0): row r lives on node r mod nodes as local row r / nodes; the node
// holds L K rows, 8 w L K bytes (0 on a node that owns no row); slot t of row r starts at
// element w (t L + r / nodes) and block b of a row at b s within it.
// Master-only record (R = 0): K slots of s doubles on node 0, slot t at element t s, B unused;
// an 8-byte placeholder on every other node that is never read or written.
// Vector set: either of the two with K > 1.
//
// Counts are int at every interface; every element offset and every record size is formed in
// 64 bits, so a row or a node's share may hold more than 2^31 doubles (Nv^4 of ci.Rvvvv on one
// node from Nv = 216, N^3 Nv / 2 of ci.Rnnnv near N = 300).
//
// Tests: tests/correlation/test_dist_record.cpp (local row counts, record sizes, slot
// and block offsets for 1, 2 and 3 processes; shapes beyond 2^31 doubles).
#pragma once

#include <cstdint>
#include <string_view>

namespace molvane {

struct dist_shape {
  std::int64_t block = 0;      // s: doubles per block
  std::int64_t row = 0;        // w: doubles per row (the slot size s of a master-only record)
  int rows = 0;                // R (0: master-only)
  int slots = 1;               // K
  int nodes = 1, node = 0;     // the run's node count and this node
  std::int64_t local_rows = 0; // L on this node (0 for a master-only record)

  bool master_only() const { return rows == 0; }
  int owner(int r) const { return r % nodes; }
  // Global row of local row l of this node.
  int global_row(std::int64_t l) const { return static_cast<int>(l * nodes + node); }
  // Element offset of slot t of row r (owned by this node) of a row-cyclic record.
  std::int64_t row_offset(int r, int t = 0) const {
    return row * (static_cast<std::int64_t>(t) * local_rows + r / nodes);
  }
  // Element offset of slot t of local row l.
  std::int64_t local_offset(std::int64_t l, int t = 0) const {
    return row * (static_cast<std::int64_t>(t) * local_rows + l);
  }
  // Element offset of slot t of a master-only record (on node 0).
  std::int64_t slot_offset(int t) const { return block * t; }
  // Size of this node's record in bytes.
  std::int64_t bytes() const;
};

// The shape on this node, or on `node` of a run of `nodes` processes.
dist_shape dist_record_shape(int P, int Q, int B, int R, int K);
dist_shape dist_record_shape(int P, int Q, int B, int R, int K, int nodes, int node);

// Creates the record on this node (or checks the size of an existing one): one store
// allocation of the shape's size. No messages; every node calls it with the same counts.
void alloc_dist_record(std::string_view name, int P, int Q, int B, int R, int K);

// `count` doubles at element offset `element` of the record, in one store call.
void dist_read(std::string_view name, std::int64_t element, double* buffer, std::int64_t count);
void dist_write(std::string_view name, std::int64_t element, const double* buffer,
                std::int64_t count);

} // namespace molvane
