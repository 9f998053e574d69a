// Four closed-shell contraction kernels on distributed records in the in-memory store: the
// particle-particle ladder cc_term_XabcdYcdij, the ring cc_term_XacikYcbkj (mZ, mX, mY) =
// (1, 1, 2) (by name, and with X from a gathered copy), the hole term cc_term_XalikYbkjl
// (1, 1, 1) and cc_term_XabckYckij; and two
// open-shell members on the mixed-spin block of the same shapes: the ladder
// cc_term_XabcdYcdij_u (same = 0, every pair block) and the ring cc_term_XacikYcbkj_u (1, 1, 1,
// no spin adaptation). Prints, per
// kernel, the best wall time of the repeats (max over the nodes), the CPU time summed over the
// nodes and that of the busiest node, the GFLOP/s of the kernel's own products, the megabytes
// read from the store (summed over the nodes), the message traffic of one call (megabytes sent
// and received summed over the nodes, and the message calls of the busiest node) and the sum of
// squares of the result, which bench_cc_kernels.py compares with numpy evaluating the same
// contraction. With `messages` = 1 the kernels run without the host area (mp_host_area), in the
// forms they take when the nodes span several hosts (operands and results sent as messages).
//
//   mpiexec.mpich -n P build/bench/bench_cc_kernels [o v repeats skip_ladder kernels messages]
//   (default 15 93 3 0 all 0: benzene cc-pVDZ with frozen core; `kernels` a comma-separated list
//   of names)
#include "correlation/kernels/cc_named.h"
#include "correlation/kernels/cc_named_u.h"
#include "correlation/records/dist_record.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace molvane;

namespace {

// The test data, the same formula as bench_cc_kernels.py: element g of the global record.
double value(int salt, std::int64_t g) {
  return 0.01 * std::sin(0.37 * static_cast<double>(g) + salt);
}

// Record of R rows of B blocks P x Q, filled (salt >= 0) or zeroed (salt < 0).
void fill(const char* name, int P, int Q, int B, int R, int salt) {
  alloc_dist_record(name, P, Q, B, R, 1);
  const dist_shape shape = dist_record_shape(P, Q, B, R, 1);
  std::vector<double> row(shape.row);
  for (std::int64_t l = 0; l < shape.local_rows; ++l) {
    const std::int64_t first = shape.row * shape.global_row(l);
    for (std::int64_t e = 0; e < shape.row; ++e) row[e] = salt < 0 ? 0.0 : value(salt, first + e);
    dist_write(name, shape.local_offset(l), row.data(), shape.row);
  }
}

double sum_of_squares(const char* name, int P, int Q, int B, int R) {
  const dist_shape shape = dist_record_shape(P, Q, B, R, 1);
  std::vector<double> row(shape.row);
  double s = 0;
  for (std::int64_t l = 0; l < shape.local_rows; ++l) {
    dist_read(name, shape.local_offset(l), row.data(), shape.row);
    for (const double x : row) s += x * x;
  }
  mp(&s, 1, mp_double, 0, '+');
  return s;
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  const int o = argc > 1 ? std::atoi(argv[1]) : 15;
  const int v = argc > 2 ? std::atoi(argv[2]) : 93;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string only = argc > 5 ? "," + std::string(argv[5]) + "," : std::string();
  const auto wanted = [&](const std::string& name) {
    return only.empty() || only == ",all," || only.find("," + name + ",") != std::string::npos;
  };
  const bool ladder =
      !(argc > 4 && std::atoi(argv[4]) != 0) && (wanted("XabcdYcdij") || wanted("XabcdYcdij_u"));
  mp_host_area_off_for_tests(argc > 6 && std::atoi(argv[6]) != 0);
  const int nodes = mp_nodes();
  const double dv = v, dov = static_cast<double>(o) * v;
  const std::int64_t doubles_row = static_cast<std::int64_t>(o) * v * v;
  const std::int64_t local = ((ladder ? static_cast<std::int64_t>(v) * v * v * v : 0) +
                              3 * doubles_row * o + 2 * doubles_row * v + 2 * dov * o * o) /
                                 nodes +
                             4 * doubles_row + static_cast<std::int64_t>(v) * v * v;
  mem_init((std::int64_t{8} * (2 * doubles_row * o + static_cast<std::int64_t>(v) * v * v)) +
           (std::int64_t{64} << 20));
  dic_open("", -(8 * local / (1 << 20) + 64));
  if (ladder) fill("ci.Rvvvv", v, v, v, v, 1);
  fill("ci.Tvvoo", v, v, o, o, 2);
  fill("ci.T22", v, v, o, o, 3);
  fill("ci.Rvooo", v, o, o, o, 4);
  fill("ci.Yvooo", v, o, o, o, 5);
  fill("ci.Rvvvo", v, v, v, o, 6);
  fill("ci.Gvvoo", v, v, o, o, -1);

  // X of the ring also as a copy held on every node, as the coupled-cluster passes gather it
  // once for several kernels (XacikYcbkj_copy; the gather is not timed).
  std::optional<cc_doubles_copy> t22;
  if (wanted("XacikYcbkj_copy")) t22.emplace("ci.T22", o, v);

  struct kernel {
    const char* name;
    double flops;
    std::function<void()> run;
  };
  const std::vector<kernel> kernels = {
      {"XabcdYcdij", ladder ? dv * dv * dv * dv * o * (o + 1) : 0.0,
       [&] { cc_term_XabcdYcdij("ci.Gvvoo", "ci.Rvvvv", "ci.Tvvoo", o, v); }},
      {"XacikYcbkj", 2.0 * o * dov * dov * dv,
       [&] { cc_term_XacikYcbkj("ci.Gvvoo", "ci.T22", "ci.Tvvoo", 1.0, 1.0, o, v, 1, 1, 2); }},
      {"XacikYcbkj_copy", 2.0 * o * dov * dov * dv,
       [&] { cc_term_XacikYcbkj("ci.Gvvoo", *t22, "ci.Tvvoo", 1.0, 1.0, o, v, 1, 1, 2); }},
      {"XalikYbkjl", 2.0 * o * o * dov * dov,
       [&] { cc_term_XalikYbkjl("ci.Gvvoo", "ci.Rvooo", "ci.Yvooo", 1.0, o, v, 1, 1, 1); }},
      {"XabckYckij", 2.0 * o * dov * dov * dv,
       [&] { cc_term_XabckYckij("ci.Gvvoo", "ci.Rvvvo", "ci.Yvooo", 1.0, o, v); }},
      {"XabcdYcdij_u", ladder ? 2.0 * dv * dv * dv * dv * o * o : 0.0,
       [&] { cc_term_XabcdYcdij_u("ci.Gvvoo", "ci.Rvvvv", "ci.Tvvoo", 1.0, o, o, v, v, 0); }},
      {"XacikYcbkj_u", 2.0 * o * dov * dov * dv,
       [&] {
         cc_term_XacikYcbkj_u("ci.Gvvoo", "ci.T22", "ci.Tvvoo", 1.0, 1.0, o, o, o, v, v, v, 1, 1,
                              1);
       }},
  };
  if (mp_master()) std::printf("o = %d, v = %d, %d processes, best of %d\n", o, v, nodes, repeats);
  for (const kernel& k : kernels) {
    if (k.flops == 0 || !wanted(k.name)) continue;
    double best_wall = 1e300, best_cpu = 1e300, best_node_cpu = 1e300, read_mb = 0;
    double traffic[3] = {0, 0, 0};
    for (int r = 0; r < repeats; ++r) {
      fill("ci.Gvvoo", v, v, o, o, -1);
      mp_barrier();
      const dic_usage_counts before = dic_usage();
      mp_statistics m0, m1;
      mp(&m0, sizeof m0, mp_byte, 0, 'i');
      const double w0 = mp_wall_time(), c0 = cpu_time();
      k.run();
      double cpu = cpu_time() - c0, wall = mp_wall_time() - w0;
      mp(&m1, sizeof m1, mp_byte, 0, 'i');
      double read = (dic_usage().read_kb - before.read_kb) / 1024.0;
      // Megabytes sent and received (summed over the nodes) and message calls (busiest node).
      double moved[3] = {(m1.kb_sent - m0.kb_sent) / 1024.0,
                         (m1.kb_received - m0.kb_received) / 1024.0,
                         static_cast<double>(m1.sent - m0.sent + m1.received - m0.received)};
      mp(moved, 2, mp_double, 0, '+');
      mp(moved + 2, 1, mp_double, 0, '>');
      double node_cpu = cpu;
      mp(&node_cpu, 1, mp_double, 0, '>');
      mp(&cpu, 1, mp_double, 0, '+');
      mp(&wall, 1, mp_double, 0, '>');
      mp(&read, 1, mp_double, 0, '+');
      best_wall = std::min(best_wall, wall);
      best_cpu = std::min(best_cpu, cpu);
      best_node_cpu = std::min(best_node_cpu, node_cpu);
      read_mb = read;
      std::copy(moved, moved + 3, traffic);
    }
    const double norm = sum_of_squares("ci.Gvvoo", v, v, o, o);
    if (mp_master())
      std::printf("kernel %s wall %.5f cpu %.5f gflops %.3f read_mb %.1f norm %.17g node_cpu %.5f "
                  "sent_mb %.2f received_mb %.2f calls %.0f\n",
                  k.name, best_wall, best_cpu, k.flops / best_wall * 1e-9, read_mb, norm,
                  best_node_cpu, traffic[0], traffic[1], traffic[2]);
  }
  t22.reset();
  dic_close();
  mp_finalize();
  return 0;
}
