// The excitation-level kernels of truncated CI(n) at the shape of water/cc-pVDZ with a frozen
// core in spin orbitals (No = 8, Nv = 38): the CPU time of every kernel and of a whole product
// sigma = H_N c over levels 0 .. n, on random integral blocks and a random vector, timed in a
// second product after an untimed one. The address tables are rebuilt by every kernel call;
// their share is printed from a separate timing of the rebuilds alone, beside the largest pool
// scratch of the kernels. bench_cin_kernels.py runs it beside psi4's detci on water/cc-pVDZ.
//
//   build/bench/bench_cin_kernels [n (default 3)] [No Nv]
#include "bench/bench_support.h"
#include "bench/bench_timing.h"
#include "correlation/ci/cin_kernels.h"
#include "correlation/ci/detci_strings.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace molvane;

namespace {

using i64 = std::int64_t;

using bench::random_block;
// CPU seconds of the process: on a shared machine the wall time of a serial kernel mostly
// measures the load.
const auto cpu_now = bench::cpu_seconds;

double seconds(const std::function<void()>& f) {
  const double t0 = cpu_now();
  f();
  return cpu_now() - t0;
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  const int n = argc > 1 ? std::atoi(argv[1]) : 3;
  const int No = argc > 3 ? std::atoi(argv[2]) : 8, Nv = argc > 3 ? std::atoi(argv[3]) : 38;
  mem_init(i64{1} << 30);
  std::mt19937_64 rng(7);
  const i64 Po = i64{No} * (No - 1) / 2, Pv = i64{Nv} * (Nv - 1) / 2, nov = i64{No} * Nv;
  const auto Foo = random_block(No * (No + 1) / 2, rng), Fvv = random_block(Nv * (Nv + 1) / 2, rng),
             Fov = random_block(nov, rng), oooo = random_block(Po * (Po + 1) / 2, rng),
             oovv = random_block(Po * Pv, rng), vvvv = random_block(Pv * (Pv + 1) / 2, rng),
             K = random_block(nov * (nov + 1) / 2, rng), ooov = random_block(nov * Po, rng),
             ovvv = random_block(nov * Pv, rng);
  std::vector<i64> at{0};
  for (int L = 0; L <= n; ++L) at.push_back(at.back() + binomial(No, L) * binomial(Nv, L));
  const auto c = random_block(at.back(), rng);
  std::vector<double> s(at.back(), 0.0);
  auto S = [&](int L) { return s.data() + at[L]; };
  auto C = [&](int L) { return c.data() + at[L]; };
  std::printf(" CI(%d) kernels, No = %d, Nv = %d: %lld coefficients (%.1f MB per vector)\n", n, No,
              Nv, static_cast<long long>(at.back()), 8e-6 * double(at.back()));
  using kernel = void (*)(double*, const double*, const double*, int, int, int);
  struct same {
    const char* name;
    kernel k;
    const std::vector<double>* block;
  };
  struct changing {
    const char* name;
    kernel k;
    const std::vector<double>* block;
    int step;
    bool down;
  };
  // One product untimed first: the pool pages the kernels' scratch lands on are touched once,
  // as in the iterations of a solver, and not charged to the kernels.
  double total = 0.0;
  const i64 pool_before = mem_high_water();
  for (const bool timed : {false, true}) {
    total = 0.0;
    for (int L = 0; L <= n; ++L) {
      for (const same& k : {same{"cin_level_oo_term", cin_level_oo_term, &Foo},
                            same{"cin_level_vv_term", cin_level_vv_term, &Fvv},
                            same{"cin_level_ring_term", cin_level_ring_term, &K},
                            same{"cin_level_oooo_term", cin_level_oooo_term, &oooo},
                            same{"cin_level_vvvv_term", cin_level_vvvv_term, &vvvv}}) {
        const double t = seconds([&] { k.k(S(L), k.block->data(), C(L), No, Nv, L); });
        if (timed && L > 0) std::printf("   L = %d  %-22s %9.4f s\n", L, k.name, t);
        total += t;
      }
      for (const changing& k :
           {changing{"cin_level_up1_fov", cin_level_up1_fov, &Fov, 1, false},
            changing{"cin_level_up1_ooov", cin_level_up1_ooov, &ooov, 1, false},
            changing{"cin_level_up1_ovvv", cin_level_up1_ovvv, &ovvv, 1, false},
            changing{"cin_level_up2_oovv", cin_level_up2_oovv, &oovv, 2, false},
            changing{"cin_level_down1_fov", cin_level_down1_fov, &Fov, 1, true},
            changing{"cin_level_down1_ooov", cin_level_down1_ooov, &ooov, 1, true},
            changing{"cin_level_down1_ovvv", cin_level_down1_ovvv, &ovvv, 1, true},
            changing{"cin_level_down2_oovv", cin_level_down2_oovv, &oovv, 2, true}}) {
        const int high = k.down ? L + k.step : L, low = high - k.step;
        if (low < 0 || high > n) continue;
        const double t = seconds([&] {
          k.k(k.down ? S(low) : S(high), k.block->data(), k.down ? C(high) : C(low), No, Nv, high);
        });
        if (timed) std::printf("   L = %d  %-22s %9.4f s\n", high, k.name, t);
        total += t;
      }
    }
  }
  // The address tables alone: one per kernel call, as the product above builds them.
  const int calls = 13 * (n + 1);
  const double tables = seconds([&] {
    for (int r = 0; r < calls; ++r) {
      mem_array<std::int32_t> table(i64{n} * (std::max(No, Nv) + 1));
      detci_build_address_table({table.data(), static_cast<std::size_t>(table.size())},
                                std::max(No, Nv) + 1, n);
    }
  });
  std::printf(
      " sigma = H_N c over levels 0 .. %d: %.3f s; address tables %.2e s (%.4f %%); "
      "%.1f MB read and written per product (c and sigma); kernel scratch at most %.1f MB\n",
      n, total, tables, 100 * tables / total, 16e-6 * double(at.back()),
      1e-6 * double(mem_high_water() - pool_before));
  mp_finalize();
  return 0;
}
