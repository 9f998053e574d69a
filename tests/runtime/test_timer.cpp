#include "runtime/mp.h"
#include "runtime/timer.h"
#include "tests/test_support.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace molvane {
namespace {

// Burns about `seconds` of CPU time.
void spin(double seconds) {
  const double start = cpu_time();
  volatile double x = 0;
  while (cpu_time() - start < seconds) x = x + 1;
}

TEST(Timers, IntervalsAddUpAndResetKeepsTheRunTotal) {
  timer("two intervals", '-');
  spin(0.02);
  const double first = timer("two intervals", '+');
  timer("two intervals", '-');
  spin(0.02);
  const double both = timer("two intervals", '+');
  if (mp_master()) {
    EXPECT_GE(first, 0.02 * mp_nodes() * 0.9);
    EXPECT_GT(both, first);
  } else {
    EXPECT_EQ(both, 0);
  }
  EXPECT_EQ(timer("two intervals", '0'), 0);
  // 't' on a running timer includes the time since its start.
  timer("two intervals", '-');
  spin(0.01);
  const double running = timer("two intervals", 't');
  timer("two intervals", '+');
  if (mp_master()) {
    EXPECT_GT(running, 0);
  }
}

TEST(Timers, ReportLineAndSilenceWhenZero) {
  ::testing::internal::CaptureStdout();
  timer("never ran", 'r');
  timer("reported step", '-');
  spin(0.01);
  timer("reported step", '+');
  timer("reported step", 'r');
  const std::string out = ::testing::internal::GetCapturedStdout();
  if (!mp_master()) return;
  EXPECT_EQ(out.find("never ran"), std::string::npos);
  const auto at = out.find(" time: reported step                    : ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find("[") != std::string::npos, mp_nodes() > 1);
  // The efficiency never exceeds 100.
  double efficiency = 0, wall = 0;
  const auto percent = out.find('%', at);
  ASSERT_NE(percent, std::string::npos);
  ASSERT_EQ(std::sscanf(out.c_str() + percent - 5, "%lf%% %lf", &efficiency, &wall), 2) << out;
  EXPECT_LE(efficiency, 100.0);
}

// The per-node CPU times of a line: the values between "[" and "]" (more than one node).
std::vector<double> node_values(const std::string& out, const std::string& name) {
  std::vector<double> values;
  const auto at = out.find(" time: " + name);
  if (at == std::string::npos) return values;
  const auto open = out.find('[', at), close = out.find(']', at);
  if (open == std::string::npos || close == std::string::npos) return values;
  std::istringstream in(out.substr(open + 1, close - open - 1));
  for (double v = 0; in >> v;) values.push_back(v);
  return values;
}

// Timers started and stopped together share their readings; their values, lines and run totals
// hold every node's time.
TEST(Timers, StartedTogetherTheyHoldEveryNodesTime) {
  const std::string_view names[2] = {"group class", "group label"};
  timers_start(names);
  spin(0.01);
  const double running = timer("group label", 't');
  spin(0.05);
  timers_stop(names);
  const double cost_class = timer("group class", 't');
  const double label = timer("group label", 't');
  ::testing::internal::CaptureStdout();
  timer("group label", 'r');
  const std::string line = ::testing::internal::GetCapturedStdout();
  const std::string report = testing::node0_output([] { timer_report_all(); });
  if (!mp_master()) return;
  EXPECT_GE(cost_class, 0.06 * mp_nodes() * 0.9);
  EXPECT_EQ(cost_class, label);
  EXPECT_GT(running, 0);
  EXPECT_LT(running, label);
  if (mp_nodes() == 1) return;
  for (const std::string& out : {line, report}) {
    const std::vector<double> values = node_values(out, "group label");
    ASSERT_EQ(values.size(), static_cast<std::size_t>(mp_nodes())) << out;
    for (const double v : values) EXPECT_GE(v, 0.1) << out;
  }
}

// The closing table's wait lines: while node 0 works alone in a step, the other nodes wait for
// it at the step's barrier, and the step's line says so node by node; with one node there is none.
TEST(Timers, WaitLinesShowWhichNodesStoodIdle) {
  timer("node 0 alone", '-');
  // Long enough that a node the system deschedules for a while still waits well over the bound.
  if (mp_master()) spin(0.3);
  mp_barrier();
  timer("node 0 alone", '+');
  const std::string report = testing::node0_output([] { timer_report_all(); });
  if (!mp_master()) return;
  const auto at = report.find(" wait: node 0 alone");
  if (mp_nodes() == 1) {
    EXPECT_EQ(report.find(" wait: "), std::string::npos) << report;
    return;
  }
  ASSERT_NE(at, std::string::npos) << report;
  const auto open = report.find('[', at), close = report.find(']', at);
  ASSERT_NE(close, std::string::npos) << report;
  std::istringstream in(report.substr(open + 1, close - open - 1));
  std::vector<double> waited;
  for (double v = 0; in >> v;) waited.push_back(v);
  ASSERT_EQ(waited.size(), static_cast<std::size_t>(mp_nodes())) << report;
  for (std::size_t k = 1; k < waited.size(); ++k) {
    EXPECT_GE(waited[k], 0.1) << report;
    EXPECT_LT(waited[0], waited[k]) << report;
  }
  EXPECT_NE(report.find(" wait: the run"), std::string::npos) << report;
}

TEST(Timers, NamesAreSignificantToThirtyTwoCharacters) {
  const std::string stem(32, 'n');
  timer(stem + "first", '-');
  spin(0.01);
  timer(stem + "first", '+');
  const double same = timer(stem + "second", 't');
  if (mp_master()) {
    EXPECT_GT(same, 0);
  }
}

} // namespace
} // namespace molvane
