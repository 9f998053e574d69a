// The task dispatcher: reads the group "control" and runs the task.
#pragma once

namespace molvane {

void task_dispatch();

} // namespace molvane
