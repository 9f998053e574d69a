// For tests: a meeting of all nodes kept apart from the message operations.
#pragma once

namespace molvane {

// All nodes meet on a communicator of its own (made by the first call, which every node makes in
// step), so that the meeting never matches an operation another node still waits in. A node
// gives up after `seconds` (negative: never) and gets false.
bool mp_meet_for_tests(double seconds);

} // namespace molvane
