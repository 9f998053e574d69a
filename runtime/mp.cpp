#include "runtime/mp.h"

#include "runtime/fatal.h"
#include "runtime/mp_host.h"
#include "runtime/mp_meet.h"

#include <fcntl.h>
#include <mpi.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <utility>
#include <vector>

namespace molvane {
namespace {

constexpr std::int64_t piece_bytes = 65536;
// Pieces of one operation in flight at once.
constexpr int pieces_in_flight = 8;

node_context context;
int host_nodes = 1;
MPI_Comm host_comm = MPI_COMM_NULL; // the nodes of this host (nodes > 1), in node order
MPI_Comm meeting = MPI_COMM_NULL;   // of mp_meet_for_tests

// ---- Waits with an end ------------------------------------------------------------------------
//
// The message operations are the library's blocking calls, which keep the
// core busy while they wait. So that a wait for a node that will not come
// ends, a timer signal looks once a second, while this node waits inside an
// operation, at the other nodes of its host in /proc: one that has stayed
// stopped (a stop signal, state "T") for `stopped_limit` seconds of the
// waiting, or that has gone, ends this node with a message and exit code 1,
// and the launcher then ends the others. The handler only reads data that
// is complete before the timer runs, and calls open, read, close, write and
// _exit.
struct watched_process {
  int node;
  int pid;
  int stopped_seconds;
};
constexpr int max_watched = 256;
watched_process watched[max_watched];
volatile std::sig_atomic_t watched_count = 0;
volatile std::sig_atomic_t stopped_limit = 60;
volatile std::sig_atomic_t waiting = 0;
std::vector<watched_process> host_peers;
int timer_process = 0; // the process whose timer runs (a forked child has none)

// The state letter of /proc/<pid>/stat: 'T' stopped, 'G' gone (a zombie
// too), '?' unreadable.
char process_state(int pid) {
  mp_safe_text name;
  name << "/proc/" << static_cast<unsigned>(pid) << "/stat";
  char path[64] = {};
  name.copy_to(path, sizeof path);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 'G';
  char text[512];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return '?';
  // The state follows the last ')' (the command name may hold one).
  int close_at = -1;
  for (int i = 0; i < n; ++i)
    if (text[i] == ')') close_at = i;
  if (close_at < 0 || close_at + 2 >= n) return '?';
  const char state = text[close_at + 2];
  return state == 'Z' || state == 'X' ? 'G' : state;
}

void watch_tick(int) {
  if (!waiting) return;
  const int saved_errno = errno;
  for (int k = 0; k < watched_count; ++k) {
    watched_process& w = watched[k];
    const char state = process_state(w.pid);
    w.stopped_seconds = state == 'T' ? w.stopped_seconds + 1 : 0;
    if (state != 'G' && w.stopped_seconds < stopped_limit) continue;
    mp_safe_text message;
    message << "\n"
            << static_cast<unsigned>(context.node) << ": node " << static_cast<unsigned>(w.node)
            << " (process " << static_cast<unsigned>(w.pid);
    if (state == 'G')
      message << ") has ended while this node waits for it: the run ends\n";
    else
      message << ") has been stopped for " << static_cast<unsigned>(stopped_limit)
              << " s while this node waits for it: the run ends\n";
    message.write(STDOUT_FILENO);
    mp_run_abort_cleanup();
    _exit(1);
  }
  errno = saved_errno;
}

void set_watched(std::span<const watched_process> list) {
  watched_count = 0;
  const int n = static_cast<int>(std::min<std::size_t>(list.size(), max_watched));
  for (int k = 0; k < n; ++k) watched[k] = {list[k].node, list[k].pid, 0};
  std::atomic_signal_fence(std::memory_order_seq_cst); // the entries before their count
  watched_count = n;
}

// The watch, once a second of wall time, from now on.
void arm_timer() {
  if (timer_process == getpid()) return;
  struct sigaction action {};
  action.sa_handler = watch_tick;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGRTMIN, &action, nullptr);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGRTMIN;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return;
  const itimerspec every_second{{1, 0}, {1, 0}};
  timer_settime(timer, 0, &every_second, nullptr);
  timer_process = getpid();
}

// Marks this node as waiting inside a message operation.
struct waiting_scope {
  waiting_scope() { waiting = 1; }
  ~waiting_scope() { waiting = 0; }
  waiting_scope(const waiting_scope&) = delete;
  waiting_scope& operator=(const waiting_scope&) = delete;
};

// Completes a request without holding a core: poll while the partner is likely to answer within
// microseconds, yielding the core between polls after the first few so that a partner waiting
// for it on the same core runs (sched_yield returns at once when nothing else is runnable), for
// `spin_ns` of wall time at most, then sleep in short steps (the timer slack is set to a
// microsecond in mp_init, so that a short sleep is as short as asked). Blocking calls spin in the
// library's progress engine, which starves the partner when processes outnumber cores (three
// processes on two cores wait ten times longer than on three). The spin is bounded in time, not
// in polls, so that a node that waits long for another (node 0's serial steps) gives its core up
// after 50 us instead of milliseconds on an idle machine, and the CPU time of a run does not
// grow with its process count.
constexpr long spin_ns = 50000;
constexpr long first_pause_ns = 1000, longest_pause_ns = 32000;

long monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long>(t.tv_sec) * 1000000000L + t.tv_nsec;
}

// Wall nanoseconds this node has spent inside wait_request since the start: what it waited for
// other nodes (and for the library's own progress), the figure that shows which nodes wait for
// which on a busy machine, where CPU times do not.
long waited_ns = 0;

void wait_request(MPI_Request& request) {
  const long entered = monotonic_ns();
  int done = 0;
  long start = 0;
  for (int k = 0; !done; ++k) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done || k < 64) continue;
    if (k == 64)
      start = monotonic_ns();
    else if (k % 16 == 0 && monotonic_ns() - start > spin_ns)
      break;
    sched_yield();
  }
  long pause_ns = first_pause_ns;
  while (!done) {
    const timespec pause{0, pause_ns};
    nanosleep(&pause, nullptr);
    pause_ns = std::min(pause_ns * 2, longest_pause_ns);
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
  }
  waited_ns += monotonic_ns() - entered;
}

// A launcher interrupted while it starts the nodes can leave them waiting
// in the library's start for ever: the start has this many seconds.
constexpr unsigned start_limit_seconds = 120;

void start_timeout(int) {
  (mp_safe_text() << "\n message passing has not started within " << start_limit_seconds
                  << " s: the run ends\n")
      .write(STDOUT_FILENO);
  _exit(1);
}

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
// CPU seconds spent waiting in barriers (the host area's fences and counter resets among them).
double barrier_time = 0;

// Every reduced piece lands in the slot of its place in the stream (piece q in slot q mod
// pieces_in_flight) before it is copied to the caller; the exact 64-bit sums receive there.
alignas(64) unsigned char reduction_buffers[pieces_in_flight][piece_bytes];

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
    MPI_Request request;
    MPI_Isend(data, n, MPI_LONG_LONG_INT, root, 0, MPI_COMM_WORLD, &request);
    wait_request(request);
    return;
  }
  auto* incoming = reinterpret_cast<std::int64_t*>(reduction_buffers[0]);
  for (int k = 0; k < context.nodes; ++k) {
    if (k == root) continue;
    MPI_Request request;
    MPI_Irecv(incoming, n, MPI_LONG_LONG_INT, k, 0, MPI_COMM_WORLD, &request);
    wait_request(request);
    for (int i = 0; i < n; ++i)
      data[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(data[i]) +
                                          static_cast<std::uint64_t>(incoming[i]));
  }
}

// A short broadcast among the nodes of one host: the root sends to every node directly, so that
// each node waits for the root alone instead of for the library's tree, where a node's message
// passes through other nodes that may themselves sleep in wait_request (a wake-up per hop). The
// messages fit the library's shared-memory cells, so the root's sends complete at once. They
// travel on a tag of their own, apart from the 's' and 'r' messages (tag 0) that a node may
// still have in flight; the messages of one pair and tag arrive in the order sent, so the
// broadcasts match in the order every node makes them.
constexpr std::int64_t direct_broadcast_bytes = 12288;
constexpr int broadcast_tag = 1;

void broadcast_direct(void* buf, int count, MPI_Datatype type, int root) {
  if (context.node != root) {
    MPI_Request request;
    MPI_Irecv(buf, count, type, root, broadcast_tag, MPI_COMM_WORLD, &request);
    wait_request(request);
    return;
  }
  std::vector<MPI_Request> requests;
  requests.reserve(static_cast<std::size_t>(context.nodes));
  for (int k = 0; k < context.nodes; ++k)
    if (k != root)
      MPI_Isend(buf, count, type, k, broadcast_tag, MPI_COMM_WORLD, &requests.emplace_back());
  for (MPI_Request& request : requests) wait_request(request);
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

namespace {

// The processes of this run: the launcher's count (PMI), 1 without a launcher, 0 when a launcher
// of another kind (PMIx) does not say.
int launched_processes() {
  if (const char* size = std::getenv("PMI_SIZE"); size && *size) return std::atoi(size);
  for (const char* name : {"PMI_RANK", "PMI_FD", "PMI_PORT", "PMIX_RANK"})
    if (std::getenv(name)) return 0;
  return 1;
}

// Settings of the message-passing library's start for a run whose processes all share one
// machine (one process, or the launcher's count of this host's processes equals the run's), each
// set only when the user has not set it (a user's UCX_TLS=self,sm, say, brings the other
// shared-memory transports back). MPICH's hardware discovery (hwloc) otherwise moves each process
// onto every core in turn to read its processor registers, which on a busy machine waits for each
// core, walks the PCI devices and reads their configuration space (the input-output part of its
// Linux discovery, which finds the network cards and accelerators that a run on one machine does
// not choose between), and loads readers of graphics, OpenCL, PCI and XML descriptions that find
// nothing the run uses. UCX (MPICH's network layer, which MPICH's own shared memory bypasses
// between processes of one machine, but which still connects every pair of them at the start)
// otherwise probes and opens the InfiniBand, RDMA and TCP transports, and beside its POSIX
// shared-memory transport also sets up the System V one and the cross-memory one, each with its
// own segments and queues on every process: the POSIX one alone reaches every process of the
// machine, through the same /dev/shm that MPICH's shared memory and the host areas need anyway.
// (UCX_MODULES is not set: a UCX that does not read it warns about it on every process.) A run
// over several machines, or whose launcher does not tell, keeps the library's defaults.
// The launcher's count of this run's processes when it says that they all share this host, else 0.
int launched_on_one_host() {
  const int processes = launched_processes();
  const char* local = std::getenv("MPI_LOCALNRANKS");
  return processes == 1 || (processes > 1 && local && std::atoi(local) == processes) ? processes
                                                                                     : 0;
}

void quiet_library_start() {
  const int processes = launched_on_one_host();
  if (processes == 0) return;
  setenv("HWLOC_COMPONENTS", "-x86,-linuxio", 0);
  setenv("HWLOC_PLUGINS_BLACKLIST", "hwloc_gl,hwloc_opencl,hwloc_pci,hwloc_xml_libxml", 0);
  setenv("UCX_TLS", processes == 1 ? "self" : "self,posix", 0);
}

} // namespace

void mp_init(int* argc, char*** argv) {
  quiet_library_start();
  std::signal(SIGALRM, start_timeout);
  alarm(start_limit_seconds);
#if defined(__SANITIZE_ADDRESS__)
  // MPICH's hardware discovery (hwloc) keeps blocks for the life of the
  // process: not leaks of this program.
  __lsan_disable();
  MPI_Init(argc, argv);
  __lsan_enable();
#else
  MPI_Init(argc, argv);
#endif
  // The waits' short sleeps (wait_request) end when asked, not up to the default 50 us later.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  MPI_Comm_size(MPI_COMM_WORLD, &context.nodes);
  MPI_Comm_rank(MPI_COMM_WORLD, &context.node);
  context.master = context.node == 0;
  if (context.nodes > 1) {
    // The other nodes of this host and their process ids, for the watch. When the launcher says
    // that the whole run shares this host, the host's nodes are the run's: the library's split by
    // shared memory cost every node 0.06-0.12 s at the start (8 processes on a busy machine).
    MPI_Comm host = MPI_COMM_WORLD;
    if (launched_on_one_host() != context.nodes)
      MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &host);
    MPI_Comm_size(host, &host_nodes);
    const int own[2] = {context.node, static_cast<int>(getpid())};
    std::vector<int> all(2 * static_cast<std::size_t>(host_nodes));
    MPI_Allgather(own, 2, MPI_INT, all.data(), 2, MPI_INT, host);
    host_comm = host;
    for (int k = 0; k < host_nodes; ++k)
      if (all[2 * k] != context.node) host_peers.push_back({all[2 * k], all[2 * k + 1], 0});
    set_watched(host_peers);
    arm_timer();
  }
  alarm(0);
  std::signal(SIGALRM, SIG_DFL);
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
  const waiting_scope wait;
  const std::int64_t pieces = (count + piece - 1) / piece;
  if (op == 'b' && count * size <= direct_broadcast_bytes && host_nodes == context.nodes) {
    broadcast_direct(buf, static_cast<int>(count), mpi_type(type, false), node);
  } else if (op == '+' && type == mp_int64) {
    for (std::int64_t q = 0; q < pieces; ++q) {
      const std::int64_t offset = q * piece;
      sum_int64_piece(reinterpret_cast<std::int64_t*>(bytes) + offset,
                      static_cast<int>(std::min(piece, count - offset)), node);
    }
  } else {
    // Up to `pieces_in_flight` pieces travel at once, the oldest finished before the next is
    // posted: a long message streams instead of paying the full latency of every piece in turn,
    // and the pieces of a reduction follow each other through the library's reduction tree.
    // Each piece is reduced on its own, as one whole message of its length would be, so the
    // additions of every element are those of the same pieces reduced one at a time. Pieces of
    // one pair of nodes, and collectives of the nodes, are matched in the order posted, which is
    // the same on every node.
    MPI_Request requests[pieces_in_flight];
    const auto length = [&](std::int64_t q) {
      return static_cast<int>(std::min(piece, count - q * piece));
    };
    const auto finish = [&](std::int64_t q) {
      const int slot = static_cast<int>(q % pieces_in_flight);
      wait_request(requests[slot]);
      if (reduction && root)
        std::memcpy(bytes + q * piece * size, reduction_buffers[slot],
                    static_cast<std::size_t>(length(q) * size));
    };
    for (std::int64_t q = 0; q < pieces; ++q) {
      const int slot = static_cast<int>(q % pieces_in_flight);
      if (q >= pieces_in_flight) finish(q - pieces_in_flight);
      const int n = length(q);
      unsigned char* p = bytes + q * piece * size;
      MPI_Request& request = requests[slot];
      if (op == 's')
        MPI_Isend(p, n, mpi_type(type, false), node, 0, MPI_COMM_WORLD, &request);
      else if (op == 'r')
        MPI_Irecv(p, n, mpi_type(type, false), node, 0, MPI_COMM_WORLD, &request);
      else if (op == 'b')
        MPI_Ibcast(p, n, mpi_type(type, false), node, MPI_COMM_WORLD, &request);
      else
        MPI_Ireduce(p, reduction_buffers[slot], n, mpi_type(type, true), mpi_op, node,
                    MPI_COMM_WORLD, &request);
    }
    for (std::int64_t q = std::max<std::int64_t>(0, pieces - pieces_in_flight); q < pieces; ++q)
      finish(q);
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

int mp_nodes_on_host() {
  return host_nodes;
}

namespace {

// The host area: a segment of shared memory (POSIX shm) that node 0 creates and every node maps,
// open for direct reads and writes from its creation to its release. The segment's name is
// removed as soon as every node has mapped it, so nothing is left behind however the run ends.
// (The message-passing library's shared windows do the same job, but its allocation touched the
// whole area: 0.15 s for the first 32 MB, a fixed cost of every run on several processes.)
double* host_area = nullptr;
std::int64_t host_area_doubles = 0;
void* host_map = nullptr;
std::size_t host_map_bytes = 0;
bool host_area_refused = false;
unsigned host_area_serial = 0;

void host_area_release() {
  if (host_map == nullptr) return;
  munmap(host_map, host_map_bytes);
  host_map = nullptr;
  host_map_bytes = 0;
  host_area = nullptr;
  host_area_doubles = 0;
}

// Collective over all nodes, outside the message counters: node 0's `bytes` at `data` on every
// node; and whether every node passed `ok` = 1.
void host_area_exchange(void* data, int bytes) {
  if (context.nodes == 1) return;
  MPI_Request request;
  MPI_Ibcast(data, bytes, MPI_BYTE, 0, MPI_COMM_WORLD, &request);
  wait_request(request);
}
int host_area_all_ok(int ok) {
  if (context.nodes == 1) return ok;
  int all = 0;
  MPI_Request request;
  MPI_Iallreduce(&ok, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD, &request);
  wait_request(request);
  return all;
}

// Maps the segment `name` of `bytes`, which one node creates (and sizes) before the others open
// it; null when that fails.
void* host_area_map(const char* name, std::size_t bytes, bool create) {
  const int fd =
      create ? shm_open(name, O_CREAT | O_EXCL | O_RDWR, 0600) : shm_open(name, O_RDWR, 0);
  if (fd < 0) return nullptr;
  bool ok = true;
  if (create) {
    // Pages are given to the segment as they are first written: the file system must have room
    // for all of them, or a write would end the run with a bus error instead of a message.
    struct statvfs room {};
    ok = fstatvfs(fd, &room) == 0 &&
         static_cast<double>(room.f_bavail) * static_cast<double>(room.f_frsize) >=
             static_cast<double>(bytes) &&
         ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  }
  void* map = ok ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);
  return map == MAP_FAILED ? nullptr : map;
}

// The host area of at least `doubles` doubles; when the nodes cannot map a new one, a stop with
// `must_map`, else null on every node (the old area released).
double* host_area_get(std::int64_t doubles, bool must_map) {
  if (host_area_refused || host_nodes != context.nodes) return nullptr;
  if (doubles <= host_area_doubles) {
    mp_host_area_fence();
    return host_area;
  }
  // Mapping a new area costs every node a collective release and creation (a run of small
  // kernels that grew it step by step took four times as long): it starts at 32 MB and at
  // least doubles. Pages no node has touched take no memory.
  const std::int64_t size = std::max({doubles, 2 * host_area_doubles, std::int64_t{1} << 22});
  const waiting_scope wait;
  // Every node is done with the old area before any writes the new one: the exchanges below are
  // collective, and no node returns before the last of them.
  host_area_release();
  const std::size_t bytes = static_cast<std::size_t>(size) * 8 + 64;
  // Node 0 makes the segment, then tells the others its name (none when it failed).
  char name[64] = {};
  void* map = nullptr;
  if (context.master) {
    std::snprintf(name, sizeof name, "/molvane.%d.%u", static_cast<int>(getpid()),
                  host_area_serial);
    map = host_area_map(name, bytes, true);
  }
  ++host_area_serial;
  char sent[64] = {};
  if (context.master && map != nullptr) std::memcpy(sent, name, sizeof name);
  host_area_exchange(sent, sizeof sent);
  if (!context.master && sent[0] != 0) map = host_area_map(sent, bytes, false);
  const int all = host_area_all_ok(map != nullptr ? 1 : 0);
  if (context.master) shm_unlink(name);
  if (all == 0) {
    if (map != nullptr) munmap(map, bytes);
    if (!must_map) return nullptr;
    mp_fatal("the nodes could not map a host area of %lld MB",
             static_cast<long long>(size * 8 >> 20));
  }
  host_map = map;
  host_map_bytes = bytes;
  // Aligned to 64 bytes within the mapping.
  const auto address = reinterpret_cast<std::uintptr_t>(map);
  host_area = reinterpret_cast<double*>((address + 63) / 64 * 64);
  host_area_doubles = size;
  return host_area;
}

} // namespace

double* mp_host_area(std::int64_t doubles) {
  return host_area_get(doubles, true);
}

double* mp_host_area_if_mapped(std::int64_t doubles) {
  return host_area_get(doubles, false);
}

void mp_host_area_fence() {
  if (host_map == nullptr) return;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  mp_barrier();
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void mp_host_area_off_for_tests(bool off) {
  host_area_refused = off;
}

namespace {

// Collective over all nodes: a segment of `bytes` for each group of nodes `comm` (null: this node
// alone), which the group's lowest node makes (zero-filled) and names to the others; the name is
// removed once every node has mapped it. Null on every node when some node could not map it.
void* host_segment_share(MPI_Comm comm, char tag, unsigned serial, std::size_t bytes) {
  int rank = 0;
  if (comm != MPI_COMM_NULL) MPI_Comm_rank(comm, &rank);
  char name[64] = {};
  void* map = nullptr;
  if (rank == 0) {
    std::snprintf(name, sizeof name, "/molvane.%d.%c%u", static_cast<int>(getpid()), tag, serial);
    map = host_area_map(name, bytes, true);
    if (map == nullptr) name[0] = 0;
  }
  if (comm != MPI_COMM_NULL) {
    MPI_Request request;
    MPI_Ibcast(name, sizeof name, MPI_BYTE, 0, comm, &request);
    wait_request(request);
    if (rank != 0 && name[0] != 0) map = host_area_map(name, bytes, false);
  }
  const int all = host_area_all_ok(map != nullptr ? 1 : 0);
  if (rank == 0 && name[0] != 0) shm_unlink(name);
  if (all == 0 && map != nullptr) {
    munmap(map, bytes);
    map = nullptr;
  }
  return map;
}

// The host store: a segment per host that the host's lowest node creates and names to the others,
// as the host counter's is made.
void* store_map = nullptr;
std::size_t store_bytes = 0;
std::int64_t store_doubles = 0;
unsigned store_serial = 0;

void host_store_unmap() {
  if (store_map != nullptr) munmap(store_map, store_bytes);
  store_map = nullptr;
  store_bytes = 0;
  store_doubles = 0;
}

} // namespace

double* mp_host_store(std::int64_t doubles, bool& kept) {
  const auto aligned = [] {
    const auto address = reinterpret_cast<std::uintptr_t>(store_map);
    return reinterpret_cast<double*>((address + 63) / 64 * 64);
  };
  kept = store_map != nullptr && doubles <= store_doubles;
  if (kept) return aligned();
  if (context.nodes > 1) mp_barrier(); // every node done with the old block
  const waiting_scope wait;
  host_store_unmap();
  const std::size_t bytes = static_cast<std::size_t>(std::max<std::int64_t>(doubles, 1)) * 8 + 64;
  void* map = host_segment_share(host_comm, 's', store_serial++, bytes);
  if (map == nullptr) return nullptr;
  store_map = map;
  store_bytes = bytes;
  store_doubles = doubles;
  return aligned();
}

void mp_host_store_release() {
  host_store_unmap();
}

namespace {

// The host counter: an 8-byte word at the start of a shared-memory segment (a line of its own)
// that the host's lowest node creates and names to the others, as the host area's node 0 does,
// and the hosts as the counter sees them. (The library's shared window did the same with a
// blocking exchange and allocation on every node: 0.3-0.5 s of a loaded 8-process run.)
constexpr std::size_t counter_bytes = 64;
MPI_Comm counter_comm = MPI_COMM_NULL;
void* counter_map = nullptr;
std::int64_t* counter = nullptr;
std::int64_t lone_counter = 0; // one node: no segment
int counter_hosts = 1, counter_host = 0;
bool counter_ready = false;
unsigned counter_serial = 0;

void host_counter_release() {
  if (counter_map != nullptr) munmap(counter_map, counter_bytes);
  counter_map = nullptr;
  if (counter_comm != MPI_COMM_NULL && counter_comm != host_comm) MPI_Comm_free(&counter_comm);
  counter_comm = MPI_COMM_NULL;
  counter = nullptr;
  counter_ready = false;
}

// Collective: the hosts (each real host cut into groups of `per_host` nodes when per_host > 0),
// their numbers and the counters' windows.
void host_counter_setup(int per_host) {
  host_counter_release();
  counter_ready = true;
  counter_hosts = 1;
  counter_host = 0;
  if (context.nodes == 1) return;
  const waiting_scope wait;
  // The host's nodes as mp_init found them (splitting the run again costs every node a blocking
  // exchange through the library).
  int rank = 0;
  if (per_host > 0) {
    MPI_Comm_rank(host_comm, &rank);
    MPI_Comm_split(host_comm, rank / per_host, rank, &counter_comm);
  } else {
    counter_comm = host_comm;
  }
  MPI_Comm_rank(counter_comm, &rank);
  if (per_host > 0 || host_nodes != context.nodes) {
    int lowest = context.node;
    MPI_Allreduce(&context.node, &lowest, 1, MPI_INT, MPI_MIN, counter_comm);
    // The hosts numbered by their lowest nodes: a host's number is the count of lower leaders.
    std::vector<int> leader(static_cast<std::size_t>(context.nodes));
    MPI_Allgather(&lowest, 1, MPI_INT, leader.data(), 1, MPI_INT, MPI_COMM_WORLD);
    counter_hosts = 0;
    for (int k = 0; k < context.nodes; ++k)
      if (leader[std::size_t(k)] == k) {
        ++counter_hosts;
        if (k < lowest) ++counter_host;
      }
  }
  counter_map = host_segment_share(counter_comm, 'c', counter_serial++, counter_bytes);
  if (counter_map == nullptr) mp_fatal("the nodes could not map the host counter");
  counter = static_cast<std::int64_t*>(counter_map);
}

} // namespace

int mp_hosts() {
  if (!counter_ready) host_counter_setup(0);
  return counter_hosts;
}

int mp_host_index() {
  if (!counter_ready) host_counter_setup(0);
  return counter_host;
}

void mp_host_counter_reset(bool drawn_out) {
  if (!counter_ready) host_counter_setup(0);
  if (context.nodes == 1) {
    lone_counter = 0;
    return;
  }
  // Every draw of the last use done before the reset, the reset seen before any new draw.
  if (!drawn_out) mp_barrier();
  int rank = 0;
  MPI_Comm_rank(counter_comm, &rank);
  if (rank == 0) std::atomic_ref<std::int64_t>(*counter).store(0);
  // The counter's and the host area's memory ordered by the same barrier (both are shared-memory
  // segments), so that a caller may let it stand for the area's fence between the reads of one
  // round and the writes of the next.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  mp_barrier();
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

std::int64_t mp_host_counter_draw() {
  if (context.nodes == 1) return lone_counter++;
  return std::atomic_ref<std::int64_t>(*counter).fetch_add(1, std::memory_order_relaxed);
}

void mp_host_split_for_tests(int nodes_per_host) {
  host_counter_setup(nodes_per_host);
}

void mp_barrier() {
  if (context.nodes == 1) return;
  const double t0 = cpu_time();
  {
    const waiting_scope wait;
    MPI_Request request;
    MPI_Ibarrier(MPI_COMM_WORLD, &request);
    wait_request(request);
  }
  barrier_time += cpu_time() - t0;
}

double mp_barrier_time() {
  return barrier_time;
}

double mp_wait_time() {
  return 1e-9 * static_cast<double>(waited_ns);
}

void mp_finalize() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized) return;
  // Not watched: a node that has passed its own finalize may exit before
  // this one has, and that is the normal end, not a node gone astray.
  waiting = 0;
  watched_count = 0;
  if (meeting != MPI_COMM_NULL) MPI_Comm_free(&meeting);
  host_area_release();
  host_store_unmap();
  host_counter_release();
  if (host_comm != MPI_COMM_NULL && host_comm != MPI_COMM_WORLD) MPI_Comm_free(&host_comm);
  host_comm = MPI_COMM_NULL;
  MPI_Finalize();
}

void mp_watch_for_tests(std::span<const std::pair<int, int>> node_and_pid, int stopped_seconds) {
  std::vector<watched_process> list;
  for (const auto& [node, pid] : node_and_pid) list.push_back({node, pid, 0});
  set_watched(node_and_pid.empty() ? std::span<const watched_process>(host_peers)
                                   : std::span<const watched_process>(list));
  stopped_limit = stopped_seconds;
  arm_timer();
}

namespace {
double monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
} // namespace

void mp_wait_for_tests(double seconds) {
  const waiting_scope wait;
  for (const double end = monotonic_seconds() + seconds; monotonic_seconds() < end;) {
    const timespec pause{0, 10000000};
    nanosleep(&pause, nullptr);
  }
}

bool mp_meet_for_tests(double seconds) {
  if (context.nodes == 1) return true;
  if (meeting == MPI_COMM_NULL) MPI_Comm_dup(MPI_COMM_WORLD, &meeting);
  const waiting_scope wait;
  MPI_Request request;
  MPI_Ibarrier(meeting, &request);
  const double end = monotonic_seconds() + seconds;
  for (int done = 0;;) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done) return true;
    if (seconds >= 0 && monotonic_seconds() > end) return false;
    const timespec pause{0, 100000};
    nanosleep(&pause, nullptr);
  }
}

// The rounds' counter: the second word of the host counter's segment (one of this process's own
// with one node); it starts at 0 with every new segment (mp_host_split_for_tests), as the rounds'
// bases do here.
namespace {
std::int64_t lone_round_counter = 0, round_next = 0;
unsigned round_serial = ~0u;
} // namespace

mp_host_round mp_host_round_open(std::int64_t count) {
  if (!counter_ready) host_counter_setup(0);
  if (round_serial != counter_serial) {
    round_serial = counter_serial;
    round_next = 0;
  }
  const mp_host_round round{round_next, round_next + count};
  round_next = round.end;
  return round;
}

bool mp_host_round_draw(const mp_host_round& round, std::int64_t& value) {
  std::atomic_ref<std::int64_t> at(context.nodes == 1 ? lone_round_counter : counter[1]);
  std::int64_t v = at.load(std::memory_order_relaxed);
  do {
    if (v >= round.end) return false;
  } while (!at.compare_exchange_weak(v, v + 1, std::memory_order_relaxed));
  value = v - round.base;
  return true;
}

} // namespace molvane
