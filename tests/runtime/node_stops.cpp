// Faulty tests, run only by test_node_stops.py: each takes a fatal stop on one node of the run
// (MOLVANE_STOPPING_NODE, 0 by default) while the other nodes wait for that node in a broadcast.
// The run must end on every node with the stop's message, not wait for ever.
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <cstdint>
#include <cstdlib>

namespace molvane {
namespace {

int stopping_node() {
  const char* text = std::getenv("MOLVANE_STOPPING_NODE");
  return text ? std::atoi(text) : 0;
}

// A collective step that reserves the record "T" and sends its first value from the stopping
// node; that node already holds a "T" of another size and stops.
void reserve_and_share() {
  dic_alloc("T", 16);
  double value = 1.0;
  mp_bcast(&value, 1, stopping_node());
}

class NodeStops : public testing::store_test {
protected:
  void SetUp() override {
    store_test::SetUp();
    if (mp_node() == stopping_node()) dic_alloc("T", 8);
  }
};

// A stop the test does not expect.
TEST_F(NodeStops, UnexpectedStopOnOneNode) {
  reserve_and_share();
}

// A stop the test expects on every node, which only one node takes: that node goes on.
TEST_F(NodeStops, ExpectedStopOnOneNode) {
  EXPECT_FATAL(reserve_and_share(), "size('T')");
}

// The sound form: every node stops alike.
TEST_F(NodeStops, StopOnEveryNode) {
  if (mp_node() != stopping_node()) dic_alloc("T", 8);
  EXPECT_FATAL(reserve_and_share(), "size('T')");
}

} // namespace
} // namespace molvane
