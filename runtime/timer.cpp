#include "runtime/timer.h"

#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace molvane {
namespace {

constexpr int max_timers = 255;
constexpr int recent_size = 4;
using timer_key = std::array<char, 32>;

timer_key make_key(std::string_view name) {
  timer_key key{};
  std::memcpy(key.data(), name.data(), std::min(name.size(), key.size()));
  return key;
}

// Every node keeps its own CPU time of each timer, and its wall time (node 0's is the one
// printed); the nodes' CPU times are summed onto node 0 only when a value or a line is asked for.
// While a timer runs, its accumulators hold minus the start sample.
struct clock_sample {
  double cpu = 0, wall = 0, wait = 0; // wait: this node's wall seconds waiting for the others
};

struct named_timer {
  timer_key name{};
  clock_sample section, run;
  bool running = false;
};

struct timer_table {
  std::vector<named_timer> timers;
  int recent[recent_size] = {0, 0, 0, 0};
};
timer_table table;

int find_or_create(const timer_key& key) {
  const int count = static_cast<int>(table.timers.size());
  for (int p = 0; p < recent_size; ++p) {
    const int k = table.recent[p];
    if (k < count && table.timers[k].name == key) {
      std::memmove(table.recent + 1, table.recent, sizeof(int) * static_cast<std::size_t>(p));
      table.recent[0] = k;
      return k;
    }
  }
  for (int k = 0; k < count; ++k) {
    if (table.timers[k].name == key) {
      table.recent[recent_size - 1] = k;
      return k;
    }
  }
  if (count == max_timers) {
    mp_fatal("\n too many timers (%d): %.32s\n", max_timers, key.data());
  }
  named_timer t;
  t.name = key;
  table.timers.push_back(t);
  return count;
}

named_timer& find_timer(std::string_view name) {
  return table.timers[static_cast<std::size_t>(find_or_create(make_key(name)))];
}

clock_sample take_sample() {
  return {cpu_time(), mp_wall_time(), mp_wait_time()};
}

void apply(named_timer& t, const clock_sample& s, char op) {
  switch (op) {
  case '-':
    t.section.cpu -= s.cpu;
    t.section.wall -= s.wall;
    t.section.wait -= s.wait;
    t.run.cpu -= s.cpu;
    t.run.wall -= s.wall;
    t.run.wait -= s.wait;
    t.running = true;
    break;
  case '+':
    t.section.cpu += s.cpu;
    t.section.wall += s.wall;
    t.section.wait += s.wait;
    t.run.cpu += s.cpu;
    t.run.wall += s.wall;
    t.run.wait += s.wait;
    t.running = false;
    break;
  case '0':
    t.section = {};
    t.running = false;
    break;
  default:
    break;
  }
}

// The line of one timer on node 0: one CPU time per node, their total, then the wall time.
std::vector<double> line_values(const double* cpu, double wall) {
  const int n = mp_nodes();
  std::vector<double> v(cpu, cpu + n);
  double total = 0;
  for (int i = 0; i < n; ++i) total += v[static_cast<std::size_t>(i)];
  v.push_back(total);
  v.push_back(wall);
  return v;
}

void print_line(const timer_key& name, const std::vector<double>& v) {
  const int n = mp_nodes();
  const auto total = v[static_cast<std::size_t>(n)];
  const auto wall = v[static_cast<std::size_t>(n) + 1];
  std::printf(" time: %-32.32s : %7.1lf", name.data(), total);
  if (n > 1) {
    std::printf("  [ ");
    for (int i = 0; i < n; ++i) std::printf("%7.1lf ", v[static_cast<std::size_t>(i)]);
    std::printf("]");
  }
  const double e = total / (n * wall + 1e-6);
  std::printf(" %5.1lf%% %7.1lf\n", e < 1 ? 100 * e : 100.0, wall);
  std::fflush(stdout);
}

} // namespace

double timer(std::string_view name, char op) {
  if (op == '-') mp_barrier();
  named_timer& t = find_timer(name);
  const clock_sample s = take_sample();
  apply(t, s, op);
  if (op == '0') return 0;

  clock_sample value = t.section;
  if (t.running) {
    value.cpu += s.cpu;
    value.wall += s.wall;
  }
  const int n = mp_nodes();
  std::vector<double> cpu(static_cast<std::size_t>(n), 0.0);
  cpu[static_cast<std::size_t>(mp_node())] = value.cpu;
  mp(cpu.data(), n, mp_double, 0, '+');
  if (!mp_master()) return 0;
  const std::vector<double> line = line_values(cpu.data(), value.wall);
  const double total = line[static_cast<std::size_t>(n)];
  if (op == 'r' && total != 0) print_line(t.name, line);
  return total;
}

void timers_start(std::span<const std::string_view> names) {
  mp_barrier();
  const clock_sample s = take_sample();
  for (const std::string_view name : names) apply(find_timer(name), s, '-');
}

void timers_stop(std::span<const std::string_view> names) {
  const clock_sample s = take_sample();
  for (const std::string_view name : names) apply(find_timer(name), s, '+');
}

void timer_report_all() {
  const int n = mp_nodes();
  const std::size_t count = table.timers.size(), nodes = static_cast<std::size_t>(n);
  const std::size_t me = static_cast<std::size_t>(mp_node());
  // Every timer's CPU seconds per node, then (several nodes) its wall seconds waited per node and
  // the whole run's.
  const std::size_t waits = n > 1 ? count + 1 : 0;
  std::vector<double> cpu((count + waits) * nodes, 0.0);
  for (std::size_t k = 0; k < count; ++k) cpu[k * nodes + me] = table.timers[k].run.cpu;
  double* wait = cpu.data() + count * nodes;
  for (std::size_t k = 0; k < waits; ++k)
    wait[k * nodes + me] = k < count ? table.timers[k].run.wait : mp_wait_time();
  mp(cpu.data(), static_cast<std::int64_t>(cpu.size()), mp_double, 0, '+');
  if (!mp_master()) return;
  for (std::size_t k = 0; k < count; ++k) {
    const named_timer& t = table.timers[k];
    print_line(t.name, line_values(cpu.data() + k * nodes, t.run.wall));
  }
  if (waits == 0) return;
  // Where the nodes stood idle for each other: a node that waits long in a step was done early
  // (or the step's serial part ran elsewhere), so the spread shows the step's imbalance even on
  // a busy machine, where the CPU and wall times do not.
  std::printf(" wall seconds each node waited for the others:\n");
  for (std::size_t k = 0; k < waits; ++k) {
    const double* w = wait + k * nodes;
    double total = 0;
    for (std::size_t i = 0; i < nodes; ++i) total += w[i];
    if (k < count && total < 0.005) continue;
    std::printf(" wait: %-32.32s : %7.2lf  [ ", k < count ? table.timers[k].name.data() : "the run",
                total);
    for (std::size_t i = 0; i < nodes; ++i) std::printf("%6.2lf ", w[i]);
    std::printf("]\n");
  }
  std::fflush(stdout);
}

void final_report() {
  const int n = mp_nodes();
  if (mp_master())
    std::printf("\n ============================================================\n\n");
  mem_usage_report();
  dic_usage_report();
  mp_stat_report();

  std::vector<double> cpu(static_cast<std::size_t>(n) + 1, 0.0);
  cpu[static_cast<std::size_t>(mp_node())] = mp_run_cpu_time();
  mp(cpu.data(), n, mp_double, 0, '+');
  const double wall = mp_wall_time();
  if (mp_master()) {
    double total = 0;
    for (int i = 0; i < n; ++i) total += cpu[static_cast<std::size_t>(i)];
    for (int i = 0; i < n; ++i) {
      const double c = cpu[static_cast<std::size_t>(i)];
      std::printf("\n CPU  time =%8.2lf sec =%6.2lf min =%5.2lf hr =%8.2lf%%", c, c / 60, c / 3600,
                  100 * c / wall);
    }
    std::printf("\n REAL time =%8.2lf sec =%6.2lf min =%5.2lf hr\n ratio     =%8.2lf%%\n", wall,
                wall / 60, wall / 3600, 100 * total / wall);
    const std::time_t now = std::time(nullptr);
    std::printf("\n date: %s\n", std::ctime(&now));
    std::fflush(stdout);
  }
  timer_report_all();
}

} // namespace molvane
