#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "tests/test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

// Element i of node k's part of a long sum: values spread over 2^-20 .. 2^20 of both signs,
// whose sums over three nodes round differently in different orders.
double summand(std::int64_t i, int k) {
  std::uint64_t h = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull ^
                    static_cast<std::uint64_t>(k + 1) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  const double mantissa = 1.0 + static_cast<double>(h >> 12) * 0x1p-52;
  return std::ldexp(h & 1 ? -mantissa : mantissa, static_cast<int>(h % 41) - 20);
}

// Sums longer than a piece (8192 doubles) stream their pieces through the reduction, several at
// a time: for lengths on both sides of the piece boundaries and of the pieces in flight, every
// element on the root has the bits of the nodes' values added in node order, as a sum of that
// element alone has, and the other nodes keep their own values.
TEST(MessagePassing, LongSumsHaveTheBitsOfTheElementSums) {
  const std::int64_t piece = 8192;
  const int me = mp_node(), nodes = mp_nodes();
  for (const std::int64_t n : {piece - 1, piece, piece + 1, 8 * piece - 1, 8 * piece + 1,
                               9 * piece + 4097, 33 * piece + 3}) {
    std::vector<double> x(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) x[std::size_t(i)] = summand(i, me);
    mp(x.data(), n, mp_double, 0, '+');
    std::int64_t differ = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      double expected = summand(i, mp_master() ? 0 : me);
      for (int k = 1; k < nodes && mp_master(); ++k) expected += summand(i, k);
      differ +=
          std::bit_cast<std::uint64_t>(x[std::size_t(i)]) != std::bit_cast<std::uint64_t>(expected);
    }
    EXPECT_EQ(differ, 0) << "elements of " << n << " that differ";
    for (const std::int64_t i :
         {std::int64_t{0}, std::min(piece - 1, n - 1), std::min(piece, n - 1), n - 1}) {
      double alone = summand(i, me);
      mp(&alone, 1, mp_double, 0, '+');
      EXPECT_EQ(std::bit_cast<std::uint64_t>(alone),
                std::bit_cast<std::uint64_t>(x[std::size_t(i)]))
          << "element " << i << " of " << n;
    }
  }
}

// The other reductions of long vectors stream the same way: integer and byte sums, minima and
// maxima, each element to the last, across several pieces in flight.
TEST(MessagePassing, LongIntegerSumsMinimaAndMaxima) {
  const int me = mp_node(), nodes = mp_nodes();
  const std::int64_t n = 9 * 65536 + 5; // over eight pieces of every element type
  std::vector<int> sum(static_cast<std::size_t>(n));
  std::vector<signed char> bytes(static_cast<std::size_t>(n));
  std::vector<double> low(static_cast<std::size_t>(n)), high(low.size());
  const auto value = [](std::int64_t i, int k) { return int((7 * i + 13 * k) % 1001) - 500; };
  for (std::int64_t i = 0; i < n; ++i) {
    sum[std::size_t(i)] = value(i, me);
    bytes[std::size_t(i)] = static_cast<signed char>(value(i, me) % 40);
    low[std::size_t(i)] = high[std::size_t(i)] = summand(i, me);
  }
  mp(sum.data(), n, mp_int, 0, '+');
  mp(bytes.data(), n, mp_byte, 0, '+');
  mp(low.data(), n, mp_double, 0, '<');
  mp(high.data(), n, mp_double, 0, '>');
  if (!mp_master()) return;
  std::int64_t differ[4] = {};
  for (std::int64_t i = 0; i < n; ++i) {
    int s = 0, b = 0;
    double lo = summand(i, 0), hi = lo;
    for (int k = 0; k < nodes; ++k) {
      s += value(i, k);
      b += value(i, k) % 40;
      lo = std::min(lo, summand(i, k));
      hi = std::max(hi, summand(i, k));
    }
    differ[0] += sum[std::size_t(i)] != s;
    differ[1] += bytes[std::size_t(i)] != b;
    differ[2] += low[std::size_t(i)] != lo;
    differ[3] += high[std::size_t(i)] != hi;
  }
  EXPECT_EQ(differ[0], 0) << "int sums";
  EXPECT_EQ(differ[1], 0) << "byte sums";
  EXPECT_EQ(differ[2], 0) << "minima";
  EXPECT_EQ(differ[3], 0) << "maxima";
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

// Broadcasts of every length (short ones go from the root to each node directly, long ones
// through the library) arrive whole and in order, and are not confused with a point-to-point
// message that the root sent before them and the other nodes take after them.
TEST(MessagePassing, BroadcastsKeepApartFromPointToPointMessages) {
  if (mp_nodes() == 1) GTEST_SKIP() << "needs two nodes";
  const int root = mp_nodes() - 1;
  const std::int64_t lengths[] = {1, 1536, 1537, 20000, 3};
  std::vector<double> direct(5);
  if (mp_node() == root)
    for (int k = 0; k < root; ++k) {
      direct.assign(5, 100.0 + k);
      mp(direct.data(), 5, mp_double, k, 's');
    }
  for (const std::int64_t n : lengths) {
    std::vector<double> v(static_cast<std::size_t>(n), -1.0);
    if (mp_node() == root)
      for (std::int64_t e = 0; e < n; ++e) v[std::size_t(e)] = n + 0.5 * e;
    mp(v.data(), n, mp_double, root, 'b');
    EXPECT_EQ(v.front(), n) << n;
    EXPECT_EQ(v.back(), n + 0.5 * (n - 1)) << n;
  }
  if (mp_node() != root) {
    mp(direct.data(), 5, mp_double, root, 'r');
    EXPECT_EQ(direct.front(), 100.0 + mp_node());
    EXPECT_EQ(direct.back(), 100.0 + mp_node());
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

// The tests run on one machine: every node is on the host (the start takes the launcher's word
// for it instead of the library's split), so the host area and the watch cover the whole run.
TEST(MessagePassing, EveryNodeOfTheRunSharesTheHost) {
  EXPECT_EQ(mp_nodes_on_host(), mp_nodes());
}

// The host area: every node writes its own part, and after the fence every node reads every
// part; a larger area keeps working after a growth, a smaller request reuses it, and the
// area moves nothing through the message counters. Refused (as across hosts), it is null on
// every node.
TEST(MessagePassing, HostAreaIsSeenByEveryNode) {
  const int me = mp_node(), nodes = mp_nodes();
  mp(nullptr, 0, mp_byte, 0, 0);
  for (const std::int64_t per_node : {std::int64_t{1000}, std::int64_t{300000}, std::int64_t{10}}) {
    double* area = mp_host_area(per_node * nodes);
    ASSERT_NE(area, nullptr);
    for (std::int64_t e = 0; e < per_node; ++e) area[me * per_node + e] = 1000.0 * me + e % 7;
    mp_host_area_fence();
    for (int q = 0; q < nodes; ++q) {
      EXPECT_EQ(area[q * per_node], 1000.0 * q) << per_node << " doubles, node " << q;
      EXPECT_EQ(area[q * per_node + per_node - 1], 1000.0 * q + (per_node - 1) % 7);
    }
  }
  const mp_statistics s = statistics();
  EXPECT_EQ(s.kb_sent + s.kb_received, 0);
  mp_host_area_off_for_tests(true);
  EXPECT_EQ(mp_host_area(16), nullptr);
  mp_host_area_off_for_tests(false);
  EXPECT_NE(mp_host_area(16), nullptr);
}

// The host store: what each node writes is read by every node after a barrier, and kept through
// the host area's uses and a smaller request; a larger request, or one after the store was
// given back, makes it anew (zero, not kept).
TEST(MessagePassing, HostStoreKeepsItsContentsBetweenCalls) {
  const int me = mp_node(), nodes = mp_nodes();
  const std::int64_t per_node = 5000;
  bool kept = true;
  double* store = mp_host_store(per_node * nodes, kept);
  ASSERT_NE(store, nullptr);
  for (std::int64_t e = 0; e < per_node; ++e) store[me * per_node + e] = 100.0 * me + e % 5;
  mp_barrier();
  mp_host_area(1 << 20)[0] = 1.0;
  mp_host_area_fence();
  double* again = mp_host_store(per_node, kept);
  EXPECT_TRUE(kept);
  ASSERT_EQ(again, store);
  for (int q = 0; q < nodes; ++q)
    EXPECT_EQ(again[q * per_node + per_node - 1], 100.0 * q + (per_node - 1) % 5) << q;
  mp_barrier();
  double* grown = mp_host_store(4 * per_node * nodes, kept);
  ASSERT_NE(grown, nullptr);
  EXPECT_FALSE(kept);
  EXPECT_EQ(grown[me * per_node + 1], 0.0);
  mp_host_store_release();
  ASSERT_NE(mp_host_store(per_node, kept), nullptr);
  EXPECT_FALSE(kept);
}

// The waits of barriers (the host area's fence and the host counter's reset wait in one too) are
// counted in mp_barrier_time, apart from the message statistics, which they leave at zero.
TEST(MessagePassing, BarrierWaitsAreCountedApartFromMessages) {
  mp_host_area(16);
  mp(nullptr, 0, mp_byte, 0, 0);
  const double before = mp_barrier_time();
  mp_barrier();
  mp_host_area_fence();
  mp_host_counter_reset();
  const double waited = mp_barrier_time() - before;
  const mp_statistics s = statistics();
  EXPECT_EQ(s.sent + s.received, 0);
  EXPECT_EQ(s.send_time + s.receive_time, 0.0);
  if (mp_nodes() == 1)
    EXPECT_EQ(waited, 0.0);
  else
    EXPECT_GT(waited, 0.0);
}

// The host counter: after each reset the draws of a host's nodes return every value 0, 1, ...
// exactly once (here each node draws until it passes `pieces`, so one value past the end per
// node of the host), on the real hosts and on the run cut into hosts of two and of one node,
// where every host counts for itself; the hosts are numbered in the order of their nodes.
TEST(MessagePassing, HostCounterGivesEveryValueOnce) {
  const int me = mp_node(), nodes = mp_nodes();
  for (const int per_host : {0, 2, 1, 0}) {
    mp_host_split_for_tests(per_host);
    const int hosts = per_host == 0 ? 1 : (nodes + per_host - 1) / per_host;
    const int host = per_host == 0 ? 0 : me / per_host;
    ASSERT_EQ(mp_hosts(), hosts);
    ASSERT_EQ(mp_host_index(), host);
    for (const std::int64_t pieces : {std::int64_t{0}, std::int64_t{1}, std::int64_t{5000}}) {
      mp_host_counter_reset();
      // count[h * (pieces + nodes) + v]: draws of value v on host h, summed over the nodes.
      const std::int64_t width = pieces + nodes;
      std::vector<std::int64_t> count(std::size_t(hosts * width), 0);
      for (;;) {
        const std::int64_t v = mp_host_counter_draw();
        ASSERT_GE(v, 0);
        ASSERT_LT(v, width);
        ++count[std::size_t(host * width + v)];
        if (v >= pieces) break;
      }
      mp(count.data(), std::int64_t(count.size()), mp_int64, 0, '+');
      if (!mp_master()) continue;
      for (int h = 0; h < hosts; ++h) {
        const int on_host = per_host == 0 ? nodes : std::min(per_host, nodes - h * per_host);
        for (std::int64_t v = 0; v < width; ++v)
          EXPECT_EQ(count[std::size_t(h * width + v)], v < pieces + on_host ? 1 : 0)
              << "host " << h << " of " << hosts << ", value " << v << " of " << pieces;
      }
    }
  }
}

// A node that waits for a stopped process does not wait for ever: once the
// stop has lasted the limit, it ends with a message naming the process and
// exit code 1. Run in a child of the test (the node ends), which waits as
// a node waits in a message operation for a stopped grandchild; the real
// limit, 60 s, runs the same code. A process that is not waiting is left
// alone, and so is a process that only runs. Node 0 alone watches processes of its own, the same
// on any process count: the one-process run checks it (6.5 s of waiting, in which a run on more
// processes held its cores).
TEST(MessagePassing, WaitForAStoppedProcessEnds) {
  if (mp_nodes() > 1) GTEST_SKIP() << "node 0's own watch: checked on one process";
  std::fflush(nullptr);
  const pid_t stopped = fork();
  ASSERT_GE(stopped, 0);
  if (stopped == 0)
    for (;;) pause();
  kill(stopped, SIGSTOP);

  // Exit status, what it printed and how long it took, of a child that
  // watches `pid` (as node 7) with a limit of 2 s and waits `seconds`.
  struct outcome {
    int status = -1;
    std::string text;
    double seconds = 0;
  };
  auto watcher = [](int pid, double seconds) {
    int out[2];
    outcome o;
    if (pipe(out) != 0) return o;
    const double start = mp_wall_time();
    const pid_t child = fork();
    if (child == 0) {
      dup2(out[1], STDOUT_FILENO);
      const std::pair<int, int> watch[] = {{7, pid}};
      mp_watch_for_tests(watch, 2);
      mp_wait_for_tests(seconds);
      _exit(0);
    }
    close(out[1]);
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) o.text.append(buffer, n);
    close(out[0]);
    waitpid(child, &o.status, 0);
    o.seconds = mp_wall_time() - start;
    return o;
  };

  const outcome ended = watcher(stopped, 30);
  EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 1) << ended.status;
  EXPECT_EQ(ended.text, "\n0: node 7 (process " + std::to_string(stopped) +
                            ") has been stopped for 2 s while this node waits for it: the run "
                            "ends\n");
  EXPECT_GE(ended.seconds, 1.9);
  EXPECT_LT(ended.seconds, 20.0);

  kill(stopped, SIGCONT);
  const outcome running = watcher(stopped, 3.5);
  EXPECT_TRUE(WIFEXITED(running.status) && WEXITSTATUS(running.status) == 0);
  EXPECT_EQ(running.text, "");

  kill(stopped, SIGKILL);
  waitpid(stopped, nullptr, 0);
  const outcome gone = watcher(stopped, 30);
  EXPECT_TRUE(WIFEXITED(gone.status) && WEXITSTATUS(gone.status) == 1);
  EXPECT_EQ(gone.text, "\n0: node 7 (process " + std::to_string(stopped) +
                           ") has ended while this node waits for it: the run ends\n");
  EXPECT_LT(gone.seconds, 10.0);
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
