// The task dispatcher: reads the group "control" and runs the task.
#pragma once

#include <string_view>

namespace molvane {

// Collective: every node calls it once after the start-up.
void task_dispatch();

// The TEST tasks: "TEST_V44BBA" runs the one-electron gradient test; every
// TEST task then ends the run normally.
[[noreturn]] void task_test(std::string_view task);

} // namespace molvane
