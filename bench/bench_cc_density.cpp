// The closed-shell density builders on distributed records in the in-memory store, beside one
// evaluation of the CCSD residual on the same records (the work of one CCSD iteration): the
// CCSD density ("CCSD D.M."), the CCD density, and ccsd_residual_r, each without the all-virtual
// block unless asked for (the ladder of a stored vvvv record in both), and the pieces of one
// excited state of CCSD (CCSDSD): its right and left products (one pass of either iteration),
// its response source and its density. Prints, per step, the best wall time of the repeats (max
// over the nodes), the CPU time summed over the nodes, and the ratio of each step's wall time to
// the residual's.
//
//   mpiexec.mpich -n P build/bench/bench_cc_density [o v repeats vvvv profile only]   (default
//   15 93 2 0 0: benzene cc-pVDZ with frozen core; 21 93 for every electron correlated)
//
// With `only`, a comma-separated list of name prefixes (e.g. ccsdsd_s,ccsdsd_d), the residual
// and the steps whose names begin with one of them alone.
//
// With profile 1, one more run of the residual and of the CCSD density (with `only`, of the
// residual and the steps it names) reports the timers of the kernels' cost classes and of the
// named kernels (CPU seconds summed over the nodes, wall).
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_excited.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/densities/cc_density_closed.h"
#include "correlation/densities/cc_density_excited.h"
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

// Record of R rows of B blocks P x Q (R = 0: on node 0), filled with a smooth test pattern.
void fill(const char* name, int P, int Q, int B, int R, int salt) {
  alloc_dist_record(name, P, Q, B, R, 1);
  const dist_shape shape = dist_record_shape(P, Q, B, R, 1);
  if (R == 0) {
    if (!mp_master()) return;
    std::vector<double> v(shape.block);
    for (std::int64_t e = 0; e < shape.block; ++e) v[e] = 0.01 * std::sin(0.37 * e + salt);
    dist_write(name, 0, v.data(), shape.block);
    return;
  }
  std::vector<double> row(shape.row);
  for (std::int64_t l = 0; l < shape.local_rows; ++l) {
    const std::int64_t first = shape.row * shape.global_row(l);
    for (std::int64_t e = 0; e < shape.row; ++e)
      row[e] = 0.01 * std::sin(0.37 * static_cast<double>(first + e) + salt);
    dist_write(name, shape.local_offset(l), row.data(), shape.row);
  }
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  const int o = argc > 1 ? std::atoi(argv[1]) : 15;
  const int v = argc > 2 ? std::atoi(argv[2]) : 93;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 2;
  const bool vvvv = argc > 4 && std::atoi(argv[4]) != 0;
  const bool profile = argc > 5 && std::atoi(argv[5]) != 0;
  const std::string_view only = argc > 6 ? argv[6] : "";
  const auto chosen = [&](std::string_view name) {
    for (std::string_view rest = only; !rest.empty();) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      if (name.starts_with(rest.substr(0, comma))) return true;
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    return only.empty();
  };
  const int nodes = mp_nodes();
  const std::int64_t row = std::int64_t{o} * v * v, v3 = std::int64_t{v} * v * v;
  const std::int64_t local = ((vvvv ? v3 * v : 0) + 28 * row * o + 2 * v3 * o) / nodes + 8 * row;
  mem_init(8 * (4 * row * o + 2 * v3) + (std::int64_t{128} << 20));
  dic_open("", -(8 * local / (1 << 20) + 64));
  fill("ci.eo", o, 1, 1, 0, 1);
  fill("ci.ev", v, 1, 1, 0, 2);
  fill("ci.Foo", o, o, 1, 0, 3);
  fill("ci.Fvv", v, v, 1, 0, 4);
  fill("ci.Fvo", v, o, 1, 0, 5);
  fill("ci.Roooo", o, o, o, o, 6);
  fill("ci.Rvooo", v, o, o, o, 7);
  fill("ci.Rvvoo", v, v, o, o, 8);
  fill("ci.Rvovo", v, v, o, o, 9);
  fill("ci.Rvvvo", v, v, v, o, 10);
  if (vvvv) fill("ci.Rvvvv", v, v, v, v, 11);
  fill("ci.Tvo", v, o, 1, 0, 12);
  fill("ci.Tvvoo", v, v, o, o, 13);
  fill("ci.Zvo", v, o, 1, 0, 14);
  fill("ci.Zvvoo", v, v, o, o, 15);
  fill("ci.Uvo", v, o, 1, 0, 16);
  fill("ci.Uvvoo", v, v, o, o, 17);
  fill("ci.Vvo", v, o, 1, 0, 18);
  fill("ci.Vvvoo", v, v, o, o, 19);
  fill("ci.Yvo", v, o, 1, 0, 20);
  fill("ci.Yvvoo", v, v, o, o, 21);
  const char* Rvvvv = vvvv ? "ci.Rvvvv" : "";
  cc_closed_names names;
  names.Rvvvv = Rvvvv;
  // The work records of the state products (those of the CCSDSD iteration).
  const auto product = [&](bool right) {
    record_stack work;
    cc_closed_work_records(work, names, {}, true, o, v);
    if (right)
      ccsdsd_right_product_r(names, {}, o, v);
    else
      ccsdsd_left_product_r(names, {}, o, v);
  };
  struct step {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<step> steps = {
      {"ccsd_residual",
       [&] {
         record_stack work;
         cc_closed_work_records(work, names, {}, true, o, v);
         ccsd_residual_r(names, o, v);
       }},
      {"ccsd_density",
       [&] {
         ccsd_density_r("ci.Foo", "ci.Fvv", "ci.Fvo", "ci.Roooo", "ci.Rvooo", "ci.Rvvoo",
                        "ci.Rvovo", "ci.Rvvvo", Rvvvv, "ci.Tvo", "ci.Tvvoo", "ci.Zvo", "ci.Zvvoo",
                        "ci.Avvoo", "ci.Qoooo", "ci.Qvooo", "ci.Qvvoo", "ci.Qoo", "ci.Qvo",
                        "ci.Qvv", o, v, 1, 0);
       }},
      {"ccd_density",
       [&] {
         ccd_density_r("ci.Foo", "ci.Fvv", "ci.Roooo", "ci.Rvvoo", "ci.Rvovo", Rvvvv, "ci.Tvvoo",
                       "ci.Zvvoo", "ci.Avvoo", "ci.Qoooo", "ci.Qvvoo", "ci.Qoo", "ci.Qvv", o, v, 1,
                       0);
       }},
      {"ccsdsd_right", [&] { product(true); }},
      {"ccsdsd_left", [&] { product(false); }},
      {"ccsdsd_source",
       [&] {
         cc_response_names z;
         z.Y1 = "ci.Yvo", z.Y2 = "ci.Yvvoo";
         ccsdsd_source_r(names, {}, z, o, v);
       }},
      {"ccsdsd_density",
       [&] {
         ccsdsd_density_names d;
         d.Dvvvv = Rvvvv;
         ccsdsd_density_r(d, names, {}, o, v);
       }},
  };
  if (mp_master())
    std::printf("o = %d, v = %d, vvvv %s, %d processes, best of %d\n", o, v, vvvv ? "yes" : "no",
                nodes, repeats);
  double residual_wall = 0;
  for (const step& s : steps) {
    if (s.name != steps.front().name && !chosen(s.name)) continue;
    double best_wall = 1e300, best_cpu = 1e300;
    for (int r = 0; r < repeats; ++r) {
      mp_barrier();
      const double w0 = mp_wall_time(), c0 = cpu_time();
      s.run();
      double cpu = cpu_time() - c0, wall = mp_wall_time() - w0;
      mp(&cpu, 1, mp_double, 0, '+');
      mp(&wall, 1, mp_double, 0, '>');
      best_wall = std::min(best_wall, wall);
      best_cpu = std::min(best_cpu, cpu);
    }
    if (s.name == steps.front().name) residual_wall = best_wall;
    if (mp_master())
      std::printf("step %-14s wall %9.4f cpu %9.4f  wall / residual %.2f\n", s.name, best_wall,
                  best_cpu, best_wall / residual_wall);
  }
  if (profile) {
    const std::string_view timers[] = {
        "vvoo   terms", "voooo  terms", "vvooo  terms", "vvvoo  terms", "vvoooo terms",
        "vvvooo terms", "vvvvoo terms", "XacikYcbkj",   "XabckYckij",   "XabjkYcijk",
        "XabklYabij",   "XijklYabkl",   "XbcakYcbij",   "XabcdYcdij",   "XabijYcdij",
        "XbiklYbajl",   "XbjklYabil",   "XacijYbcij",   "XabikYabjk",   "Xbaji"};
    // The residual and the CCSD density, or with `only` the residual and the steps it names.
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const std::string_view name = steps[k].name;
      if (k > 0 && (only.empty() ? k > 1 : !chosen(name))) continue;
      for (const std::string_view t : timers) timer(t, '0');
      if (mp_master()) std::printf("profile of one %s:\n", steps[k].name);
      steps[k].run();
      for (const std::string_view t : timers) timer(t, 'r');
    }
  }
  dic_close();
  mp_finalize();
  return 0;
}
