// Shapes and addresses of the distributed records: every process count is computed in one
// process from the counts; allocation and the row round trip run on the real nodes.
#include "correlation/records/dist_record.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace molvane {
namespace {

using testing::store_test;

struct shape_case {
  int P, Q, B, R, K;
};

// The rows node k owns, in ascending order, counted without the closed form.
std::vector<int> owned_rows(int R, int nodes, int node) {
  std::vector<int> rows;
  for (int r = 0; r < R; ++r)
    if (r % nodes == node) rows.push_back(r);
  return rows;
}

TEST(DistRecord, SizesAndAddressesForOneTwoThreeNodes) {
  const std::vector<shape_case> cases = {
      {3, 2, 4, 0, 1}, {3, 2, 4, 0, 3}, {3, -1, 4, 0, 1}, {3, -1, 4, 0, 3},
      {3, 2, 4, 1, 1}, {3, 2, 4, 2, 3}, {3, -1, 4, 1, 3}, {3, -1, 4, 2, 1},
      {3, 2, 4, 7, 1}, {3, 2, 4, 7, 3}, {3, -1, 4, 7, 1}, {3, -1, 4, 7, 3},
  };
  for (const shape_case& c : cases)
    for (int nodes = 1; nodes <= 3; ++nodes) {
      SCOPED_TRACE(::testing::Message() << "P=" << c.P << " Q=" << c.Q << " B=" << c.B
                                        << " R=" << c.R << " K=" << c.K << " nodes=" << nodes);
      const std::int64_t s = c.Q == -1 ? c.P * (c.P + 1) / 2 : c.P * c.Q;
      const std::int64_t w = s * c.B;
      std::set<std::pair<int, std::int64_t>> places; // (node, element) of every slot row
      for (int node = 0; node < nodes; ++node) {
        const dist_shape shape = dist_record_shape(c.P, c.Q, c.B, c.R, c.K, nodes, node);
        EXPECT_EQ(shape.block, s);
        if (c.R == 0) {
          // Master-only: K slots on node 0, 8 bytes elsewhere, whatever B.
          EXPECT_EQ(shape.bytes(), node == 0 ? 8 * s * c.K : 8);
          for (int t = 0; t < c.K; ++t) EXPECT_EQ(shape.slot_offset(t), t * s);
          continue;
        }
        const std::vector<int> rows = owned_rows(c.R, nodes, node);
        const auto L = static_cast<std::int64_t>(rows.size());
        EXPECT_EQ(shape.local_rows, L);
        EXPECT_EQ(shape.row, w);
        EXPECT_EQ(shape.bytes(), 8 * w * L * c.K); // 0 on a node without rows
        for (std::int64_t l = 0; l < L; ++l) {
          const int r = rows[l];
          EXPECT_EQ(shape.owner(r), node);
          EXPECT_EQ(shape.global_row(l), r);
          for (int t = 0; t < c.K; ++t) {
            EXPECT_EQ(shape.row_offset(r, t), w * (t * L + l));
            EXPECT_EQ(shape.local_offset(l, t), shape.row_offset(r, t));
            places.insert({node, shape.row_offset(r, t)});
          }
        }
      }
      // Every slot of every row has a place of its own.
      if (c.R > 0) EXPECT_EQ(places.size(), static_cast<std::size_t>(c.R * c.K));
    }
}

TEST(DistRecord, ThreeNodesSevenRowsAndPackedBlocks) {
  const std::vector<std::vector<int>> held = {{0, 3, 6}, {1, 4}, {2, 5}};
  for (int node = 0; node < 3; ++node) {
    const dist_shape shape = dist_record_shape(2, 2, 1, 7, 3, 3, node);
    EXPECT_EQ(shape.local_rows, static_cast<std::int64_t>(held[node].size()));
    for (std::size_t l = 0; l < held[node].size(); ++l)
      EXPECT_EQ(shape.global_row(static_cast<std::int64_t>(l)), held[node][l]);
  }
  // Row 5 is local row 1 of node 2; its slot 2 is local row 2*2 + 1 = 5 there.
  const dist_shape node2 = dist_record_shape(2, 2, 1, 7, 3, 3, 2);
  EXPECT_EQ(node2.owner(5), 2);
  EXPECT_EQ(node2.row_offset(5, 0), 1 * node2.row);
  EXPECT_EQ(node2.row_offset(5, 2), 5 * node2.row);
  EXPECT_EQ(dist_record_shape(10, -1, 3, 4, 1, 1, 0).block, 55);
  EXPECT_EQ(dist_record_shape(10, -1, 3, 4, 1, 1, 0).row, 165);
}

// Shapes only: nothing of this size is allocated.
TEST(DistRecord, OffsetsAndSizesBeyondThirtyOneBits) {
  // One row longer than 2^31 doubles: P Q = 2^32.
  const dist_shape long_row = dist_record_shape(65536, 65536, 1, 1, 2, 1, 0);
  EXPECT_EQ(long_row.row, std::int64_t{1} << 32);
  EXPECT_EQ(long_row.row_offset(0, 1), std::int64_t{1} << 32);
  EXPECT_EQ(long_row.bytes(), std::int64_t{1} << 36);
  // A packed block over P = 70000: 2450035000 doubles.
  EXPECT_EQ(dist_record_shape(70000, -1, 1, 1, 1, 1, 0).block, std::int64_t{2450035000});
  // ci.Rvvvv with Nv = 216 on one node: 216^4 doubles, beyond 2^31.
  const std::int64_t v = 216;
  const dist_shape vvvv = dist_record_shape(216, 216, 216, 216, 1, 1, 0);
  EXPECT_EQ(vvvv.bytes(), 8 * v * v * v * v);
  EXPECT_EQ(vvvv.row_offset(215), v * v * v * 215);
  // Three nodes and three slots: row 215 is local row 71 of node 2 (72 rows there).
  const dist_shape share = dist_record_shape(216, 216, 216, 216, 3, 3, 2);
  EXPECT_EQ(share.local_rows, 72);
  EXPECT_EQ(share.row_offset(215, 2), v * v * v * (2 * 72 + 71));
  EXPECT_EQ(share.bytes(), 8 * v * v * v * 72 * 3);
  // A master-only record of 50000 x 50000 doubles with 2 slots.
  const dist_shape master = dist_record_shape(50000, 50000, 7, 0, 2, 1, 0);
  EXPECT_EQ(master.slot_offset(1), std::int64_t{2500000000});
  EXPECT_EQ(master.bytes(), std::int64_t{40000000000});
}

// Allocation on the real nodes, rows written and read back through the addresses.
TEST_F(store_test, DistRecordAllocationAndRoundTrip) {
  const std::vector<testing::test_record> records = {{"ci.Tvvoo", 3, 3, 2, 2, 1},
                                                     {"ci.T2K", 2, 3, 2, 7, 3},
                                                     {"ci.Rnono", 3, -1, 2, 1, 2},
                                                     {"ci.T1K", 3, 2, 9, 0, 3}};
  for (const auto& x : records) {
    const std::vector<double> values =
        testing::random_values(static_cast<std::size_t>(x.global_size()), 7);
    testing::put_record(x, values);
    EXPECT_EQ(dic_size(x.name), dist_record_shape(x.P, x.Q, x.B, x.R, x.K).bytes()) << x.name;
    EXPECT_EQ(testing::gather_record(x), values) << x.name;
    // Allocating again with the same counts keeps the contents.
    alloc_dist_record(x.name, x.P, x.Q, x.B, x.R, x.K);
    EXPECT_EQ(testing::gather_record(x), values) << x.name;
  }
}

} // namespace
} // namespace molvane
