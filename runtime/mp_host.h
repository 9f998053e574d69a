// The host area: memory that the nodes of a run on one host share, read and written directly.
#pragma once

#include <cstdint>

namespace molvane {

// One block of memory that every node of the run reads and writes directly, when all nodes run
// on one host (with one node, a block of its own). Collective, with the same count on every
// node: returns the area of at least `doubles` doubles (grown as needed and kept for later
// calls; its contents are not kept when it grows), or null when the nodes span several hosts.
// No node returns before every node has called it, so that none writes the area while another
// still reads it from an earlier use. Each node writes its own parts, then mp_host_area_fence;
// after that every node may read every part. Nothing passes through the message counters.
double* mp_host_area(std::int64_t doubles);
// Collective: the writes of every node to the host area seen by every node.
void mp_host_area_fence();
// For tests and benchmarks: refuse the host area (null from mp_host_area) while `off`, so that
// the callers take the forms they use across hosts.
void mp_host_area_off_for_tests(bool off);

} // namespace molvane
