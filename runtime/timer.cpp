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

// Accumulators are laid out like a sample: one CPU time per node, their sum,
// then the wall time. They are sized by the node count, so any number of
// nodes is served.
struct named_timer {
  timer_key name{};
  std::vector<double> section, run;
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
  t.section.assign(static_cast<std::size_t>(mp_nodes()) + 2, 0.0);
  t.run = t.section;
  table.timers.push_back(std::move(t));
  return count;
}

// Per-node CPU times summed onto node 0, then their total and the wall time.
void take_sample(std::vector<double>& sample) {
  const int n = mp_nodes();
  sample.assign(static_cast<std::size_t>(n) + 2, 0.0);
  sample[static_cast<std::size_t>(mp_node())] = cpu_time();
  mp(sample.data(), n, mp_double, 0, '+');
  double total = 0;
  for (int i = 0; i < n; ++i) total += sample[static_cast<std::size_t>(i)];
  sample[static_cast<std::size_t>(n)] = total;
  sample[static_cast<std::size_t>(n) + 1] = mp_wall_time();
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
  const timer_key key = make_key(name);
  int k = 0;
  if (mp_master()) k = find_or_create(key);
  std::vector<double> sample;
  take_sample(sample);
  if (!mp_master()) return 0;

  named_timer& t = table.timers[static_cast<std::size_t>(k)];
  const std::size_t size = sample.size();
  switch (op) {
  case '-':
    for (std::size_t i = 0; i < size; ++i) {
      t.section[i] -= sample[i];
      t.run[i] -= sample[i];
    }
    t.running = true;
    break;
  case '+':
    for (std::size_t i = 0; i < size; ++i) {
      t.section[i] += sample[i];
      t.run[i] += sample[i];
    }
    t.running = false;
    break;
  case '0':
    std::fill(t.section.begin(), t.section.end(), 0.0);
    t.running = false;
    break;
  default:
    break;
  }
  std::vector<double> value = t.section;
  if (t.running)
    for (std::size_t i = 0; i < size; ++i) value[i] += sample[i];
  const double total = value[static_cast<std::size_t>(mp_nodes())];
  if (op == 'r' && total != 0) print_line(key, value);
  return total;
}

void timer_report_all() {
  if (!mp_master()) return;
  for (const named_timer& t : table.timers) print_line(t.name, t.run);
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
    timer_report_all();
    std::fflush(stdout);
  }
}

} // namespace molvane
