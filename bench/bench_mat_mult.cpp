// Matrix-multiply rates.
//
//   mpiexec.mpich -n 1 build/bench/bench_mat_mult            serial against dgemm
//   mpiexec.mpich -n P build/bench/bench_mat_mult dist       the collective mat_mult
//
// The serial part compares mat_mult_serial (modes 1,1,1 and a packed-operand
// case) with single-thread OpenBLAS dgemm for n = 64 ... 2048 and prints
// GFLOP/s (2 n^3 flops per product). The distributed part prints the wall
// time of mat_mult on the nodes of the run, for a speed-up table against
// the one-node figure.
#include "linalg/mult.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/linalg/reference_lapack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

using namespace molvane;

namespace {

// Best-of wall time of `f` over enough repeats to take about a quarter second.
template <class F> double best_time(F f) {
  f();
  double best = 1e30, total = 0;
  for (int r = 0; r < 20 && total < 0.25; ++r) {
    const double t0 = mp_wall_time();
    f();
    const double t = mp_wall_time() - t0;
    best = std::min(best, t);
    total += t;
  }
  return best;
}

std::vector<double> random_matrix(std::int64_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> v(size);
  for (double& x : v) x = u(rng);
  return v;
}

void serial_table() {
  openblas_set_num_threads(1);
  std::printf("%6s %12s %12s %12s %8s\n", "n", "dgemm GF/s", "serial GF/s", "packed-A GF/s",
              "ratio");
  for (int n : {64, 128, 256, 384, 512, 768, 1024, 1536, 2048}) {
    const std::int64_t nn = std::int64_t(n) * n;
    auto a = random_matrix(nn, 1), b = random_matrix(nn, 2);
    std::vector<double> c(nn, 0.0);
    const double flops = 2.0 * n * double(n) * n;
    const double t_ref =
        best_time([&] { reference::gemm(n, n, n, 1.0, a.data(), b.data(), 0.0, c.data()); });
    const double t_ser = best_time(
        [&] { mat_mult_serial(a.data(), b.data(), c.data(), n, n, n, 1, 1, 1, 1.0, 0.0); });
    const double t_pk = best_time(
        [&] { mat_mult_serial(a.data(), b.data(), c.data(), n, n, n, 0, 1, 1, 1.0, 0.0); });
    std::printf("%6d %12.2f %12.2f %12.2f %7.0f%%\n", n, flops / t_ref * 1e-9, flops / t_ser * 1e-9,
                flops / t_pk * 1e-9, 100.0 * t_ref / t_ser);
    std::fflush(stdout);
  }
}

void distributed_table() {
  if (mp_master()) std::printf("nodes=%d\n%6s %12s %12s\n", mp_nodes(), "n", "wall s", "GF/s");
  for (int n : {512, 1024, 2048, 3000}) {
    const std::int64_t nn = std::int64_t(n) * n;
    std::vector<double> a, b, c;
    if (mp_master()) {
      a = random_matrix(nn, 1);
      b = random_matrix(nn, 2);
      c.assign(nn, 0.0);
    }
    mp_barrier();
    const double t = best_time([&] {
      mat_mult(a.data(), b.data(), c.data(), n, n, n, 1, 1, 1, 1.0, 0.0);
      mp_barrier();
    });
    if (mp_master()) std::printf("%6d %12.4f %12.2f\n", n, t, 2.0 * n * double(n) * n / t * 1e-9);
    std::fflush(stdout);
  }
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{2} << 30);
  if (argc > 1 && std::strcmp(argv[1], "dist") == 0)
    distributed_table();
  else if (mp_master())
    serial_table();
  mp_finalize();
  return 0;
}
