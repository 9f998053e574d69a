// One pass of the closed-shell CCSD and CCD residuals (ccsd_residual_r, ccd_residual_r) against
// one pass of their response residuals (ccsd_response_residual_r, ccd_response_residual_r) on
// synthetic records of the shapes of a closed-shell run with the stored all-virtual integrals,
// in the in-memory store. Prints per residual the best wall time of the repeats (max over the
// nodes), the CPU time summed over the nodes and the megabytes read from the store, and the
// ratios response / amplitude pass (the response table makes about twice the ring traffic); the
// last two rows as the solvers run them: the integrals gathered once and, for E1(CCSD), the
// intermediates of T alone formed once before the passes and held whole on every node. The
// time to form those intermediates is printed too (once per solve).
//
//   mpiexec.mpich -n P build/bench/bench_cc_response [o v repeats]   (default 15 93 3: benzene
//   cc-pVDZ with frozen core)
#include "correlation/amplitudes/cc_response.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/kernels/cc_named.h"
#include "correlation/records/dist_record.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

using namespace molvane;

namespace {

double value(int salt, std::int64_t g) {
  return 0.01 * std::sin(0.37 * static_cast<double>(g) + salt);
}

// Record of R rows of B blocks P x Q (R = 0: node 0's P Q doubles), filled from `salt`.
void fill(const char* name, int P, int Q, int B, int R, int salt) {
  alloc_dist_record(name, P, Q, B, R, 1);
  const dist_shape shape = dist_record_shape(P, Q, B, R, 1);
  std::vector<double> row(shape.row);
  if (R == 0) {
    if (!mp_master()) return;
    for (std::int64_t e = 0; e < shape.row; ++e) row[e] = value(salt, e);
    dist_write(name, 0, row.data(), shape.row);
    return;
  }
  for (std::int64_t l = 0; l < shape.local_rows; ++l) {
    const std::int64_t first = shape.row * shape.global_row(l);
    for (std::int64_t e = 0; e < shape.row; ++e) row[e] = value(salt, first + e);
    dist_write(name, shape.local_offset(l), row.data(), shape.row);
  }
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  const int o = argc > 1 ? std::atoi(argv[1]) : 15;
  const int v = argc > 2 ? std::atoi(argv[2]) : 93;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  const int nodes = mp_nodes();
  const std::int64_t O = o, V = v, doubles = O * O * V * V;
  const std::int64_t local =
      (V * V * V * V + 10 * doubles + O * V * V * V + 3 * O * O * O * V + 3 * O * O * O * O) /
          nodes +
      4 * O * V * V + 12 * (O + V) * (O + V) + (std::int64_t{8} << 20);
  mem_init(std::int64_t{8} * (2 * O * V * V + V * V * V + 4 * (O + V) * (O + V) + 3 * doubles) +
           (std::int64_t{64} << 20));
  dic_open("", -(8 * local / (1 << 20) + 64));
  int salt = 1;
  for (const char* name : {"ci.eo"}) fill(name, 1, o, 1, 0, salt++);
  for (const char* name : {"ci.ev"}) fill(name, 1, v, 1, 0, salt++);
  for (const char* name : {"ci.Fvo", "ci.Tvo", "ci.Zvo", "ci.Gvo", "ci.Qvo"})
    fill(name, v, o, 1, 0, salt++);
  for (const char* name : {"ci.Foo", "ci.Qoo"}) fill(name, o, o, 1, 0, salt++);
  for (const char* name : {"ci.Fvv", "ci.Qvv"}) fill(name, v, v, 1, 0, salt++);
  for (const char* name : {"ci.Roooo", "ci.Qoooo"}) fill(name, o, o, o, o, salt++);
  for (const char* name : {"ci.Rvooo", "ci.Qvooo"}) fill(name, v, o, o, o, salt++);
  for (const char* name : {"ci.Rvvoo", "ci.Rvovo", "ci.Tvvoo", "ci.Zvvoo", "ci.Gvvoo", "ci.Avvoo",
                           "ci.Bvvoo", "ci.Qvvoo"})
    fill(name, v, v, o, o, salt++);
  fill("ci.Rvvvo", v, v, v, o, salt++);
  fill("ci.Rvvvv", v, v, v, v, salt++);

  {
    const cc_closed_names r;
    const cc_response_names z;
    // As the solvers run them: the integrals gathered once, and for E1(CCSD) the intermediates of
    // T alone formed once.
    const cc_doubles_copy rvvoo(r.Rvvoo, o, v), rvovo(r.Rvovo, o, v);
    const cc_response_fixed fixed;
    record_stack held;
    ccsd_response_fixed_records(held, fixed, o, v);
    mp_barrier();
    const double f0 = mp_wall_time(), fc0 = cpu_time();
    ccsd_response_fixed_r(r, fixed, rvvoo, o, v);
    const cc_response_fixed_copies copies(fixed, o, v);
    double fixed_wall = mp_wall_time() - f0, fixed_cpu = cpu_time() - fc0;
    mp(&fixed_cpu, 1, mp_double, 0, '+');
    mp(&fixed_wall, 1, mp_double, 0, '>');
    struct step {
      const char* name;
      std::function<void()> run;
    };
    const std::vector<step> steps = {
        {"ccsd_residual_r", [&] { ccsd_residual_r(r, o, v); }},
        {"ccsd_response_residual_r", [&] { ccsd_response_residual_r(r, z, o, v); }},
        {"ccd_residual_r", [&] { ccd_residual_r(r, o, v, 0); }},
        {"ccd_response_residual_r", [&] { ccd_response_residual_r(r, z, o, v, 0); }},
        {"ccsd_residual_r held", [&] { ccsd_residual_r(r, rvvoo, rvovo, o, v); }},
        {"ccsd_response_residual_r held",
         [&] { ccsd_response_residual_r(r, z, rvvoo, rvovo, o, v, &fixed, &copies); }},
    };
    if (mp_master()) {
      std::printf("o = %d, v = %d, %d processes, best of %d\n", o, v, nodes, repeats);
      std::printf("once E1(CCSD) intermediates of T    wall %8.4f cpu %8.4f\n", fixed_wall,
                  fixed_cpu);
    }
    std::vector<double> walls, cpus;
    for (const step& s : steps) {
      double best_wall = 1e300, best_cpu = 1e300, read_mb = 0;
      for (int k = 0; k < repeats; ++k) {
        mp_barrier();
        const dic_usage_counts before = dic_usage();
        const double w0 = mp_wall_time(), c0 = cpu_time();
        s.run();
        double cpu = cpu_time() - c0, wall = mp_wall_time() - w0;
        double read = (dic_usage().read_kb - before.read_kb) / 1024.0;
        mp(&cpu, 1, mp_double, 0, '+');
        mp(&wall, 1, mp_double, 0, '>');
        mp(&read, 1, mp_double, 0, '+');
        best_wall = std::min(best_wall, wall);
        best_cpu = std::min(best_cpu, cpu);
        read_mb = read;
      }
      walls.push_back(best_wall);
      cpus.push_back(best_cpu);
      if (mp_master())
        std::printf("pass %-26s wall %8.4f cpu %8.4f read_mb %9.1f\n", s.name, best_wall, best_cpu,
                    read_mb);
    }
    // One more pass of each held step with the timers of the cost classes and of the main
    // kernels reported (CPU seconds summed over the nodes, wall seconds).
    const std::string_view profile[] = {
        "vvoo   terms", "voooo  terms", "vvooo  terms", "vvvoo  terms", "vvoooo terms",
        "vvvooo terms", "vvvvoo terms", "XacikYcbkj",   "XcakiYcbkj",   "XabcdYcdij",
        "XabckYckij",   "XalikYbkjl",   "XabklYabij",   "XijklYabkl",   "XbcakYcbij"};
    for (std::size_t k = 4; k < steps.size(); ++k) {
      for (const std::string_view t : profile) timer(t, '0');
      if (mp_master()) std::printf("profile of one pass of %s:\n", steps[k].name);
      steps[k].run();
      for (const std::string_view t : profile) timer(t, 'r');
    }
    if (mp_master())
      std::printf("ratio E1(CCSD)/CCSD wall %.2f cpu %.2f; E1(CCD)/CCD wall %.2f cpu %.2f; "
                  "as the solvers run them (held) E1(CCSD)/CCSD wall %.2f cpu %.2f\n",
                  walls[1] / walls[0], cpus[1] / cpus[0], walls[3] / walls[2], cpus[3] / cpus[2],
                  walls[5] / walls[4], cpus[5] / cpus[4]);
  } // the held records freed before the store closes
  dic_close();
  mp_finalize();
  return 0;
}
