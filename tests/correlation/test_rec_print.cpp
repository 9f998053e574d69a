// The printers of the distributed records: golden lines, the count cap, the threshold and the
// order of equal amplitudes held by different nodes.
#include "correlation/records/rec_print.h"
#include "linalg/print.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::node0_output;
using testing::put_record;
using testing::store_test;
using testing::test_record;
using vec = std::vector<double>;

TEST_F(store_test, LargestDoublesAmplitudes) {
  // No = 2, Nv = 2: t(a,b,i,j) at ((j No + i) Nv + b) Nv + a; rows 0 and 1 lie on nodes 0 and 1
  // when there are two or more.
  const test_record t{"ci.Tvvoo", 2, 2, 2, 2, 1};
  vec x(16, 0.0);
  x[(1 * 2 + 0) * 4 + 0 * 2 + 1] = 0.5;       // (a, b, i, j) = (1, 0, 0, 1)
  x[(1 * 2 + 1) * 4 + 0 * 2 + 0] = -0.25;     // (0, 0, 1, 1), row 1
  x[(0 * 2 + 0) * 4 + 1 * 2 + 1] = 0.25;      // (1, 1, 0, 0), row 0: first of the two equal
  x[(0 * 2 + 1) * 4 + 1 * 2 + 0] = 0.0999999; // below the threshold
  put_record(t, x);
  const std::string want = "  1, 2 ->   4,  3 :  0.5000000\n"
                           "  1, 1 ->   4,  4 :  0.2500000\n"
                           "  2, 2 ->   3,  3 : -0.2500000\n";
  EXPECT_EQ(node0_output([&] { print_top_amplitudes(t.name, 0, 2, 2, 32, 0.1); }),
            mp_master() ? want : "");
  // At most m of them; an offset moves every orbital number.
  EXPECT_EQ(node0_output([&] { print_top_amplitudes(t.name, 0, 2, 2, 1, 0.1); }),
            mp_master() ? "  1, 2 ->   4,  3 :  0.5000000\n" : "");
  EXPECT_EQ(node0_output([&] { print_top_amplitudes(t.name, 3, 2, 2, 1, 0.1); }),
            mp_master() ? "  4, 5 ->   7,  6 :  0.5000000\n" : "");
  // None asked for, or all below the threshold: nothing.
  EXPECT_EQ(node0_output([&] { print_top_amplitudes(t.name, 0, 2, 2, 0, 0.1); }), "");
  EXPECT_EQ(node0_output([&] { print_top_amplitudes(t.name, 0, 2, 2, 32, 0.6); }), "");
}

TEST_F(store_test, LargestDoublesAmplitudesOfASmallRecordAllPrinted) {
  // No = 3, Nv = 1: nine amplitudes, fewer than 32, every one above the threshold, with equal
  // magnitudes across rows (and so across nodes): they list by position.
  const int No = 3, Nv = 1;
  const test_record s{"ci.Tvvoo", Nv, Nv, No, No, 1};
  vec x(9);
  for (int k = 0; k < 9; ++k) x[k] = (k % 2 ? -1.0 : 1.0) * (0.2 + 0.1 * (k / 3));
  put_record(s, x);
  const std::string out = node0_output([&] { print_top_amplitudes(s.name, 0, No, Nv, 32, 0.1); });
  if (!mp_master()) return;
  // Rows j = 2, 1, 0 by magnitude, within a row by block i.
  const std::string want = "  1, 3 ->   4,  4 :  0.4000000\n"
                           "  2, 3 ->   4,  4 : -0.4000000\n"
                           "  3, 3 ->   4,  4 :  0.4000000\n"
                           "  1, 2 ->   4,  4 : -0.3000000\n"
                           "  2, 2 ->   4,  4 :  0.3000000\n"
                           "  3, 2 ->   4,  4 : -0.3000000\n"
                           "  1, 1 ->   4,  4 :  0.2000000\n"
                           "  2, 1 ->   4,  4 : -0.2000000\n"
                           "  3, 1 ->   4,  4 :  0.2000000\n";
  EXPECT_EQ(out, want);
}

TEST_F(store_test, LargestSinglesAndOccupiedAmplitudes) {
  const int No = 2, Nv = 3;
  put_record({"ci.Tvo", Nv, No, 1, 0, 1}, {0.05, -0.3, 0.0, 0.3, 0.0, 0.125});
  EXPECT_EQ(node0_output([&] { print_top_amplitudes_vo("ci.Tvo", 0, No, Nv, 16, 0.1); }),
            mp_master() ? "  1    ->   4     : -0.3000000\n"
                          "  2    ->   3     :  0.3000000\n"
                          "  2    ->   5     :  0.1250000\n"
                        : "");
  put_record({"ci.Xo", 4, 1, 1, 0, 1}, {0.2, -0.7, 0.01, 0.2});
  EXPECT_EQ(node0_output([&] { print_top_amplitudes_o("ci.Xo", 0, 4, 16, 0.1); }),
            mp_master() ? "  2    -> *     : -0.7000000\n"
                          "  1    -> *     :  0.2000000\n"
                          "  4    -> *     :  0.2000000\n"
                        : "");
}

TEST_F(store_test, RecordBlocksPrintedRowByRow) {
  // Dense blocks 2 x 1 and packed blocks of order 2, two per row, three rows over the nodes.
  for (const int Q : {1, 0}) {
    testing::reset_store();
    const int P = 2, B = 2, R = 3;
    const int s = Q > 0 ? P * Q : P * (P + 1) / 2;
    const test_record x{"ci.Qvo", P, Q > 0 ? Q : -1, B, R, 1};
    const vec values = testing::random_values(static_cast<std::size_t>(s * B * R), 3);
    put_record(x, values);
    const std::string out = node0_output([&] { rec_print_blocks(x.name, P, Q, B, R); });
    if (!mp_master()) continue;
    std::string want;
    for (int r = 0; r < R; ++r)
      for (int b = 0; b < B; ++b) {
        want += "ci.Qvo(" + std::to_string(b) + "," + std::to_string(r) + "):\n";
        want +=
            testing::capture_stdout([&] { print_matrix(values.data() + (r * B + b) * s, P, Q); });
      }
    EXPECT_EQ(out, want) << "Q = " << Q;
  }
}

} // namespace
} // namespace molvane
