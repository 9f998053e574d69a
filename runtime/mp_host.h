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
// As mp_host_area, but null on every node instead of a stop when the nodes cannot map the area
// (e.g. a file-size limit below its first 32 MB): for callers with a form that needs no area,
// and whose later calls do not count on an area that an earlier one had.
double* mp_host_area_if_mapped(std::int64_t doubles);
// Collective: the writes of every node to the host area seen by every node.
void mp_host_area_fence();
// For tests and benchmarks: refuse the host area (null from mp_host_area) while `off`, so that
// the callers take the forms they use across hosts.
void mp_host_area_off_for_tests(bool off);

// The host store: a second shared block, for data that the nodes of a host keep from one call
// of a step to the next (the host area's contents belong to whichever step used it last). One
// block per host (with one node, a block of its own), shared by the host's nodes. Collective,
// with the same count on every node: returns a block of at least `doubles` doubles, and `kept`
// true when it is the block of the last call, its contents as they were left (false when it was
// made anew: its pages then read zero). Null on every node, and no block kept, when some host
// cannot make it (no room). Like the host area, no node returns before every node has called it
// when the block is made; the ordering of later writes and reads is the caller's (the host
// counter's reset orders them, as it does the host area's).
double* mp_host_store(std::int64_t doubles, bool& kept);
// This node's view of the host store given back; its memory goes when every node of the host has
// given it back. Not collective (no messages), but called on every node alike, at the same point
// of the run; the next mp_host_store makes a new block.
void mp_host_store_release();

// The first call of any of the five below is collective (it maps the counters).
//
// The hosts of the run: their count, and this node's host among them (numbered in the order of
// their lowest nodes).
int mp_hosts();
int mp_host_index();

// The host counter: one 64-bit counter per host in memory that the host's nodes share, for work
// that the nodes of a host draw piece by piece as they come free (the faster cores take more).
// Collective: every host's counter set to 0. No node returns before every node has called it,
// so no draw of an earlier use reaches the new one and no draw of the new one comes before the
// reset. With `drawn_out` the caller knows that every node has passed a barrier (or the host
// area's fence) since its last draw, and the reset takes one barrier instead of two. That
// barrier orders the host area as its fence does: what any node read or wrote in the area before
// the reset comes before what any node reads or writes after it.
void mp_host_counter_reset(bool drawn_out = false);
// The host counter's value, advanced by one at once: over the nodes of a host, the draws after a
// reset return 0, 1, 2, ..., each value to exactly one draw. Not collective.
std::int64_t mp_host_counter_draw();
// For tests: the run taken as hosts of `nodes_per_host` consecutive nodes of each real host (0:
// the real hosts again), so that the forms across hosts run on one. Collective.
void mp_host_split_for_tests(int nodes_per_host);

// Rounds of draws without a reset: a second counter per host, apart from the one above (the
// first call of either is collective). Every node of a host opens the same rounds in the same
// order with the same counts (no messages); a round of `count` gives each value of [0, count) to
// exactly one draw of the host's nodes. The counter only grows: a round's values follow the last
// round's, and a draw never moves it past its round's end, so a node still drawing from a spent
// round takes nothing of the next one, however the nodes' draws interleave; no barrier is needed
// between rounds. Unlike the reset, a round orders no memory: what the nodes of a host write in
// the host area or store in one round and read in another must be ordered by messages between
// them (for example every node's results sent to node 0 at a round's end, then a broadcast from
// node 0 before the next round: a write before a node's send comes before a read after the
// broadcast that node 0 made after receiving it).
struct mp_host_round {
  std::int64_t base = 0, end = 0; // the counter's values of the round
};
mp_host_round mp_host_round_open(std::int64_t count);
// The round's next value (0 .. count-1) into `value`, advancing the counter by one; false when
// the round is spent. Not collective.
bool mp_host_round_draw(const mp_host_round& round, std::int64_t& value);

} // namespace molvane
