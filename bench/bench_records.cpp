// The record work of one closed-shell CCSD iteration on distributed records in the in-memory
// store: the DIIS extrapolation over K slots (combine_vector_set_vvoo), K spin-adapted dot
// products (dot_records_vvoo) and the orbital-energy denominators (apply_denominators_vvoo).
// Prints, for each step, the best wall time of the repeats (max over the nodes), the CPU time
// summed over the nodes and the rate in GB/s of the record data the step must touch, then the
// results that bench_records.py compares with numpy.
//
//   mpiexec.mpich -n P build/bench/bench_records [No Nv repeats]   (default 15 93 5: benzene
//   cc-pVDZ with frozen core, 1.9e6 doubles per doubles record)
#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace molvane;

namespace {

constexpr int K = 5;

// The test data, the same formula as bench_records.py: slot k, element g of the global record.
double value(int k, std::int64_t g) {
  return 0.01 * std::sin(0.37 * static_cast<double>(g) + k);
}

void fill(const char* name, int slots, int No, int Nv, int salt) {
  alloc_dist_record(name, Nv, Nv, No, No, slots);
  const dist_shape shape = dist_record_shape(Nv, Nv, No, No, slots);
  std::vector<double> row(shape.row);
  for (std::int64_t l = 0; l < shape.local_rows; ++l)
    for (int t = 0; t < slots; ++t) {
      const std::int64_t first = shape.row * shape.global_row(l);
      for (std::int64_t e = 0; e < shape.row; ++e) row[e] = value(t + salt, first + e);
      dist_write(name, shape.local_offset(l, t), row.data(), shape.row);
    }
}

struct timing {
  double wall = 1e300, cpu = 1e300;
};

template <class F> timing measure(int repeats, F&& step) {
  timing best;
  for (int r = 0; r < repeats; ++r) {
    mp_barrier();
    const double w0 = mp_wall_time(), c0 = cpu_time();
    step();
    double cpu = cpu_time() - c0, wall = mp_wall_time() - w0;
    mp(&cpu, 1, mp_double, 0, '+');
    mp(&wall, 1, mp_double, 0, '>');
    best.wall = std::min(best.wall, wall);
    best.cpu = std::min(best.cpu, cpu);
  }
  return best;
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  const int No = argc > 1 ? std::atoi(argv[1]) : 15;
  const int Nv = argc > 2 ? std::atoi(argv[2]) : 93;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::int64_t record = static_cast<std::int64_t>(No) * No * Nv * Nv;
  const std::int64_t share = (record * (2 * K + 3)) / mp_nodes() + 4 * Nv * Nv * No;
  mem_init(std::int64_t{64} << 20);
  dic_open("", -(8 * share / (1 << 20) + 16));
  std::vector<double> eo(No), ev(Nv);
  for (int i = 0; i < No; ++i) eo[i] = -1.5 + 0.05 * i;
  for (int a = 0; a < Nv; ++a) ev[a] = 0.2 + 0.03 * a;
  alloc_dist_record("ci.eo", No, 1, 1, 0, 1);
  alloc_dist_record("ci.ev", Nv, 1, 1, 0, 1);
  if (mp_master()) {
    dist_write("ci.eo", 0, eo.data(), No);
    dist_write("ci.ev", 0, ev.data(), Nv);
  }
  fill("ci.T2K", K, No, Nv, 0);
  fill("ci.G2K", K, No, Nv, 10);
  fill("ci.Gvvoo", 1, No, Nv, 20);
  alloc_dist_record("ci.Tvvoo", Nv, Nv, No, No, 1);
  const double c[K] = {0.1, -0.2, 0.3, 0.4, 0.4};
  double v[K] = {};

  const timing combine = measure(
      repeats, [&] { combine_vector_set_vvoo("ci.Tvvoo", "ci.T2K", c, 0.0, 0, 0, K, No, Nv, 0); });
  const timing dots = measure(repeats, [&] {
    for (int k = 0; k < K; ++k) dot_records_vvoo("ci.G2K", "ci.G2K", v + k, k, K - 1, 1, No, Nv);
  });
  const timing denominators = measure(repeats, [&] {
    apply_denominators_vvoo("ci.Tvvoo", "ci.Gvvoo", "ci.eo", "ci.ev", 0, 1, No, Nv, -1);
  });
  double zz = 0;
  dot_records_vvoo_u("ci.Tvvoo", "ci.Tvvoo", &zz, 0, 0, 1, No, No, Nv, Nv);

  if (mp_master()) {
    const double gb = 8.0 * static_cast<double>(record) / 1e9;
    // Record volumes touched: K reads and one write; 2 reads per dot; one read and one write.
    const struct {
      const char* name;
      timing t;
      double volumes;
    } rows[] = {{"combine", combine, K + 1.0},
                {"dots", dots, 2.0 * K},
                {"denominators", denominators, 2.0}};
    std::printf("nodes %d No %d Nv %d doubles %lld\n", mp_nodes(), No, Nv,
                static_cast<long long>(record));
    for (const auto& r : rows)
      std::printf("step %s wall %.6f cpu %.6f GB/s %.2f\n", r.name, r.t.wall, r.t.cpu,
                  r.volumes * gb / r.t.wall);
    std::printf("dots");
    for (double x : v) std::printf(" %.15e", x);
    std::printf("\nnorm %.15e\n", zz);
  }
  dic_close();
  mp_finalize();
  return 0;
}
