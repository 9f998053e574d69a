// The fatal stops taken through the test stop hook, for the shared test main.
#pragma once

namespace molvane::testing {

// The fatal stops this node has taken through the hook so far.
int fatal_stops_taken();

} // namespace molvane::testing
