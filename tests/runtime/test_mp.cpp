#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace molvane {
namespace {

mp_statistics statistics() {
  mp_statistics s;
  mp(&s, sizeof s, mp_byte, 0, 'i');
  return s;
}

TEST(MessagePassing, SumOfManyDoublesTravelsInPiecesAndMatches) {
  const int n = 20000; // 8192 + 8192 + 3616
  const int me = mp_node(), nodes = mp_nodes();
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = 0.5 * i + me;
  mp(nullptr, 0, mp_byte, 0, 0);
  mp(x.data(), n, mp_double, 0, '+');
  for (int i = 0; i < n; i += 997) {
    const double own = 0.5 * i + me;
    const double total = nodes * 0.5 * i + nodes * (nodes - 1) / 2.0;
    EXPECT_EQ(x[i], mp_master() ? total : own) << i; // other nodes keep their values
  }
  const mp_statistics s = statistics();
  if (nodes > 1) {
    // One operation is one message, however many pieces it took.
    EXPECT_EQ(s.sent + s.received, 1);
    EXPECT_EQ(mp_master() ? s.kb_received : s.kb_sent, n * 8 / 1024);
  }
}

TEST(MessagePassing, Int64SumIsExact) {
  const std::int64_t big = std::int64_t{1} << 40;
  std::vector<std::int64_t> v = {big + 1 + mp_node(), -big - 3, 7};
  mp(v.data(), 3, mp_int64, 0, '+');
  if (mp_master()) {
    const std::int64_t n = mp_nodes();
    EXPECT_EQ(v[0], n * (big + 1) + n * (n - 1) / 2);
    EXPECT_EQ(v[1], n * (-big - 3));
    EXPECT_EQ(v[2], 7 * n);
  }
}

TEST(MessagePassing, MinimumMaximumAndBytes) {
  double hi = mp_node(), lo = mp_node();
  mp(&hi, 1, mp_double, 0, '>');
  mp(&lo, 1, mp_double, 0, '<');
  signed char b[2] = {static_cast<signed char>(mp_node()), 1};
  mp(b, 2, mp_byte, 0, '+');
  if (mp_master()) {
    EXPECT_EQ(hi, mp_nodes() - 1);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(b[1], mp_nodes());
  }
}

TEST(MessagePassing, BroadcastFromTheLastNodeIsCountedOnce) {
  const int root = mp_nodes() - 1;
  int value[3] = {mp_node(), mp_node(), mp_node()};
  mp(nullptr, 0, mp_byte, 0, 0);
  mp(value, 3, mp_int, root, 'b');
  EXPECT_EQ(value[2], root);
  const mp_statistics s = statistics();
  if (mp_nodes() == 1) {
    EXPECT_EQ(s.sent + s.received, 0); // nothing is counted with one node
  } else if (mp_node() == root) {
    EXPECT_EQ(s.sent, 1);
    EXPECT_EQ(s.received, 0);
  } else {
    EXPECT_EQ(s.received, 1);
    EXPECT_EQ(s.sent, 0);
  }
}

TEST(MessagePassing, PointToPointRing) {
  if (mp_nodes() == 1) GTEST_SKIP() << "needs two nodes";
  std::vector<double> out(70000, mp_node()), in(70000, -1);
  const int next = (mp_node() + 1) % mp_nodes(), prev = (mp_node() + mp_nodes() - 1) % mp_nodes();
  if (mp_node() % 2 == 0) {
    mp(out.data(), 70000, mp_double, next, 's');
    mp(in.data(), 70000, mp_double, prev, 'r');
  } else {
    mp(in.data(), 70000, mp_double, prev, 'r');
    mp(out.data(), 70000, mp_double, next, 's');
  }
  EXPECT_EQ(in.front(), prev);
  EXPECT_EQ(in.back(), prev);
}

TEST(MessagePassing, ZeroCountIsOneMessage) {
  mp(nullptr, 0, mp_byte, 0, 0);
  double none = 0;
  mp(&none, 0, mp_double, 0, 'b');
  const mp_statistics s = statistics();
  EXPECT_EQ(s.sent + s.received, mp_nodes() > 1 ? 1 : 0);
}

TEST(StorePaths, NodeWithoutADirectoryStops) {
  if (mp_nodes() < 3) GTEST_SKIP() << "needs three nodes";
  // Two directories for three nodes: node 2 has none.
  if (mp_node() == 2) {
    EXPECT_FATAL(dic_open("/tmp:/tmp", 1), "2: path?\n");
  }
}

// An empty entry of the list is no directory (it would be the root): each
// node whose entry is empty stops, on any node count.
TEST(StorePaths, EmptyDirectoryStops) {
  const char* const lists[] = {":", "::", ":/tmp:/tmp", "/tmp::/tmp", "/tmp:/tmp:"};
  for (const char* list : lists) {
    SCOPED_TRACE(list);
    // The node's own entry, as the store cuts it from the list.
    std::string_view entry = list;
    for (int k = 0; k < mp_node() && entry.find(':') != std::string_view::npos; ++k)
      entry.remove_prefix(entry.find(':') + 1);
    entry = entry.substr(0, entry.find(':'));
    if (entry.empty()) {
      EXPECT_FATAL(dic_open(list, 1), std::to_string(mp_node()) + ": path?\n");
    } else {
      dic_open(list, 1);
      dic_close();
    }
  }
  dic_close();
}

} // namespace
} // namespace molvane
