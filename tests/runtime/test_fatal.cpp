#include "runtime/fatal.h"
#include "tests/test_support.h"

#include <iterator>

namespace molvane {
namespace {

int ran_a = 0, ran_b = 0;
void cleanup_a() {
  ++ran_a;
}
void cleanup_b() {
  ++ran_b;
}

// Every registered cleanup runs once at the stop (the store's and the
// external command's side by side); a removed one no longer runs.
TEST(FatalStop, RunsEachRegisteredCleanupOnce) {
  struct step {
    void (*add)();
    void (*remove)();
    int a, b; // runs after the stop
  };
  const step steps[] = {
      {cleanup_a, nullptr, 1, 0}, {cleanup_b, nullptr, 1, 1},
      {cleanup_a, nullptr, 1, 1}, // added twice, runs once
      {nullptr, cleanup_a, 0, 1}, {nullptr, cleanup_b, 0, 0},
  };
  for (const step& s : steps) {
    if (s.add) mp_add_abort_cleanup(s.add);
    if (s.remove) mp_remove_abort_cleanup(s.remove);
    ran_a = ran_b = 0;
    EXPECT_FATAL(mp_fatal("\n stop\n"), "\n stop\n");
    EXPECT_EQ(ran_a, s.a);
    EXPECT_EQ(ran_b, s.b);
  }
}

TEST(FatalStop, TooManyCleanupsStop) {
  // Distinct functions, one more than the slots (other tests may hold some).
  using fn = void (*)();
  const fn fns[] = {[] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}};
  static_assert(std::size(fns) == mp_max_abort_cleanups + 1);
  int added = 0;
  bool stopped = false;
  for (fn f : fns) {
    try {
      mp_add_abort_cleanup(f);
      ++added;
    } catch (const testing::fatal_stop& stop) {
      stopped = true;
      EXPECT_EQ(stop.message, "\n more than 8 abort cleanups\n");
      break;
    }
  }
  EXPECT_TRUE(stopped);
  EXPECT_LE(added, mp_max_abort_cleanups);
  for (fn f : fns) mp_remove_abort_cleanup(f);
}

} // namespace
} // namespace molvane
