#include "tests/test_support.h"

#include "runtime/fatal.h"

namespace molvane::testing {
namespace {
void throw_fatal() {
  throw fatal_stop{mp_last_fatal_message()};
}
} // namespace

void install_fatal_hook() {
  mp_set_stop_hook(throw_fatal);
}

} // namespace molvane::testing
