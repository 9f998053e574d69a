// Shared main of the unit tests: joins message passing, installs the test
// stop hook, prints the usual report on node 0 and only failures elsewhere.
//
// With more than one node every test must leave the nodes in step: a fatal stop taken by some
// nodes only would leave the others waiting for ever in a message operation the stopped nodes
// have left. So an exception that leaves a test (an unexpected stop) ends the whole run at once,
// and a node that took a stop during a test waits at the end of the test for the other nodes at
// most MOLVANE_TEST_STOP_WAIT seconds (60 by default), then ends the run; either way with a line
// on standard error naming the node and the test.
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_meet.h"
#include "tests/stop_count.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

class failure_printer : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (r.failed())
      std::fprintf(stderr, "[node %d] %s:%d: failure\n%s\n", molvane::mp_node(),
                   r.file_name() ? r.file_name() : "?", r.line_number(), r.summary());
  }
};

// The test being run, as "Suite.Name".
std::string current_test() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : "(no test)";
}

// Ends every node of the run: the fatal stop without the test hook.
[[noreturn]] void end_run(const std::string& why) {
  std::fprintf(stderr, "\n[node %d] %s: %s: the run ends\n", molvane::mp_node(),
               current_test().c_str(), why.c_str());
  molvane::mp_set_stop_hook(nullptr);
  molvane::mp_stop();
}

// Exceptions are not caught by the test framework on more than one node: one that leaves a
// test ends here.
[[noreturn]] void end_run_on_escape() {
  std::string why = "the test called std::terminate";
  if (std::current_exception()) {
    try {
      throw;
    } catch (const molvane::testing::fatal_stop& stop) {
      const std::size_t first = stop.message.find_first_not_of(" \n");
      const std::size_t last = stop.message.find_last_not_of(" \n");
      why = "a fatal stop left the test (\"" +
            (first == std::string::npos ? "" : stop.message.substr(first, last + 1 - first)) +
            "\")";
    } catch (const std::exception& e) {
      why = std::string("an exception left the test (") + e.what() + ")";
    } catch (...) {
      why = "an exception left the test";
    }
  }
  end_run(why);
}

double stop_wait_seconds() {
  const char* text = std::getenv("MOLVANE_TEST_STOP_WAIT");
  return text ? std::atof(text) : 60.0;
}

// At the end of each test all nodes meet; a node that took a fatal stop during the test gives
// the others a limited time.
class step_keeper : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    stops_at_start_ = molvane::testing::fatal_stops_taken();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    const bool stopped = molvane::testing::fatal_stops_taken() != stops_at_start_;
    if (molvane::mp_meet_for_tests(stopped ? wait_ : -1.0)) return;
    char why[160];
    std::snprintf(why, sizeof why,
                  "this node took a fatal stop and the other nodes have not come to the end of "
                  "the test within %g s",
                  wait_);
    end_run(why);
  }
  int stops_at_start_ = 0;
  const double wait_ = stop_wait_seconds();
};

} // namespace

int main(int argc, char** argv) {
  molvane::mp_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  molvane::testing::install_fatal_hook();
  molvane::mem_init(std::int64_t{256} << 20);
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  if (!molvane::mp_master()) {
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new failure_printer);
  }
  if (molvane::mp_nodes() > 1) {
    GTEST_FLAG_SET(catch_exceptions, false);
    std::set_terminate(end_run_on_escape);
    molvane::mp_meet_for_tests(-1.0); // makes the meeting's communicator, every node in step
    listeners.Append(new step_keeper);
  }
  int result = RUN_ALL_TESTS();
  // The test programs of a folder share one executable and select their tests by a filter: one
  // that selects nothing (a suite renamed, say) fails rather than passes.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    if (molvane::mp_master()) std::fprintf(stderr, "no test matches the filter\n");
    result = 1;
  }
  molvane::mp_finalize();
  return result;
}
