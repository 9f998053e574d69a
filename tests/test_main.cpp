// Shared main of the unit tests: joins message passing, installs the test
// stop hook, prints the usual report on node 0 and only failures elsewhere.
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

class failure_printer : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (r.failed())
      std::fprintf(stderr, "[node %d] %s:%d: failure\n%s\n", molvane::mp_node(),
                   r.file_name() ? r.file_name() : "?", r.line_number(), r.summary());
  }
};

} // namespace

int main(int argc, char** argv) {
  molvane::mp_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  molvane::testing::install_fatal_hook();
  molvane::mem_init(std::int64_t{256} << 20);
  if (!molvane::mp_master()) {
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new failure_printer);
  }
  const int result = RUN_ALL_TESTS();
  molvane::mp_finalize();
  return result;
}
