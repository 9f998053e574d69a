#include "runtime/mp.h"
#include "runtime/timer.h"
#include "tests/test_support.h"

#include <chrono>
#include <cstdio>
#include <string>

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
