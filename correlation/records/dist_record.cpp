/*
 * Recomputes a record's layout from its counts on every allocation, and scales counts of doubles
 * to the byte sizes and offsets passed to the store.
 */
#include "correlation/records/dist_record.h"

#include "runtime/dic.h"
#include "runtime/mp.h"

namespace molvane {

std::int64_t dist_shape::bytes() const {
  // local_rows stays 0 for this layout, so the row formula below would give 0 bytes even on node
  // 0.
  if (master_only()) return node == 0 ? 8 * block * slots : 8;
  return 8 * row * local_rows * slots;
}

dist_shape dist_record_shape(int P, int Q, int B, int R, int K, int nodes, int node) {
  dist_shape shape;
  // Widened first so that the block products are formed in 64 bits.
  const std::int64_t p = P;
  shape.block = Q == -1 ? p * (p + 1) / 2 : p * Q;
  shape.rows = R;
  shape.slots = K;
  shape.nodes = nodes;
  shape.node = node;
  if (R == 0) {
    shape.row = shape.block;
    return shape;
  }
  shape.row = shape.block * B;
  // Rounds up for the lower nodes: R = 7 on 3 nodes gives 9/3 = 3, 8/3 = 2 and 7/3 = 2 rows.
  shape.local_rows = (static_cast<std::int64_t>(R) + nodes - node - 1) / nodes;
  return shape;
}

dist_shape dist_record_shape(int P, int Q, int B, int R, int K) {
  return dist_record_shape(P, Q, B, R, K, mp_nodes(), mp_node());
}

void alloc_dist_record(std::string_view name, int P, int Q, int B, int R, int K) {
  dic_alloc(name, dist_record_shape(P, Q, B, R, K).bytes());
}

void dist_read(std::string_view name, std::int64_t element, double* buffer, std::int64_t count) {
  dic_read(name, 8 * element, buffer, 8 * count);
}

void dist_write(std::string_view name, std::int64_t element, const double* buffer,
                std::int64_t count) {
  dic_write(name, 8 * element, buffer, 8 * count);
}

} // namespace molvane
