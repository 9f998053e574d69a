// Message-passing latency and bandwidth ('b' and '+') from 8 B to 64 MB; the wall and CPU time of
// a barrier, of a kernel's timer pair, and of a wait for a late root; record-store throughput in
// file and memory mode.
//
//   mpiexec.mpich -n 4 build/bench/bench_runtime [scratch directory]
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

using namespace molvane;

namespace {

// The two barriers bracket the loop so that the time runs until the slowest node is done, not just
// until node 0 has handed over its data. Node 0's figure is then broadcast, so every node returns
// the same number.
double seconds_per_call(std::vector<double>& buffer, std::int64_t bytes, char op) {
  const std::int64_t n = std::max<std::int64_t>(1, bytes / 8);
  // Fewer repeats for longer messages keep the run short: 32768 B is sent 200 times, 2097152 B 20
  // times and 67108864 B 3 times.
  const int repeats = bytes <= 65536 ? 200 : bytes <= (1 << 22) ? 20 : 3;
  mp(buffer.data(), n, mp_double, 0, op); // warm-up
  mp_barrier();
  const double t0 = mp_wall_time();
  for (int r = 0; r < repeats; ++r) mp(buffer.data(), n, mp_double, 0, op);
  mp_barrier();
  double t = (mp_wall_time() - t0) / repeats;
  mp(&t, 1, mp_double, 0, 'b');
  return t;
}

// Wall and CPU microseconds per call of `step` (the CPU time the mean over the nodes), taken
// over `repeats` calls between barriers.
template <class F> void per_call(const char* label, int repeats, F&& step) {
  step();
  mp_barrier();
  const double w0 = mp_wall_time(), c0 = cpu_time();
  for (int r = 0; r < repeats; ++r) step();
  // Both clocks are read before the sum over the nodes, which would otherwise be counted in the
  // figures.
  double cpu = cpu_time() - c0;
  const double wall = mp_wall_time() - w0;
  mp(&cpu, 1, mp_double, 0, '+');
  if (mp_master())
    std::printf("%-44s %10.2f us wall %10.2f us CPU\n", label, wall / repeats * 1e6,
                cpu / mp_nodes() / repeats * 1e6);
}

// The other nodes wait in the broadcast while the root sleeps, so the wall time contains the delay
// and the CPU time shows how much of the wait was spent computing. The delay goes into the
// nanosecond field alone and has to stay below one second.
void late_root_broadcast(std::int64_t late_ns) {
  const timespec pause{0, static_cast<long>(late_ns)};
  double x = 1;
  if (mp_master()) nanosleep(&pause, nullptr);
  mp(&x, 1, mp_double, 0, 'b');
}

// A negative `files` opens the store in memory with that many megabytes, a positive one in files
// under `path`. The -300 that main passes leaves room for the 256 MB record.
void store_throughput(const char* label, const char* path, std::int64_t files) {
  constexpr std::int64_t total = std::int64_t{256} << 20, chunk = std::int64_t{1} << 20;
  dic_open(path, files);
  std::vector<char> data(chunk, 7);
  dic_alloc("bench", total);
  double t0 = mp_wall_time();
  for (std::int64_t off = 0; off < total; off += chunk) dic_write("bench", off, data.data(), chunk);
  const double write_s = mp_wall_time() - t0;
  t0 = mp_wall_time();
  for (std::int64_t off = 0; off < total; off += chunk) dic_read("bench", off, data.data(), chunk);
  const double read_s = mp_wall_time() - t0;
  dic_close();
  if (mp_master())
    std::printf("store %-7s write %8.0f MB/s   read %8.0f MB/s   (256 MB in 1 MB records)\n", label,
                256 / write_s, 256 / read_s);
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{64} << 20);
  // Sized for the longest message of the table, 67108864 / 8 = 8388608 doubles; shorter messages
  // use its front.
  std::vector<double> buffer((std::int64_t{64} << 20) / 8, 1.0);
  if (mp_master())
    std::printf("%d nodes\n%10s %14s %12s %14s %12s\n", mp_nodes(), "bytes", "bcast us",
                "bcast MB/s", "sum us", "sum MB/s");
  for (const std::int64_t bytes : {8, 64, 512, 4096, 32768, 262144, 2097152, 16777216, 67108864}) {
    // Both measurements are collective, so they stay outside the test for the master, which only
    // prints.
    const double tb = seconds_per_call(buffer, bytes, 'b');
    const double ts = seconds_per_call(buffer, bytes, '+');
    if (mp_master())
      std::printf("%10lld %14.2f %12.1f %14.2f %12.1f\n", static_cast<long long>(bytes), tb * 1e6,
                  bytes / tb / 1e6, ts * 1e6, bytes / ts / 1e6);
  }
  per_call("barrier", 2000, [] { mp_barrier(); });
  per_call("timer pair (start and stop of two timers)", 2000, [] {
    const std::string_view names[2] = {"bench class", "bench label"};
    timers_start(names);
    timers_stop(names);
  });
  per_call("8 B broadcast, root 200 us late", 200, [] { late_root_broadcast(200000); });
  per_call("8 B broadcast, root 2 ms late", 50, [] { late_root_broadcast(2000000); });
  store_throughput("memory", "", -300);
  store_throughput("file", argc > 1 ? argv[1] : "/tmp", 1);
  mp_finalize();
  return 0;
}
