#include "runtime/mp.h"

#include "runtime/fatal.h"

#include <mpi.h>
#include <sys/resource.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace molvane {
namespace {

constexpr std::int64_t piece_bytes = 65536;

node_context context;

bool wall_started = false;
double wall_start = 0;
// This process's CPU time when the wall clock started: the run's CPU time
// counts from the same moment as its wall time.
double cpu_start = 0;

struct traffic_counters {
  std::int32_t sent = 0, received = 0;
  std::int64_t bytes_sent = 0, bytes_received = 0;
  double send_time = 0, receive_time = 0;
};
traffic_counters traffic;

// Every reduced piece lands here before it is copied to the caller.
alignas(64) unsigned char reduction_buffer[piece_bytes];

std::int64_t element_size(mp_type type) {
  switch (type) {
  case mp_byte:
    return 1;
  case mp_int:
    return 4;
  case mp_double:
    return 8;
  case mp_int64:
    return 8;
  }
  return 1;
}

// Reductions use the signed char type: the standard does not list MPI_CHAR
// among the arithmetic reduction types.
MPI_Datatype mpi_type(mp_type type, bool reduction) {
  switch (type) {
  case mp_byte:
    return reduction ? MPI_SIGNED_CHAR : MPI_CHAR;
  case mp_int:
    return MPI_INT;
  case mp_double:
    return MPI_DOUBLE;
  case mp_int64:
    return MPI_LONG_LONG_INT;
  }
  return MPI_CHAR;
}

void count_send(std::int64_t bytes, double t) {
  traffic.sent++;
  traffic.bytes_sent += bytes;
  traffic.send_time += t;
}
void count_receive(std::int64_t bytes, double t) {
  traffic.received++;
  traffic.bytes_received += bytes;
  traffic.receive_time += t;
}

// Exact 64-bit sum of one piece onto the root: the other nodes send their
// piece, the root adds them in ascending node order as two's-complement
// integers (the order of arrival cannot change the result).
void sum_int64_piece(std::int64_t* data, int n, int root) {
  if (context.node != root) {
    MPI_Send(data, n, MPI_LONG_LONG_INT, root, 0, MPI_COMM_WORLD);
    return;
  }
  auto* incoming = reinterpret_cast<std::int64_t*>(reduction_buffer);
  for (int k = 0; k < context.nodes; ++k) {
    if (k == root) continue;
    MPI_Recv(incoming, n, MPI_LONG_LONG_INT, k, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    for (int i = 0; i < n; ++i)
      data[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(data[i]) +
                                          static_cast<std::uint64_t>(incoming[i]));
  }
}

} // namespace

const node_context& mp_context() {
  return context;
}

double cpu_time() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec * 1e-6 +
         static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec * 1e-6;
}

double mp_wall_time() {
  const double now = MPI_Wtime();
  if (!wall_started) {
    wall_started = true;
    wall_start = now;
    cpu_start = cpu_time();
  }
  return now - wall_start;
}

double mp_run_cpu_time() {
  mp_wall_time();
  return cpu_time() - cpu_start;
}

void mp_init(int* argc, char*** argv) {
#if defined(__SANITIZE_ADDRESS__)
  // MPICH's hardware discovery (hwloc) keeps blocks for the life of the
  // process: not leaks of this program.
  __lsan_disable();
  MPI_Init(argc, argv);
  __lsan_enable();
#else
  MPI_Init(argc, argv);
#endif
  MPI_Comm_size(MPI_COMM_WORLD, &context.nodes);
  MPI_Comm_rank(MPI_COMM_WORLD, &context.node);
  context.master = context.node == 0;
  mp_wall_time();
  traffic = {};
}

void mp(void* buf, std::int64_t count, mp_type type, int node, char op) {
  if (context.nodes == 1) return;
  if (op == 0) {
    traffic = {};
    return;
  }
  if (op == 'i') {
    mp_statistics record;
    record.sent = traffic.sent;
    record.received = traffic.received;
    record.kb_sent = static_cast<std::int32_t>(traffic.bytes_sent >> 10);
    record.kb_received = static_cast<std::int32_t>(traffic.bytes_received >> 10);
    record.send_time = traffic.send_time;
    record.receive_time = traffic.receive_time;
    std::memcpy(buf, &record, sizeof record);
    return;
  }
  if (op != 's' && op != 'r' && op != 'b' && op != '+' && op != '<' && op != '>') return;
  if (op == '<' || op == '>') node = 0;

  const std::int64_t size = element_size(type);
  const std::int64_t piece = std::max<std::int64_t>(1, std::min(piece_bytes / size, count));
  auto* bytes = static_cast<unsigned char*>(buf);
  const bool root = context.node == node;
  const bool reduction = op == '+' || op == '<' || op == '>';
  const MPI_Op mpi_op = op == '<' ? MPI_MIN : op == '>' ? MPI_MAX : MPI_SUM;

  const double t0 = cpu_time();
  for (std::int64_t offset = 0; offset < count; offset += piece) {
    const int n = static_cast<int>(std::min(piece, count - offset));
    unsigned char* p = bytes + offset * size;
    switch (op) {
    case 's':
      MPI_Send(p, n, mpi_type(type, false), node, 0, MPI_COMM_WORLD);
      break;
    case 'r':
      MPI_Recv(p, n, mpi_type(type, false), node, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      break;
    case 'b':
      MPI_Bcast(p, n, mpi_type(type, false), node, MPI_COMM_WORLD);
      break;
    default:
      if (op == '+' && type == mp_int64) {
        sum_int64_piece(reinterpret_cast<std::int64_t*>(p), n, node);
      } else {
        MPI_Reduce(p, reduction_buffer, n, mpi_type(type, true), mpi_op, node, MPI_COMM_WORLD);
        if (root) std::memcpy(p, reduction_buffer, static_cast<std::size_t>(n * size));
      }
    }
  }
  const double t = cpu_time() - t0;
  const std::int64_t total = count * size;

  const bool sending = op == 's' || (op == 'b' && root) || (reduction && !root);
  if (sending)
    count_send(total, t);
  else
    count_receive(total, t);
}

void mp_stat_report() {
  if (context.nodes == 1) return;
  mp_statistics own;
  mp(&own, sizeof own, mp_byte, 0, 'i');
  if (!context.master) {
    mp(&own, sizeof own, mp_byte, 0, 's');
    return;
  }
  std::printf(" Message passing statistics:\n"
              " node     sent KB   # msg    time          received      time\n");
  for (int k = 0; k < context.nodes; ++k) {
    mp_statistics r = own;
    if (k > 0) mp(&r, sizeof r, mp_byte, k, 'r');
    std::printf(" %4d  %10d %7d %7.1lf  %10d %7d %7.1lf\n", k, r.kb_sent, r.sent, r.send_time,
                r.kb_received, r.received, r.receive_time);
  }
  std::fflush(stdout);
}

void mp_barrier() {
  MPI_Barrier(MPI_COMM_WORLD);
}

void mp_finalize() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (!finalized) MPI_Finalize();
}

} // namespace molvane
