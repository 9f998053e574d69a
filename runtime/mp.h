// Message passing between the nodes of a run, and the node context.
//
// Every node runs the same single-threaded code; node 0 (the master) reads
// the input and prints. All communication goes through `mp`, which cuts each
// message into pieces of at most 64 KB and counts the traffic for the exit
// report. Nothing else in the program calls MPI.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace molvane {

// Element type of a message buffer.
enum mp_type : int { mp_byte = 0, mp_int = 1, mp_double = 2, mp_int64 = 3 };

// The node context, fixed by mp_init.
struct node_context {
  int nodes = 1;      // processes in the run
  int node = 0;       // this process, 0 .. nodes-1
  bool master = true; // node == 0
};
const node_context& mp_context();
inline int mp_nodes() {
  return mp_context().nodes;
}
inline int mp_node() {
  return mp_context().node;
}
inline bool mp_master() {
  return mp_context().master;
}

// Joins message passing, sets the node context, takes the start time and
// resets the traffic counters. The first call of the program.
void mp_init(int* argc, char*** argv);

// The number of nodes of the run on this node's host (1 with one node).
int mp_nodes_on_host();

// Moves `count` elements of `type` at `buf`. Operations:
//   's' send to `node`, 'r' receive from `node`, 'b' broadcast from `node`,
//   '+' sum onto `node`, '<' / '>' minimum / maximum onto node 0,
//   'i' eight-word statistics record into buf, 0 reset the counters.
// With one node every operation returns at once and changes nothing.
// 'b', '+', '<' and '>' are collective. Non-root nodes keep their own buffer
// in the reductions. 64-bit sums are exact integer sums made on the root.
void mp(void* buf, std::int64_t count, mp_type type, int node, char op);

// Typed conveniences over `mp`.
inline void mp_bcast(int* v, std::int64_t n, int root = 0) {
  mp(v, n, mp_int, root, 'b');
}
inline void mp_bcast(double* v, std::int64_t n, int root = 0) {
  mp(v, n, mp_double, root, 'b');
}
inline void mp_bcast(char* v, std::int64_t n, int root = 0) {
  mp(v, n, mp_byte, root, 'b');
}
inline void mp_sum(double* v, std::int64_t n, int root = 0) {
  mp(v, n, mp_double, root, '+');
}

// Statistics record of 'i': messages sent, received, KB sent, KB received
// (32-bit words), then send and receive CPU seconds (doubles).
struct mp_statistics {
  std::int32_t sent = 0, received = 0, kb_sent = 0, kb_received = 0;
  double send_time = 0, receive_time = 0;
};
static_assert(sizeof(mp_statistics) == 32);

// Collective: node 0 prints the traffic table of all nodes (nodes > 1 only).
void mp_stat_report();

void mp_barrier();
// This node's CPU seconds spent in mp_barrier since the start (the host area's fences and the host
// counter's resets wait there too); counted apart from the message statistics.
double mp_barrier_time();
// This node's wall seconds spent waiting in message operations since the start (barriers, fences
// and host-area exchanges included): the time it stood idle for the other nodes.
double mp_wait_time();
void mp_finalize();

// A node that waits inside `mp`, the barrier or the shutdown watches the
// other nodes of its host: one stopped (by a stop signal) for 60 s of the
// waiting, or gone, ends this node with the message "<node>: node <k>
// (process <pid>) has been stopped for 60 s while this node waits for it:
// the run ends" and exit code 1; the launcher then ends the run. The start
// of message passing (`mp_init`) ends the same way after 120 s.
//
// For tests: the (node, process id) pairs to watch in place of the host's
// nodes (none: the host's nodes again) and the seconds a stop may last;
// and a wait of `seconds` that is watched like a message operation.
void mp_watch_for_tests(std::span<const std::pair<int, int>> node_and_pid, int stopped_seconds);
void mp_wait_for_tests(double seconds);

// This process's CPU time (user + system) in seconds.
double cpu_time();
// Wall-clock seconds since the start of the run.
double mp_wall_time();
// This process's CPU seconds since the same moment (the start-up before it,
// such as joining message passing, is not counted).
double mp_run_cpu_time();

} // namespace molvane
